// A quarantine into another file system, run by a real process that is killed with
// SIGKILL at moments picked at random: whenever it stops, every song file is there whole,
// under its own name or its quarantine name, and a later run finishes the job, leaving
// one copy, in quarantine, and no temporary file. The test process starts no threads of
// its own, so the forked movers are plain copies of it; each later run is a process
// started after the killed one, as the program's next start is.
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "catalog/quarantine.hpp"
#include "common/temp_dir.hpp"

namespace tunevane::catalog {
namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 4;
constexpr size_t kFileBytes = size_t{8} << 20;
constexpr int kRounds = 10;

// A pattern that differs from file to file and within each, so a copy cut short or
// pieced together from the wrong file shows.
std::string content_of(int i) {
  std::string block(251, '\0');
  for (size_t at = 0; at < block.size(); ++at) block[at] = static_cast<char>((at * 131 + static_cast<size_t>(i)) % 251);
  std::string bytes;
  bytes.reserve(kFileBytes + block.size());
  while (bytes.size() < kFileBytes) bytes += block;
  bytes.resize(kFileBytes);
  return bytes;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  std::string bytes(static_cast<size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

bool same_file_system(const fs::path& a, const fs::path& b) {
  struct statfs sa, sb;
  if (::statfs(a.c_str(), &sa) != 0 || ::statfs(b.c_str(), &sb) != 0) return true;
  return sa.f_type == sb.f_type && std::memcmp(&sa.f_fsid, &sb.f_fsid, sizeof sa.f_fsid) == 0;
}

class QuarantineKill : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::is_directory("/dev/shm") || same_file_system(dir_.path(), "/dev/shm"))
      GTEST_SKIP() << "needs /dev/shm on a file system other than the temporary folder's";
    fs::create_directories(other_);
    for (int i = 0; i < kFiles; ++i) contents_.push_back(content_of(i));
  }
  void TearDown() override { fs::remove_all(other_); }

  fs::path name(int i) const { return "Pop/Song " + std::to_string(i) + ".zip"; }
  fs::path original(int i) const { return root_ / name(i); }
  fs::path quarantined(int i) const { return folder_ / name(i); }

  void lay_out_library() {
    fs::remove_all(root_);
    fs::remove_all(folder_);
    fs::create_directories(root_ / "Pop");
    for (int i = 0; i < kFiles; ++i) std::ofstream(original(i), std::ios::binary) << contents_[i];
  }
  // The next run, in a process of its own that starts once every file the killed one
  // touched is older than it: a file left in both places, whole, is a move to finish.
  void quarantine_what_is_left() {
    wait_until_the_clock_passes(newest_change());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int failed = 0;
      for (int i = 0; i < kFiles; ++i) {
        if (!fs::exists(original(i))) continue;
        Result<fs::path> moved = move_into_quarantine(original(i), root_, folder_);
        if (!moved.ok()) {
          std::fprintf(stderr, "%s: %s\n", name(i).c_str(), moved.error().c_str());
          ++failed;
        }
      }
      ::_exit(failed);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "moves that failed (named above)";
  }
  // The newest change time of anything in the library or the quarantine.
  timespec newest_change() const {
    timespec newest{};
    for (const fs::path& top : {root_, other_}) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        if (st.st_ctim.tv_sec > newest.tv_sec ||
            (st.st_ctim.tv_sec == newest.tv_sec && st.st_ctim.tv_nsec > newest.tv_nsec))
          newest = st.st_ctim;
      }
    }
    return newest;
  }
  // A process counts the files changed before its start as left by earlier runs, with a
  // margin for the file system's coarse clock: this waits that margin past `when`.
  static void wait_until_the_clock_passes(timespec when) {
    const int64_t target = static_cast<int64_t>(when.tv_sec) * 1000000000 + when.tv_nsec + 200000000;
    for (;;) {
      timespec now{};
      ::clock_gettime(CLOCK_REALTIME, &now);
      const int64_t at = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
      if (at >= target) return;
      std::this_thread::sleep_for(std::chrono::nanoseconds(target - at));
    }
  }
  // One copy of each file, whole, in quarantine; none left in the library; no temporary.
  void expect_everything_moved(const std::string& when) {
    for (int i = 0; i < kFiles; ++i) {
      SCOPED_TRACE(when + ", " + name(i).string());
      EXPECT_FALSE(fs::exists(original(i))) << "the library keeps a copy";
      EXPECT_TRUE(read(quarantined(i)) == contents_[i]) << "the quarantined copy is not whole";
    }
    EXPECT_EQ(temporaries(), std::vector<std::string>{}) << when;
  }
  std::vector<std::string> temporaries() const {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(other_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->path().filename().string().find(".tmp-") != std::string::npos) found.push_back(it->path().string());
    return found;
  }
  // Runs the quarantine in a child process and kills it after `delay`.
  void quarantine_and_kill(std::chrono::microseconds delay) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0; i < kFiles; ++i) (void)move_into_quarantine(original(i), root_, folder_);
      ::_exit(0);
    }
    std::this_thread::sleep_for(delay);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
  }
  // Each file whole at one of its two names at least; nothing partial under either.
  void expect_every_file_whole(int round) {
    for (int i = 0; i < kFiles; ++i) {
      SCOPED_TRACE("round " + std::to_string(round) + ", " + name(i).string());
      const bool here = fs::exists(original(i));
      const bool there = fs::exists(quarantined(i));
      EXPECT_TRUE(here || there) << "the file is lost";
      if (here) {
        EXPECT_TRUE(read(original(i)) == contents_[i]) << "the original is damaged";
      }
      if (there) {
        EXPECT_TRUE(read(quarantined(i)) == contents_[i]) << "the quarantined copy is partial";
      }
    }
  }

  TempDir dir_;
  fs::path root_ = dir_ / "Karaoke";
  fs::path other_ = fs::path("/dev/shm") / dir_.path().filename();
  fs::path folder_ = other_ / "Karaoke - Quarantine/corrupt";
  std::vector<std::string> contents_;
};

TEST_F(QuarantineKill, AKillAtAnyMomentLosesNoFileAndARetryFinishes) {
  // One whole run in this process tells how long the kills may wait.
  lay_out_library();
  const auto started = std::chrono::steady_clock::now();
  quarantine_what_is_left();
  const auto whole_run =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  expect_every_file_whole(0);

  std::mt19937 pick(20261216);
  std::uniform_int_distribution<int64_t> moment(0, whole_run.count());
  for (int round = 1; round <= kRounds; ++round) {
    lay_out_library();
    quarantine_and_kill(std::chrono::microseconds(moment(pick)));
    expect_every_file_whole(round);
    // What the killed run left must not stand in the way of the next one.
    quarantine_what_is_left();
    expect_everything_moved("round " + std::to_string(round));
  }
}

// The moments of the copy across file systems at which a stop leaves something behind,
// each laid out as the stop leaves it: the next run ends every one of them the same way.
TEST_F(QuarantineKill, TheNextRunFinishesAMoveStoppedAtAnyStepOfTheCopy) {
  enum class Step { DuringTheCopy, AfterTheCopy, AfterThePlacingRename };
  const struct {
    const char* name;
    Step step;
  } steps[] = {
      {"during the copy", Step::DuringTheCopy},
      {"after the copy, before the placing rename", Step::AfterTheCopy},
      {"after the placing rename, before the unlink", Step::AfterThePlacingRename},
  };
  for (const auto& s : steps) {
    lay_out_library();
    for (int i = 0; i < kFiles; ++i) {
      fs::create_directories(quarantined(i).parent_path());
      const fs::path temp = quarantined(i).parent_path() / ("." + quarantined(i).filename().string() + ".tmp-Xy12ab");
      switch (s.step) {
        case Step::DuringTheCopy:
          std::ofstream(temp, std::ios::binary) << contents_[i].substr(0, kFileBytes / 3);
          break;
        case Step::AfterTheCopy: std::ofstream(temp, std::ios::binary) << contents_[i]; break;
        case Step::AfterThePlacingRename:
          std::ofstream(quarantined(i), std::ios::binary) << contents_[i];
          break;
      }
    }
    quarantine_what_is_left();
    expect_everything_moved(s.name);
  }
  // A different file at the quarantine name is still no copy of this one.
  lay_out_library();
  fs::create_directories(quarantined(0).parent_path());
  std::ofstream(quarantined(0), std::ios::binary) << contents_[1];
  Result<fs::path> refused = move_into_quarantine(original(0), root_, folder_);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("already exists in quarantine"), std::string::npos) << refused.error();
  EXPECT_TRUE(read(original(0)) == contents_[0]);
}

}  // namespace
}  // namespace tunevane::catalog
