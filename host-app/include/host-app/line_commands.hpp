// The host's settings of the line and its read-only views for the host's screens: the
// guest tax, the join policy, the alternation and automatic removal of empty seats;
// who is up next and which songs are taken; the remote requests still on their way;
// the hosts' reserved stage names and the notice of a forced rename. Each body runs at
// once on the receiving thread.
#pragma once

#include "host-app/command_bodies.hpp"

namespace tunevane::app {

void install_line_commands(CommandBodies& bodies);

}  // namespace tunevane::app
