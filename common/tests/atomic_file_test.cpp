#include "common/atomic_file.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/temp_dir.hpp"

namespace tunevane {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

size_t entries(const fs::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(AtomicFile, ReplacesTheTargetWholeWithMode0600) {
  TempDir dir;
  fs::path target = dir / "session_state.json";
  {
    std::ofstream old(target);
    old << "old contents that are longer than the new ones";
  }
  fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(write_file_atomically(target, std::string_view("{\"v\":2}")).ok());
  EXPECT_EQ(slurp(target), "{\"v\":2}");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(entries(dir.path()), 1u) << "no temporary file is left behind";

  const std::string binary("\0\x01\xff", 3);
  ASSERT_TRUE(write_file_atomically(dir / "new.bin", binary, 0640).ok());
  EXPECT_EQ(slurp(dir / "new.bin"), binary);
  EXPECT_EQ(mode_of(dir / "new.bin"), 0640u);
}

TEST(AtomicFile, FailureLeavesTheTargetAndNoTemporaryFile) {
  TempDir dir;
  // The target is a non-empty folder: the rename cannot replace it.
  fs::create_directories(dir / "busy" / "inside");
  Status s = write_file_atomically(dir / "busy", std::string_view("x"));
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().find("busy"), std::string::npos) << s.error();
  EXPECT_TRUE(fs::is_directory(dir / "busy" / "inside"));
  EXPECT_EQ(entries(dir.path()), 1u);

  Status missing = write_file_atomically(dir / "no-such-folder" / "f.json", std::string_view("x"));
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("no-such-folder"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace tunevane
