#include "common/file_moves.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

// 0 or the errno of the first failure; the target is created, never opened if present.
int copy_exclusive(const fs::path& from, const fs::path& to) {
  Fd in{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return errno;
  struct stat st;
  if (::fstat(in.fd, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EISDIR;
  Fd out{::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777)};
  if (out.fd < 0) return errno;
  int error = copy_bytes(in.fd, out.fd);
  if (error == 0 && ::fchmod(out.fd, st.st_mode & 07777) != 0) error = errno;
  if (error == 0 && ::fsync(out.fd) != 0) error = errno;
  if (error != 0) {
    // Only what this call created goes: the target did not exist before it.
    ::unlink(to.c_str());
  }
  return error;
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
  if (renamed.ok() || renamed.failure == MoveFailure::TargetExists) return renamed;
  if (int error = copy_exclusive(from, to); error != 0) return failed(error);
  if (::unlink(from.c_str()) != 0) {
    MoveOutcome kept = failed(errno);
    kept.failure = MoveFailure::Other;
    kept.copied_but_kept_source = true;
    return kept;
  }
  return {};
}

}  // namespace tunevane
