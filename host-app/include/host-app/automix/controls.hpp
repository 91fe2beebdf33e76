// The host's controls of a running automix set: stop, skip to the next track, choose the
// next track, the emergency stop and whether a plan can be undone. They act on the runner
// slot and the running session; the runner reacts at its next tick.
#pragma once

#include "host-app/command_bodies.hpp"
#include "host-app/states/dj_host_state.hpp"

namespace tunevane::app {

// Any thread. Raises the running set's skip request when it can be taken (a live session,
// outside a transition, with a track after the current one). False when no runner is
// in the slot.
bool raise_skip_request(DjHostState& dj);

// automix_stop, automix_skip_next, automix_set_next, automix_panic, automix_can_undo.
void install_automix_control_commands(CommandBodies& bodies);

}  // namespace tunevane::app
