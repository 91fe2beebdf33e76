// The song catalog's commands: searching and browsing the catalog, the show's song-file
// index, which song stands behind a request, the library folder in force, the library
// scan and watcher, and the manufacturer ranking. Bodies are installed by setup; the
// database work of the task commands runs on the blocking pool with a connection of
// its own per call.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "catalog/duration_cache.hpp"
#include "catalog/sqlite.hpp"
#include "common/result.hpp"
#include "host-app/app.hpp"
#include "host-app/startup_gate.hpp"
#include "host-app/command_bodies.hpp"
#include "host-app/outcome.hpp"
#include "host-app/states/db_state.hpp"
#include "host-app/states/library_watcher_state.hpp"
#include "rotation-engine/line.hpp"

namespace tunevane::app {

// Installs the eleven catalog commands. `durations` is the show's song-length memory:
// a scan or a new folder lets songs that could not be measured be tried again.
void install_catalog_commands(CommandBodies& bodies, std::shared_ptr<catalog::DurationCache> durations);

// The database file's path, copied under the state's lock.
std::string copy_db_path(DbState& db);

// Copies the database path under the state's lock, opens a connection of the call's
// own on it and hands it to `work`. A failed open answers the database's own text.
Outcome with_catalog_connection(DbState& db, const std::function<Outcome(catalog::Connection&)>& work);

// JSON text of an answer or a payload; invalid UTF-8 becomes U+FFFD rather than a throw.
std::string dump_json(const nlohmann::ordered_json& value);

// The library folder in force: the watcher state's folder, else the saved setting. Any
// thread; takes the watcher lock, then (after releasing it) the database lock.
std::optional<std::string> current_library_root(LibraryWatcherState& watcher, DbState& db);

// Starts the library watcher on `folder` for the application: its reports become the
// library events to every window for as long as the application lives. With a gate, its
// first rescan waits for the gate to open. Any thread; the error is the watcher's start
// text.
Result<std::unique_ptr<LibraryWatcherHandle>> spawn_app_library_watcher(
    const AppHandle& app, const std::string& db_path, const std::string& folder,
    std::shared_ptr<catalog::DurationCache> durations, std::shared_ptr<StartupGate> rescan_gate = nullptr);

// The song id of the request `request_id` in the line: the turn being sung, then every
// slot and the pause queue front to back (a block's own song before its seats' pockets),
// then the group songs waiting to be seated. Caller holds the show's lock.
std::optional<rotation::SongId> find_request_song_id(const rotation::Line& line, const rotation::RequestId& request_id);

}  // namespace tunevane::app
