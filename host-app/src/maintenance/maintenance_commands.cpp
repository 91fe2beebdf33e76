// The maintenance commands that work on the library folder or on many songs at once:
// audit, loose-file clean-up, quarantine of listed files, missing and unparsed songs,
// removal from the catalog, relinking the library root.
#include "host-app/maintenance/maintenance_commands.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "catalog/library_maintenance.hpp"
#include "catalog/library_relink.hpp"
#include "catalog/missing_files.hpp"
#include "catalog/quarantine.hpp"
#include "catalog/song_removal.hpp"
#include "host-app/catalog_commands.hpp"
#include "host-app/maintenance/song_file_index.hpp"
#include "host-app/states.hpp"
#include "maintenance_parts.hpp"

namespace tunevane::app {
namespace {

Outcome audit_library_cmd(CommandCall& call) {
  std::optional<std::string> root = call_library_root(call);
  if (!root) return Error{std::string(kNoLibraryFolderScanFirst)};
  TRY_ASSIGN(std::vector<catalog::AuditIssue> issues, catalog::audit_library(*root));
  return JsonText{dump_json(catalog::audit_issues_json(issues))};
}

Outcome cleanup_loose_files_cmd(CommandCall& call) {
  std::optional<std::string> root = call_library_root(call);
  if (!root) return Error{std::string(kNoLibraryFolderScanFirst)};
  // The dryRun flag goes straight to the clean-up; nothing here depends on it, and the report is
  // answered in the same way for both values.
  TRY_ASSIGN(catalog::CleanupReport report, catalog::cleanup_loose_files(*root, call.arg<bool>("dryRun")));
  return JsonText{dump_json(catalog::cleanup_report_json(report))};
}

Outcome quarantine_files_cmd(CommandCall& call) {
  const std::string& reason = call.arg<std::string>("reason");
  const auto& reasons = catalog::kHostQuarantineReasons;
  // The reason is checked before the folder, so an unknown one is reported even when no library is
  // set, and no file is touched for it.
  if (std::find(reasons.begin(), reasons.end(), reason) == reasons.end())
    return Error{fmt::format("Unknown quarantine reason: {}", reason)};
  std::optional<std::string> root = call_library_root(call);
  if (!root) return Error{std::string(kNoLibraryFolderScanFirst)};
  // The call gives a plain report and not a Result, so after the two checks above this command has
  // no error answer of its own.
  catalog::QuarantineReport report =
      catalog::quarantine_files(*root, call.arg<std::vector<std::string>>("relPaths"), reason);
  return JsonText{dump_json(catalog::quarantine_report_json(report))};
}

// Without a known root the reachability test is skipped and the lookup still runs, with an empty
// root passed on.
Outcome get_missing_files_cmd(CommandCall& call) {
  std::optional<std::string> root = call_library_root(call);
  // An unplugged drive would otherwise list every song of the library as missing.
  if (root && !catalog::library_root_reachable(*root))
    return Error{fmt::format("The karaoke library folder can't be reached: {} — connect its drive, or relink the "
                             "library if it moved",
                             *root)};
  // The lambda names Outcome as its return type because TRY_ASSIGN returns an error from it while
  // the normal path returns JSON text. Both leave the lambda first and reach the caller through
  // with_catalog_connection.
  return with_catalog_connection(*call.state<DbState>(), [&](catalog::Connection& conn) -> Outcome {
    TRY_ASSIGN(std::vector<catalog::Song> missing, catalog::get_missing_files(conn, root));
    return JsonText{dump_json(catalog::serialize_song_list(missing))};
  });
}

Outcome get_unparsed_songs_cmd(CommandCall& call) {
  return with_catalog_connection(*call.state<DbState>(), [](catalog::Connection& conn) -> Outcome {
    TRY_ASSIGN(std::vector<catalog::Song> songs, catalog::get_unparsed_songs(conn));
    return JsonText{dump_json(catalog::serialize_song_list(songs))};
  });
}

// The answer is the bare count the delete reported, not JSON text. This command moves no file
// itself and does not touch SongFilesState.
Outcome remove_songs_from_catalog_cmd(CommandCall& call) {
  return with_catalog_connection(*call.state<DbState>(), [&](catalog::Connection& conn) -> Outcome {
    TRY_ASSIGN(uint64_t deleted, catalog::delete_songs_by_ids(conn, call.arg<std::vector<int64_t>>("songIds")));
    return deleted;
  });
}

// Everything that can fail comes before the swap: a failed probe or a watcher that does not start
// returns early, with the old watcher and library path still in the state.
Outcome relink_library_root(CommandCall& call, const std::shared_ptr<catalog::DurationCache>& durations) {
  const std::string& new_root = call.arg<std::string>("newRoot");
  const std::string db_path = copy_db_path(*call.state<DbState>());
  // Must be read before the swap below. The current root is worked out from the watcher state
  // among others, and that state names the new folder afterwards, while the queued paths still
  // have to be matched against the old one.
  const std::optional<std::string> old_root = call_library_root(call);
  TRY_ASSIGN(catalog::RelinkProbe probe, catalog::probe_relink_root(db_path, new_root));
  // The new watcher runs before the old one goes, so the folder is never unwatched.
  TRY_ASSIGN(std::unique_ptr<LibraryWatcherHandle> started,
             spawn_app_library_watcher(call.app().handle(), db_path, new_root, durations));
  // Declared outside the locked block so that the old watcher outlives the lock and is stopped
  // only after the mutex is free.
  std::unique_ptr<LibraryWatcherHandle> old;
  {
    auto state = call.state<LibraryWatcherState>();
    std::lock_guard lock(state->mutex);
    // Watcher and path change under one lock, so a reader holding the mutex never sees the new
    // watcher with the old path.
    old = std::exchange(state->watcher, std::move(started));
    state->library_path = new_root;
  }
  // Stopping a watcher waits for its thread; not under the state's lock.
  old.reset();
  // The queued requests keep their files whole; not among the command's declared states.
  if (old_root) follow_relinked_library(*call.app().states().get<SongFilesState>(), *old_root, new_root);
  // The answer describes the probe taken before the switch; nothing is counted again afterwards.
  return JsonText{dump_json(catalog::relink_probe_json(probe))};
}

}  // namespace

// Shared by the command files of this folder. It needs both states, so a command that calls it
// must be able to reach the watcher state as well as the database state.
std::optional<std::string> call_library_root(CommandCall& call) {
  return current_library_root(*call.state<LibraryWatcherState>(), *call.state<DbState>());
}

// The cache arrives as a shared pointer because the relink command keeps using it long after this
// function has returned.
void install_maintenance_commands(CommandBodies& bodies, std::shared_ptr<catalog::DurationCache> durations) {
  bodies.set_blocking("audit_library_cmd", audit_library_cmd);
  bodies.set_blocking("cleanup_loose_files_cmd", cleanup_loose_files_cmd);
  bodies.set_blocking("quarantine_files_cmd", quarantine_files_cmd);
  bodies.set_blocking("get_missing_files_cmd", get_missing_files_cmd);
  bodies.set_blocking("get_unparsed_songs_cmd", get_unparsed_songs_cmd);
  bodies.set_blocking("remove_songs_from_catalog_cmd", remove_songs_from_catalog_cmd);
  // This command needs the duration cache besides its call, so a lambda adapts it to the
  // one-argument form. Capturing by value keeps the cache alive as long as the command is
  // registered.
  bodies.set_blocking("relink_library_root", [durations](CommandCall& call) -> Outcome {
    return relink_library_root(call, durations);
  });
  // The two other groups go into the same table, so a caller installs all maintenance commands
  // with this one function.
  install_song_file_commands(bodies);
  install_metadata_commands(bodies);
}

}  // namespace tunevane::app
