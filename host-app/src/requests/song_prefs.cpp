/*
 * Stores a pitch and tempo for each singer and song in a SQLite table and answers the two commands
 * that load and save them. Every load or save opens its own connection from the database path and
 * creates the table if it is missing; the shared connection is not used, its mutex is held only
 * while the path is copied. Default settings are kept as the absence of a row, so saving them
 * deletes. Keys are trimmed on both the read and the write side, and the two must stay alike or
 * saved rows would not be found.
 */
#include "host-app/requests/song_prefs.hpp"

#include <cmath>
#include <limits>
#include <mutex>

#include "common/log.hpp"
#include "common/text.hpp"
#include "host-app/states.hpp"

namespace tunevane::app {
namespace {

Result<catalog::Connection> open_prefs(const std::string& db_path) {
  TRY_ASSIGN(catalog::Connection conn, catalog::Connection::open(db_path));
  TRY(ensure_singer_song_prefs_table(conn));
  return conn;
}

Result<float> read_float(const catalog::Statement& row, int col) {
  const int type = row.column_type(col);
  // SQLite lets a REAL column hold text that is no number, and converting that to double gives 0,
  // which would pass for a real setting. The stored type is therefore checked first.
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return Error{"Invalid column type: pitch and tempo must be numbers"};
  return static_cast<float>(row.column_double(col));
}

// Pitch must be exactly 0, while tempo may miss 1 by less than the float epsilon (about 1.19e-7).
// So 0 and 1.0 count as default, 0 and 1.01 do not.
bool is_default(SongPref pref) {
  return pref.pitch == 0.0f && std::fabs(pref.tempo - 1.0f) < std::numeric_limits<float>::epsilon();
}

std::string db_path_of(CommandCall& call) {
  auto db = call.state<DbState>();
  // The returned string is built before the guard lets go, so the path is never read unlocked.
  std::lock_guard lock(db->mutex());
  return db->path();
}

Outcome get_song_pref(CommandCall& call) {
  Result<std::optional<SongPref>> pref =
      read_song_pref(db_path_of(call), call.arg<std::string>("singerName"), call.arg<std::string>("artist"),
                     call.arg<std::string>("title"));
  if (!pref.ok()) return Error{pref.error()};
  // No saved row is a success with null, not an error, and is told apart from a stored pitch and
  // tempo.
  if (!*pref) return nullptr;
  return nlohmann::json{{"pitch", (*pref)->pitch}, {"tempo", (*pref)->tempo}};
}

Outcome save_song_pref(CommandCall& call) {
  Status saved = write_song_pref(db_path_of(call), call.arg<std::string>("singerName"), call.arg<std::string>("artist"),
                                 call.arg<std::string>("title"),
                                 SongPref{call.arg<float>("pitch"), call.arg<float>("tempo")});
  if (!saved.ok()) return Error{saved.error()};
  return nullptr;
}

}  // namespace

// NOCASE on the key columns makes "Anna" and "ANNA" one singer, though SQLite folds ASCII letters
// only. The artist is an empty string when unknown, not NULL, because SQLite treats NULLs in a key
// as distinct and would allow duplicates.
Status ensure_singer_song_prefs_table(catalog::Connection& conn) {
  return conn.exec(
      "CREATE TABLE IF NOT EXISTS singer_song_prefs (singer_name TEXT NOT NULL COLLATE NOCASE, "
      "artist TEXT NOT NULL COLLATE NOCASE DEFAULT '', title TEXT NOT NULL COLLATE NOCASE, "
      "pitch REAL NOT NULL DEFAULT 0, tempo REAL NOT NULL DEFAULT 1.0, PRIMARY KEY (singer_name, artist, title))");
}

Result<std::optional<SongPref>> read_song_pref(const std::string& db_path, const std::string& singer,
                                               const std::string& artist, const std::string& title) {
  TRY_ASSIGN(catalog::Connection conn, open_prefs(db_path));
  TRY_ASSIGN(catalog::Statement stmt,
             conn.prepare("SELECT pitch, tempo FROM singer_song_prefs\n"
                          "        WHERE singer_name = ?1 AND artist = ?2 AND title = ?3"));
  stmt.bind(1, trim(singer)).bind(2, trim(artist)).bind(3, trim(title));
  TRY_ASSIGN(bool row, stmt.step());
  if (!row) return std::optional<SongPref>{};
  TRY_ASSIGN(float pitch, read_float(stmt, 0));
  TRY_ASSIGN(float tempo, read_float(stmt, 1));
  return std::optional<SongPref>(SongPref{pitch, tempo});
}

Status write_song_pref(const std::string& db_path, const std::string& singer, const std::string& artist,
                       const std::string& title, SongPref pref) {
  TRY_ASSIGN(catalog::Connection conn, open_prefs(db_path));
  // The row has to go here: merely skipping the write would leave an earlier non-default setting
  // in force.
  if (is_default(pref)) {
    TRY_ASSIGN(catalog::Statement del,
               conn.prepare("DELETE FROM singer_song_prefs WHERE singer_name = ?1 AND artist = ?2 AND title = ?3"));
    del.bind(1, trim(singer)).bind(2, trim(artist)).bind(3, trim(title));
    return del.run();
  }
  // A second save hits the primary key and changes only the numbers. After "Anna" with pitch -2,
  // saving "anna" with pitch 1 leaves one row, still spelled "Anna", with pitch 1.
  TRY_ASSIGN(catalog::Statement up,
             conn.prepare("INSERT INTO singer_song_prefs (singer_name, artist, title, pitch, tempo) "
                          "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(singer_name, artist, title) "
                          "DO UPDATE SET pitch = excluded.pitch, tempo = excluded.tempo"));
  up.bind(1, trim(singer)).bind(2, trim(artist)).bind(3, trim(title));
  up.bind(4, static_cast<double>(pref.pitch)).bind(5, static_cast<double>(pref.tempo));
  return up.run();
}

// Never fails: a database error is logged and gives the same defaults as a missing row, so a turn
// can start without its saved settings.
SongPref lookup_singer_song_pref(const std::string& db_path, const std::string& singer, const std::string& artist,
                                 const std::string& title) {
  Result<std::optional<SongPref>> pref = read_song_pref(db_path, singer, artist, title);
  if (!pref.ok()) {
    log("Song pref lookup failed: {}", pref.error());
    return {};
  }
  return pref->value_or(SongPref{});
}

void install_song_pref_commands(CommandBodies& bodies) {
  bodies.set_blocking("get_song_pref", get_song_pref);
  bodies.set_blocking("save_song_pref", save_song_pref);
}

}  // namespace tunevane::app
