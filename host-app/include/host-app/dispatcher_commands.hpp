// The small commands whose work the dispatcher's side does itself, with no body of
// another subsystem behind them: the stored pending requests, the one-time recovery
// note, and stopping or unloading the DJ side's decks.
#pragma once

#include "host-app/command_bodies.hpp"

namespace tunevane::app {

void install_dispatcher_commands(CommandBodies& bodies);

}  // namespace tunevane::app
