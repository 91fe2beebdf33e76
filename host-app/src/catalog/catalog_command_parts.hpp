// What the catalog command files share.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "catalog/duration_cache.hpp"
#include "catalog/sqlite.hpp"
#include "host-app/catalog_commands.hpp"
#include "host-app/command_bodies.hpp"
#include "host-app/outcome.hpp"
#include "host-app/states/db_state.hpp"

namespace tunevane::app {

// Both installers run at the end of install_catalog_commands, so that one call also registers the
// commands kept in other files.
void install_request_song_command(CommandBodies& bodies);
// Takes a share in the cache's ownership; install_catalog_commands moves its own pointer in.
void install_library_watcher_commands(CommandBodies& bodies, std::shared_ptr<catalog::DurationCache> durations);

}  // namespace tunevane::app
