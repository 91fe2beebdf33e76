/*
 * Keeps track analyses, manual beat grids, deck playlists and cue points in SQLite, over a
 * connection that the caller supplies. An analysis is stored with its file's size and modification
 * time, and get_track_analysis() returns it only while the stamp from stat_file_stamp() still
 * matches. Deck playlists are rewritten as a whole by write_deck_rows(), which carries locked tags
 * over and relies on its callers for a transaction. Reads check column types strictly and turn a
 * mismatch into an error. The file checks tell a deleted file from an unreachable folder, so that
 * pruning spares the analyses of a disconnected drive.
 */
#include "catalog/dj_library_store.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "catalog/catalog_error.hpp"

namespace tunevane::catalog {
namespace {

// read_analysis_row() reads these columns by position, so the two must change together.
constexpr std::string_view kSelectAnalysisSql =
    "SELECT filepath, file_size, mtime, analysis_version, duration_secs, bpm, bpm_confidence, beat_anchor_secs, "
    "beat_interval_secs, waveform_bins_per_sec, waveform_blob, key_camelot, key_confidence, manual_anchor_secs, "
    "manual_interval_secs FROM track_analysis WHERE filepath = ?1";
// The update leaves out the manual grid columns, so a grid set by hand survives a new analysis.
constexpr std::string_view kUpsertAnalysisSql =
    "INSERT INTO track_analysis (filepath, file_size, mtime, analysis_version, duration_secs, bpm, bpm_confidence, "
    "beat_anchor_secs, beat_interval_secs, waveform_bins_per_sec, waveform_blob, key_camelot, key_confidence) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) ON CONFLICT(filepath) DO UPDATE SET "
    "file_size = excluded.file_size, mtime = excluded.mtime, analysis_version = excluded.analysis_version, "
    "duration_secs = excluded.duration_secs, bpm = excluded.bpm, bpm_confidence = excluded.bpm_confidence, "
    "beat_anchor_secs = excluded.beat_anchor_secs, beat_interval_secs = excluded.beat_interval_secs, "
    "waveform_bins_per_sec = excluded.waveform_bins_per_sec, waveform_blob = excluded.waveform_blob, "
    "key_camelot = excluded.key_camelot, key_confidence = excluded.key_confidence, analyzed_at = datetime('now')";
// Version 0 makes the row stale to every reader until the analysis upsert completes it.
constexpr std::string_view kPlaceholderSql =
    "INSERT INTO track_analysis (filepath, file_size, mtime, analysis_version, duration_secs, "
    "waveform_bins_per_sec, waveform_blob, manual_anchor_secs, manual_interval_secs) "
    "VALUES (?1, ?2, ?3, 0, ?4, 50, X'0200000000', ?5, ?6) ON CONFLICT(filepath) DO NOTHING";
// Changes an existing row only; set_manual_beat_grid() learns from the change count whether there
// was one.
constexpr std::string_view kSetManualGridSql =
    "UPDATE track_analysis SET manual_anchor_secs = ?2, manual_interval_secs = ?3 WHERE filepath = ?1";
constexpr std::string_view kAnalysisPathsSql = "SELECT filepath FROM track_analysis";
constexpr std::string_view kDeleteAnalysisSql = "DELETE FROM track_analysis WHERE filepath = ?1";
constexpr std::string_view kBpmAndKeySql = "SELECT bpm, key_camelot FROM track_analysis WHERE filepath = ?1";
// Selects the same four columns in the same order as the break track query, because
// read_track_list() reads both.
constexpr std::string_view kDeckPlaylistSql =
    "SELECT filepath, artist, title, format FROM deck_playlists WHERE deck = ?1 ORDER BY sort_order ASC";
constexpr std::string_view kLockedTagsSql =
    "SELECT filepath, artist, title FROM deck_playlists WHERE deck = ?1 AND meta_locked = 1";
constexpr std::string_view kClearDeckSql = "DELETE FROM deck_playlists WHERE deck = ?1";
constexpr std::string_view kInsertDeckTrackSql =
    "INSERT INTO deck_playlists (deck, filepath, artist, title, format, sort_order, meta_locked) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr std::string_view kLegacyBreakTracksSql =
    "SELECT filepath, artist, title, format FROM break_tracks ORDER BY sort_order ASC";
constexpr std::string_view kCuePointsSql =
    "SELECT slot, position_secs, label FROM cue_points WHERE filepath = ?1 ORDER BY slot ASC";

// Spells out values that are not finite, so that the error text does not depend on the formatter's
// own form for them.
std::string number_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return fmt::format("{}", v);
}

Error wrong_type(const Statement& stmt, int col) {
  return database_error(fmt::format("Invalid column type at index {} ({})", col, stmt.column_name(col)));
}

// SQLite would convert silently, turning the text "abc" into 0, so the stored type is checked
// first.
Result<int64_t> read_integer(const Statement& stmt, int col) {
  if (stmt.column_type(col) != SQLITE_INTEGER) return wrong_type(stmt, col);
  return stmt.column_int64(col);
}

// Integers are accepted too, since SQLite can hold a whole number such as 120 as an integer.
Result<double> read_real(const Statement& stmt, int col) {
  int type = stmt.column_type(col);
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return wrong_type(stmt, col);
  return stmt.column_double(col);
}

// Only NULL gives an empty value; text or a blob is still an error.
Result<std::optional<double>> read_optional_real(const Statement& stmt, int col) {
  if (stmt.column_is_null(col)) return std::optional<double>();
  TRY_ASSIGN(double v, read_real(stmt, col));
  return std::optional<double>(v);
}

Result<std::string> read_text(const Statement& stmt, int col) {
  if (stmt.column_type(col) != SQLITE_TEXT) return wrong_type(stmt, col);
  return stmt.column_text(col);
}

Result<TrackAnalysis> read_analysis_row(const Statement& s) {
  TrackAnalysis row;
  TRY_ASSIGN(row.filepath, read_text(s, 0));
  TRY_ASSIGN(row.file_size, read_integer(s, 1));
  TRY_ASSIGN(row.mtime, read_integer(s, 2));
  TRY_ASSIGN(row.analysis_version, read_integer(s, 3));
  // SQLite integers have 64 bits, so a value such as 3000000000 passes read_integer() and is
  // refused here.
  if (row.analysis_version < std::numeric_limits<int32_t>::min() ||
      row.analysis_version > std::numeric_limits<int32_t>::max())
    return database_error(fmt::format("Integral value out of range at index 3: {}", row.analysis_version));
  TRY_ASSIGN(row.duration_secs, read_real(s, 4));
  TRY_ASSIGN(row.bpm, read_optional_real(s, 5));
  TRY_ASSIGN(row.bpm_confidence, read_optional_real(s, 6));
  TRY_ASSIGN(row.beat_anchor_secs, read_optional_real(s, 7));
  TRY_ASSIGN(row.beat_interval_secs, read_optional_real(s, 8));
  TRY_ASSIGN(row.waveform_bins_per_sec, read_integer(s, 9));
  // A NULL waveform fails here as well, while a blob of length zero passes.
  if (s.column_type(10) != SQLITE_BLOB) return wrong_type(s, 10);
  row.waveform_blob = s.column_blob(10);
  if (!s.column_is_null(11)) {
    TRY_ASSIGN(std::string key, read_text(s, 11));
    row.key_camelot = std::move(key);
  }
  TRY_ASSIGN(row.key_confidence, read_optional_real(s, 12));
  TRY_ASSIGN(row.manual_anchor_secs, read_optional_real(s, 13));
  TRY_ASSIGN(row.manual_interval_secs, read_optional_real(s, 14));
  return row;
}

void bind_optional(Statement& stmt, int index, const std::optional<double>& v) {
  if (v) {
    stmt.bind(index, *v);
  } else {
    stmt.bind(index, std::nullopt);
  }
}

// `key` is bound to ?1 when given; the break track query has no parameter and passes none. One
// unreadable row fails the whole call, so a caller does not get a shortened list.
Result<std::vector<DeckTrack>> read_track_list(Connection& conn, std::string_view sql, std::optional<int64_t> key) {
  DB_TRY_ASSIGN(Statement stmt, conn.prepare(sql));
  if (key) stmt.bind(1, *key);
  std::vector<DeckTrack> tracks;
  for (;;) {
    DB_TRY_ASSIGN(bool row, stmt.step());
    if (!row) break;
    DeckTrack t;
    TRY_ASSIGN(t.filepath, read_text(stmt, 0));
    TRY_ASSIGN(t.artist, read_text(stmt, 1));
    TRY_ASSIGN(t.title, read_text(stmt, 2));
    TRY_ASSIGN(t.format, read_text(stmt, 3));
    tracks.push_back(std::move(t));
  }
  return tracks;
}

// Must run inside a transaction: the deck is emptied before the new rows go in, and a failure in
// between would otherwise leave it empty or half filled.
Status write_deck_rows(Connection& conn, int64_t deck, std::span<const DeckTrack> tracks) {
  // Read before the delete, which would take the locked tags with it. If a.mp3 is locked as "X" /
  // "Y" and arrives with other tags, it is written back as "X" / "Y" and stays locked. A locked
  // path absent from the new list loses its lock with its row.
  std::unordered_map<std::string, std::pair<std::string, std::string>> locked;
  {
    DB_TRY_ASSIGN(Statement stmt, conn.prepare(kLockedTagsSql));
    stmt.bind(1, deck);
    for (;;) {
      DB_TRY_ASSIGN(bool row, stmt.step());
      if (!row) break;
      locked[stmt.column_text(0)] = {stmt.column_text(1), stmt.column_text(2)};
    }
  }
  DB_TRY_ASSIGN(Statement clear, conn.prepare(kClearDeckSql));
  clear.bind(1, deck);
  DB_TRY(clear.run());
  DB_TRY_ASSIGN(Statement insert, conn.prepare(kInsertDeckTrackSql));
  for (size_t i = 0; i < tracks.size(); ++i) {
    const DeckTrack& t = tracks[i];
    auto lock = locked.find(t.filepath);
    const bool is_locked = lock != locked.end();
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    insert.reset();
    insert.bind(1, deck).bind(2, t.filepath);
    insert.bind(3, is_locked ? lock->second.first : t.artist).bind(4, is_locked ? lock->second.second : t.title);
    // The position in the list becomes sort_order, starting at 0, which is the order
    // get_deck_playlist() reads back.
    insert.bind(5, t.format).bind(6, static_cast<int64_t>(i)).bind(7, int64_t{is_locked ? 1 : 0});
    DB_TRY(insert.run());
  }
  return ok_status();
}

}  // namespace

// Follows links, so the stamp is that of the target file.
Result<FileStamp> stat_file_stamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return Error{fmt::format("cannot stat {}: {}", path, std::strerror(errno))};
  FileStamp stamp;
  stamp.file_size = static_cast<int64_t>(st.st_size);
  // Whole seconds; times before 1970 are stored as 0.
  stamp.mtime = st.st_mtim.tv_sec > 0 ? static_cast<int64_t>(st.st_mtim.tv_sec) : 0;
  return stamp;
}

namespace {

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "/m/a.mp3" gives "/m", "/a.mp3" gives "/" and a bare "a.mp3" gives ".".
std::string folder_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// True only when the entry is missing from a folder that is itself there. Other errors, such as a
// denied permission, prove nothing about the file. lstat() is used so that a link whose target is
// missing still counts as present.
bool file_is_gone(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return false;
  return is_folder(folder_of(path));
}

// Empty when the file can be reached. Unlike file_is_gone(), this follows links, so a link whose
// target is missing is reported as not found.
std::optional<std::string> missing_file_reason(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return std::nullopt;
  // Saved at once, because later calls may overwrite errno.
  const int error = errno;
  if (error == ENOENT) {
    if (is_folder(folder_of(path))) return "not found: renamed, moved or deleted";
    return "its folder is not there (a drive that is not connected?)";
  }
  if (error == EACCES) return "no permission to reach it";
  return std::string(std::strerror(error));
}

// Returns the paths whose rows were deleted. A manual grid lives in the same row and goes with it.
Result<std::vector<std::string>> prune_vanished_analyses(Connection& conn) {
  // The paths are collected first and deleted afterwards, so rows are not removed while the query
  // walks them, and the disk checks are over before the transaction begins.
  std::vector<std::string> gone;
  {
    DB_TRY_ASSIGN(Statement list, conn.prepare(kAnalysisPathsSql));
    for (;;) {
      DB_TRY_ASSIGN(bool found, list.step());
      if (!found) break;
      TRY_ASSIGN(std::string path, read_text(list, 0));
      if (file_is_gone(path)) gone.push_back(std::move(path));
    }
  }
  if (gone.empty()) return gone;
  DB_TRY_ASSIGN(Transaction tx, Transaction::begin(conn));
  for (const std::string& path : gone) {
    DB_TRY_ASSIGN(Statement del, conn.prepare(kDeleteAnalysisSql));
    del.bind(1, path);
    DB_TRY(del.run());
  }
  DB_TRY(tx.commit());
  return gone;
}

// A missing row and an outdated one both come back empty, so for the caller either means that the
// track has to be analysed.
Result<std::optional<TrackAnalysis>> get_track_analysis(Connection& conn, const std::string& filepath,
                                                        FileStamp stamp) {
  DB_TRY_ASSIGN(Statement stmt, conn.prepare(kSelectAnalysisSql));
  stmt.bind(1, filepath);
  DB_TRY_ASSIGN(bool found, stmt.step());
  if (!found) return std::optional<TrackAnalysis>();
  TRY_ASSIGN(TrackAnalysis row, read_analysis_row(stmt));
  // The times are compared for equality, not age, so a file replaced by an older copy also counts
  // as changed. A row from a newer analysis version is accepted.
  if (row.file_size != stamp.file_size || row.mtime != stamp.mtime || row.analysis_version < kCurrentAnalysisVersion)
    return std::optional<TrackAnalysis>();
  return std::optional<TrackAnalysis>(std::move(row));
}

// The manual grid fields of `row` are not written; set_manual_beat_grid() changes those on an
// existing row.
Status save_track_analysis(Connection& conn, const TrackAnalysis& row) {
  DB_TRY_ASSIGN(Transaction tx, Transaction::begin(conn));
  DB_TRY_ASSIGN(Statement stmt, conn.prepare(kUpsertAnalysisSql));
  stmt.bind(1, row.filepath).bind(2, row.file_size).bind(3, row.mtime).bind(4, row.analysis_version);
  stmt.bind(5, row.duration_secs);
  bind_optional(stmt, 6, row.bpm);
  bind_optional(stmt, 7, row.bpm_confidence);
  bind_optional(stmt, 8, row.beat_anchor_secs);
  bind_optional(stmt, 9, row.beat_interval_secs);
  stmt.bind(10, row.waveform_bins_per_sec);
  stmt.bind_blob(11, row.waveform_blob.data(), row.waveform_blob.size());
  stmt.bind(12, row.key_camelot);
  bind_optional(stmt, 13, row.key_confidence);
  DB_TRY(stmt.run());
  DB_TRY(tx.commit());
  return ok_status();
}

// Gives a track without an analysis a row to hold its grid. An existing row is left as it is and
// the call still succeeds, so this cannot change a grid already stored.
Status save_manual_grid_placeholder(Connection& conn, const std::string& filepath, FileStamp stamp,
                                    double duration_secs, double anchor_secs, double interval_secs) {
  DB_TRY_ASSIGN(Statement stmt, conn.prepare(kPlaceholderSql));
  stmt.bind(1, filepath).bind(2, stamp.file_size).bind(3, stamp.mtime).bind(4, duration_secs);
  stmt.bind(5, anchor_secs).bind(6, interval_secs);
  DB_TRY(stmt.run());
  return ok_status();
}

// An empty `grid` clears the stored one. The result is false when the track has no row, in which
// case nothing was stored.
Result<bool> set_manual_beat_grid(Connection& conn, const std::string& filepath, std::optional<ManualGrid> grid) {
  if (grid) {
    // An anchor of 0 is valid, as a beat may fall on the very start, but an interval must be above
    // 0. isfinite() turns away NaN, which the comparison with 0 alone would let through.
    const bool anchor_ok = std::isfinite(grid->anchor_secs) && !(grid->anchor_secs < 0);
    const bool interval_ok = std::isfinite(grid->interval_secs) && grid->interval_secs > 0;
    if (!anchor_ok || !interval_ok)
      return catalog_error(CatalogErrorKind::Io,
                           fmt::format("invalid manual grid: anchor {}, interval {}", number_text(grid->anchor_secs),
                                       number_text(grid->interval_secs)));
  }
  DB_TRY_ASSIGN(Statement stmt, conn.prepare(kSetManualGridSql));
  stmt.bind(1, filepath);
  if (grid) {
    stmt.bind(2, grid->anchor_secs).bind(3, grid->interval_secs);
  } else {
    stmt.bind(2, std::nullopt).bind(3, std::nullopt);
  }
  DB_TRY(stmt.run());
  // Has to follow the update directly, since another write on this connection would replace the
  // count. SQLite counts matched rows, so storing the same grid again, or clearing an empty one,
  // still gives true.
  return conn.changes() > 0;
}

// Takes no stamp, so the values may stem from an earlier state of the file. A placeholder row
// gives a result with both fields empty, which differs from the empty result for no row.
Result<std::optional<CachedBpmAndKey>> get_bpm_and_key(Connection& conn, const std::string& filepath) {
  DB_TRY_ASSIGN(Statement stmt, conn.prepare(kBpmAndKeySql));
  stmt.bind(1, filepath);
  DB_TRY_ASSIGN(bool found, stmt.step());
  if (!found) return std::optional<CachedBpmAndKey>();
  CachedBpmAndKey out;
  TRY_ASSIGN(out.bpm, read_optional_real(stmt, 0));
  if (!stmt.column_is_null(1)) {
    TRY_ASSIGN(std::string key, read_text(stmt, 1));
    out.key_camelot = std::move(key);
  }
  return std::optional<CachedBpmAndKey>(std::move(out));
}

Result<std::vector<DeckTrack>> get_deck_playlist(Connection& conn, int64_t deck) {
  return read_track_list(conn, kDeckPlaylistSql, deck);
}

Status replace_deck_playlist(Connection& conn, int64_t deck, std::span<const DeckTrack> tracks) {
  // SQLite does not nest BEGIN, so an open transaction is joined and its owner commits. After an
  // error the owner has to roll back, because the deck may already be cleared.
  if (conn.in_transaction()) return write_deck_rows(conn, deck, tracks);
  DB_TRY_ASSIGN(Transaction tx, Transaction::begin(conn));
  TRY(write_deck_rows(conn, deck, tracks));
  DB_TRY(tx.commit());
  return ok_status();
}

Status edit_deck_playlist(Connection& conn, int64_t deck,
                          const std::function<Result<std::vector<DeckTrack>>(std::vector<DeckTrack>)>& change) {
  // Takes the write lock before reading, so no other connection can alter the playlist between the
  // read and the rewrite, and no edit is lost.
  DB_TRY_ASSIGN(Transaction tx, Transaction::begin(conn, /*immediate=*/true));
  TRY_ASSIGN(std::vector<DeckTrack> tracks, get_deck_playlist(conn, deck));
  // An error from `change` returns before anything is written.
  TRY_ASSIGN(std::vector<DeckTrack> changed, change(std::move(tracks)));
  TRY(write_deck_rows(conn, deck, changed));
  DB_TRY(tx.commit());
  return ok_status();
}

// Base [a, b] with extra [b, c, c] gives [a, b, c]. Tracks are matched by path alone, so the tags
// already in `base` win; duplicates within `base` itself stay.
std::vector<DeckTrack> merge_unique_tracks(std::vector<DeckTrack> base, std::span<const DeckTrack> extra) {
  std::unordered_set<std::string> seen;
  for (const DeckTrack& t : base) seen.insert(t.filepath);
  for (const DeckTrack& t : extra)
    if (seen.insert(t.filepath).second) base.push_back(t);
  return base;
}

Result<std::vector<DeckTrack>> get_legacy_break_tracks(Connection& conn) {
  return read_track_list(conn, kLegacyBreakTracksSql, std::nullopt);
}

// Cues come back in slot order, and a file without any gives an empty list, not an error. A NULL
// label or position fails the whole read.
Result<std::vector<CueEntry>> get_cue_points(Connection& conn, const std::string& filepath) {
  DB_TRY_ASSIGN(Statement stmt, conn.prepare(kCuePointsSql));
  stmt.bind(1, filepath);
  std::vector<CueEntry> cues;
  for (;;) {
    DB_TRY_ASSIGN(bool row, stmt.step());
    if (!row) break;
    CueEntry cue;
    TRY_ASSIGN(int64_t slot, read_integer(stmt, 0));
    cue.slot = static_cast<uint8_t>(slot & 0xff);
    TRY_ASSIGN(cue.position_secs, read_real(stmt, 1));
    TRY_ASSIGN(cue.label, read_text(stmt, 2));
    cues.push_back(std::move(cue));
  }
  return cues;
}

}  // namespace tunevane::catalog
