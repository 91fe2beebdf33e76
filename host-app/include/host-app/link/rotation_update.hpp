// The snapshot of the show that singers' phones see, sent as "rotation_update" after
// every change of the line. Read only; the caller holds the `LineShow` lock.
#pragma once

#include "host-app/states/local_server_state.hpp"
#include "local-server/host_message.hpp"
#include "rotation-engine/line_show.hpp"

namespace tunevane::app {

// The line and the pause queue with names, pauses, bands, accounts and waits, and the
// show settings singers see.
protocol::HostMessage build_rotation_update(const rotation::LineShow& show);

// Sends the new line to every present host link, LAN first, one snapshot per link.
// Never fails and never waits on the network. Caller holds the `LineShow` lock; the
// server state's lock is taken inside it.
void push_line_update(LocalServerState& server, const rotation::LineShow& show);

}  // namespace tunevane::app
