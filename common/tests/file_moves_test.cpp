/*
 * Checks that moving a file never overwrites a target and never leaves the file in two places. One
 * function under test only renames, while the other can also move between file systems. The tests
 * use a temporary folder and a second one under /dev/shm, and compare contents and folder listings
 * after each move. Two helper classes make a folder refuse to give up its files and undo that on
 * destruction, so they must be released before cleanup.
 */
#include "common/file_moves.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <vector>

#include "common/temp_dir.hpp"

namespace tunevane {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
// A missing file reads as an empty string, so tests that care about absence check existence
// separately.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The names in a folder, hidden ones included, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FileMoves, NeverReplaceAnExistingTarget) {
  TempDir dir;
  write(dir / "a", "a");
  write(dir / "b", "b");
  // Both functions must refuse in the same way, so they share one loop through a function pointer.
  for (auto move : {&rename_no_replace, &move_no_replace}) {
    MoveOutcome refused = move(dir / "a", dir / "b");
    EXPECT_EQ(refused.failure, MoveFailure::TargetExists);
    EXPECT_EQ(read(dir / "a"), "a");
    EXPECT_EQ(read(dir / "b"), "b");
  }
  EXPECT_TRUE(rename_no_replace(dir / "a", dir / "c").ok());
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_EQ(read(dir / "c"), "a");
  // The source was renamed away above, so this is a missing source and not an occupied target.
  MoveOutcome gone = rename_no_replace(dir / "a", dir / "d");
  EXPECT_EQ(gone.failure, MoveFailure::Other);
  EXPECT_EQ(gone.error, "No such file or directory");
}

TEST(FileMoves, CopyAcrossFileSystemsIntoAnExclusiveTarget) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  TempDir dir;
  // Reusing the temporary folder's name keeps runs apart in the shared /dev/shm.
  const fs::path shm = fs::path("/dev/shm") / dir.path().filename();
  fs::create_directories(shm);
  write(dir / "song", std::string(200000, 's'));
  write(dir / "twin", "twin");
  // Takes the name in advance, so the move between file systems meets an existing target.
  write(shm / "twin", "there first");

  // The system cannot rename between file systems, which shows that the next move really takes the
  // copying path.
  EXPECT_EQ(rename_no_replace(dir / "song", shm / "song").failure, MoveFailure::Other);  // only a copy crosses
  EXPECT_TRUE(move_no_replace(dir / "song", shm / "song").ok());
  EXPECT_FALSE(fs::exists(dir / "song"));
  EXPECT_EQ(read(shm / "song"), std::string(200000, 's'));
  EXPECT_EQ(names_in(shm), (std::vector<std::string>{"song", "twin"})) << "the copy's temporary file was left";
  EXPECT_EQ(move_no_replace(dir / "twin", shm / "twin").failure, MoveFailure::TargetExists);
  EXPECT_EQ(read(shm / "twin"), "there first");
  EXPECT_EQ(read(dir / "twin"), "twin");
  // This folder lies outside the TempDir, so the test removes it itself.
  fs::remove_all(shm);
}

// A folder that keeps its files: nobody may rename or delete them, though anyone may read
// them. For root, whom modes do not stop, it is marked immutable; for anyone else its
// mode is 0555. Released at the end.
class LockedFolder {
 public:
  explicit LockedFolder(fs::path folder) : folder_(std::move(folder)) {
    if (::geteuid() != 0) {
      // Mode 0500 lets the owner list and enter the folder but not add, rename or delete names in
      // it.
      fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec);
      locked_ = true;
      return;
    }
    // Kept open until destruction, where the same descriptor is used to clear the flag.
    fd_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    // The current flags are read first so that setting one bit leaves the others as they were.
    if (fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      // Some file systems refuse the flag, so callers must ask locked() before relying on it.
      locked_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
    }
  }
  ~LockedFolder() {
    // Sets the mode to 0700 and does not restore an earlier one; write permission is what the
    // later removal needs.
    if (::geteuid() != 0) fs::permissions(folder_, fs::perms::owner_all);
    int flags = 0;
    if (fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  bool locked() const { return locked_; }

 private:
  fs::path folder_;
  int fd_ = -1;
  bool locked_ = false;
};

// The folder mounted again over itself, read-only, as a drive mounted read-only is.
class ReadOnlyMount {
 public:
  // Two calls are needed because Linux ignores the read-only flag when a bind mount is first made;
  // only the remount applies it.
  explicit ReadOnlyMount(fs::path folder) : folder_(std::move(folder)) {
    if (::mount(folder_.c_str(), folder_.c_str(), nullptr, MS_BIND, nullptr) != 0) return;
    // Recorded before the remount, so the destructor unmounts even if making it read-only fails.
    mounted_ = true;
    read_only_ = ::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  }
  ~ReadOnlyMount() {
    // Detaching takes the mount out of the tree at once, even if something still uses it.
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  bool read_only() const { return read_only_; }

 private:
  fs::path folder_;
  bool mounted_ = false;
  bool read_only_ = false;
};

// A folder whose files cannot go, on this file system or on another: the move is
// refused with the system's reason, and the file is never left in both places.
TEST(FileMoves, AFolderThatKeepsItsFilesRefusesTheMoveWithoutACopy) {
  TempDir dir;
  // Only a path at this point; the folder appears when the case that uses it creates its target.
  const fs::path shm = fs::path("/dev/shm") / dir.path().filename();
  struct Case {
    const char* what;
    fs::path target_folder;
    bool mount_read_only;
    const char* error;  // the system's text for a non-root run stands in for root's
    const char* error_as_root;
  } cases[] = {
      {"locked folder, same file system", dir / "Quarantine", false, "Permission denied", "Operation not permitted"},
      {"locked folder, other file system", shm / "Quarantine", false, "Permission denied", "Operation not permitted"},
      {"read-only drive, target beside it", dir / "Quarantine", true, "Read-only file system", "Read-only file system"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path library = dir / "Library";
    fs::create_directories(library);
    fs::create_directories(c.target_folder);
    write(library / "song.zip", "song");
    // Declared inside the loop so that a skipped case also releases its lock or mount on continue.
    std::optional<LockedFolder> locked;
    std::optional<ReadOnlyMount> mounted;
    if (c.mount_read_only) {
      // The library becomes a mount point of its own, and Linux does not rename between mounts
      // even when both show the same file system.
      mounted.emplace(library);
      if (!mounted->read_only()) {
        std::cout << "[  SKIPPED ] " << c.what << ": no read-only mount without the right to mount\n";
        continue;
      }
    } else {
      locked.emplace(library);
      if (!locked->locked()) {
        std::cout << "[  SKIPPED ] " << c.what << ": this file system cannot mark a folder immutable\n";
        continue;
      }
    }
    MoveOutcome refused = move_no_replace(library / "song.zip", c.target_folder / "song.zip");
    EXPECT_EQ(refused.failure, MoveFailure::Other);
    // A missing write permission gives "Permission denied", while the immutable flag used for root
    // gives "Operation not permitted". A read-only mount gives the same text to both.
    EXPECT_EQ(refused.error, ::geteuid() == 0 ? c.error_as_root : c.error);
    EXPECT_FALSE(refused.copied_but_kept_source);
    EXPECT_EQ(read(library / "song.zip"), "song");
    // Hidden names are listed too, so an abandoned temporary copy would show up here.
    EXPECT_EQ(names_in(c.target_folder), std::vector<std::string>{}) << "a copy or its temporary file was left";
    // The library must be writable again before it can be removed, so both holders are released
    // first.
    mounted.reset();
    locked.reset();
    fs::remove_all(library);
    fs::remove_all(c.target_folder);
  }
  fs::remove_all(shm);
}

}  // namespace
}  // namespace tunevane
