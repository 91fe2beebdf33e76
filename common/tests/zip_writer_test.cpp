#include "common/zip_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "common/temp_dir.hpp"
#include "common/text.hpp"

namespace tunevane {
namespace {

// The writer's failures carry the system's reason, not libarchive's bare "Write error":
// a full disk must say so, since that is what the host can do something about.
TEST(ZipWriter, AFullDiskSaysSo) {
  TempDir dir;
  std::ofstream(dir / "Song.mp3", std::ios::binary) << std::string(100000, 'a');
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full < 0) GTEST_SKIP() << "no /dev/full to stand for a full disk";
  Status written = write_zip_members(full, {{"Song.mp3", dir / "Song.mp3"}}, 0);
  ::close(full);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "No space left on device");
}

// A package read back from the service may hold a folder entry without a name, which
// libarchive would store as "/"; a name in an old code page cannot be stored at all.
// Either is refused with a text the host can be shown, and a nameless member before any
// byte is written.
TEST(ZipWriter, NamesThatCannotBeStoredAreRefusedInTextTheHostCanRead) {
  TempDir dir;
  const std::vector<uint8_t> data = {'x'};
  struct Case {
    ZipMemberSource member;
    std::string error;  // a prefix
    bool nothing_written;
  };
  const Case cases[] = {
      {{"", {}, nullptr, true}, "a zip member cannot be written without a name", true},
      {{"", {}, &data, false}, "a zip member cannot be written without a name", true},
      {{"caf\xe9.dat", {}, &data, false}, "Can't translate Pathname 'caf\xef\xbf\xbd.dat'", false},
  };
  for (const Case& c : cases) {
    const std::filesystem::path out = dir / "out.zip";
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    Status written = write_zip_members(fd, {{"Song.cdg", {}, &data}, c.member}, 0);
    ::close(fd);
    ASSERT_FALSE(written.ok()) << c.error;
    EXPECT_TRUE(written.error().starts_with(c.error)) << written.error();
    EXPECT_TRUE(is_valid_utf8(written.error()));
    if (c.nothing_written) {
      EXPECT_EQ(std::filesystem::file_size(out), 0u) << c.error;
    }
  }
}

}  // namespace
}  // namespace tunevane
