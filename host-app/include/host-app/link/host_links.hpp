// The sending side of the two host links as the command bodies see them: each link that
// exists holds the sender of its outbound queue of host messages, which the link's own
// task writes to the server. Senders never wait on the network: a full queue drops the
// message, except a rotation update, which replaces the one waiting. Any thread.
#pragma once

#include <cstddef>
#include <functional>

#include "common/channel.hpp"
#include "host-app/states/local_server_state.hpp"
#include "local-server/host_message.hpp"

namespace tunevane::app {

// Room of a link's outbound queue.
inline constexpr size_t kHostOutboundCapacity = 256;

// One host link, held in `LocalServerState` while it exists. The link side owns the
// receiving end and whatever runs it.
class HostLinkHandle {
 public:
  explicit HostLinkHandle(Sender<protocol::HostMessage> outbound) : outbound_(std::move(outbound)) {}
  virtual ~HostLinkHandle() = default;

  Sender<protocol::HostMessage>& outbound() { return outbound_; }
  // Told by a sender right after it queued a message, on the sender's thread.
  virtual void queued() {}

 private:
  Sender<protocol::HostMessage> outbound_;
};

// Queues a message on a link's queue without waiting. A rotation update takes the place
// of the one still waiting, if any, and always finds room: what a server must end up
// with is the newest show, however long its link was away. Anything else is refused
// when the queue is full.
TrySendStatus queue_host_message(Sender<protocol::HostMessage>& queue, protocol::HostMessage message);

// Queues the message without waiting. A full queue drops it with a line on standard
// error; a closed link drops it silently.
void host_link_try_send(HostLinkHandle& link, protocol::HostMessage message);

// Under the server state's lock, sends a fresh message from `make` to the LAN link and
// then to the cloud link, each only when present. Nothing is built without a link.
void send_to_host_links(LocalServerState& server, const std::function<protocol::HostMessage()>& make);

}  // namespace tunevane::app
