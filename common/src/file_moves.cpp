#include "common/file_moves.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>

namespace tunevane {
namespace fs = std::filesystem;

namespace {

MoveOutcome failed(int error) {
  return MoveOutcome{error == EEXIST ? MoveFailure::TargetExists : MoveFailure::Other, std::strerror(error), error, false};
}

int renameat2_noreplace(const char* from, const char* to) {
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE));
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Copies the bytes of `in` to `out`; 0 or the errno of the first failure.
int copy_bytes(int in, int out) {
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += w;
    }
  }
}

// 0 or the errno of the first failure.
int sync_folder(const fs::path& folder) {
  Fd dir{::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return errno;
  // Some file systems cannot flush a folder; what was renamed there stays renamed.
  if (::fsync(dir.fd) != 0 && errno != EINVAL && errno != EROFS) return errno;
  return 0;
}

// 0 when the source's folder lets the source be deleted, else why not. Checked before a
// copy so that a folder that keeps its files (a read-only drive, a locked folder) does
// not end with the file in both places.
int source_can_go(const fs::path& from) {
  const fs::path folder = from.parent_path();
  if (::faccessat(AT_FDCWD, folder.empty() ? "." : folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return errno;
  return 0;
}

// 0 or the errno of the first failure. The bytes go to a temporary name first, so `to`
// names either nothing or the whole copy, whenever the process stops.
int copy_into_place(const fs::path& from, const fs::path& to) {
  Fd in{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return errno;
  struct stat st;
  if (::fstat(in.fd, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EISDIR;
  fs::path temp;
  Fd out{create_temp_beside(to, st.st_mode & 07777, temp)};
  if (out.fd < 0) return errno;
  int error = copy_bytes(in.fd, out.fd);
  if (error == 0 && ::fchmod(out.fd, st.st_mode & 07777) != 0) error = errno;
  if (error == 0 && ::fsync(out.fd) != 0) error = errno;
  if (error == 0) {
    MoveOutcome placed = rename_no_replace(temp, to);
    error = placed.ok() ? 0 : placed.error_number;
  }
  if (error != 0) {
    ::unlink(temp.c_str());
    return error;
  }
  // The copy's name must be on the disk before the source's deletion can be.
  return sync_folder(to.parent_path());
}

}  // namespace

MoveOutcome rename_no_replace(const fs::path& from, const fs::path& to) {
  if (renameat2_noreplace(from.c_str(), to.c_str()) == 0) return {};
  int error = errno;
  if (error != EINVAL && error != ENOSYS) return failed(error);
  // A file system without the flag: a hard link refuses an existing target the same way.
  if (::link(from.c_str(), to.c_str()) != 0) return failed(errno);
  if (::unlink(from.c_str()) != 0) {
    error = errno;
    ::unlink(to.c_str());
    return failed(error);
  }
  return {};
}

MoveOutcome move_no_replace(const fs::path& from, const fs::path& to) {
  MoveOutcome renamed = rename_no_replace(from, to);
  if (renamed.ok() || renamed.error_number != EXDEV) return renamed;
  if (int error = source_can_go(from); error != 0) return failed(error);
  if (int error = copy_into_place(from, to); error != 0) return failed(error);
  if (::unlink(from.c_str()) != 0) {
    MoveOutcome kept = failed(errno);
    kept.failure = MoveFailure::Other;
    kept.copied_but_kept_source = true;
    return kept;
  }
  return {};
}

int create_temp_beside(const fs::path& target, mode_t mode, fs::path& temp) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 pick{std::random_device{}()};
  std::uniform_int_distribution<size_t> letter(0, sizeof kLetters - 2);
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Cut so that the name stays within the file system's limit of 255 bytes.
    std::string name = ".";
    name += target.filename().native().substr(0, 200);
    name += ".tmp-";
    for (int i = 0; i < 6; ++i) name.push_back(kLetters[letter(pick)]);
    temp = target.parent_path() / name;
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace tunevane
