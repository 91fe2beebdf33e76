/*
 * Routes one message from a server link to the arm that handles it: a Call is built with the show
 * and server states as they are at that moment, then the request arms, the catalog arms and the
 * presence arms are tried in that order.
 */
#include "host-app/link/server_messages.hpp"

#include "host-app/states/line_show_state.hpp"
#include "host-app/states/local_server_state.hpp"
#include "server_message_parts.hpp"

namespace tunevane::app {

void handle_server_to_host_message(App& app, HostLinkKind link, const std::string& db_path,
                                   Sender<protocol::HostMessage>& own, protocol::ServerToHostMessage message) {
  using Msg = protocol::ServerToHostMessage;
  link::Call call{app, link, db_path, own, app.states().get<LineShowState>(), app.states().get<LocalServerState>()};
  // A type the request arms handle must be listed here too, or it falls through to the others.
  if (message.get_if<Msg::NewRequest>() || message.get_if<Msg::RequestCancelled>() ||
      message.get_if<Msg::ReorderQueueRequested>() || message.get_if<Msg::GroupInviteResponse>()) {
    link::handle_request_message(call, message);
  } else if (!link::handle_library_message(call, message)) {
    // What is left is the presence and remote-control arms; rotation_state and
    // remote_search_results carry nothing for the desktop.
    link::handle_presence_message(call, message);
  }
}

}  // namespace tunevane::app
