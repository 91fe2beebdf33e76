#include "common/leftovers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/atomic_file.hpp"
#include "common/file_moves.hpp"
#include "common/temp_dir.hpp"

namespace tunevane {
namespace {

namespace fs = std::filesystem;

int64_t nanos(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

timespec now() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

// File times come from a clock that may lag a tick behind: this waits until a file
// made now is surely newer than `t`.
void wait_past(const timespec& t) {
  const int64_t until = nanos(t) + 60000000;
  while (nanos(now()) < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void write(const fs::path& p, const std::string& bytes = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

TEST(Leftovers, OnlyTheWritersOwnNamesAreTemporaries) {
  const struct {
    const char* name;
    bool ours;
  } names[] = {
      {".report.csv.tmp-a1B2c3", true},
      {".qb_upload_queue.json.tmp-XXXXXX", true},
      {"..window-state.json.tmp-000000", true},
      {"report.csv.tmp-a1B2c3", false},   // not hidden
      {".report.csv.tmp-a1B2c", false},   // five letters
      {".report.csv.tmp-a1B2c3d", false}, // seven
      {".report.csv.tmp-a1B2c!", false},
      {".tmp-a1B2c3", false},             // no target name
      {".report.csv.temp-a1B2c3", false},
      {"session_state.json.tmp", false},
      {".hidden", false},
  };
  for (const auto& n : names) EXPECT_EQ(is_temporary_name(n.name), n.ours) << n.name;

  // What the writers really make passes the test.
  TempDir dir;
  fs::path temp;
  int fd = create_temp_beside(dir / "Song.zip", 0600, temp);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_TRUE(is_temporary_name(temp.filename().string())) << temp;
}

// A sweep removes the stale temporaries of its folders, down to the depth asked, and
// keeps the fresh ones, every other name, and whatever is no plain file.
TEST(Leftovers, ASweepTakesStaleTemporariesAndKeepsEverythingElse) {
  TempDir dir;
  const fs::path top = dir / "place";
  const fs::path outside = dir / "outside.txt";
  write(outside, "the host's own file");
  const fs::path stale[] = {top / ".a.zip.tmp-aaaaaa", top / ".b.json.tmp-bbbbbb", top / "sub/.c.mp4.tmp-cccccc"};
  for (const fs::path& p : stale) write(p, std::string(1000, 's'));
  const fs::path foreign[] = {top / "notes.tmp", top / ".hidden", top / "a.zip.tmp-aaaaaa", top / ".a.zip.tmp-aaaaa"};
  for (const fs::path& p : foreign) write(p);
  fs::create_directories(top / ".folder.tmp-dddddd");
  fs::create_symlink(outside, top / ".link.tmp-eeeeee");
  const fs::path deep = top / "sub/sub/.d.zip.tmp-ffffff";
  write(deep);

  const timespec cutoff = now();
  wait_past(cutoff);
  const fs::path fresh = top / ".e.zip.tmp-gggggg";
  write(fresh);

  SweepReport report = sweep_temporaries(top, cutoff, 1);
  EXPECT_EQ(report.files, 3u);
  EXPECT_EQ(report.bytes, 3000u);
  EXPECT_TRUE(report.failures.empty());
  for (const fs::path& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
  for (const fs::path& p : foreign) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::is_directory(top / ".folder.tmp-dddddd"));
  EXPECT_TRUE(fs::is_symlink(top / ".link.tmp-eeeeee"));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(deep)) << "below the depth asked";
  EXPECT_TRUE(fs::exists(fresh)) << "a writer of this run may be filling it";

  // A folder that is not there is nothing to sweep.
  EXPECT_EQ(sweep_temporaries(dir / "gone", cutoff, 3).files, 0u);
  EXPECT_TRUE(sweep_temporaries(dir / "gone", cutoff, 3).failures.empty());
}

TEST(Leftovers, ATargetsSweepTakesOnlyItsOwnTemporaries) {
  TempDir dir;
  const std::string long_name = std::string(230, 'L') + ".csv";
  const fs::path own[] = {dir / ".report.csv.tmp-aaaaaa", dir / ("." + long_name.substr(0, 200) + ".tmp-bbbbbb")};
  const fs::path others[] = {dir / ".report.csv.old.tmp-cccccc", dir / ".other.csv.tmp-dddddd",
                             dir / ".report.cs.tmp-eeeeee"};
  for (const fs::path& p : own) write(p);
  for (const fs::path& p : others) write(p);
  const timespec cutoff = now();
  wait_past(cutoff);
  EXPECT_EQ(sweep_temporaries_of(dir / "report.csv", cutoff).files, 1u);
  EXPECT_EQ(sweep_temporaries_of(dir / long_name, cutoff).files, 1u);
  for (const fs::path& p : own) EXPECT_FALSE(fs::exists(p)) << p;
  for (const fs::path& p : others) EXPECT_TRUE(fs::exists(p)) << p;

  // One made since the cutoff stays.
  ASSERT_TRUE(write_file_atomically(dir / "report.csv", std::string_view("whole")).ok());
  write(dir / ".report.csv.tmp-ffffff");
  EXPECT_EQ(sweep_temporaries_of(dir / "report.csv", cutoff).files, 0u);
  EXPECT_TRUE(fs::exists(dir / ".report.csv.tmp-ffffff"));
}

// The start is before anything this process made, and after anything made before it.
TEST(Leftovers, TheProcessStartedBeforeItsOwnFiles) {
  const timespec started = process_start_time();
  TempDir dir;
  write(dir / "mine");
  EXPECT_FALSE(changed_before(dir / "mine", started));
  EXPECT_LT(nanos(started), nanos(now()));
  // A test binary is hours old at most when it gets here.
  EXPECT_GT(nanos(started), nanos(now()) - int64_t{3600} * 1000000000);
}

}  // namespace
}  // namespace tunevane
