// The DJ engine's commands: engine control, deck and mixer, start, load and the output
// device. Installed once by setup.
#pragma once

#include "host-app/command_bodies.hpp"

namespace tunevane::app {

void install_dj_commands(CommandBodies& bodies);

}  // namespace tunevane::app
