// The singer protocol: the four message families that the host desktop, the local
// server, the cloud relay, the remote-control page and the phones exchange, one JSON
// object per WebSocket text frame. The codec holds no state, starts no thread and may be
// called from any thread. A frame that does not decode yields an error text meant for
// diagnostics only; callers drop the frame and read the next one.
//
//   HostMessage            host link / remote page  ->  local server, cloud relay
//   ServerToHostMessage    local server, cloud relay ->  host link / remote page
//   SingerMessage          phone                    ->  local server
//   ServerToSingerMessage  local server             ->  phones
#pragma once

#include "local-server/host_message.hpp"
#include "local-server/server_to_host_message.hpp"
#include "local-server/server_to_singer_message.hpp"
#include "local-server/singer_message.hpp"
#include "local-server/views.hpp"

namespace tunevane::protocol {

// The host clients' part of a host snapshot: line, pause queue, play state, break state
// and host slots, unchanged.
ServerToHostMessage::RotationState rotation_state_for_hosts(HostMessage::RotationUpdate snapshot);

// The singers' part of a host snapshot, unchanged; the song keys reach neither part.
ServerToSingerMessage::RotationUpdate rotation_update_for_singers(const HostMessage::RotationUpdate& snapshot);

}  // namespace tunevane::protocol
