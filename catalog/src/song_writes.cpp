#include "catalog/song_writes.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "catalog/catalog_error.hpp"
#include "catalog/normalize.hpp"
#include "catalog/versions.hpp"
#include "common/text.hpp"
#include "common/zip_archive.hpp"

namespace tunevane::catalog {

const std::string_view kSongUpsertSql =
    "INSERT INTO songs (\n"
    "artist, title, manufacturer_code, disk_number, track_number,\n"
    "filename, filepath, format, cdg_path, file_size,\n"
    "search_norm, group_key, file_problem, version_group_id, is_default_version\n"
    ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, 1)\n"
    "ON CONFLICT(filepath) DO UPDATE SET\n"
    "artist = CASE WHEN songs.is_manual_meta = 1 THEN songs.artist ELSE excluded.artist END,\n"
    "title = CASE WHEN songs.is_manual_meta = 1 THEN songs.title ELSE excluded.title END,\n"
    "manufacturer_code = CASE WHEN songs.is_manual_meta = 1 THEN songs.manufacturer_code ELSE excluded.manufacturer_code END,\n"
    "disk_number = CASE WHEN songs.is_manual_meta = 1 THEN songs.disk_number ELSE excluded.disk_number END,\n"
    "track_number = CASE WHEN songs.is_manual_meta = 1 THEN songs.track_number ELSE excluded.track_number END,\n"
    "filename = excluded.filename,\n"
    "format = excluded.format,\n"
    "cdg_path = excluded.cdg_path,\n"
    "file_size = excluded.file_size,\n"
    "file_problem = excluded.file_problem,\n"
    "search_norm = CASE WHEN songs.is_manual_meta = 1 THEN songs.search_norm ELSE excluded.search_norm END,\n"
    "is_manual_default = CASE\n"
    "WHEN songs.is_manual_meta = 1 OR songs.group_key = excluded.group_key\n"
    "THEN songs.is_manual_default\n"
    "ELSE 0\n"
    "END,\n"
    "group_key = CASE WHEN songs.is_manual_meta = 1 THEN songs.group_key ELSE excluded.group_key END";

namespace {

// The parameters in their order once, for both ways of binding the texts.
template <typename BindText>
void bind_upsert_parameters(Statement& stmt, const ScannedSong& song, std::string_view search_text,
                            std::string_view key, BindText text) {
  text(1, song.artist);
  text(2, song.title);
  text(3, song.manufacturer_code);
  text(4, song.disk_number);
  text(5, song.track_number);
  text(6, song.filename);
  text(7, song.filepath);
  text(8, song.format);
  text(9, song.cdg_path);
  stmt.bind(10, static_cast<int64_t>(song.file_size));
  text(11, search_text);
  text(12, key);
  text(13, song.file_problem);
}

}  // namespace

void bind_song_upsert(Statement& stmt, const ScannedSong& song, std::string_view search_text, std::string_view key) {
  bind_upsert_parameters(stmt, song, search_text, key, [&stmt](int i, const auto& value) { stmt.bind(i, value); });
}

void bind_song_upsert_in_place(Statement& stmt, const ScannedSong& song, std::string_view search_text,
                               std::string_view key) {
  bind_upsert_parameters(stmt, song, search_text, key,
                         [&stmt](int i, const auto& value) { stmt.bind_in_place(i, value); });
}

namespace {

Status upsert_in_transaction(Connection& conn, const ScannedSong& song, const std::string& search_text,
                             const std::string& key) {
  std::optional<std::string> old_key;
  {
    DB_TRY_ASSIGN(Statement stmt, conn.prepare("SELECT group_key FROM songs WHERE filepath = ?"));
    stmt.bind(1, song.filepath);
    DB_TRY_ASSIGN(bool row, stmt.step());
    if (row) old_key = stmt.column_text(0);
  }
  DB_TRY_ASSIGN(CachedStatement upsert, conn.cached(kSongUpsertSql));
  bind_song_upsert(*upsert, song, search_text, key);
  DB_TRY(upsert->run());
  TRY_ASSIGN(PreferenceList prefs, read_manufacturer_prefs(conn));
  TRY(regroup_key_internal(conn, key, prefs));
  if (old_key && *old_key != key) TRY(regroup_key_internal(conn, *old_key, prefs));
  return ok_status();
}

Result<int64_t> prune_in_transaction(Connection& conn, const std::vector<std::string>& keep) {
  DB_TRY_ASSIGN(Statement insert, conn.prepare("INSERT OR IGNORE INTO keep_paths (filepath) VALUES (?)"));
  for (const std::string& path : keep) {
    insert.reset();
    insert.bind(1, path);
    DB_TRY(insert.run());
  }
  DB_TRY(conn.exec("DELETE FROM song_versions WHERE song_id IN "
                   "(SELECT id FROM songs WHERE filepath NOT IN (SELECT filepath FROM keep_paths))"));
  DB_TRY(conn.exec("DELETE FROM song_versions WHERE filepath NOT IN (SELECT filepath FROM keep_paths)"));
  DB_TRY(conn.exec("DELETE FROM songs WHERE filepath NOT IN (SELECT filepath FROM keep_paths)"));
  int64_t removed = conn.changes();
  if (removed > 0) TRY(cleanup_orphan_versions(conn));
  return removed;
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

struct FdClose {
  int fd;
  ~FdClose() {
    if (fd >= 0) ::close(fd);
  }
};

std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown archive error";
}

constexpr int64_t kZipReadBlock = 64 * 1024;

// The open zip file as libarchive reads it: read at the reader's own offset, so that a
// seek (the central directory is found from the end) costs no system call, into a
// buffer no bigger than the file, so that checking a small or broken file allocates
// nothing big. Failures are told as libarchive's own reader of a descriptor tells them.
class ZipFileSource {
 public:
  ZipFileSource(int fd, int64_t size)
      : fd_(fd), size_(size), block_(std::clamp<int64_t>(size, 1, kZipReadBlock)),
        buffer_(new char[static_cast<size_t>(block_)]) {}

  static la_ssize_t read(archive* a, void* self, const void** out) {
    ZipFileSource& source = *static_cast<ZipFileSource*>(self);
    for (;;) {
      const ssize_t n = ::pread(source.fd_, source.buffer_.get(), static_cast<size_t>(source.block_), source.offset_);
      if (n >= 0) {
        source.offset_ += n;
        *out = source.buffer_.get();
        return n;
      }
      if (errno != EINTR) {
        archive_set_error(a, errno, "Error reading fd %d", source.fd_);
        return -1;
      }
    }
  }

  // Whole blocks, as the descriptor reader skips; libarchive reads the rest.
  static la_int64_t skip(archive*, void* self, la_int64_t request) {
    ZipFileSource& source = *static_cast<ZipFileSource*>(self);
    const la_int64_t skipped = request / source.block_ * source.block_;
    source.offset_ += skipped;
    return skipped;
  }

  static la_int64_t seek(archive* a, void* self, la_int64_t offset, int whence) {
    ZipFileSource& source = *static_cast<ZipFileSource*>(self);
    const la_int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? source.offset_ : source.size_;
    if (base + offset < 0) {
      archive_set_error(a, EINVAL, "Error seeking in a file descriptor(%d)", source.fd_);
      return ARCHIVE_FATAL;
    }
    source.offset_ = base + offset;
    return source.offset_;
  }

 private:
  const int fd_;
  const int64_t size_;
  const int64_t block_;
  std::unique_ptr<char[]> buffer_;
  int64_t offset_ = 0;
};

// A libarchive reader and the source it reads, which must outlive it.
class ZipReader {
 public:
  ZipReader(std::unique_ptr<ZipFileSource> source, ArchivePtr reader)
      : source_(std::move(source)), reader_(std::move(reader)) {}
  ZipReader(ZipReader&&) noexcept = default;
  ZipReader& operator=(ZipReader&& other) noexcept {
    reader_ = std::move(other.reader_);  // the old reader goes before its source
    source_ = std::move(other.source_);
    return *this;
  }

  archive* get() const { return reader_.get(); }
  ZipFileSource* source() const { return source_.get(); }

 private:
  std::unique_ptr<ZipFileSource> source_;
  ArchivePtr reader_;  // declared last, so destroyed first
};

// A reader of the open file (of `size` bytes) in the given zip format, opened: its
// open's libarchive status goes to `status`.
ZipReader open_zip_reader(int fd, int64_t size, int (*format)(archive*), int& status) {
  ZipReader reader{std::make_unique<ZipFileSource>(fd, size), ArchivePtr(archive_read_new())};
  format(reader.get());
  archive_read_set_callback_data(reader.get(), reader.source());
  archive_read_set_read_callback(reader.get(), &ZipFileSource::read);
  archive_read_set_skip_callback(reader.get(), &ZipFileSource::skip);
  archive_read_set_seek_callback(reader.get(), &ZipFileSource::seek);
  status = archive_read_open1(reader.get());
  return reader;
}

// True when the file is a zip archive without members: the seekable reader refuses
// one, though it is a readable zip that simply holds no song.
bool is_empty_zip(int fd, int64_t size) {
  // The streaming reader knows a zip only by a "PK" signature at its very start, so a
  // file that opens otherwise (a download of something else, a name given to the wrong
  // file) is not worth a second reader.
  char head[4];
  if (::pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head) || head[0] != 'P' || head[1] != 'K')
    return false;
  int status = ARCHIVE_FATAL;
  ZipReader a = open_zip_reader(fd, size, &archive_read_support_format_zip_streamable, status);
  if (status != ARCHIVE_OK) return false;
  archive_entry* entry = nullptr;
  return archive_read_next_header(a.get(), &entry) == ARCHIVE_EOF;
}

// The seekable reader trusts the central directory, as Zip64 and data descriptors need.
ZipReader open_zip_seekable(int fd, int64_t size, int& status) {
  return open_zip_reader(fd, size, &archive_read_support_format_zip_seekable, status);
}

// A fresh reader standing just past the first `count` members, for after damaged data
// has left the previous one unusable.
Result<ZipReader> reopen_after(int fd, int64_t size, size_t count) {
  int status = ARCHIVE_FATAL;
  ZipReader a = open_zip_seekable(fd, size, status);
  if (status != ARCHIVE_OK) return make_error("zip unreadable: " + archive_text(a.get()));
  for (size_t i = 0; i < count; ++i) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    // Fewer members than the first reader found: the file changed under the check.
    if (rc == ARCHIVE_EOF) return make_error("zip unreadable: the archive changed while it was read");
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return make_error("corrupt entry: " + archive_text(a.get()));
  }
  return a;
}

}  // namespace

Status upsert_scanned_song(Connection& conn, const ScannedSong& song) {
  // Immediate, as it reads before it writes; see the scan's import.
  DB_TRY_ASSIGN(Transaction tx, Transaction::begin(conn, true));
  TRY(upsert_scanned_song_within(conn, song));
  return as_database(tx.commit());
}

Status upsert_scanned_song_within(Connection& conn, const ScannedSong& song) {
  return upsert_in_transaction(conn, song, song_search_text(song.artist, song.title, song.filename),
                               group_key(song.artist, song.title));
}

Result<int64_t> prune_missing_songs(Connection& conn, const std::vector<std::string>& keep) {
  DB_TRY(conn.exec("CREATE TEMP TABLE IF NOT EXISTS keep_paths (filepath TEXT PRIMARY KEY);\n"
                   "DELETE FROM keep_paths;"));
  DB_TRY_ASSIGN(Transaction tx, Transaction::begin(conn, true));
  Result<int64_t> removed = prune_in_transaction(conn, keep);
  if (!removed.ok()) {
    { Transaction rollback = std::move(tx); }
    (void)conn.exec("DROP TABLE IF EXISTS keep_paths;");
    return removed;
  }
  DB_TRY(tx.commit());
  (void)conn.exec("DROP TABLE IF EXISTS keep_paths;");
  return removed;
}

Status check_song_zip(const std::filesystem::path& zip_path) {
  ZipNameScope names;
  FdClose file{::open(zip_path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return make_error(std::string("cannot open: ") + std::strerror(errno));
  struct stat st;
  if (::fstat(file.fd, &st) != 0) return make_error(std::string("cannot open: ") + std::strerror(errno));
  int status = ARCHIVE_FATAL;
  ZipReader a = open_zip_seekable(file.fd, st.st_size, status);
  if (status != ARCHIVE_OK) {
    std::string reason = archive_text(a.get());
    if (is_empty_zip(file.fd, st.st_size)) return make_error("zip has no MP3 audio (or it's empty)");
    return make_error("zip unreadable: " + reason);
  }

  bool has_audio = false;
  bool has_graphics = false;
  for (size_t index = 0;; ++index) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // The first header read is where the central directory is taken in.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
      return make_error((index == 0 ? "zip unreadable: " : "corrupt entry: ") + archive_text(a.get()));
    const std::string name = zip_entry_name(entry);
    bool is_dir = archive_entry_filetype(entry) == AE_IFDIR || name.ends_with('/');
    if (is_dir) continue;
    int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    // Damaged data concerns only whoever reads the member, as the song player does.
    ZipMemberProbe probe = probe_zip_member(a.get(), entry);
    if (probe == ZipMemberProbe::Encrypted || probe == ZipMemberProbe::Undecodable)
      return make_error("corrupt entry: " + archive_text(a.get()));
    if (probe == ZipMemberProbe::ReaderLost) {
      TRY_ASSIGN(a, reopen_after(file.fd, st.st_size, index + 1));
    }
    if (size <= 0) continue;
    if (ends_with_ascii_ci(name, ".mp3"))
      has_audio = true;
    else if (ends_with_ascii_ci(name, ".cdg"))
      has_graphics = true;
  }
  if (!has_audio) return make_error("zip has no MP3 audio (or it's empty)");
  if (!has_graphics) return make_error("zip has no CDG lyrics (or it's empty)");
  return ok_status();
}

std::optional<std::string> zip_file_problem(const std::filesystem::path& zip_path) {
  Status checked = check_song_zip(zip_path);
  if (checked.ok()) return std::string();
  if (checked.error().starts_with("cannot open: ")) return std::nullopt;
  return checked.error();
}

}  // namespace tunevane::catalog
