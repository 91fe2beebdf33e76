// What the desktop does with each message a server sends its host link: song requests
// become pending requests with a place held in the line, cancels, queue swaps and group
// declines change the line, presence, check-ins, renames and applause reach the show,
// library searches are answered from the catalog, and remote-control commands go to
// the front end as "remote-" events. Runs on the link's task, one message at a time;
// answers go on the link's own queue without waiting.
#pragma once

#include <string>

#include "common/channel.hpp"
#include "host-app/app.hpp"
#include "host-app/event_names.hpp"
#include "local-server/host_message.hpp"
#include "local-server/server_to_host_message.hpp"

namespace tunevane::app {

// Any thread but the GTK one. Takes the show, pending-request, reserved-name and server
// locks one at a time (show first when two are held); the catalog at `db_path` is read
// on connections of its own with no lock held. `link` is the link that delivered the
// message: the program's own LAN server always says which account a phone presented.
void handle_server_to_host_message(App& app, HostLinkKind link, const std::string& db_path,
                                   Sender<protocol::HostMessage>& own, protocol::ServerToHostMessage message);

}  // namespace tunevane::app
