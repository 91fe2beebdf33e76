#include "catalog/library_scan.hpp"

#include <sys/stat.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <limits>
#include <unordered_map>

#include "catalog/catalog_error.hpp"
#include "catalog/library_settings.hpp"
#include "catalog/library_turn.hpp"
#include "catalog/normalize.hpp"
#include "catalog/quarantine.hpp"
#include "catalog/schema.hpp"
#include "catalog/song.hpp"
#include "catalog/song_removal.hpp"
#include "catalog/song_writes.hpp"
#include "catalog/versions.hpp"
#include "common/log.hpp"
#include "song_preparation.hpp"
#include "walk_detail.hpp"

namespace tunevane::catalog {
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kScanEventEvery = 500;
constexpr uint64_t kImportEventEvery = 200;
constexpr size_t kBulkChangedAbove = 200;
// The prune guard only judges catalogs bigger than this.
constexpr int64_t kPruneGuardMinimum = 20;

class ScanRun {
 public:
  explicit ScanRun(const ScanCallbacks& callbacks) : callbacks_(callbacks) {}

  void emit(std::string_view phase, uint64_t done, uint64_t total) const {
    if (callbacks_.progress) callbacks_.progress(ScanProgress{phase, done, total});
  }
  void diagnostic(const std::string& line) const {
    if (callbacks_.diagnostic)
      callbacks_.diagnostic(line);
    else
      log_line(line);
  }
  bool stopping() const { return callbacks_.stopping && callbacks_.stopping(); }
  DiagnosticSink sink() const {
    return [this](std::string_view line) { diagnostic(std::string(line)); };
  }
  const ScanCallbacks& callbacks() const { return callbacks_; }

 private:
  const ScanCallbacks& callbacks_;
};

struct KnownFile {
  int64_t file_size = 0;
  std::optional<std::string> cdg_path;
  bool unchecked_zip = false;  // stored before scans checked zips, or not openable then
};

// Every stored (filepath, file_size, cdg_path), and the data version of the connection
// just before the read: an unchanged version inside the import's transaction proves the
// rows still current, so they can be read outside it, while the walk runs.
struct KnownFiles {
  std::unordered_map<std::string, KnownFile> rows;
  int64_t data_version = -1;
};

Result<int64_t> data_version(Connection& conn) {
  DB_TRY_ASSIGN(std::optional<int64_t> version, conn.query_int64("PRAGMA data_version"));
  return version.value_or(-1);
}

Result<KnownFiles> read_known_files(Connection& conn) {
  KnownFiles known;
  TRY_ASSIGN(known.data_version, data_version(conn));
  DB_TRY_ASSIGN(Statement stmt, conn.prepare("SELECT filepath, file_size, cdg_path, "
                                             "file_problem IS NULL AND lower(filepath) LIKE '%.zip' FROM songs"));
  for (;;) {
    DB_TRY_ASSIGN(bool row, stmt.step());
    if (!row) return known;
    known.rows.emplace(stmt.column_text(0),
                       KnownFile{stmt.column_int64(1), stmt.column_optional_text(2), stmt.column_int64(3) != 0});
  }
}

// A file is rewritten when it is new, its size changed, or a CD+G file appeared beside
// it or went away (the size of the MP3 alone does not tell the last two), or when it is
// a zip no scan has checked yet.
bool is_changed(const detail::WalkEntry& entry, const std::string& filepath, const KnownFiles& known,
                const KnownFile** stored = nullptr) {
  auto it = known.rows.find(filepath);
  if (it == known.rows.end()) return true;
  if (stored) *stored = &it->second;
  return it->second.file_size != static_cast<int64_t>(entry.length) ||
         it->second.cdg_path != entry.relative_cdg_path() || it->second.unchecked_zip;
}

// The walked files against the stored rows: every file's stored path, and which files
// are new or changed. Only those are prepared, and only once the import holds the
// catalog, so a rescan costs little more than its walk.
struct ScannedFiles {
  std::vector<std::string> paths;       // walk order
  std::vector<uint8_t> changed;         // walk order; 1 for the files to write
  std::vector<const KnownFile*> stored;  // walk order; the row found for the file, if any
};

ScannedFiles compare_files(const detail::LibraryWalk& walk, const KnownFiles& known, const ScanRun& run) {
  const uint64_t total = walk.files.size();
  ScannedFiles scanned;
  scanned.paths.resize(walk.files.size());
  scanned.changed.resize(walk.files.size());
  scanned.stored.resize(walk.files.size(), nullptr);
  std::atomic<uint64_t> processed{0};
  tbb::parallel_for(tbb::blocked_range<size_t>(0, walk.files.size()), [&](const tbb::blocked_range<size_t>& range) {
    for (size_t i = range.begin(); i != range.end(); ++i) {
      const detail::WalkEntry& entry = walk.files[i];
      scanned.paths[i] = entry.relative_path();
      scanned.changed[i] = is_changed(entry, scanned.paths[i], known, &scanned.stored[i]);
      uint64_t count = processed.fetch_add(1, std::memory_order_relaxed) + 1;
      if (count % kScanEventEvery == 0) run.emit(kScanPhaseScanning, count, total);
    }
  });
  return scanned;
}

// Inside the import's transaction: when another connection wrote since the rows were
// read, they are read again and the choice of files to write made anew.
Status confirm_changes(Connection& conn, const detail::LibraryWalk& walk, KnownFiles& known, ScannedFiles& scanned) {
  TRY_ASSIGN(int64_t version, data_version(conn));
  if (version == known.data_version) return ok_status();
  TRY_ASSIGN(known, read_known_files(conn));
  for (size_t i = 0; i < walk.files.size(); ++i) scanned.changed[i] = is_changed(walk.files[i], scanned.paths[i], known);
  return ok_status();
}

Status write_changed(Connection& conn, detail::SongPreparation& changed, const ScanRun& run) {
  const uint64_t total = changed.size();
  run.emit(kScanPhaseImporting, 0, total);
  DB_TRY_ASSIGN(CachedStatement upsert, conn.cached(kSongUpsertSql));
  for (size_t i = 0; i < changed.size(); ++i) {
    const detail::PreparedSong& prepared = changed.at(i);
    upsert->reset();
    // The prepared songs outlive the statement's run, so their texts need no copy.
    bind_song_upsert_in_place(*upsert, prepared.song, prepared.search_text, prepared.group_key);
    DB_TRY(upsert->run());
    if ((i + 1) % kImportEventEvery == 0) run.emit(kScanPhaseImporting, i + 1, total);
  }
  run.emit(kScanPhaseImporting, total, total);
  return ok_status();
}

// After the rows of a bulk import: the indexes taken off before them made again, and
// the full-text index rebuilt in one pass, all while the bulk page cache still holds
// the rows they read; only then does the connection go back to its usual cache.
Status finish_bulk(Connection& conn, const std::vector<std::string>& remake_indexes) {
  for (const std::string& sql : remake_indexes) DB_TRY(conn.exec(sql));
  DB_TRY(conn.exec(kFtsTriggerScript));
  DB_TRY(conn.exec("INSERT INTO songs_fts(songs_fts) VALUES('rebuild');"));
  DB_TRY(conn.exec("PRAGMA cache_size = -2000;"));
  return ok_status();
}

// Drops the indexes of `songs` that the schema names (its UNIQUE index stays, the
// upsert needs it) and returns the statements that make them again, in their order.
Result<std::vector<std::string>> drop_song_indexes(Connection& conn) {
  std::vector<std::pair<std::string, std::string>> indexes;
  {
    DB_TRY_ASSIGN(Statement stmt, conn.prepare("SELECT name, sql FROM sqlite_master WHERE type = 'index' AND "
                                               "tbl_name = 'songs' AND sql IS NOT NULL ORDER BY rowid"));
    for (;;) {
      DB_TRY_ASSIGN(bool row, stmt.step());
      if (!row) break;
      indexes.emplace_back(stmt.column_text(0), stmt.column_text(1));
    }
  }
  std::vector<std::string> remake;
  for (auto& [name, sql] : indexes) {
    DB_TRY(conn.exec(fmt::format("DROP INDEX \"{}\";", name)));
    remake.push_back(std::move(sql));
  }
  return remake;
}

// True when the walk matched the stored rows one to one with nothing to write, and no
// other connection wrote since they were read: then the import, the prune and the
// manufacturer sync would all find nothing to do. Two files may share one stored path
// (names that differ only in bytes that are not UTF-8), so the rows found are counted,
// not the files.
bool nothing_changed(Connection& conn, const KnownFiles& known, const ScannedFiles& scanned) {
  if (std::find(scanned.changed.begin(), scanned.changed.end(), 1) != scanned.changed.end()) return false;
  std::vector<const KnownFile*> found = scanned.stored;
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  if (found.size() != known.rows.size()) return false;
  Result<int64_t> version = data_version(conn);
  return version.ok() && *version == known.data_version;
}

// Returns the number of songs written.
Result<uint64_t> import_songs(Connection& conn, const fs::path& folder, const detail::LibraryWalk& walk,
                              KnownFiles& known, ScannedFiles& scanned, const ScanRun& run) {
  // Immediate: the import reads the catalog and then writes it, and a deferred
  // transaction whose snapshot went stale meanwhile (a play counted during the scan)
  // could not take the write lock at all, however long it waited.
  DB_TRY_ASSIGN(Transaction tx, Transaction::begin(conn, true));
  TRY(confirm_changes(conn, walk, known, scanned));
  known = {};
  std::vector<const detail::WalkEntry*> entries;
  for (size_t i = 0; i < walk.files.size(); ++i)
    if (scanned.changed[i]) entries.push_back(&walk.files[i]);
  // The files are checked from here on, while the rows before them are written.
  detail::SongPreparation changed(folder, std::move(entries));
  // Many rows at once: index them in one pass at the end instead of row by row.
  const size_t total = scanned.paths.size();
  const bool bulk = changed.size() > kBulkChangedAbove || 4 * changed.size() > std::max<size_t>(total, 1);
  if (bulk) {
    DB_TRY(conn.exec("PRAGMA cache_size = -64000;\n"
                     "PRAGMA temp_store = MEMORY;\n"
                     "DROP TRIGGER IF EXISTS songs_ai;\n"
                     "DROP TRIGGER IF EXISTS songs_ad;\n"
                     "DROP TRIGGER IF EXISTS songs_au;"));
  }
  // Into an empty catalog, keeping every index in order row by row costs a walk down
  // each index's tree per insert; one sort per index after the rows costs a fraction.
  // The rows still go in walk order, which numbers them.
  std::vector<std::string> remake_indexes;
  if (bulk) {
    DB_TRY_ASSIGN(std::optional<int64_t> any_stored, conn.query_int64("SELECT EXISTS (SELECT 1 FROM songs)"));
    if (any_stored.value_or(1) == 0) {
      TRY_ASSIGN(remake_indexes, drop_song_indexes(conn));
    }
  }
  TRY(write_changed(conn, changed, run));
  if (bulk) TRY(finish_bulk(conn, remake_indexes));
  TRY(regroup_all_versions(conn));
  DB_TRY(tx.commit());
  return static_cast<uint64_t>(changed.size());
}

// The scan found nothing, or far fewer songs than the catalog holds: both look like the
// wrong folder rather than a library that shrank. Judged before the import, so that the
// songs of a wrong folder never join the catalog; returns the warning for the host.
std::optional<std::string> wrong_folder_warning(int64_t found, int64_t before, const ScanRun& run) {
  if (found == 0) {
    run.diagnostic("Scan found no songs \u2014 skipping prune to protect the catalog");
    if (before > 0)
      return fmt::format(
          "Found 0 songs in this folder \u2014 catalog left untouched ({} songs kept). Check the folder path.", before);
    return std::nullopt;
  }
  // Fewer than half, exactly: 10 of 21 is fewer than half, where 21 / 2 in integers
  // would let it through.
  if (before > kPruneGuardMinimum && 2 * found < before) {
    run.diagnostic(fmt::format(
        "Scan found only {} songs vs {} already catalogued \u2014 skipping prune, this looks like the wrong folder",
        found, before));
    return fmt::format(
        "This folder only has {} songs, but the catalog already has {} \u2014 that looks like the wrong folder. "
        "Catalog left untouched; nothing was removed.",
        found, before);
  }
  return std::nullopt;
}

// The quarantine's reason folders of the library, those that exist.
std::vector<fs::path> quarantine_folders(const fs::path& folder) {
  const fs::path base = library_quarantine_dir(folder, "reason").parent_path();
  std::vector<fs::path> reasons;
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec)) reasons.push_back(it->path());
  return reasons;
}

bool stands(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The stored songs whose files the program itself moved into the library's quarantine:
// gone from the library, standing at their own path below a reason's folder.
std::vector<std::string> quarantined_rows(const fs::path& folder, const KnownFiles& known,
                                          const std::vector<std::string>& walked) {
  std::vector<fs::path> reasons = quarantine_folders(folder);
  if (reasons.empty()) return {};
  std::vector<std::string> sorted = walked;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> gone;
  for (const auto& [filepath, row] : known.rows) {
    if (filepath.empty() || filepath.starts_with('/') || std::binary_search(sorted.begin(), sorted.end(), filepath))
      continue;
    if (stands(folder / filepath)) continue;
    for (const fs::path& reason : reasons) {
      if (stands(reason / filepath)) {
        gone.push_back(filepath);
        break;
      }
    }
  }
  return gone;
}

Result<uint64_t> delete_rows(Connection& conn, const std::vector<std::string>& filepaths) {
  DB_TRY_ASSIGN(Transaction tx, Transaction::begin(conn, true));
  uint64_t removed = 0;
  for (const std::string& filepath : filepaths) {
    TRY_ASSIGN(bool deleted, delete_song_by_filepath(conn, filepath));
    removed += deleted ? 1 : 0;
  }
  TRY(cleanup_orphan_versions(conn));
  DB_TRY(tx.commit());
  return removed;
}

// Songs set aside by the program (a quarantine, the loose-file clean-up) while nothing
// watched, say when the program was stopped before its watcher saw them go, leave the
// catalog whatever the folder now holds: they are known to be gone, not missing, and
// counting them would make a library that was sorted out look like the wrong folder.
// Only for the library the catalog belongs to; the rows removed are returned.
uint64_t remove_quarantined(Connection& conn, const std::string& library_folder, const KnownFiles& known,
                            const std::vector<std::string>& walked, const ScanRun& run) {
  Result<std::optional<std::string>> saved = get_library_path(conn);
  if (!saved.ok() || *saved != library_folder) return 0;
  std::vector<std::string> gone = quarantined_rows(fs::path(library_folder), known, walked);
  if (gone.empty()) return 0;
  Result<uint64_t> removed = delete_rows(conn, gone);
  if (!removed.ok()) {
    run.diagnostic(fmt::format("Removal of quarantined songs failed: {}", removed.error()));
    return 0;
  }
  run.diagnostic(fmt::format("Removed {} catalog entries whose files were moved to the quarantine", *removed));
  return *removed;
}

// Removes the rows of vanished files.
void prune_vanished(Connection& conn, std::vector<std::string> paths, const ScanRun& run) {
  // Every scanned path has its row once the import committed, so a catalog no bigger
  // than the scan holds nothing else, and the prune (a temporary table of every path
  // and a pass over the catalog) would delete nothing. The walk leaves out names that
  // are not UTF-8, so no two files share a stored path and the files can be counted.
  if (count_songs(conn).value_or(std::numeric_limits<int64_t>::max()) <= static_cast<int64_t>(paths.size())) return;
  Result<int64_t> removed = prune_missing_songs(conn, paths);
  if (!removed.ok())
    run.diagnostic(fmt::format("Prune of missing songs failed: {}", removed.error()));
  else if (*removed > 0)
    run.diagnostic(fmt::format("Pruned {} catalog entries whose files no longer exist", *removed));
}

void sync_prefs(Connection& conn, const ScanRun& run) {
  Result<uint64_t> added = sync_manufacturer_prefs(conn);
  if (!added.ok())
    run.diagnostic(fmt::format("Manufacturer pref sync failed: {}", added.error()));
  else if (*added > 0)
    run.diagnostic(fmt::format("Added {} new manufacturer code(s) to the brand priority list", *added));
}

}  // namespace

Status check_library_folder(const std::string& library_folder) {
  struct stat st;
  if (::stat(library_folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return make_error("Library path is not a directory: " + library_folder);
  return ok_status();
}

Result<std::string> absolute_library_folder(std::string_view given) {
  if (given.empty()) return make_error("Library path is empty");
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(given), ec);
  if (ec) return make_error(fmt::format("Library path {} cannot be made absolute: {}", given, ec.message()));
  std::filesystem::path normal = absolute.lexically_normal();
  if (!normal.has_filename() && normal != normal.root_path()) normal = normal.parent_path();
  return normal.string();
}

Result<ScanOutcome> scan_library(const std::string& db_path, const std::string& library_folder,
                                 const ScanCallbacks& callbacks) {
  ScanRun run(callbacks);
  // From the walk to the prune the folder and the rows must not change under the scan
  // through the program's own moves.
  std::unique_lock turn = take_library_turn();
  Result<Connection> opened = Connection::open(db_path);
  if (!opened.ok()) return make_error("DB error: " + opened.error());
  Connection conn = std::move(opened).value();
  if (Status st = init_catalog_schema(conn); !st.ok()) return make_error("DB init error: " + st.error());
  if (Status st = ensure_app_settings_table(conn); !st.ok()) return make_error("DB settings error: " + st.error());
  const int64_t before = count_songs(conn).value_or(0);

  const fs::path folder(library_folder);
  // The stored rows are read on the scan's connection while the walk takes the folders.
  std::future<Result<KnownFiles>> reading = std::async(std::launch::async, [&conn] { return read_known_files(conn); });
  detail::LibraryWalk walk = detail::walk_library(folder, run.sink());
  Result<KnownFiles> read = reading.get();
  if (run.stopping()) return make_error(std::string(kScanStopped));
  if (!read.ok()) return make_error("Import error: " + read.error());
  KnownFiles known = std::move(read).value();
  const uint64_t total_files = walk.files.size();
  run.emit(kScanPhaseScanning, 0, total_files);
  ScannedFiles scanned = compare_files(walk, known, run);
  run.emit(kScanPhaseScanning, total_files, total_files);
  if (run.stopping()) return make_error(std::string(kScanStopped));

  const int64_t set_aside =
      static_cast<int64_t>(remove_quarantined(conn, library_folder, known, scanned.paths, run));
  ScanOutcome outcome;
  outcome.warning = wrong_folder_warning(static_cast<int64_t>(total_files), before - set_aside, run);
  if (!outcome.warning && set_aside == 0 && nothing_changed(conn, known, scanned)) {
    // The common rescan: the library as the catalog has it. Only a folder not yet
    // remembered is written.
    Result<std::optional<std::string>> saved = get_library_path(conn);
    if (!saved.ok() || *saved != library_folder)
      if (Status st = save_library_path(conn, library_folder); !st.ok())
        return make_error("Library path save error: " + st.error());
    run.emit(kScanPhaseImporting, 0, 0);
    run.emit(kScanPhaseImporting, 0, 0);
    // Durations that could not be measured still get their next try after every scan.
    if (callbacks.import_committed) callbacks.import_committed();
    outcome.total_songs = static_cast<int64_t>(known.rows.size());
    run.emit(kScanPhaseDone, 0, 0);
    return outcome;
  }
  if (!outcome.warning) {
    Result<uint64_t> imported = import_songs(conn, folder, walk, known, scanned, run);
    if (!imported.ok()) return make_error("Import error: " + imported.error());
    if (callbacks.import_committed) callbacks.import_committed();
    outcome.songs_imported = *imported;
    walk = {};
    scanned.changed = {};
    prune_vanished(conn, std::move(scanned.paths), run);
    if (Status st = save_library_path(conn, library_folder); !st.ok())
      return make_error("Library path save error: " + st.error());
  }
  sync_prefs(conn, run);
  outcome.total_songs = count_songs(conn).value_or(0);
  run.emit(kScanPhaseDone, outcome.songs_imported, outcome.songs_imported);
  return outcome;
}

nlohmann::ordered_json scan_progress_json(const ScanProgress& progress) {
  nlohmann::ordered_json j;
  j["phase"] = progress.phase;
  j["done"] = progress.done;
  j["total"] = progress.total;
  return j;
}

nlohmann::ordered_json scan_outcome_json(const ScanOutcome& outcome) {
  nlohmann::ordered_json j;
  j["songs_imported"] = outcome.songs_imported;
  j["total_songs"] = outcome.total_songs;
  j["warning"] = outcome.warning ? nlohmann::ordered_json(*outcome.warning) : nlohmann::ordered_json(nullptr);
  return j;
}

}  // namespace tunevane::catalog
