#include "catalog/library_watcher.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "catalog/library_scan.hpp"
#include "catalog/library_settings.hpp"
#include "catalog/library_walk.hpp"
#include "catalog/quarantine.hpp"
#include "catalog/schema.hpp"
#include "catalog/song.hpp"
#include "catalog/song_removal.hpp"
#include "catalog/song_writes.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/zip_archive.hpp"

namespace tunevane::catalog {
namespace fs = std::filesystem;

namespace {

void diagnostic(const LibraryEventContext& ctx, const std::string& line) {
  if (ctx.sinks.diagnostic)
    ctx.sinks.diagnostic(line);
  else
    log_line(line);
}

void fail(const LibraryEventContext& ctx, const std::string& path, std::string error) {
  if (ctx.sinks.failure) ctx.sinks.failure(LibraryWatchFailure{to_valid_utf8(path), std::move(error)});
}

// True when the folder that held a vanished path, below the root, has vanished too. Its
// own report then removes the path's songs: a folder deleted file by file gives that one
// report even when its deletions straddle two batches, which a busy machine can make
// them do. The folder's own change is always seen, since a folder goes only after
// everything in it.
bool folder_went_too(const LibraryEventContext& ctx, const std::string& path) {
  const fs::path folder = fs::path(path).parent_path();
  if (library_relative_path(ctx.root, folder).empty()) return false;  // the root: watching stops instead
  struct stat st;
  return ::stat(folder.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// The songs of a vanished path: the file's own, else those of the folder it was.
Status remove_path(const LibraryEventContext& ctx, const std::string& path) {
  const std::string relative = library_relative_path(ctx.root, path);
  // The root itself has no relative form; as a folder prefix "" would reach every song
  // stored with an absolute path.
  if (relative.empty()) return ok_status();
  if (folder_went_too(ctx, path)) return ok_status();
  TRY_ASSIGN(Connection conn, open_catalog_db(ctx.db_path));
  TRY_ASSIGN(bool deleted, delete_song_by_filepath(conn, relative));
  uint64_t removed = deleted ? 1 : 0;
  if (!deleted) {
    TRY_ASSIGN(removed, delete_songs_under_folder(conn, relative));
  }
  if (removed == 0) return ok_status();
  TRY(cleanup_versions_tx(conn));
  if (ctx.sinks.file_removed) ctx.sinks.file_removed(LibraryFileRemoved{relative, removed});
  return ok_status();
}

// An empty archive is the 22-byte end record alone, which the archive reader refuses.
bool is_empty_zip(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || st.st_size != 22) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char head[4] = {};
  bool end_record = ::read(fd, head, 4) == 4 && std::memcmp(head, "PK\x05\x06", 4) == 0;
  ::close(fd);
  return end_record;
}

// True when the archive holds an .mp3 and a .cdg member; otherwise says why on the
// diagnostic line.
bool accept_song_zip(const LibraryEventContext& ctx, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    diagnostic(ctx, fmt::format("catalog: cannot open zip {}: {}", to_valid_utf8(path), std::strerror(errno)));
    return false;
  }
  ::close(fd);
  std::vector<ZipEntryInfo> entries;
  if (!is_empty_zip(path)) {
    Result<std::vector<ZipEntryInfo>> listed = list_zip_entries(path);
    if (!listed.ok()) {
      diagnostic(ctx, fmt::format("catalog: invalid zip {}: {}", to_valid_utf8(path), listed.error()));
      return false;
    }
    entries = std::move(listed).value();
  }
  bool audio = false;
  bool graphics = false;
  for (const ZipEntryInfo& entry : entries) {
    audio |= ends_with_ascii_ci(entry.name, ".mp3");
    graphics |= ends_with_ascii_ci(entry.name, ".cdg");
    if (audio && graphics) return true;
  }
  diagnostic(ctx, fmt::format("catalog: zip {} rejected: missing {} entry", to_valid_utf8(path),
                              audio ? ".cdg" : ".mp3"));
  return false;
}

std::optional<struct stat> regular_file(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st;
}

// The song of a new or changed file; other files are skipped without a word.
Status add_path(const LibraryEventContext& ctx, const std::string& path) {
  std::optional<std::string> ext = file_extension(fs::path(path).filename().native());
  if (!ext || !is_song_extension(*ext)) return ok_status();
  if (!regular_file(path)) return ok_status();
  std::string format = *ext;
  std::optional<fs::path> graphics;
  if (*ext == "mp3") {
    format = "mp3g";
    graphics = find_companion_cdg(path);
  } else if (*ext == "zip") {
    if (!accept_song_zip(ctx, path)) return ok_status();
    format = "mp3g";
  }
  std::optional<struct stat> st = regular_file(path);
  if (!st) return ok_status();
  ScannedSong song = scanned_song_from_path(ctx.root, path, format, graphics, static_cast<uint64_t>(st->st_size));
  TRY_ASSIGN(Connection conn, open_catalog_db(ctx.db_path));
  TRY(upsert_scanned_song(conn, song));
  TRY_ASSIGN(int64_t total, count_songs(conn));
  if (ctx.sinks.file_arrived) ctx.sinks.file_arrived();
  if (ctx.sinks.file_added)
    ctx.sinks.file_added(LibraryFileAdded{song.filepath, song.artist, song.title, song.format, total});
  return ok_status();
}

// A path in a quarantine folder inside the library: what was set aside stays out.
bool in_quarantine(const LibraryEventContext& ctx, const std::string& path) {
  const std::string relative = library_relative_path(ctx.root, path);
  size_t pos = 0;
  while (pos < relative.size()) {
    size_t end = relative.find('/', pos);
    if (end == std::string::npos) end = relative.size();
    if (is_quarantine_folder_name(std::string_view(relative).substr(pos, end - pos))) return true;
    pos = end + 1;
  }
  return false;
}

}  // namespace

void handle_library_events(const LibraryEventContext& ctx, const WatchDelivery& delivery) {
  if (const auto* error = std::get_if<WatchError>(&delivery)) {
    if (ctx.sinks.failure) ctx.sinks.failure(LibraryWatchFailure{std::nullopt, error->text});
    return;
  }
  for (const PathChange& change : std::get<std::vector<PathChange>>(delivery)) {
    if (change.kind != ChangeKind::Settled || in_quarantine(ctx, change.path)) continue;
    struct stat st;
    const bool exists = ::stat(change.path.c_str(), &st) == 0;
    Status handled = exists ? add_path(ctx, change.path) : remove_path(ctx, change.path);
    if (!handled.ok()) fail(ctx, change.path, handled.error());
  }
}

Result<std::unique_ptr<DebouncedWatcher>> spawn_library_watcher(const std::string& db_path, const std::string& folder,
                                                                LibraryEventSinks sinks,
                                                                std::chrono::milliseconds debounce) {
  TRY(check_library_folder(folder));
  {
    TRY_ASSIGN(Connection conn, open_catalog_db(db_path));
    TRY(save_library_path(conn, folder));
  }
  if (sinks.file_arrived) sinks.file_arrived();
  auto context = std::make_shared<LibraryEventContext>(LibraryEventContext{std::move(sinks), folder, db_path});
  return DebouncedWatcher::start(folder, debounce,
                                 [context](const WatchDelivery& delivery) { handle_library_events(*context, delivery); });
}

nlohmann::ordered_json library_file_added_json(const LibraryFileAdded& added) {
  nlohmann::ordered_json j;
  j["filepath"] = added.filepath;
  j["artist"] = added.artist;
  j["title"] = added.title;
  j["format"] = added.format;
  j["total_songs"] = added.total_songs;
  return j;
}

nlohmann::ordered_json library_file_removed_json(const LibraryFileRemoved& removed) {
  nlohmann::ordered_json j;
  j["filepath"] = removed.filepath;
  j["removed"] = removed.removed;
  return j;
}

nlohmann::ordered_json library_watch_failure_json(const LibraryWatchFailure& failure) {
  nlohmann::ordered_json j;
  if (failure.path) j["path"] = *failure.path;
  j["error"] = failure.error;
  return j;
}

}  // namespace tunevane::catalog
