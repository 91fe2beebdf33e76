/*
 * Saves a deck's playlist under a name and lists, reads, loads and deletes such saved copies in
 * the catalog database. Each command opens its own connection. Saving copies the deck's rows into
 * the saved tables in one transaction; loading replaces the deck's playlist with the saved rows
 * and then tells the rest of the app. Both the load and the plain read take their rows from
 * saved_entries.
 */
#include <string>
#include <vector>

#include "catalog/catalog_error.hpp"
#include "common/json_writer.hpp"
#include "common/text.hpp"
#include "dj_library_parts.hpp"
#include "host-app/automix/replan.hpp"
#include "host-app/dj/library/analysis_cache.hpp"
#include "host-app/dj/library/dj_library_commands.hpp"

namespace tunevane::app::djlib {
namespace {

using catalog::DeckTrack;

constexpr std::string_view kFindByNameSql = "SELECT id FROM saved_playlists WHERE name = ?1";
constexpr std::string_view kClearEntriesSql = "DELETE FROM saved_playlist_tracks WHERE playlist_id = ?1";
constexpr std::string_view kInsertPlaylistSql = "INSERT INTO saved_playlists (name) VALUES (?1)";
constexpr std::string_view kInsertEntrySql =
    "INSERT INTO saved_playlist_tracks (playlist_id, filepath, artist, title, format, sort_order) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr std::string_view kListSql = "SELECT id, name FROM saved_playlists ORDER BY name ASC";
constexpr std::string_view kExistsSql = "SELECT 1 FROM saved_playlists WHERE id = ?1";
// save_entries writes the list index as sort_order, so this order gives back the deck's order at
// the time of saving.
constexpr std::string_view kEntriesSql =
    "SELECT filepath, artist, title, format FROM saved_playlist_tracks WHERE playlist_id = ?1 "
    "ORDER BY sort_order ASC";
constexpr std::string_view kDeleteSql = "DELETE FROM saved_playlists WHERE id = ?1";

// Saving under an existing name overwrites that playlist and keeps its id. The caller must hold a
// transaction: the old entries are deleted before the new ones go in, so a failure between the two
// would otherwise lose them.
Result<int64_t> save_entries(catalog::Connection& conn, const std::string& name, const std::vector<DeckTrack>& list) {
  DB_TRY_ASSIGN(catalog::Statement find, conn.prepare(kFindByNameSql));
  find.bind(1, name);
  DB_TRY_ASSIGN(bool found, find.step());
  int64_t id = 0;
  if (found) {
    id = find.column_int64(0);
    DB_TRY_ASSIGN(catalog::Statement clear, conn.prepare(kClearEntriesSql));
    clear.bind(1, id);
    DB_TRY(clear.run());
  } else {
    DB_TRY_ASSIGN(catalog::Statement insert, conn.prepare(kInsertPlaylistSql));
    insert.bind(1, name);
    DB_TRY(insert.run());
    // Must be read before the entry inserts below, which may change the connection's last row id.
    id = conn.last_insert_rowid();
  }
  DB_TRY_ASSIGN(catalog::Statement entry, conn.prepare(kInsertEntrySql));
  for (size_t i = 0; i < list.size(); ++i) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so each
    // round starts with a reset.
    entry.reset();
    entry.bind(1, id).bind(2, list[i].filepath).bind(3, list[i].artist).bind(4, list[i].title);
    entry.bind(5, list[i].format).bind(6, static_cast<int64_t>(i));
    DB_TRY(entry.run());
  }
  return id;
}

Outcome dj_save_playlist_as(CommandCall& call) {
  uint8_t deck = call.arg<uint8_t>("deck");
  if (auto e = bad_deck(deck)) return *e;
  // Trimmed before the lookup, so " Set " and "Set" name the same playlist and a name of spaces
  // alone is refused.
  std::string name = trim(call.arg<std::string>("name"));
  if (name.empty()) return Error{"Playlist name can't be empty"};
  TRY_ASSIGN(catalog::Connection conn, open_db(call));
  TRY_ASSIGN(std::vector<DeckTrack> list, catalog::get_deck_playlist(conn, deck));
  DB_TRY_ASSIGN(catalog::Transaction tx, catalog::Transaction::begin(conn));
  TRY_ASSIGN(int64_t id, save_entries(conn, name, list));
  // An error in save_entries returns before this commit, so a half-written playlist is not
  // committed.
  DB_TRY(tx.commit());
  return id;
}

Outcome dj_list_saved_playlists(CommandCall& call) {
  TRY_ASSIGN(catalog::Connection conn, open_db(call));
  DB_TRY_ASSIGN(catalog::Statement stmt, conn.prepare(kListSql));
  JsonWriter w;
  w.begin_array();
  for (;;) {
    DB_TRY_ASSIGN(bool row, stmt.step());
    // With no saved playlists the loop ends at once and the answer is an empty array.
    if (!row) break;
    w.begin_object().key("id").int_value(stmt.column_int64(0)).key("name").string_value(stmt.column_text(1));
    w.end_object();
  }
  w.end_array();
  return JsonText{w.take()};
}

// The playlist's entries, or "Playlist not found" for an id without a playlist. Runs in
// the caller's transaction, so a delete cannot fall between the check and the read.
Result<std::vector<DeckTrack>> saved_entries(catalog::Connection& conn, int64_t id) {
  DB_TRY_ASSIGN(catalog::Statement exists, conn.prepare(kExistsSql));
  exists.bind(1, id);
  DB_TRY_ASSIGN(bool found, exists.step());
  // An unknown id and an empty playlist both give no entry rows. Without this check, loading an
  // unknown id would empty the deck instead of failing.
  if (!found) return Error{"Playlist not found"};
  DB_TRY_ASSIGN(catalog::Statement stmt, conn.prepare(kEntriesSql));
  stmt.bind(1, id);
  std::vector<DeckTrack> list;
  for (;;) {
    DB_TRY_ASSIGN(bool row, stmt.step());
    if (!row) break;
    list.push_back({stmt.column_text(0), stmt.column_text(1), stmt.column_text(2), stmt.column_text(3)});
  }
  return list;
}

Outcome dj_load_saved_playlist(CommandCall& call) {
  uint8_t deck = call.arg<uint8_t>("deck");
  if (auto e = bad_deck(deck)) return *e;
  int64_t id = call.arg<int64_t>("playlistId");
  TRY_ASSIGN(catalog::Connection conn, open_db(call));
  std::vector<DeckTrack> loaded;
  // The deck's current list is ignored, as the saved one replaces it whole. An error from
  // saved_entries is handed back as the edit's result. `loaded` is captured by reference and
  // returned as a copy, so it is still filled for the steps after the edit.
  TRY(catalog::edit_deck_playlist(conn, deck, [&](std::vector<DeckTrack>) -> Result<std::vector<DeckTrack>> {
    TRY_ASSIGN(loaded, saved_entries(conn, id));
    return loaded;
  }));
  std::vector<std::string> paths;
  for (const DeckTrack& t : loaded) paths.push_back(t.filepath);
  // Reached only when the edit succeeded, so a failed load queues no analysis, sends no update and
  // leaves the automix plan alone.
  queue_missing_analysis(call.app().event_sink(), shared_library(call), db_path(call), paths);
  emit_deck_playlist_updated(call.app().events(), deck);
  refresh_automix_plan(call.app());
  return nullptr;
}

// The tracks of a saved playlist, for the DJ console's track list: a read only, the deck
// playlists stay as they are.
Outcome dj_get_saved_playlist(CommandCall& call) {
  TRY_ASSIGN(catalog::Connection conn, open_db(call));
  TRY_ASSIGN(std::vector<DeckTrack> list, saved_entries(conn, call.arg<int64_t>("playlistId")));
  return JsonText{track_rows_json(conn, list)};
}

Outcome dj_delete_saved_playlist(CommandCall& call) {
  TRY_ASSIGN(catalog::Connection conn, open_db(call));
  DB_TRY_ASSIGN(catalog::Statement stmt, conn.prepare(kDeleteSql));
  stmt.bind(1, call.arg<int64_t>("playlistId"));
  // An id without a playlist matches no row and still counts as success.
  DB_TRY(stmt.run());
  return nullptr;
}

}  // namespace

void install_saved_playlist_commands(CommandBodies& bodies) {
  bodies.set_blocking("dj_save_playlist_as", dj_save_playlist_as);
  bodies.set_blocking("dj_list_saved_playlists", dj_list_saved_playlists);
  bodies.set_blocking("dj_get_saved_playlist", dj_get_saved_playlist);
  bodies.set_blocking("dj_load_saved_playlist", dj_load_saved_playlist);
  bodies.set_blocking("dj_delete_saved_playlist", dj_delete_saved_playlist);
}

}  // namespace tunevane::app::djlib
