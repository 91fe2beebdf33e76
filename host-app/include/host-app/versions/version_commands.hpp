// The commands of version groups and duplicates: the default version and the
// manufacturer ranking, the version lists, the duplicate, near-duplicate and
// artist-spelling reports with their merges and renames, the songbook, the library's
// figures and clearing it. Every body runs on the blocking pool with a catalog
// connection of its own; the states are locked only to copy a path or the index.
#pragma once

#include <memory>

#include "catalog/duration_cache.hpp"
#include "host-app/command_bodies.hpp"

namespace tunevane::app {

// `durations` goes to the watcher that a failed clearing starts again.
void install_version_commands(CommandBodies& bodies, std::shared_ptr<catalog::DurationCache> durations);

}  // namespace tunevane::app
