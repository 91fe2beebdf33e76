/*
 * Checks that a file is replaced as a whole or left as it was, using real files in a fresh
 * temporary folder for each test. The tests cover contents handed over as bytes and contents
 * written by a callback into a temporary file. After each replacement they look at the target's
 * bytes and mode, and count folder entries or look for the temporary path to catch leftovers.
 * Failures are provoked with real obstacles such as a folder standing where a file must go.
 */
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

// Reads in binary so bytes compare exactly. A file that cannot be opened yields an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  // Drops the file type bits and keeps the permission, set-id and sticky bits.
  return st.st_mode & 07777;
}

// Counts hidden names too, so a temporary file beginning with a dot would be noticed.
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
  // Gives the old file mode 0744, so the 0600 expected below cannot have been inherited from it.
  fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(write_file_atomically(target, std::string_view("{\"v\":2}")).ok());
  EXPECT_EQ(slurp(target), "{\"v\":2}");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(entries(dir.path()), 1u) << "no temporary file is left behind";

  // The explicit length is needed because the literal starts with a zero byte; without it the
  // string would be empty.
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
  // The message must name the path that failed, not just the system's reason.
  EXPECT_NE(s.error().find("busy"), std::string::npos) << s.error();
  EXPECT_TRUE(fs::is_directory(dir / "busy" / "inside"));
  EXPECT_EQ(entries(dir.path()), 1u);

  // Here the parent folder is missing, so no temporary file can be created beside the target.
  Status missing = write_file_atomically(dir / "no-such-folder" / "f.json", std::string_view("x"));
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("no-such-folder"), std::string::npos) << missing.error();
}

// A temporary of a fixed name left by an earlier run, readable by all or a link planted
// in its place, never lends its mode to the new file nor lets the write escape.
TEST(AtomicFile, AFixedTemporaryNameStartsAfreshEveryTime) {
  TempDir dir;
  const fs::path target = dir / "show.json";
  AtomicWriteOptions options;
  options.temp_path = dir / "show.json.tmp";
  {
    std::ofstream old(options.temp_path);
    old << "partial bytes of a crashed write";
  }
  // Mode 0646 differs from the 0600 expected of the target, which shows whether the leftover file
  // was reused.
  fs::permissions(options.temp_path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                         fs::perms::others_read | fs::perms::others_write);
  ASSERT_TRUE(write_file_atomically(target, std::string_view("{\"v\":1}"), options).ok());
  EXPECT_EQ(slurp(target), "{\"v\":1}");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(options.temp_path));

  {
    std::ofstream other(dir / "elsewhere");
    other << "not ours to write";
  }
  // Writing through this link would overwrite the other file, and renaming the link itself would
  // turn the target into a link. The checks below exclude both.
  fs::create_symlink(dir / "elsewhere", options.temp_path);
  ASSERT_TRUE(write_file_atomically(target, std::string_view("{\"v\":2}"), options).ok());
  EXPECT_EQ(slurp(target), "{\"v\":2}");
  EXPECT_EQ(slurp(dir / "elsewhere"), "not ours to write");
  EXPECT_FALSE(fs::is_symlink(target));

  // The caller words the operating system's failures its own way.
  fs::create_directory(options.temp_path);
  // This handler ignores the path it is given, so the expected text is just the step's wording and
  // the error number.
  options.os_error = [](std::string_view step, const fs::path&, int err) {
    return Error{std::string(step) + " failed: " + std::to_string(err)};
  };
  Status s = write_file_atomically(target, std::string_view("x"), options);
  ASSERT_FALSE(s.ok());
  // On Linux 21 is EISDIR, caused by the folder now occupying the temporary name.
  EXPECT_EQ(s.error(), "create a temporary file beside failed: 21");
  EXPECT_EQ(slurp(target), "{\"v\":2}");
}

// A file another library fills lands whole or not at all; the umask narrows the mode
// when asked, as a plain create would.
TEST(AtomicFile, AFilledTemporaryFileReplacesTheTargetOnlyWhenFillSucceeds) {
  TempDir dir;
  const fs::path target = dir / "export.db";
  {
    std::ofstream old(target);
    old << "old export";
  }
  AtomicWriteOptions options;
  options.mode = 0666;
  options.apply_umask = true;
  // The mask turns the requested 0666 into 0640, since 0666 & ~027 is 0640. It applies to the
  // whole process, so the previous value is kept to be put back.
  const mode_t mask = ::umask(027);
  Status failed = replace_file_atomically(
      target,
      [](const fs::path& temp) -> Status {
        // The unnamed stream is closed at the end of the statement, so its bytes are in the file
        // before the callback returns.
        std::ofstream(temp) << "half";
        return Error{"the library gave up"};
      },
      options);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "the library gave up");
  EXPECT_EQ(slurp(target), "old export");
  EXPECT_EQ(entries(dir.path()), 1u);

  // Remembers the temporary path so the test can check afterwards that it is gone.
  fs::path used;
  Status filled = replace_file_atomically(
      target,
      [&](const fs::path& temp) -> Status {
        used = temp;
        // A rename is atomic only within one file system, so the temporary file must be in the
        // target's own folder.
        EXPECT_EQ(temp.parent_path(), target.parent_path());
        std::ofstream(temp) << "new export";
        return ok_status();
      },
      options);
  ::umask(mask);
  ASSERT_TRUE(filled.ok()) << filled.error();
  EXPECT_EQ(slurp(target), "new export");
  EXPECT_EQ(mode_of(target), 0640u);
  EXPECT_FALSE(fs::exists(used));
  EXPECT_EQ(entries(dir.path()), 1u);
}

}  // namespace
}  // namespace tunevane
