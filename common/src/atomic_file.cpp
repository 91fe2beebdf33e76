#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tunevane {
namespace {

Error failure(std::string_view step, const std::filesystem::path& path, int err) {
  return Error{fmt::format("could not {} {}: {}", step, path.string(), std::strerror(err))};
}

Status write_all(int fd, const char* data, size_t size, const std::filesystem::path& path) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure("write", path, errno);
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return ok_status();
}

Status sync_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failure("open folder", folder, errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  // Some file systems cannot flush a folder; the rename has happened all the same.
  if (rc != 0 && err != EINVAL && err != EROFS) return failure("flush folder", folder, err);
  return ok_status();
}

}  // namespace

Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes, mode_t mode) {
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  // Built step by step: g++ 12 warns falsely about overlap on "." + name at -O2.
  std::string temp_name = ".";
  temp_name += target.filename().string();
  temp_name += ".tmp-XXXXXX";
  std::string temp = (folder / temp_name).string();
  int fd = ::mkstemp(temp.data());  // created 0600, so no other user ever sees the bytes
  if (fd < 0) return failure("create a temporary file beside", target, errno);
  auto fail = [&](Error e) -> Status {
    ::close(fd);
    ::unlink(temp.c_str());
    return e;
  };
  if (Status s = write_all(fd, bytes.data(), bytes.size(), temp); !s.ok()) return fail(std::move(s).take_error());
  if (::fchmod(fd, mode) != 0) return fail(failure("set the mode of", temp, errno));
  if (::fsync(fd) != 0) return fail(failure("flush", temp, errno));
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
  return sync_folder(folder);
}

Status write_file_atomically(const std::filesystem::path& target, std::span<const uint8_t> bytes, mode_t mode) {
  return write_file_atomically(target, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                               mode);
}

}  // namespace tunevane
