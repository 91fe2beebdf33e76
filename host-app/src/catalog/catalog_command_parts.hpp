// What the catalog command files share.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "catalog/duration_cache.hpp"
#include "catalog/sqlite.hpp"
#include "host-app/command_bodies.hpp"
#include "host-app/outcome.hpp"
#include "host-app/states/db_state.hpp"

namespace tunevane::app {

// The database file's path, copied under the state's lock.
std::string copy_db_path(DbState& db);

// Copies the database path under the state's lock, opens a connection of the call's
// own on it and hands it to `work`. A failed open answers the database's own text.
Outcome with_catalog_connection(DbState& db, const std::function<Outcome(catalog::Connection&)>& work);

// JSON text of an answer or a payload; invalid UTF-8 becomes U+FFFD rather than a throw.
std::string dump_json(const nlohmann::ordered_json& value);

void install_request_song_command(CommandBodies& bodies);
void install_library_watcher_commands(CommandBodies& bodies, std::shared_ptr<catalog::DurationCache> durations);

}  // namespace tunevane::app
