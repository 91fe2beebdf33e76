// The commands that act on one catalog song's file: renaming it to the naming
// convention or to a typed name, and quarantining it. Each keeps the show's song files,
// the songs' and the queued requests', pointing at a file that exists.
#include <fmt/format.h>

#include "catalog/library_turn.hpp"
#include "catalog/quarantine.hpp"
#include "catalog/song.hpp"
#include "catalog/song_removal.hpp"
#include "catalog/song_rename.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "host-app/catalog_commands.hpp"
#include "host-app/maintenance/song_file_index.hpp"
#include "host-app/states.hpp"
#include "maintenance_parts.hpp"

namespace tunevane::app {
namespace {

using catalog::Connection;
using catalog::Song;

Result<Song> load_song(const std::string& db_path, int64_t id) {
  TRY_ASSIGN(Connection conn, Connection::open(db_path));
  TRY_ASSIGN(std::optional<Song> song, catalog::get_song_by_id(conn, id));
  if (!song) return Error{"Song not found"};
  return std::move(*song);
}

// The song's file moved from where `former` kept it to where the row keeps it now; the
// show's songs and queued requests that played it follow. A song gone meanwhile leaves
// nothing to follow.
Status follow_renamed(SongFilesState& files, const std::string& db_path, const std::optional<std::string>& root,
                      const Song& former) {
  Result<Song> reloaded = load_song(db_path, former.id);
  if (!reloaded.ok()) return reloaded.error() == "Song not found" ? ok_status() : Status(std::move(reloaded).take_error());
  if (reloaded->filepath != former.filepath) follow_moved_song_file(files, root, former.filepath, reloaded->filepath);
  return ok_status();
}

// Not among the command's declared states: the convention's rename moves the file all
// the same, and the queued requests of the song must follow it.
Outcome rename_song_file_cmd(CommandCall& call) {
  std::optional<std::string> root = call_library_root(call);
  if (!root) return Error{std::string(kNoLibraryFolder)};
  const std::string db_path = copy_db_path(*call.state<DbState>());
  const int64_t id = call.arg<int64_t>("songId");
  Result<Song> former = load_song(db_path, id);
  Outcome renamed = with_catalog_connection(*call.state<DbState>(), [&](Connection& conn) -> Outcome {
    TRY_ASSIGN(std::string name, catalog::rename_song_file(conn, id, root));
    return name;
  });
  if (!renamed.ok() || !former.ok()) return renamed;
  TRY(follow_renamed(*call.app().states().get<SongFilesState>(), db_path, root, *former));
  return renamed;
}

Outcome rename_song_file_to_cmd(CommandCall& call) {
  std::optional<std::string> root = call_library_root(call);
  if (!root) return Error{std::string(kNoLibraryFolder)};
  const std::string db_path = copy_db_path(*call.state<DbState>());
  const int64_t id = call.arg<int64_t>("songId");
  TRY_ASSIGN(Song former, load_song(db_path, id));
  TRY_ASSIGN(catalog::TypedRename renamed,
             catalog::rename_song_file_to(db_path, root, id, call.arg<std::string>("newName")));
  // The file and the row changed even when regrouping failed; the index must follow.
  if (renamed.warning)
    log("Renamed song {} to {}, but its version groups could not be rebuilt: {}", id, renamed.file_name,
        *renamed.warning);
  TRY(follow_renamed(*call.state<SongFilesState>(), db_path, root, former));
  if (!renamed.warning) return renamed.file_name;
  // The rename stands, so this is no error; but the host must hear that the song may be
  // listed under the wrong version group until the next scan.
  nlohmann::ordered_json answer;
  answer["file_name"] = renamed.file_name;
  answer["warning"] = fmt::format(
      "Renamed to {}, but its version groups could not be rebuilt ({}); the next library scan sorts them out.",
      renamed.file_name, *renamed.warning);
  return JsonText{dump_json(answer)};
}

// The song's other version that the index should name now, if one is left.
Result<std::optional<SongFileInfo>> remaining_version(Connection& conn, const Song& gone) {
  TRY_ASSIGN(catalog::Statement query,
             conn.prepare("SELECT filepath, artist, title FROM songs WHERE artist = ?1 COLLATE NOCASE AND title = ?2 "
                          "COLLATE NOCASE ORDER BY is_default_version DESC, id LIMIT 1"));
  query.bind_all(gone.artist, gone.title);
  TRY_ASSIGN(bool row, query.step());
  if (!row) return std::optional<SongFileInfo>();
  return std::optional<SongFileInfo>(SongFileInfo{query.column_text(0), query.column_text(2), query.column_text(1)});
}

Outcome quarantine_song_cmd(CommandCall& call) {
  std::optional<std::string> root = call_library_root(call);
  if (!root) return Error{std::string(kNoLibraryFolder)};
  const std::string db_path = copy_db_path(*call.state<DbState>());
  // A scan that read the folder before the move would otherwise bring the row back.
  std::unique_lock turn = catalog::take_library_turn();
  TRY_ASSIGN(Song song, load_song(db_path, call.arg<int64_t>("songId")));
  Result<std::filesystem::path> moved =
      catalog::quarantine_song_file(*root, song.filepath, catalog::kHostQuarantinedReason);
  if (!moved.ok()) return Error{fmt::format("Quarantine failed: {}", moved.error())};
  // A companion that cannot follow stays where it is; the song itself is out.
  if (song.cdg_path) (void)catalog::quarantine_song_file(*root, *song.cdg_path, catalog::kHostQuarantinedReason);

  TRY_ASSIGN(Connection conn, Connection::open(db_path));
  TRY(catalog::delete_songs_by_ids(conn, {song.id}));
  turn.unlock();
  TRY_ASSIGN(std::optional<SongFileInfo> other, remaining_version(conn, song));
  follow_removed_song_file(*call.state<SongFilesState>(), root, song_key(song.artist, song.title), song.filepath,
                           other);
  return to_valid_utf8(moved->native());
}

}  // namespace

void install_song_file_commands(CommandBodies& bodies) {
  bodies.set_blocking("rename_song_file_cmd", rename_song_file_cmd);
  bodies.set_blocking("rename_song_file_to_cmd", rename_song_file_to_cmd);
  bodies.set_blocking("quarantine_song_cmd", quarantine_song_cmd);
}

}  // namespace tunevane::app
