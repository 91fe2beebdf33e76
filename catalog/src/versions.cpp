/*
 * Keeps the version groups of songs that share a group_key, in the songs table and in its mirror
 * song_versions, and chooses one default per group. regroup_key_internal does the work for one
 * key: it loads the songs, clears a lone one or rewrites a stale group, then has
 * apply_default_version choose and write_default_version store the choice. Bulk regrouping and
 * cleanup repeat this per key. set_version_default, sync_manufacturer_prefs and regroup_keys_tx
 * begin their own transaction; the others begin none, so their callers decide what is atomic.
 */
#include "catalog/versions.hpp"

#include <algorithm>
#include <limits>

#include "catalog/catalog_error.hpp"
#include "catalog/normalize.hpp"

namespace tunevane::catalog {
namespace {

// The identifying fields that a song_versions row copies from its song.
struct VersionCopy {
  SongId song_id = 0;
  int64_t group_id = 0;
  std::string manufacturer_code;
  std::string disk_number;
  std::string track_number;
  std::string filename;
  std::string filepath;

  // Leaves out group_id, which group_is_current compares with the target group by itself.
  bool same_copy(const VersionCopy& o) const {
    return song_id == o.song_id && manufacturer_code == o.manufacturer_code && disk_number == o.disk_number &&
           track_number == o.track_number && filename == o.filename && filepath == o.filepath;
  }
};

// Both callers must select the same seven columns in the same order, since the fields are filled
// by position.
Result<std::vector<VersionCopy>> read_copies(CachedStatement& stmt) {
  std::vector<VersionCopy> rows;
  for (;;) {
    DB_TRY_ASSIGN(bool row, stmt->step());
    if (!row) return rows;
    rows.push_back(VersionCopy{stmt->column_int64(0), stmt->column_int64(1), stmt->column_text(2),
                               stmt->column_text(3), stmt->column_text(4), stmt->column_text(5),
                               stmt->column_text(6)});
  }
}

// The ascending id order matters twice: the first song gives the group its id, and
// group_is_current compares rows position by position.
Result<std::vector<VersionCopy>> songs_of_key(Connection& conn, std::string_view key) {
  DB_TRY_ASSIGN(CachedStatement stmt,
                conn.cached("SELECT id, version_group_id, manufacturer_code, disk_number, track_number, filename, "
                            "filepath FROM songs WHERE group_key = ? ORDER BY id"));
  stmt->bind(1, key);
  return read_copies(stmt);
}

// True when the group of `songs` (ascending id) already carries `group_id` and exactly
// one song_versions row per member, written in ascending song id, with current copies:
// what a rewrite would produce, apart from fresh row ids.
Result<bool> group_is_current(Connection& conn, std::string_view key, const std::vector<VersionCopy>& songs,
                              int64_t group_id) {
  for (const VersionCopy& s : songs)
    if (s.group_id != group_id) return false;
  // Rows are found through the songs' key and not through the group id, so a row still filed under
  // another group is seen and makes the group stale. A missing or doubled row shows in the count.
  DB_TRY_ASSIGN(CachedStatement stmt,
                conn.cached("SELECT song_id, version_group_id, manufacturer_code, disk_number, track_number, "
                            "filename, filepath FROM song_versions "
                            "WHERE song_id IN (SELECT id FROM songs WHERE group_key = ?) ORDER BY id"));
  stmt->bind(1, key);
  TRY_ASSIGN(std::vector<VersionCopy> rows, read_copies(stmt));
  if (rows.size() != songs.size()) return false;
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].group_id != group_id || !rows[i].same_copy(songs[i])) return false;
  return true;
}

// A song alone under its key is its own default and belongs to group 0. The WHERE clause avoids a
// write when that already holds.
Status ungroup_single(Connection& conn, SongId id) {
  DB_TRY_ASSIGN(CachedStatement update,
                conn.cached("UPDATE songs SET version_group_id = 0, is_default_version = 1 "
                            "WHERE id = ? AND (version_group_id != 0 OR is_default_version != 1)"));
  update->bind(1, id);
  DB_TRY(update->run());
  DB_TRY_ASSIGN(CachedStatement remove, conn.cached("DELETE FROM song_versions WHERE song_id = ?"));
  remove->bind(1, id);
  return as_database(remove->run());
}

// Every new song_versions row starts with is_default 0, so apply_default_version has to run
// afterwards, as regroup_key_internal does.
Status rewrite_group(Connection& conn, std::string_view key, const std::vector<VersionCopy>& songs,
                     int64_t group_id) {
  DB_TRY_ASSIGN(CachedStatement update,
                conn.cached("UPDATE songs SET version_group_id = ?1 WHERE group_key = ?2 AND version_group_id != ?1"));
  update->bind(1, group_id).bind(2, key);
  DB_TRY(update->run());
  // Old rows are removed by song, not by group, so that those left from an earlier group id go
  // too. Inserting in the order of `songs` then gives the row order that group_is_current expects.
  DB_TRY_ASSIGN(CachedStatement remove, conn.cached("DELETE FROM song_versions WHERE song_id = ?"));
  for (const VersionCopy& s : songs) {
    remove->reset();
    remove->bind(1, s.song_id);
    DB_TRY(remove->run());
  }
  DB_TRY_ASSIGN(CachedStatement insert,
                conn.cached("INSERT INTO song_versions (version_group_id, song_id, manufacturer_code, disk_number, "
                            "track_number, filename, filepath, is_default) VALUES (?, ?, ?, ?, ?, ?, ?, 0)"));
  for (const VersionCopy& s : songs) {
    insert->reset();
    insert->bind_all(group_id, s.song_id, s.manufacturer_code, s.disk_number, s.track_number, s.filename,
                     s.filepath);
    DB_TRY(insert->run());
  }
  return ok_status();
}

// A lower rank is better. A code that is not on the list gets the largest size_t and so loses to
// every listed one.
size_t rank_of(const PreferenceList& prefs, std::string_view code) {
  auto it = std::find(prefs.begin(), prefs.end(), code);
  return it == prefs.end() ? std::numeric_limits<size_t>::max() : static_cast<size_t>(it - prefs.begin());
}

Status run_with_id(Connection& conn, std::string_view sql, int64_t id) {
  DB_TRY_ASSIGN(CachedStatement stmt, conn.cached(sql));
  stmt->bind(1, id);
  return as_database(stmt->run());
}

}  // namespace

Result<PreferenceList> read_manufacturer_prefs(Connection& conn) {
  DB_TRY_ASSIGN(CachedStatement stmt,
                conn.cached("SELECT manufacturer_code FROM manufacturer_pref ORDER BY preference_order, id"));
  PreferenceList prefs;
  for (;;) {
    DB_TRY_ASSIGN(bool row, stmt->step());
    if (!row) return prefs;
    prefs.push_back(stmt->column_text(0));
  }
}

Status regroup_key_internal(Connection& conn, std::string_view key, const PreferenceList& prefs) {
  if (key.empty()) return ok_status();
  TRY_ASSIGN(std::vector<VersionCopy> songs, songs_of_key(conn, key));
  if (songs.empty()) return ok_status();
  if (songs.size() == 1) return ungroup_single(conn, songs.front().song_id);
  // The lowest song id serves as group id: songs 12, 15 and 40 form group 12. If 12 is deleted,
  // the next regroup finds 15 in front, sees the old id as stale and moves the group to 15.
  int64_t group_id = songs.front().song_id;
  TRY_ASSIGN(bool current, group_is_current(conn, key, songs, group_id));
  if (!current) TRY(rewrite_group(conn, key, songs, group_id));
  // Runs even for a current group, because the preferences or the manual mark may have changed
  // while the copies did not.
  return apply_default_version(conn, group_id, prefs);
}

// A manual mark beats the preference list; if several songs carry one, the lowest id wins.
Status apply_default_version(Connection& conn, int64_t group_id, const PreferenceList& prefs) {
  DB_TRY_ASSIGN(CachedStatement manual,
                conn.cached("SELECT MIN(id) FROM songs WHERE version_group_id = ? AND is_manual_default = 1"));
  manual->bind(1, group_id);
  DB_TRY_ASSIGN(bool has_row, manual->step());
  // MIN without GROUP BY yields a row even when no song matches, so only the NULL test tells that
  // there is no manual default.
  if (has_row && !manual->column_is_null(0)) {
    SongId chosen = manual->column_int64(0);
    manual->reset();
    return write_default_version(conn, group_id, chosen);
  }
  manual->reset();

  DB_TRY_ASSIGN(CachedStatement versions,
                conn.cached("SELECT song_id, manufacturer_code FROM song_versions WHERE version_group_id = ? ORDER BY id"));
  versions->bind(1, group_id);
  bool any = false;
  SongId best = 0;
  size_t best_rank = 0;
  for (;;) {
    DB_TRY_ASSIGN(bool row, versions->step());
    if (!row) break;
    SongId id = versions->column_int64(0);
    // With prefs {B, A} and rows 10 (A), 11 (B), 12 (B) the ranks are 1, 0, 0: 10 is taken first,
    // 11 replaces it, and 12 does not, as 0 < 0 is false. If no code is listed, the first row
    // stays.
    size_t rank = prefs.empty() ? 0 : rank_of(prefs, versions->column_text(1));
    // With no list every row ranks alike and the lowest id wins; otherwise the first row
    // of the best rank, so ties fall to the row read first.
    bool better = !any || (prefs.empty() ? id < best : rank < best_rank);
    if (better) {
      best = id;
      best_rank = rank;
    }
    any = true;
  }
  versions->reset();
  if (!any || best < 1) return ok_status();
  return write_default_version(conn, group_id, best);
}

Status write_default_version(Connection& conn, int64_t group_id, SongId song_id) {
  // Each update skips rows that already hold the value, so choosing the same default
  // again writes nothing.
  const char* statements[] = {
      "UPDATE songs SET is_default_version = 0 WHERE version_group_id = ?1 AND id != ?2 AND is_default_version != 0",
      "UPDATE songs SET is_default_version = 1 WHERE id = ?2 AND is_default_version != 1",
      "UPDATE song_versions SET is_default = 0 WHERE version_group_id = ?1 AND song_id != ?2 AND is_default != 0",
      "UPDATE song_versions SET is_default = 1 WHERE song_id = ?2 AND is_default != 1",
  };
  for (const char* sql : statements) {
    DB_TRY_ASSIGN(CachedStatement stmt, conn.cached(sql));
    // Two of the statements use only ?2. SQLite still numbers their parameters up to 2, so binding
    // both is valid for all four.
    stmt->bind(1, group_id).bind(2, song_id);
    DB_TRY(stmt->run());
  }
  return ok_status();
}

// Visits only keys shared by two or more songs. A song left alone in its old group is not reset
// here; cleanup_orphan_versions does that first.
Status regroup_all_versions(Connection& conn) {
  TRY_ASSIGN(PreferenceList prefs, read_manufacturer_prefs(conn));
  // The keys are gathered before any regrouping, since that updates the same songs table the query
  // reads.
  std::vector<std::string> keys;
  {
    DB_TRY_ASSIGN(CachedStatement stmt,
                  conn.cached("SELECT group_key, COUNT(*) as cnt FROM songs WHERE group_key != '' "
                              "GROUP BY group_key HAVING cnt > 1 ORDER BY group_key"));
    for (;;) {
      DB_TRY_ASSIGN(bool row, stmt->step());
      if (!row) break;
      keys.push_back(stmt->column_text(0));
    }
  }
  for (const std::string& key : keys) TRY(regroup_key_internal(conn, key, prefs));
  return ok_status();
}

// The order matters. If songs 3 and 8 formed group 3 and 8 was deleted, the first statement drops
// the row of 8, the second returns song 3 to group 0, and only then does the third see group 3 as
// unused and drop the row of 3.
Status cleanup_orphan_versions(Connection& conn) {
  DB_TRY(conn.exec("DELETE FROM song_versions WHERE song_id NOT IN (SELECT id FROM songs)"));
  DB_TRY(conn.exec(
      "UPDATE songs SET version_group_id = 0, is_default_version = 1 WHERE version_group_id IN "
      "(SELECT version_group_id FROM songs WHERE version_group_id > 0 GROUP BY version_group_id HAVING COUNT(*) = 1)"));
  DB_TRY(conn.exec(
      "DELETE FROM song_versions WHERE version_group_id NOT IN "
      "(SELECT DISTINCT version_group_id FROM songs WHERE version_group_id > 0)"));
  return regroup_all_versions(conn);
}

// Records a manual choice, which later runs of apply_default_version respect. An unknown song is
// an error, while an ungrouped one succeeds without a change.
Status set_version_default(Connection& conn, SongId song_id) {
  int64_t group_id = 0;
  {
    DB_TRY_ASSIGN(Statement stmt, conn.prepare("SELECT version_group_id FROM songs WHERE id = ?"));
    stmt.bind(1, song_id);
    DB_TRY_ASSIGN(bool row, stmt.step());
    if (!row) return database_error(kNoRowsMessage);
    group_id = stmt.column_int64(0);
  }
  if (group_id == 0) return ok_status();
  DB_TRY_ASSIGN(Transaction tx, Transaction::begin(conn));
  TRY(run_with_id(conn, "UPDATE songs SET is_default_version = 0, is_manual_default = 0 WHERE version_group_id = ?",
                  group_id));
  TRY(run_with_id(conn, "UPDATE song_versions SET is_default = 0 WHERE version_group_id = ?", group_id));
  // Must follow the group-wide clearing, which also covers the chosen song and would wipe its
  // marks.
  TRY(run_with_id(conn, "UPDATE songs SET is_default_version = 1, is_manual_default = 1 WHERE id = ?", song_id));
  TRY(run_with_id(conn, "UPDATE song_versions SET is_default = 1 WHERE song_id = ?", song_id));
  return as_database(tx.commit());
}

// Appends the codes that songs use but the list lacks, most used first and ties by code, and
// returns how many were added. Existing entries keep their place: with a highest order of 4, two
// new codes get 5 and 6; an empty table starts at 0.
Result<uint64_t> sync_manufacturer_prefs(Connection& conn) {
  std::vector<std::string> codes;
  {
    DB_TRY_ASSIGN(Statement stmt,
                  conn.prepare("SELECT s.manufacturer_code FROM songs s WHERE s.manufacturer_code != '' AND "
                               "s.manufacturer_code NOT IN (SELECT manufacturer_code FROM manufacturer_pref) "
                               "GROUP BY s.manufacturer_code ORDER BY COUNT(*) DESC, s.manufacturer_code"));
    for (;;) {
      DB_TRY_ASSIGN(bool row, stmt.step());
      if (!row) break;
      codes.push_back(stmt.column_text(0));
    }
  }
  if (codes.empty()) return uint64_t{0};
  DB_TRY_ASSIGN(Transaction tx, Transaction::begin(conn));
  DB_TRY_ASSIGN(std::optional<int64_t> next,
                conn.query_int64("SELECT COALESCE(MAX(preference_order), -1) + 1 FROM manufacturer_pref"));
  int64_t order = next.value_or(0);
  DB_TRY_ASSIGN(Statement insert,
                conn.prepare("INSERT INTO manufacturer_pref (manufacturer_code, preference_order) VALUES (?, ?)"));
  for (const std::string& code : codes) {
    insert.reset();
    insert.bind_all(code, order++);
    DB_TRY(insert.run());
  }
  DB_TRY(tx.commit());
  return static_cast<uint64_t>(codes.size());
}

// Handles one key only. When a song's artist or title changes its key, the group it left needs a
// call with the old names as well.
Status regroup_keys_tx(Connection& conn, std::string_view artist, std::string_view title) {
  std::string key = group_key(artist, title);
  DB_TRY_ASSIGN(Transaction tx, Transaction::begin(conn));
  TRY_ASSIGN(PreferenceList prefs, read_manufacturer_prefs(conn));
  TRY(regroup_key_internal(conn, key, prefs));
  return as_database(tx.commit());
}

}  // namespace tunevane::catalog
