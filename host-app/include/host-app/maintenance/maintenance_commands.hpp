// The catalog maintenance commands: the audit, the loose-file clean-up, the quarantine
// of listed files and of one song, missing and unparsed songs, removal from the catalog,
// renames of song files and relinking the library root. Every body runs on the
// blocking pool with a catalog connection of its own; the states are locked only to
// copy a path or to swap the watcher.
#pragma once

#include <memory>

#include "catalog/duration_cache.hpp"
#include "host-app/command_bodies.hpp"

namespace tunevane::app {

// `durations` goes to the watcher that a relink starts, as for every library watcher.
void install_maintenance_commands(CommandBodies& bodies, std::shared_ptr<catalog::DurationCache> durations);

}  // namespace tunevane::app
