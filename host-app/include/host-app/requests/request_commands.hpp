// The front end's commands that put songs into the singer line: a song for a singer in
// the rotation, for a late arrival, a group song by names or by ids, a song sent back
// into a list, a queued song replaced in place; the duplicate policy; one or more
// singers' queues. Each runs at once on the thread that received it: the file check
// first, then one hold of the show lock.
#pragma once

#include "host-app/command_bodies.hpp"

namespace tunevane::app {

void install_request_commands(CommandBodies& bodies);

}  // namespace tunevane::app
