// A host link: the desktop's side of the singer protocol towards a server ("/host" of
// its own LAN server, or the cloud relay). Senders queue `HostMessage`s on it without
// waiting; its task sends them in order and takes what the server forwards. Any thread.
#pragma once

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "host-app/app.hpp"
#include "host-app/event_names.hpp"
#include "host-app/link/host_links.hpp"
#include "local-server/host_message.hpp"

namespace tunevane::app {

// A link with its own task: a watcher thread wakes the task when the outbound queue holds
// a message, and the task takes them from the queue itself, so what waits for a
// connection stays inside the queue's bound; the flags and the show announced by a
// relay are shared.
class HostLink : public HostLinkHandle {
 public:
  explicit HostLink(HostLinkKind kind);
  ~HostLink() override;

  HostLinkKind kind() const { return kind_; }

  std::atomic<bool> connected{false};
  std::atomic<bool> stop_requested{false};

  std::optional<std::string> show_id() const;
  std::optional<std::string> show_code() const;
  void set_show(std::optional<std::string> id, std::optional<std::string> code);

  // For the link's task: the next queued message, and who to wake when one arrives.
  std::optional<protocol::HostMessage> take();
  // For the link's task: a second sender of its own queue (for the connect snapshot and
  // the answers of the message handler).
  Sender<protocol::HostMessage> own_sender() { return outbound(); }
  void set_waker(std::function<void()> wake);
  // A connected task is woken at once, not through the watcher: handing the wake to a
  // thread that sleeps costs a message about a millisecond on its way to the phones.
  void queued() override;
  // Closes the queue: what is queued is dropped and the task ends.
  void close();
  bool closed() const;

 private:
  HostLink(HostLinkKind kind, std::pair<Sender<protocol::HostMessage>, Receiver<protocol::HostMessage>> ends);
  void pump();

  const HostLinkKind kind_;
  mutable std::mutex mutex_;
  std::condition_variable taken_;
  uint64_t takes_ = 0;
  Receiver<protocol::HostMessage> inbound_;
  std::function<void()> wake_;
  bool closed_ = false;
  std::optional<std::string> show_id_;
  std::optional<std::string> show_code_;
  std::thread pump_;
};

// The link behind a handle, when it is one of ours.
HostLink* as_host_link(const std::shared_ptr<HostLinkHandle>& handle);

// Takes the link out of its slot, marks it stopped and closes it.
void tear_down_host_link(std::shared_ptr<HostLinkHandle>& slot);

// Starts the desktop's own link to its LAN server on `io`: "/host" on the loopback
// address with the pairing token.
void spawn_lan_host_link(std::shared_ptr<HostLink> link, boost::asio::io_context& io, const AppHandle& app,
                         uint16_t port, const std::string& token, std::string db_path);

}  // namespace tunevane::app
