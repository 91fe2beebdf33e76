#include "common/zip_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "common/temp_dir.hpp"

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

}  // namespace
}  // namespace tunevane
