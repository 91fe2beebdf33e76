// The backup commands: backup_data, inspect_backup_cmd, restore_backup_cmd and
// run_automatic_backup. Each runs its file work as one step on the blocking pool.
#pragma once

#include "host-app/command_bodies.hpp"

namespace tunevane::app {

void install_backup_commands(CommandBodies& bodies);

}  // namespace tunevane::app
