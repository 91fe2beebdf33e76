// The command bodies of the show's stored requests: `sync_pending_requests` keeps the
// held remote requests and the line's book of them in step.
#pragma once

#include "host-app/command_bodies.hpp"

namespace tunevane::app {

// Setup, before the first call.
void install_persistence_commands(CommandBodies& bodies);

}  // namespace tunevane::app
