// The show history's commands: show reports and the gigs of the history, history import
// from files and folders, one singer's history and the stage-name archive, the past
// singers, all-time and per-night analytics, songs found by artist and title, and the
// history export as CSV or as an OpenKJ database. Each command opens a connection of its
// own on the catalog file; `DbState` is locked only to copy the path.
#pragma once

#include "host-app/command_bodies.hpp"

namespace tunevane::app {

void install_history_commands(CommandBodies& bodies);

}  // namespace tunevane::app
