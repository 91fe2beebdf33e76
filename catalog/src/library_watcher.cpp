#include "catalog/library_watcher.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <variant>
#include <vector>

#include "catalog/catalog_error.hpp"
#include "catalog/library_scan.hpp"
#include "catalog/library_settings.hpp"
#include "catalog/library_turn.hpp"
#include "catalog/library_walk.hpp"
#include "catalog/quarantine.hpp"
#include "catalog/schema.hpp"
#include "catalog/song.hpp"
#include "catalog/song_removal.hpp"
#include "catalog/song_writes.hpp"
#include "catalog/versions.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace tunevane::catalog {
namespace fs = std::filesystem;

namespace {

void diagnostic(const LibraryEventContext& ctx, const std::string& line) {
  if (ctx.sinks.diagnostic)
    ctx.sinks.diagnostic(line);
  else
    log_line(line);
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

// What one settled path asks of the catalog, decided from the file system alone, so
// that the batch's transaction holds the write lock only for the writes.
struct AddSong {
  ScannedSong song;
};
struct RemoveSongs {
  std::string relative;  // library-relative: the file's own, or the folder's
};
struct PathWork {
  std::string path;  // as reported
  std::variant<AddSong, RemoveSongs> step;
};

// The songs of a vanished path, when it may have had any.
std::optional<PathWork> plan_removal(const LibraryEventContext& ctx, const std::string& path) {
  const std::string relative = library_relative_path(ctx.root, path);
  // The root itself has no relative form; as a folder prefix "" would reach every song
  // stored with an absolute path.
  if (relative.empty()) return std::nullopt;
  if (folder_went_too(ctx, path)) return std::nullopt;
  return PathWork{path, RemoveSongs{relative}};
}

// A zip is checked as the scan checks it: one that lacks its audio or graphics, or does
// not read, is listed as broken, with why on the diagnostic line; one that cannot be
// opened at all is left for its next change or the next scan. None in that last case.
std::optional<std::string> check_added_zip(const LibraryEventContext& ctx, const std::string& path) {
  Status checked = check_song_zip(path);
  if (checked.ok()) return std::string();
  constexpr std::string_view kCannotOpen = "cannot open: ";
  if (checked.error().starts_with(kCannotOpen)) {
    diagnostic(ctx, fmt::format("catalog: cannot open zip {}: {}", to_valid_utf8(path),
                                checked.error().substr(kCannotOpen.size())));
    return std::nullopt;
  }
  diagnostic(ctx, fmt::format("catalog: zip {} listed as broken: {}", to_valid_utf8(path), checked.error()));
  return checked.error();
}

std::optional<struct stat> regular_file(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st;
}

// The song of a new or changed file; other files are skipped without a word.
std::optional<PathWork> plan_addition(const LibraryEventContext& ctx, const std::string& path) {
  std::optional<std::string> ext = file_extension(fs::path(path).filename().native());
  if (!ext || !is_song_extension(*ext)) return std::nullopt;
  if (!regular_file(path)) return std::nullopt;
  std::string format = *ext;
  std::optional<fs::path> graphics;
  std::optional<std::string> problem;
  if (*ext == "mp3") {
    graphics = find_companion_cdg(path);
    if (graphics) format = "mp3g";
  } else if (*ext == "zip") {
    problem = check_added_zip(ctx, path);
    if (!problem) return std::nullopt;
    format = "mp3g";
  }
  std::optional<struct stat> st = regular_file(path);
  if (!st) return std::nullopt;
  ScannedSong song = scanned_song_from_path(ctx.root, path, format, graphics, static_cast<uint64_t>(st->st_size));
  song.file_problem = std::move(problem);
  return PathWork{path, AddSong{std::move(song)}};
}

// What the batch tells once its transaction committed, in the order of its paths.
using Report = std::variant<LibraryFileAdded, LibraryFileRemoved, LibraryWatchFailure>;

Result<std::optional<Report>> apply_removal(Connection& conn, const RemoveSongs& work) {
  TRY_ASSIGN(bool deleted, delete_song_by_filepath(conn, work.relative));
  uint64_t removed = deleted ? 1 : 0;
  if (!deleted) {
    TRY_ASSIGN(removed, delete_songs_under_folder(conn, work.relative));
  }
  if (removed == 0) return std::optional<Report>();
  TRY(cleanup_orphan_versions(conn));
  return std::optional<Report>(LibraryFileRemoved{work.relative, removed});
}

Result<std::optional<Report>> apply_addition(Connection& conn, const AddSong& work) {
  TRY(upsert_scanned_song_within(conn, work.song));
  TRY_ASSIGN(int64_t total, count_songs(conn));
  const ScannedSong& song = work.song;
  return std::optional<Report>(LibraryFileAdded{song.filepath, song.artist, song.title, song.format, total});
}

// One path's writes under a savepoint of the batch's transaction: a path that fails
// takes back only its own writes, and the batch goes on.
Result<std::optional<Report>> apply_one(Connection& conn, const PathWork& work) {
  DB_TRY(conn.exec("SAVEPOINT watched_path"));
  Result<std::optional<Report>> done =
      std::holds_alternative<AddSong>(work.step) ? apply_addition(conn, std::get<AddSong>(work.step))
                                                 : apply_removal(conn, std::get<RemoveSongs>(work.step));
  if (!done.ok()) (void)conn.exec("ROLLBACK TO watched_path");
  (void)conn.exec("RELEASE watched_path");
  return done;
}

LibraryWatchFailure path_failure(const std::string& path, std::string error) {
  return LibraryWatchFailure{to_valid_utf8(path), std::move(error)};
}

// Every path's writes in one transaction: two disk syncs for the batch, not for each
// file. A transaction that cannot begin or commit fails every path that wrote.
std::vector<Report> apply_batch(const LibraryEventContext& ctx, const std::vector<PathWork>& batch) {
  std::vector<Report> reports;
  auto fail_all = [&](const std::string& error) {
    reports.clear();
    for (const PathWork& work : batch) reports.emplace_back(path_failure(work.path, error));
    return reports;
  };
  Result<Connection> conn = open_catalog_db(ctx.db_path);
  if (!conn.ok()) return fail_all(conn.error());
  Result<Transaction> tx = as_database(Transaction::begin(*conn, true));
  if (!tx.ok()) return fail_all(tx.error());
  for (const PathWork& work : batch) {
    Result<std::optional<Report>> done = apply_one(*conn, work);
    if (!done.ok())
      reports.emplace_back(path_failure(work.path, done.error()));
    else if (*done)
      reports.push_back(std::move(**done));
  }
  if (Status st = as_database(tx->commit()); !st.ok()) return fail_all(st.error());
  return reports;
}

void tell(const LibraryEventContext& ctx, const Report& report) {
  if (const auto* added = std::get_if<LibraryFileAdded>(&report)) {
    if (ctx.sinks.file_arrived) ctx.sinks.file_arrived();
    if (ctx.sinks.file_added) ctx.sinks.file_added(*added);
  } else if (const auto* removed = std::get_if<LibraryFileRemoved>(&report)) {
    if (ctx.sinks.file_removed) ctx.sinks.file_removed(*removed);
  } else if (ctx.sinks.failure) {
    ctx.sinks.failure(std::get<LibraryWatchFailure>(report));
  }
}

// Files that came or went while nobody watched (the program was closed, say): the
// rescan, which writes only what changed and keeps its guard against a folder that
// looks wrong, runs on the watcher's thread before the first delivery.
void catch_up_with_folder(const LibraryEventContext& ctx, const std::function<bool()>& stopping) {
  // Its lines go to standard error: the sink's diagnostic line is for the files the
  // host just put in, and the start already told the duration cache.
  ScanCallbacks callbacks;
  callbacks.stopping = stopping;
  if (ctx.sinks.before_catch_up) ctx.sinks.before_catch_up(stopping);
  Result<ScanOutcome> outcome = scan_library(ctx.db_path, ctx.root, callbacks);
  if (!outcome.ok() && outcome.error() != kScanStopped && ctx.sinks.failure)
    ctx.sinks.failure(LibraryWatchFailure{std::nullopt, outcome.error()});
  else if (outcome.ok() && outcome->warning)
    log_line(*outcome->warning);
  if (ctx.sinks.caught_up) ctx.sinks.caught_up();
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
    if (error->stopped && ctx.sinks.watching) ctx.sinks.watching(false);
    return;
  }
  if (std::holds_alternative<WatchResumed>(delivery)) {
    if (ctx.sinks.watching) ctx.sinks.watching(true);
    return;
  }
  std::vector<Report> reports;
  {
    // What the batch sees on disk must still be so when it writes: a rename between the
    // two would be written back under the old name.
    std::unique_lock turn = take_library_turn();
    std::vector<PathWork> batch;
    for (const PathChange& change : std::get<std::vector<PathChange>>(delivery)) {
      if (change.kind != ChangeKind::Settled || in_quarantine(ctx, change.path)) continue;
      struct stat st;
      const bool exists = ::stat(change.path.c_str(), &st) == 0;
      std::optional<PathWork> work = exists ? plan_addition(ctx, change.path) : plan_removal(ctx, change.path);
      if (work) batch.push_back(std::move(*work));
    }
    if (batch.empty()) return;
    reports = apply_batch(ctx, batch);
  }
  for (const Report& report : reports) tell(ctx, report);
}

Result<std::unique_ptr<DebouncedWatcher>> spawn_library_watcher(const std::string& db_path, const std::string& folder,
                                                                LibraryEventSinks sinks, std::chrono::milliseconds debounce,
                                                                std::chrono::milliseconds return_check) {
  TRY(check_library_folder(folder));
  {
    TRY_ASSIGN(Connection conn, open_catalog_db(db_path));
    TRY(save_library_path(conn, folder));
  }
  if (sinks.file_arrived) sinks.file_arrived();
  auto context = std::make_shared<LibraryEventContext>(LibraryEventContext{std::move(sinks), folder, db_path});
  return DebouncedWatcher::start(
      folder, debounce, [context](const WatchDelivery& delivery) { handle_library_events(*context, delivery); },
      [context](const std::function<bool()>& stopping) { catch_up_with_folder(*context, stopping); }, return_check);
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
