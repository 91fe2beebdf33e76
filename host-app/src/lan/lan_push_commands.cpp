// Show state the host sends to the singers' side without changing the show itself: each
// message goes on the LAN link first, then the cloud link, each when present, each with
// its own copy. Queuing never waits, so the lock is never held across a send.
#include <vector>

#include "common/uuid.hpp"
#include "host-app/command_bodies.hpp"
#include "host-app/lan/host_link.hpp"
#include "host-app/link/rotation_update.hpp"
#include "host-app/states/line_show_state.hpp"
#include "host-app/states/local_server_state.hpp"

namespace tunevane::app {

namespace {

void send_on_links(LocalServerState& state, const protocol::HostMessage& message) {
  send_to_host_links(state, [&] { return message.clone(); });
}

Outcome send_direct_message(CommandCall& call) {
  protocol::HostMessage::DirectMessageToSinger message{"msg-" + uuid_v4().to_string(),
                                                       call.arg<std::string>("singerName"),
                                                       call.arg<std::string>("text"),
                                                       call.optional_arg<bool>("allowReply").value_or(true)};
  send_on_links(*call.state<LocalServerState>(), message);
  return nullptr;
}

Outcome reject_singer_request(CommandCall& call) {
  send_on_links(*call.state<LocalServerState>(),
                protocol::HostMessage::RequestRejected{call.arg<std::string>("singerName"), call.arg<std::string>("reason")});
  return nullptr;
}

Outcome toggle_requests_accepting(CommandCall& call) {
  send_on_links(*call.state<LocalServerState>(), protocol::HostMessage::RequestsToggled{call.arg<bool>("accepting")});
  return nullptr;
}

// A phone that (re)connects, or a server that lost its mirror, gets the whole show: the
// line, whether requests are open and who is banned. The show lock is let go before the
// links are served, so the two locks are never held together.
Outcome resend_show_state(CommandCall& call) {
  auto server = call.state<LocalServerState>();
  std::vector<protocol::HostMessage> messages;
  {
    auto show = call.state<LineShowState>();
    std::lock_guard lock(show->mutex);
    messages.push_back(rotation_update_for(*server, show->show));
    protocol::HostMessage::SetBannedSingers bans;
    for (const auto& ban : show->show.banned_singers) bans.banned.push_back({ban.name, ban.device_id, ban.account_id});
    messages.push_back(protocol::HostMessage::RequestsToggled{call.arg<bool>("accepting")});
    messages.push_back(std::move(bans));
  }
  std::lock_guard lock(server->mutex);
  for (const auto* link : {&server->lan_link, &server->cloud_link}) {
    if (!*link) continue;
    for (const auto& message : messages) host_link_try_send(**link, message.clone());
  }
  return nullptr;
}

}  // namespace

void install_lan_push_commands(CommandBodies& bodies) {
  bodies.set_now("send_direct_message_cmd", send_direct_message);
  bodies.set_now("reject_singer_request", reject_singer_request);
  bodies.set_now("toggle_requests_accepting", toggle_requests_accepting);
  bodies.set_now("resend_show_state", resend_show_state);
}

}  // namespace tunevane::app
