// A quarantine into another file system, run by a real process that is killed with
// SIGKILL at moments picked at random: whenever it stops, every song file is there whole,
// under its own name or its quarantine name, and a later run finishes the job. The test
// process starts no threads of its own, so the forked mover is a plain copy of it.
#include <signal.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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
  // A kill between placing the copy and deleting the original leaves the file whole in
  // both places; the quarantine then refuses, as for any file already there.
  void quarantine_what_is_left() {
    for (int i = 0; i < kFiles; ++i) {
      if (!fs::exists(original(i))) continue;
      const bool copied_before = fs::exists(quarantined(i));
      Result<fs::path> moved = move_into_quarantine(original(i), root_, folder_);
      if (copied_before) {
        EXPECT_FALSE(moved.ok()) << name(i);
      } else {
        EXPECT_TRUE(moved.ok()) << name(i) << ": " << (moved.ok() ? "" : moved.error());
      }
    }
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
    for (int i = 0; i < kFiles; ++i)
      EXPECT_TRUE(read(quarantined(i)) == contents_[i]) << round << ": " << name(i);
    expect_every_file_whole(round);
  }
}

}  // namespace
}  // namespace tunevane::catalog
