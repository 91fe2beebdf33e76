// The commands that correct one song's metadata: the suggestion from its file name and
// the library's artists, and the host's edit.
#include "catalog/song_metadata.hpp"
#include "catalog/sqlite.hpp"
#include "common/text.hpp"
#include "host-app/catalog_commands.hpp"
#include "host-app/states.hpp"
#include "maintenance_parts.hpp"

namespace tunevane::app {
namespace {

Outcome suggest_song_metadata_cmd(CommandCall& call) {
  // Each call opens its own connection from a copy of the database path, and the connection closes
  // when the command returns.
  Result<catalog::Connection> conn = catalog::Connection::open(copy_db_path(*call.state<DbState>()));
  // The open error is moved out and becomes the command's answer.
  if (!conn.ok()) return std::move(conn).take_error();
  TRY_ASSIGN(catalog::SuggestionParts suggestion, catalog::suggest_song_metadata(*conn, call.arg<int64_t>("songId")));
  return JsonText{dump_json(catalog::suggestion_json(suggestion))};
}

Outcome update_song_metadata_cmd(CommandCall& call) {
  const std::string& artist = call.arg<std::string>("artist");
  const std::string& title = call.arg<std::string>("title");
  // Blank means empty after trimming, so an artist of three spaces is refused before the database
  // is opened. The trimmed views serve only this test; the texts are passed on below as typed.
  if (trim_view(artist).empty() || trim_view(title).empty()) return Error{"Artist and title are both required"};
  Result<catalog::Connection> conn = catalog::Connection::open(copy_db_path(*call.state<DbState>()));
  if (!conn.ok()) return std::move(conn).take_error();
  // The manufacturer code is handed over without a check here, so it may be empty, unlike artist
  // and title.
  return null_or_error(catalog::update_song_metadata(*conn, call.arg<int64_t>("songId"), artist, title,
                                                     call.arg<std::string>("manufacturerCode")));
}

}  // namespace

void install_metadata_commands(CommandBodies& bodies) {
  bodies.set_blocking("suggest_song_metadata_cmd", suggest_song_metadata_cmd);
  bodies.set_blocking("update_song_metadata_cmd", update_song_metadata_cmd);
}

}  // namespace tunevane::app
