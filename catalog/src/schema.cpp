#include "catalog/schema.hpp"

#include <fmt/format.h>

#include <set>
#include <utility>
#include <vector>

#include "catalog/catalog_error.hpp"
#include "catalog/normalize.hpp"
#include "catalog/song.hpp"
#include "catalog/versions.hpp"

namespace tunevane::catalog {

// "AFTER UPDATE OF" the indexed columns only: version, play-count and size updates
// never touch the index, so a regroup or a completed song costs no index work.
const std::string_view kFtsTriggerScript = R"sql(
CREATE TRIGGER IF NOT EXISTS songs_ai AFTER INSERT ON songs BEGIN
  INSERT INTO songs_fts(rowid, artist, title, filename, search_norm)
  VALUES (new.id, new.artist, new.title, new.filename, new.search_norm);
END;
CREATE TRIGGER IF NOT EXISTS songs_ad AFTER DELETE ON songs BEGIN
  INSERT INTO songs_fts(songs_fts, rowid, artist, title, filename, search_norm)
  VALUES ('delete', old.id, old.artist, old.title, old.filename, old.search_norm);
END;
CREATE TRIGGER IF NOT EXISTS songs_au AFTER UPDATE OF id, artist, title, filename, search_norm ON songs BEGIN
  INSERT INTO songs_fts(songs_fts, rowid, artist, title, filename, search_norm)
  VALUES ('delete', old.id, old.artist, old.title, old.filename, old.search_norm);
  INSERT INTO songs_fts(rowid, artist, title, filename, search_norm)
  VALUES (new.id, new.artist, new.title, new.filename, new.search_norm);
END;
)sql";

namespace {

// WAL mode is stored in the file, but synchronous and busy_timeout belong to the connection, so
// the batch has to run on every open. A connection that meets a lock waits up to 5000 ms before
// giving up.
constexpr std::string_view kPragmaBatch =
    "PRAGMA journal_mode=WAL;\n"
    "PRAGMA synchronous=NORMAL;\n"
    "PRAGMA busy_timeout=5000;\n";

// Every statement is guarded, so the script runs on every open. The columns that later
// releases added to `track_analysis` and `break_tracks` come from the migration steps,
// so a new file and a migrated one end with the same column order.
constexpr std::string_view kCreateScript = R"sql(
CREATE TABLE IF NOT EXISTS songs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  artist TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL DEFAULT '',
  manufacturer_code TEXT NOT NULL DEFAULT '',
  disk_number TEXT NOT NULL DEFAULT '',
  track_number TEXT NOT NULL DEFAULT '',
  filename TEXT NOT NULL,
  filepath TEXT NOT NULL UNIQUE,
  format TEXT NOT NULL DEFAULT '',
  cdg_path TEXT,
  file_size INTEGER NOT NULL DEFAULT 0,
  version_group_id INTEGER NOT NULL DEFAULT 0,
  is_default_version INTEGER NOT NULL DEFAULT 0,
  is_manual_default INTEGER NOT NULL DEFAULT 0,
  is_manual_meta INTEGER NOT NULL DEFAULT 0,
  play_count INTEGER NOT NULL DEFAULT 0,
  date_added TEXT NOT NULL DEFAULT (datetime('now')),
  search_norm TEXT NOT NULL DEFAULT '',
  group_key TEXT NOT NULL DEFAULT '',
  file_problem TEXT
);
CREATE TABLE IF NOT EXISTS song_versions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  version_group_id INTEGER NOT NULL,
  song_id INTEGER NOT NULL,
  manufacturer_code TEXT NOT NULL DEFAULT '',
  disk_number TEXT NOT NULL DEFAULT '',
  track_number TEXT NOT NULL DEFAULT '',
  filename TEXT NOT NULL,
  filepath TEXT NOT NULL,
  is_default INTEGER NOT NULL DEFAULT 0,
  FOREIGN KEY (song_id) REFERENCES songs(id)
);
CREATE TABLE IF NOT EXISTS manufacturer_pref (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  manufacturer_code TEXT NOT NULL UNIQUE,
  preference_order INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_songs_artist ON songs(artist);
CREATE INDEX IF NOT EXISTS idx_songs_title ON songs(title);
CREATE INDEX IF NOT EXISTS idx_songs_artist_title ON songs(artist, title);
CREATE INDEX IF NOT EXISTS idx_songs_browse ON songs(artist COLLATE NOCASE, title COLLATE NOCASE);
CREATE INDEX IF NOT EXISTS idx_songs_filepath ON songs(filepath);
CREATE INDEX IF NOT EXISTS idx_songs_version_group ON songs(version_group_id);
CREATE INDEX IF NOT EXISTS idx_versions_group ON song_versions(version_group_id);
CREATE INDEX IF NOT EXISTS idx_versions_song ON song_versions(song_id);
CREATE TABLE IF NOT EXISTS break_tracks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  filepath TEXT NOT NULL UNIQUE,
  artist TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL DEFAULT '',
  format TEXT NOT NULL DEFAULT '',
  sort_order INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS deck_playlists (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  deck INTEGER NOT NULL,
  filepath TEXT NOT NULL,
  artist TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL DEFAULT '',
  format TEXT NOT NULL DEFAULT '',
  sort_order INTEGER NOT NULL DEFAULT 0,
  meta_locked INTEGER NOT NULL DEFAULT 0,
  UNIQUE(deck, filepath)
);
CREATE TABLE IF NOT EXISTS saved_playlists (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE,
  created_at INTEGER NOT NULL DEFAULT (strftime('%s','now'))
);
CREATE TABLE IF NOT EXISTS saved_playlist_tracks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  playlist_id INTEGER NOT NULL REFERENCES saved_playlists(id) ON DELETE CASCADE,
  filepath TEXT NOT NULL,
  artist TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL DEFAULT '',
  format TEXT NOT NULL DEFAULT '',
  sort_order INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_deck_playlists_deck ON deck_playlists(deck, sort_order);
CREATE INDEX IF NOT EXISTS idx_saved_playlist_tracks_playlist ON saved_playlist_tracks(playlist_id, sort_order);
CREATE TABLE IF NOT EXISTS track_analysis (
  filepath TEXT PRIMARY KEY,
  file_size INTEGER NOT NULL,
  mtime INTEGER NOT NULL,
  analysis_version INTEGER NOT NULL,
  duration_secs REAL NOT NULL,
  bpm REAL,
  bpm_confidence REAL,
  beat_anchor_secs REAL,
  beat_interval_secs REAL,
  waveform_bins_per_sec INTEGER NOT NULL,
  waveform_blob BLOB NOT NULL,
  analyzed_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS cue_points (
  filepath TEXT NOT NULL,
  slot INTEGER NOT NULL CHECK (slot BETWEEN 0 AND 3),
  position_secs REAL NOT NULL,
  label TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  PRIMARY KEY (filepath, slot)
);
CREATE TABLE IF NOT EXISTS track_id (
  filepath TEXT PRIMARY KEY,
  file_size INTEGER NOT NULL,
  mtime INTEGER NOT NULL,
  fingerprint_b64 TEXT,
  acoustid_id TEXT,
  recording_mbid TEXT,
  id_artist TEXT,
  id_title TEXT,
  id_year INTEGER,
  score REAL,
  status TEXT NOT NULL,
  identified_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS near_dupe_dismissals (
  key_a TEXT NOT NULL,
  key_b TEXT NOT NULL,
  dismissed_at TEXT NOT NULL DEFAULT (datetime('now')),
  PRIMARY KEY (key_a, key_b)
);
CREATE TABLE IF NOT EXISTS app_settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql";

// The rebuild check below looks for "remove_diacritics 2" in the stored statement.
constexpr std::string_view kCreateFts =
    "CREATE VIRTUAL TABLE IF NOT EXISTS songs_fts USING fts5(artist, title, filename, search_norm, "
    "content='songs', content_rowid='id', tokenize='unicode61 remove_diacritics 2');";

// The triggers go along with the table because they write to songs_fts: one left behind would make
// the next insert, delete or indexed update on songs fail.
constexpr std::string_view kDropFts =
    "DROP TRIGGER IF EXISTS songs_ai;\n"
    "DROP TRIGGER IF EXISTS songs_ad;\n"
    "DROP TRIGGER IF EXISTS songs_au;\n"
    "DROP TABLE IF EXISTS songs_fts;\n";

// The table name is pasted into the SQL text, so pass a fixed name. A table that does not exist
// yields an empty set, not an error.
Result<std::set<std::string>> column_names(Connection& conn, std::string_view table) {
  DB_TRY_ASSIGN(Statement stmt, conn.prepare(fmt::format("SELECT name FROM pragma_table_info('{}')", table)));
  std::set<std::string> names;
  for (;;) {
    DB_TRY_ASSIGN(bool row, stmt.step());
    if (!row) return names;
    names.insert(stmt.column_text(0));
  }
}

Status exec_db(Connection& conn, std::string_view sql) { return as_database(conn.exec(sql)); }

// Adds each (column, statement) whose column `table` lacks, in order, testing one read
// of the column names. Returns whether the last of them was added.
Result<bool> add_missing_columns(Connection& conn, std::string_view table,
                                 std::initializer_list<std::pair<std::string_view, std::string_view>> columns) {
  TRY_ASSIGN(std::set<std::string> names, column_names(conn, table));
  bool added_last = false;
  for (const auto& [column, statement] : columns) {
    // Overwritten on each turn, so only the last column decides the result. With search_norm
    // missing and group_key present, search_norm is added and the answer is still false; put the
    // column whose backfill depends on the answer last.
    added_last = !names.count(std::string(column));
    if (added_last) TRY(exec_db(conn, statement));
  }
  return added_last;
}

// Expects an integer in the first column and text in the second. The rows are held in memory so
// that the caller can update the table they came from after the read has ended.
Result<std::vector<std::pair<int64_t, std::string>>> read_id_text_rows(Connection& conn, std::string_view sql) {
  DB_TRY_ASSIGN(Statement stmt, conn.prepare(sql));
  std::vector<std::pair<int64_t, std::string>> rows;
  for (;;) {
    DB_TRY_ASSIGN(bool row, stmt.step());
    if (!row) return rows;
    rows.emplace_back(stmt.column_int64(0), stmt.column_text(1));
  }
}

// Recomputes search_norm for every song and builds the index anew from the songs table. The order
// matters: the triggers are dropped before the updates, since songs_au would otherwise fire for
// each row and write to an index that is being replaced. The caller supplies the transaction, so
// that other connections do not see the catalog without its index.
Status rebuild_fts_in_transaction(Connection& conn) {
  TRY(exec_db(conn, kDropFts));
  // The same three fields, in this order, make up the search text; artist and title default to ''
  // and filename is NOT NULL, so the concatenation cannot become NULL.
  TRY_ASSIGN(auto rows, read_id_text_rows(conn, "SELECT id, artist || ' ' || title || ' ' || filename FROM songs"));
  DB_TRY_ASSIGN(Statement update, conn.prepare("UPDATE songs SET search_norm = ? WHERE id = ?"));
  for (const auto& [id, text] : rows) {
    update.reset();
    update.bind_all(search_norm(text), id);
    DB_TRY(update.run());
  }
  TRY(exec_db(conn, kCreateFts));
  TRY(exec_db(conn, kFtsTriggerScript));
  // FTS5's own command: it discards the index contents and reads every row of songs again. It has
  // to follow the updates above, or the old search_norm values would be indexed.
  return exec_db(conn, "INSERT INTO songs_fts(songs_fts) VALUES('rebuild');");
}

// The songs that searches list and count (default versions), with what they are
// filtered by, beside each id: a count of thousands of matches reads this small index
// instead of each song's row. Searches name it and repeat its condition word for word.
constexpr std::string_view kListedSongsIndexSql =
    "CREATE INDEX IF NOT EXISTS idx_songs_listed ON songs(id, version_group_id, is_default_version, file_problem) "
    "WHERE version_group_id = 0 OR is_default_version = 1;";

// Earlier scans called every MP3 "mp3g", with graphics or not; its row says which it is.
// Zips are left unchecked (file_problem NULL), so the next scan checks each once.
constexpr std::string_view kNameSongsWithoutGraphics =
    "UPDATE songs SET format = 'mp3' WHERE format = 'mp3g' AND cdg_path IS NULL AND lower(filepath) LIKE '%.mp3';";

// Runs the group key backfill and the version cleanup for files whose user_version is still 0,
// which includes new ones. The number is set last, so a failure in either step leaves it at 0 and
// the next open tries again.
Status run_migrated_once_step(Connection& conn, bool backfilled) {
  TRY_ASSIGN(int64_t version, get_user_version(conn));
  if (version > 0) return ok_status();
  // Skipped when the caller has just filled the keys because the column was new; a file that
  // already had the column may still hold blank ones.
  if (!backfilled) TRY(backfill_group_keys(conn));
  TRY(cleanup_versions_tx(conn));
  return exec_db(conn, "PRAGMA user_version = 1");
}


Result<bool> fts_exists(Connection& conn) {
  DB_TRY_ASSIGN(std::optional<int64_t> n,
                conn.query_int64("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'songs_fts'"));
  return n.value_or(0) > 0;
}

// Opens its own transaction, so do not call it inside another. An error returns before the commit,
// which keeps a half-built index from being committed.
Status rebuild_fts(Connection& conn) {
  DB_TRY_ASSIGN(Transaction tx, Transaction::begin(conn));
  TRY(rebuild_fts_in_transaction(conn));
  return as_database(tx.commit());
}

}  // namespace

Result<Connection> open_catalog_db(const std::string& path) {
  TRY_ASSIGN(Connection conn, Connection::open(path));
  TRY(init_catalog_schema(conn));
  return conn;
}

// Safe order is the point here: columns are added before the indexes, triggers and backfills that
// name them, because CREATE TABLE IF NOT EXISTS leaves an older table as it is. Call it with no
// transaction open, since SQLite cannot switch to WAL inside one and several steps begin their
// own.
Status init_catalog_schema(Connection& conn) {
  TRY(exec_db(conn, kPragmaBatch));
  TRY(exec_db(conn, kCreateScript));
  // group_key stands last because the result has to tell whether that column was added, which
  // decides the backfill below.
  TRY_ASSIGN(bool group_key_added,
             add_missing_columns(conn, "songs",
                                 {{"search_norm", "ALTER TABLE songs ADD COLUMN search_norm TEXT NOT NULL DEFAULT '';"},
                                  {"is_manual_default",
                                   "ALTER TABLE songs ADD COLUMN is_manual_default INTEGER NOT NULL DEFAULT 0;"},
                                  {"is_manual_meta",
                                   "ALTER TABLE songs ADD COLUMN is_manual_meta INTEGER NOT NULL DEFAULT 0;"},
                                  {"group_key", "ALTER TABLE songs ADD COLUMN group_key TEXT NOT NULL DEFAULT '';"}}));
  // Kept out of the create script, which runs before an older songs table has this column and
  // would fail on it.
  TRY(exec_db(conn, "CREATE INDEX IF NOT EXISTS idx_songs_group_key ON songs(group_key);"));
  // Has to be asked before the next statement, which creates the table and would make the answer
  // true every time.
  TRY_ASSIGN(bool had_fts, fts_exists(conn));
  TRY(exec_db(conn, kCreateFts));
  TRY(exec_db(conn, kFtsTriggerScript));
  // An index made just now over songs that are already there would be empty, and every
  // search would miss them: it is filled like an index of an outdated shape.
  TRY_ASSIGN(int64_t song_count, count_songs(conn));
  // A new file has no index and 0 songs, so it takes the second branch, where the index just made
  // passes the shape check and nothing is rebuilt. A file with 500 songs and no index takes the
  // first. One that had an index is rebuilt only if its shape is outdated.
  if (!had_fts && song_count > 0)
    TRY(rebuild_fts(conn));
  else
    TRY(rebuild_songs_fts(conn));
  // Existing rows got '' from the ALTER, so their keys are computed before the step below cleans
  // up versions.
  if (group_key_added) TRY(backfill_group_keys(conn));
  TRY(run_migrated_once_step(conn, group_key_added));
  TRY_ASSIGN(bool file_check_added,
             add_missing_columns(conn, "songs", {{"file_problem", "ALTER TABLE songs ADD COLUMN file_problem TEXT;"}}));
  // Runs once per file, on the open that adds file_problem; a new file has the column from the
  // create script and skips this.
  if (file_check_added) TRY(exec_db(conn, kNameSongsWithoutGraphics));
  // After the file check's column, which it holds: a file from before it has none yet.
  TRY(exec_db(conn, kListedSongsIndexSql));
  TRY(add_missing_columns(conn, "track_analysis",
                          {{"key_camelot", "ALTER TABLE track_analysis ADD COLUMN key_camelot TEXT;"},
                           {"key_confidence", "ALTER TABLE track_analysis ADD COLUMN key_confidence REAL;"},
                           {"manual_anchor_secs", "ALTER TABLE track_analysis ADD COLUMN manual_anchor_secs REAL;"},
                           {"manual_interval_secs",
                            "ALTER TABLE track_analysis ADD COLUMN manual_interval_secs REAL;"}}));
  TRY(add_missing_columns(conn, "break_tracks",
                          {{"meta_locked", "ALTER TABLE break_tracks ADD COLUMN meta_locked INTEGER NOT NULL DEFAULT 0;"}}));
  return ok_status();
}

// Leaves the index alone if it has the search_norm column and the expected tokenizer, and
// otherwise rebuilds it. With no songs_fts table at all, the count is 0 and the statement text
// stays empty, so that case is rebuilt too.
Status rebuild_songs_fts(Connection& conn) {
  DB_TRY_ASSIGN(std::optional<int64_t> has_norm,
                conn.query_int64("SELECT COUNT(*) FROM pragma_table_info('songs_fts') WHERE name = 'search_norm'"));
  std::string sql;
  {
    // Finished before the rebuild: an open read of the schema would block its drops.
    DB_TRY_ASSIGN(Statement stmt,
                  conn.prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'songs_fts'"));
    DB_TRY_ASSIGN(bool row, stmt.step());
    if (row) sql = stmt.column_text(0);
  }
  if (has_norm.value_or(0) > 0 && sql.find("remove_diacritics 2") != std::string::npos) return ok_status();

  return rebuild_fts(conn);
}

// SQLite starts user_version at 0, so a file that was never stamped counts as not yet migrated.
Result<int64_t> get_user_version(Connection& conn) {
  DB_TRY_ASSIGN(std::optional<int64_t> version, conn.query_int64("PRAGMA user_version"));
  return version.value_or(0);
}

// Recomputes the key of every song, not just the blank ones, so running it again gives the same
// result. The updates leave the search index untouched because group_key is not among the columns
// that songs_au watches.
Status backfill_group_keys(Connection& conn) {
  DB_TRY_ASSIGN(Transaction tx, Transaction::begin(conn));
  DB_TRY_ASSIGN(Statement select, conn.prepare("SELECT id, artist, title FROM songs"));
  // Keys are gathered first and written afterwards, so the SELECT never walks a table that is
  // being updated.
  std::vector<std::pair<int64_t, std::string>> keys;
  for (;;) {
    DB_TRY_ASSIGN(bool row, select.step());
    if (!row) break;
    keys.emplace_back(select.column_int64(0), group_key(select.column_text(1), select.column_text(2)));
  }
  DB_TRY_ASSIGN(Statement update, conn.prepare("UPDATE songs SET group_key = ? WHERE id = ?"));
  for (const auto& [id, key] : keys) {
    update.reset();
    update.bind_all(key, id);
    DB_TRY(update.run());
  }
  return as_database(tx.commit());
}

// Gives the cleanup a transaction of its own, so its changes are committed together or, if it
// returns an error, not committed.
Status cleanup_versions_tx(Connection& conn) {
  DB_TRY_ASSIGN(Transaction tx, Transaction::begin(conn));
  TRY(cleanup_orphan_versions(conn));
  return as_database(tx.commit());
}

}  // namespace tunevane::catalog
