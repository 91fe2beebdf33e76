#include "common/file_moves.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/temp_dir.hpp"

namespace tunevane {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(FileMoves, NeverReplaceAnExistingTarget) {
  TempDir dir;
  write(dir / "a", "a");
  write(dir / "b", "b");
  for (auto move : {&rename_no_replace, &move_no_replace}) {
    MoveOutcome refused = move(dir / "a", dir / "b");
    EXPECT_EQ(refused.failure, MoveFailure::TargetExists);
    EXPECT_EQ(read(dir / "a"), "a");
    EXPECT_EQ(read(dir / "b"), "b");
  }
  EXPECT_TRUE(rename_no_replace(dir / "a", dir / "c").ok());
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_EQ(read(dir / "c"), "a");
  MoveOutcome gone = rename_no_replace(dir / "a", dir / "d");
  EXPECT_EQ(gone.failure, MoveFailure::Other);
  EXPECT_EQ(gone.error, "No such file or directory");
}

TEST(FileMoves, CopyAcrossFileSystemsIntoAnExclusiveTarget) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  TempDir dir;
  const fs::path shm = fs::path("/dev/shm") / dir.path().filename();
  fs::create_directories(shm);
  write(dir / "song", std::string(200000, 's'));
  write(dir / "twin", "twin");
  write(shm / "twin", "there first");

  EXPECT_EQ(rename_no_replace(dir / "song", shm / "song").failure, MoveFailure::Other);  // only a copy crosses
  EXPECT_TRUE(move_no_replace(dir / "song", shm / "song").ok());
  EXPECT_FALSE(fs::exists(dir / "song"));
  EXPECT_EQ(read(shm / "song"), std::string(200000, 's'));
  EXPECT_EQ(move_no_replace(dir / "twin", shm / "twin").failure, MoveFailure::TargetExists);
  EXPECT_EQ(read(shm / "twin"), "there first");
  EXPECT_EQ(read(dir / "twin"), "twin");
  fs::remove_all(shm);
}

}  // namespace
}  // namespace tunevane
