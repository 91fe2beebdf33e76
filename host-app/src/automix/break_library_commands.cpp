/*
 * Answers two commands on a break music folder: a search by query and the listing of one
 * directory. Both first refuse a folder that overlaps with the saved karaoke folder, then read the
 * disk, then add stored analysis to the tracks and return JSON text. The database mutex is taken
 * twice for short spells and is free while the folder is read, so a slow disk does not hold up
 * other users of the shared connection.
 */
#include "host-app/automix/break_library_commands.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "catalog/break_folder.hpp"
#include "catalog/break_tracks.hpp"
#include "catalog/library_settings.hpp"
#include "common/text.hpp"
#include "host-app/catalog_commands.hpp"
#include "host-app/states/db_state.hpp"

namespace tunevane::app {
namespace {

// The karaoke library folder as saved, read on the shared connection. A setting that
// cannot be read counts as none; a connection that cannot be had fails the command.
Result<std::optional<std::string>> saved_karaoke_folder(DbState& db) {
  // Taken before connection(), which may open the database on this very call and does no locking
  // of its own.
  std::lock_guard lock(db.mutex());
  TRY_ASSIGN(catalog::Connection * conn, db.connection());
  Result<std::optional<std::string>> folder = catalog::get_library_path(*conn);
  return folder.ok() ? std::move(folder).value() : std::nullopt;
}

// The overlap check answers with the refusal text itself, and an empty answer lets the command go
// on.
Status check_apart_from_karaoke(DbState& db, const std::string& break_folder) {
  TRY_ASSIGN(std::optional<std::string> karaoke, saved_karaoke_folder(db));
  if (std::optional<std::string> refusal = catalog::check_break_folder_overlap(break_folder, karaoke))
    return Error{std::move(*refusal)};
  return ok_status();
}

// Changes the tracks in place, so it has to run before they are turned into JSON.
Status attach_analysis(DbState& db, std::vector<catalog::BreakTrack>& tracks) {
  // Held to the end of the function, because the connection is shared and the lookup still uses
  // it.
  std::lock_guard lock(db.mutex());
  TRY_ASSIGN(catalog::Connection * conn, db.connection());
  catalog::attach_break_track_analysis(tracks, *conn);
  return ok_status();
}

Outcome search_break_track_library_cmd(CommandCall& call) {
  DbState& db = *call.state<DbState>();
  const std::string& folder = call.arg<std::string>("libraryPath");
  TRY(check_apart_from_karaoke(db, folder));
  std::vector<catalog::BreakTrack> found = catalog::find_break_tracks(folder, call.arg<std::string>("query"));
  TRY(attach_analysis(db, found));
  nlohmann::ordered_json answer = nlohmann::ordered_json::array();
  for (const catalog::BreakTrack& track : found) answer.push_back(catalog::break_track_json(track));
  return JsonText{dump_json(answer)};
}

Outcome list_break_track_dir_cmd(CommandCall& call) {
  DbState& db = *call.state<DbState>();
  const std::string& root = call.arg<std::string>("libraryPath");
  const std::string& dir = call.arg<std::string>("dirPath");
  TRY(check_apart_from_karaoke(db, root));
  // A blank folder means the root; any other is taken exactly as sent, spaces and all.
  TRY_ASSIGN(catalog::BreakFolderListing listing, catalog::list_break_folder(root, trim(dir).empty() ? root : dir));
  TRY(attach_analysis(db, listing.tracks));
  return JsonText{dump_json(catalog::break_folder_listing_json(listing))};
}

}  // namespace

// Both bodies read the disk and the database, hence the blocking registration.
void install_break_library_commands(CommandBodies& bodies) {
  bodies.set_blocking("search_break_track_library_cmd", search_break_track_library_cmd);
  bodies.set_blocking("list_break_track_dir_cmd", list_break_track_dir_cmd);
}

}  // namespace tunevane::app
