/*
 * Puts messages into the outbound queues of the LAN and cloud links, letting a new rotation update
 * replace one still waiting instead of piling up behind it.
 */
#include "host-app/link/host_links.hpp"

#include <mutex>

#include "common/log.hpp"

namespace tunevane::app {

TrySendStatus queue_host_message(Sender<protocol::HostMessage>& queue, protocol::HostMessage message) {
  using protocol::HostMessage;
  if (!message.get_if<HostMessage::RotationUpdate>()) return queue.try_send(std::move(message));
  return queue.send_replacing(std::move(message), [](const HostMessage& queued) {
    return queued.get_if<HostMessage::RotationUpdate>() != nullptr;
  });
}

void host_link_try_send(HostLinkHandle& link, protocol::HostMessage message) {
  Sender<protocol::HostMessage>& out = link.outbound();
  const TrySendStatus sent = queue_host_message(out, std::move(message));
  if (sent == TrySendStatus::Sent) link.queued();
  if (sent == TrySendStatus::Full) log("Host outbound queue full ({} pending) \u2014 dropping message", out.capacity());
}

void send_to_host_links(LocalServerState& server, const std::function<protocol::HostMessage()>& make) {
  // Held while make runs, once for each link that is up, so callers must not already hold
  // server.mutex and make must not take it.
  std::lock_guard lock(server.mutex);
  for (const auto* link : {&server.lan_link, &server.cloud_link})
    if (*link) host_link_try_send(**link, make());
}

}  // namespace tunevane::app
