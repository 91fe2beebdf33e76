#include "common/zip_writer.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <memory>

#include "common/text.hpp"

namespace tunevane {
namespace {

struct WriterFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

std::string writer_error(archive* a) {
  // libarchive words a failed write or close as "Write error" and keeps the system's
  // reason apart; that reason ("No space left on device") is what the host can act on.
  // It marks its own failures with EILSEQ (bad data), EINVAL (misuse) or -1, and their
  // message is the better text there.
  const int code = archive_errno(a);
  if (code > 0 && code != EILSEQ && code != EINVAL) return std::strerror(code);
  // Its texts quote a member's name as given, which need not be UTF-8.
  const char* msg = archive_error_string(a);
  return msg ? to_valid_utf8(msg) : "archive write failed";
}

// libarchive would store a folder without a name as "/", a member no reader gives back
// as it was, and refuses a file without one with no more than "archive write failed".
Status check_name(const ZipMemberSource& member) {
  if (member.name.empty()) return make_error("a zip member cannot be written without a name");
  return ok_status();
}

struct SourceFd {
  int fd = -1;
  ~SourceFd() {
    if (fd >= 0) ::close(fd);
  }
};

void set_entry(archive_entry* entry, const ZipMemberSource& member, int64_t size, std::time_t mtime) {
  // A name that is valid UTF-8 is handed over as such, which is what makes the writer
  // set the UTF-8 flag whatever the process locale.
  if (is_valid_utf8(member.name))
    archive_entry_set_pathname_utf8(entry, member.name.c_str());
  else
    archive_entry_set_pathname(entry, member.name.c_str());
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_perm(entry, 0644);
  archive_entry_set_size(entry, size);
  archive_entry_set_mtime(entry, mtime, 0);
}

Status write_bytes_member(archive* a, const ZipMemberSource& member, std::time_t mtime) {
  std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
  set_entry(entry.get(), member, static_cast<int64_t>(member.bytes->size()), mtime);
  if (archive_write_header(a, entry.get()) != ARCHIVE_OK) return make_error(writer_error(a));
  constexpr size_t kChunk = 1 << 20;
  for (size_t at = 0; at < member.bytes->size(); at += kChunk) {
    const size_t n = std::min(kChunk, member.bytes->size() - at);
    if (archive_write_data(a, member.bytes->data() + at, n) < 0) return make_error(writer_error(a));
  }
  if (archive_write_finish_entry(a) != ARCHIVE_OK) return make_error(writer_error(a));
  return ok_status();
}

Status write_directory_member(archive* a, const ZipMemberSource& member, std::time_t mtime) {
  std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
  set_entry(entry.get(), member, 0, mtime);
  archive_entry_set_filetype(entry.get(), AE_IFDIR);
  archive_entry_set_perm(entry.get(), 0755);
  if (archive_write_header(a, entry.get()) != ARCHIVE_OK) return make_error(writer_error(a));
  if (archive_write_finish_entry(a) != ARCHIVE_OK) return make_error(writer_error(a));
  return ok_status();
}

Status write_member(archive* a, const ZipMemberSource& member, std::time_t mtime) {
  if (member.directory) return write_directory_member(a, member, mtime);
  if (member.bytes != nullptr) return write_bytes_member(a, member, mtime);
  SourceFd src{::open(member.path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (src.fd < 0) return make_error("cannot open " + to_valid_utf8(member.path.native()) + ": " + std::strerror(errno));
  struct stat st;
  if (::fstat(src.fd, &st) != 0) return make_error(std::strerror(errno));
  std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
  set_entry(entry.get(), member, st.st_size, mtime);
  if (archive_write_header(a, entry.get()) != ARCHIVE_OK) return make_error(writer_error(a));
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(src.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(std::strerror(errno));
    }
    if (n == 0) break;
    if (archive_write_data(a, buffer, static_cast<size_t>(n)) < 0) return make_error(writer_error(a));
  }
  if (archive_write_finish_entry(a) != ARCHIVE_OK) return make_error(writer_error(a));
  return ok_status();
}

}  // namespace

Status write_zip_members(int fd, const std::vector<ZipMemberSource>& members, std::time_t mtime) {
  for (const ZipMemberSource& member : members) TRY(check_name(member));
  std::unique_ptr<archive, WriterFree> a(archive_write_new());
  if (!a) return make_error("out of memory");
  if (archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
      archive_write_set_options(a.get(), "zip:compression=deflate,zip:!zip64,zip:hdrcharset=UTF-8") != ARCHIVE_OK)
    return make_error(writer_error(a.get()));
  // Without this the writer pads the last block with zeros after the central directory.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  if (archive_write_open_fd(a.get(), fd) != ARCHIVE_OK) return make_error(writer_error(a.get()));
  for (const ZipMemberSource& member : members) TRY(write_member(a.get(), member, mtime));
  if (archive_write_close(a.get()) != ARCHIVE_OK) return make_error(writer_error(a.get()));
  return ok_status();
}

}  // namespace tunevane
