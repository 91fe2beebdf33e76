// The cloud link's commands and what other commands send on both host links: the
// thank-you for a tip, the verdict on a stage-name claim, the ban list and expired
// pauses. Sends never wait; each goes on the LAN link first, then the cloud link.
#pragma once

#include <string>
#include <vector>

#include "host-app/command_bodies.hpp"
#include "host-app/states/local_server_state.hpp"
#include "local-server/views.hpp"

namespace tunevane::app {

// connect_cloud_server, disconnect_cloud_server and broadcast_tip_thank_you_cmd.
void install_link_commands(CommandBodies& bodies);

// Tells the phone of the account whether the claimed stage name is theirs now.
void resolve_name_claim(LocalServerState& server, const std::string& account_id, const std::string& target_name,
                        bool accepted);

// The whole ban list; callers have released the show lock.
void broadcast_banned_singers(LocalServerState& server, const std::vector<protocol::BannedSingerView>& banned);

// One "pause_expired" per name on each link; the server state is locked by the caller.
void send_pause_expired(LocalServerState& locked, const std::vector<std::string>& names);

}  // namespace tunevane::app
