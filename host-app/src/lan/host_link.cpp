/*
 * Carries host messages from a bounded queue to the task that serves a connection, and ends that
 * link in an orderly way. A pump thread watches the queue and calls the waker; the task answers by
 * calling take(), which lets the pump look at the queue again. The mutex guards the show names,
 * the waker, the take counter and the closed flag.
 */
#include "host-app/lan/host_link.hpp"

#include "host-app/link/host_link_task.hpp"

namespace tunevane::app {

HostLink::HostLink(HostLinkKind kind)
    : HostLink(kind, make_bounded_channel<protocol::HostMessage>(kHostOutboundCapacity)) {}

HostLink::HostLink(HostLinkKind kind, std::pair<Sender<protocol::HostMessage>, Receiver<protocol::HostMessage>> ends)
    : HostLinkHandle(std::move(ends.first)), kind_(kind), inbound_(std::move(ends.second)) {
  // Started in the body, once the members that pump() uses are initialised.
  pump_ = std::thread([this] { pump(); });
}

HostLink::~HostLink() {
  close();
  // Joining needs close() first: it releases a pump that is waiting for a take.
  if (pump_.joinable()) pump_.join();
}

// Wakes the task whenever the queue holds something, then waits until the task has
// taken a message, so a message that waits for a connection costs no wake-ups.
void HostLink::pump() {
  while (inbound_.wait_ready()) {
    std::unique_lock lock(mutex_);
    if (closed_) return;
    // Read before the wake call, so a take during that call still counts: with seen at 4, a take
    // makes it 5 and the wait below ends at once.
    const uint64_t seen = takes_;
    std::function<void()> wake = wake_;
    // The waker runs unlocked because it may lead straight into take(), which locks the same
    // mutex.
    lock.unlock();
    if (wake) wake();
    lock.lock();
    taken_.wait(lock, [&] { return takes_ != seen || closed_; });
    if (closed_) return;
  }
}

std::optional<std::string> HostLink::show_id() const {
  std::lock_guard lock(mutex_);
  return show_id_;
}

std::optional<std::string> HostLink::show_code() const {
  std::lock_guard lock(mutex_);
  return show_code_;
}

void HostLink::set_show(std::optional<std::string> id, std::optional<std::string> code) {
  std::lock_guard lock(mutex_);
  show_id_ = std::move(id);
  show_code_ = std::move(code);
}

std::optional<protocol::HostMessage> HostLink::take() {
  RecvResult<protocol::HostMessage> got = inbound_.try_recv();
  std::lock_guard lock(mutex_);
  // Counted even when the queue was empty, so the pump is released either way.
  ++takes_;
  taken_.notify_all();
  return std::move(got.value);
}

void HostLink::queued() {
  // While connected, the task is woken directly for each message, since the pump may still be
  // waiting for an earlier one to be taken.
  if (!connected.load()) return;
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    wake = wake_;
  }
  if (wake) wake();
}

void HostLink::set_waker(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

void HostLink::close() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    // Set before the queue closes, so a pump coming out of its wait finds the flag and returns.
    closed_ = true;
    wake = wake_;
    taken_.notify_all();
  }
  outbound().close();
  if (wake) wake();
}

bool HostLink::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

HostLink* as_host_link(const std::shared_ptr<HostLinkHandle>& handle) {
  return dynamic_cast<HostLink*>(handle.get());
}

void tear_down_host_link(std::shared_ptr<HostLinkHandle>& slot) {
  // The slot is emptied first, so it is null whichever branch follows.
  std::shared_ptr<HostLinkHandle> link = std::move(slot);
  slot.reset();
  if (!link) return;
  if (HostLink* ours = as_host_link(link)) {
    // Both flags change before close() wakes the task, which then finds them already set.
    ours->stop_requested.store(true);
    ours->connected.store(false);
    ours->close();
  } else {
    link->outbound().close();
  }
}

void spawn_lan_host_link(std::shared_ptr<HostLink> link, boost::asio::io_context& io, const AppHandle& app,
                         uint16_t port, const std::string& token, std::string db_path) {
  // The host reaches its own server over loopback, whatever address the phones are shown.
  std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/host?token=" + token;
  spawn_host_link(std::move(link), io,
                  app_host_link_options(app, HostLinkKind::Lan, std::move(url), std::nullopt, std::move(db_path)));
}

}  // namespace tunevane::app
