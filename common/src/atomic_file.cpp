#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace tunevane {
namespace {

Error default_failure(std::string_view step, const std::filesystem::path& path, int err) {
  return Error{fmt::format("could not {} {}: {}", step, path.string(), std::strerror(err))};
}

class Failures {
 public:
  explicit Failures(const AtomicWriteOptions& options) : options_(options) {}
  Error operator()(std::string_view step, const std::filesystem::path& path, int err) const {
    return options_.os_error ? options_.os_error(step, path, err) : default_failure(step, path, err);
  }

 private:
  const AtomicWriteOptions& options_;
};

Status write_all(int fd, const char* data, size_t size, const std::filesystem::path& path, const Failures& failure) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure("write", path, errno);
    }
    if (n == 0) return Error{"failed to write whole buffer"};
    data += n;
    size -= static_cast<size_t>(n);
  }
  return ok_status();
}

Status sync_folder(const std::filesystem::path& folder, const Failures& failure) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failure("open folder", folder, errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  // Some file systems cannot flush a folder; the rename has happened all the same.
  if (rc != 0 && err != EINVAL && err != EROFS) return failure("flush folder", folder, err);
  return ok_status();
}

// Opens the temporary file, always a new one made 0600, so no other user ever sees the
// bytes; a fixed name is cleared first rather than opened, which would keep an old
// file's mode or follow a link planted there.
int create_temporary(const std::filesystem::path& target, const AtomicWriteOptions& options, std::string& temp) {
  if (options.temp_path.empty()) {
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    // Built step by step: g++ 12 warns falsely about overlap on "." + name at -O2.
    std::string temp_name = ".";
    temp_name += target.filename().string();
    temp_name += ".tmp-XXXXXX";
    temp = (folder / temp_name).string();
    return ::mkstemp(temp.data());
  }
  temp = options.temp_path.string();
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return -1;
  return ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}


// Gives the filled temporary file its mode, makes it durable and puts it in the target's
// place; on failure the temporary file goes.
Status commit_temporary(int fd, const std::string& temp, const std::filesystem::path& target,
                        const AtomicWriteOptions& options, const Failures& failure) {
  auto fail = [&](Error e) -> Status {
    ::close(fd);
    ::unlink(temp.c_str());
    return e;
  };
  const mode_t mode = options.apply_umask ? options.mode & ~current_umask() : options.mode;
  if (::fchmod(fd, mode) != 0) return fail(failure("set the mode of", temp, errno));
  while (::fsync(fd) != 0)
    if (errno != EINTR) return fail(failure("flush", temp, errno));
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return failure("close", temp, err);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return failure("replace", target, err);
  }
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  return sync_folder(folder, failure);
}

}  // namespace

// Read, not set: umask() itself would change it for every thread a moment.
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8)) & 0777;
  }
  return 022;
}

Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                             const AtomicWriteOptions& options) {
  const Failures failure(options);
  std::string temp;
  int fd = create_temporary(target, options, temp);
  if (fd < 0) return failure("create a temporary file beside", target, errno);
  if (Status s = write_all(fd, bytes.data(), bytes.size(), temp, failure); !s.ok()) {
    ::close(fd);
    ::unlink(temp.c_str());
    return s;
  }
  return commit_temporary(fd, temp, target, options, failure);
}

Status replace_file_atomically(const std::filesystem::path& target,
                               const std::function<Status(const std::filesystem::path& temp)>& fill,
                               const AtomicWriteOptions& options) {
  const Failures failure(options);
  std::string temp;
  int fd = create_temporary(target, options, temp);
  if (fd < 0) return failure("create a temporary file beside", target, errno);
  ::close(fd);
  if (Status filled = fill(temp); !filled.ok()) {
    ::unlink(temp.c_str());
    return filled;
  }
  // Opened again by name: the link check keeps a file swapped in meanwhile from being
  // the one that lands.
  fd = ::open(temp.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return failure("open", temp, err);
  }
  return commit_temporary(fd, temp, target, options, failure);
}

Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes, mode_t mode) {
  AtomicWriteOptions options;
  options.mode = mode;
  return write_file_atomically(target, bytes, options);
}

Status write_file_atomically(const std::filesystem::path& target, std::span<const uint8_t> bytes, mode_t mode) {
  return write_file_atomically(target, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                               mode);
}

}  // namespace tunevane
