// The commands of version groups and duplicates: the default version and the
// manufacturer ranking, the version lists, the duplicate, near-duplicate and
// artist-spelling reports with their merges and renames, the songbook, the library's
// figures and clearing it. Every body runs on the blocking pool with a catalog
// connection of its own; the states are locked only to copy a path or the index.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "catalog/duration_cache.hpp"
#include "host-app/command_bodies.hpp"

namespace tunevane::app {

// How the watcher that a failed clearing stopped is started again. The clearing fails
// most often on another writer holding the catalog, which an attempt made at once would
// meet again; so the attempts are spaced. When every one fails the windows are told
// ("library-watcher-error"), since the folder is then not watched.
struct WatcherRestart {
  int attempts = 3;
  std::chrono::milliseconds pause{1500};
  std::function<void(std::chrono::milliseconds)> sleep;  // the calling thread sleeps when empty
};

// `durations` goes to the watcher that a failed clearing starts again.
void install_version_commands(CommandBodies& bodies, std::shared_ptr<catalog::DurationCache> durations,
                              WatcherRestart restart = {});

}  // namespace tunevane::app
