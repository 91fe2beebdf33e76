#include "host-app/lan/host_link.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

#include "common/log.hpp"
#include "local-server/server_to_host_message.hpp"

namespace tunevane::app {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {
std::pair<Sender<protocol::HostMessage>, Receiver<protocol::HostMessage>> outbound_channel() {
  return make_bounded_channel<protocol::HostMessage>(kHostOutboundCapacity);
}
}  // namespace

HostLink::HostLink(HostLinkKind kind) : HostLink(kind, outbound_channel()) {}

HostLink::HostLink(HostLinkKind kind, std::pair<Sender<protocol::HostMessage>, Receiver<protocol::HostMessage>> ends)
    : HostLinkHandle(std::move(ends.first)), kind_(kind) {
  pump_ = std::thread([this, inbound = std::move(ends.second)]() mutable { pump(std::move(inbound)); });
}

HostLink::~HostLink() {
  close();
  if (pump_.joinable()) pump_.join();
}

// The senders' queue never waits; this thread hands each message to the task's strand.
void HostLink::pump(Receiver<protocol::HostMessage> inbound) {
  while (std::optional<protocol::HostMessage> message = inbound.recv()) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      queue_.push_back(std::move(*message));
      wake = wake_;
    }
    if (wake) wake();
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
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  protocol::HostMessage m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

void HostLink::set_waker(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

void HostLink::close() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queue_.clear();
    wake = wake_;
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
  std::shared_ptr<HostLinkHandle> link = std::move(slot);
  slot.reset();
  if (!link) return;
  if (HostLink* ours = as_host_link(link)) {
    ours->stop_requested.store(true);
    ours->connected.store(false);
    ours->close();
  } else {
    link->outbound().close();
  }
}

namespace {

using WsClient = websocket::stream<beast::tcp_stream>;
constexpr auto kFirstRetry = std::chrono::milliseconds(500);
constexpr auto kLongestRetry = std::chrono::seconds(10);

struct LanLink : std::enable_shared_from_this<LanLink> {
  LanLink(std::shared_ptr<HostLink> h, asio::io_context& io, AppHandle a, uint16_t p, std::string t)
      : handle(std::move(h)), strand(asio::make_strand(io)), wake(strand), app(std::move(a)), port(p),
        token(std::move(t)) {}

  std::shared_ptr<HostLink> handle;
  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer wake;
  // Weak: the application owns the runtime this task runs on.
  std::weak_ptr<App> app;
  uint16_t port;
  std::string token;

  bool stopping() const { return handle->stop_requested.load() || handle->closed(); }

  void emit_status(HostLinkStatus status) {
    if (auto a = app.lock()) a->emit(host_link_event_name(HostLinkKind::Lan, status), nlohmann::json::object());
  }

  void on_server_message(const std::string& text) {
    auto message = protocol::parse_server_frame(text);
    if (!message) return;
    // Requests go to the host's pending list; the rest of the handling belongs to the
    // full host link and is not done here yet.
    auto a = app.lock();
    if (a && message->get_if<protocol::ServerToHostMessage::NewRequest>()) {
      a->emit_json_text(kSingerRequestEvent, message->to_json());
    }
  }

  // Holds the task itself: the read may end after `run` has returned.
  static asio::awaitable<void> read_loop(std::shared_ptr<LanLink> self, std::shared_ptr<WsClient> ws,
                                         std::shared_ptr<bool> open) {
    beast::flat_buffer buffer;
    for (;;) {
      boost::system::error_code ec;
      co_await ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      if (ws->got_text()) self->on_server_message(beast::buffers_to_string(buffer.data()));
      buffer.consume(buffer.size());
    }
    *open = false;
    self->wake.cancel();
  }

  asio::awaitable<void> write_loop(std::shared_ptr<WsClient> ws, std::shared_ptr<bool> open) {
    while (*open && !stopping()) {
      if (auto message = handle->take()) {
        boost::system::error_code ec;
        co_await ws->async_write(asio::buffer(message->to_json()), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        continue;
      }
      wake.expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    boost::system::error_code ec;
    if (stopping()) co_await ws->async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
    beast::get_lowest_layer(*ws).socket().close(ec);
  }

  asio::awaitable<bool> connect(std::shared_ptr<WsClient> ws) {
    boost::system::error_code ec;
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    beast::get_lowest_layer(*ws).expires_after(std::chrono::seconds(10));
    co_await beast::get_lowest_layer(*ws).async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    co_await ws->async_handshake("127.0.0.1:" + std::to_string(port), "/host?token=" + token,
                                 asio::redirect_error(asio::use_awaitable, ec));
    beast::get_lowest_layer(*ws).expires_never();
    co_return !ec;
  }

  static asio::awaitable<void> run(std::shared_ptr<LanLink> self) {
    auto delay = kFirstRetry;
    while (!self->stopping()) {
      auto ws = std::make_shared<WsClient>(self->strand);
      if (co_await self->connect(ws)) {
        delay = kFirstRetry;
        self->handle->connected.store(true);
        self->emit_status(HostLinkStatus::Connected);
        auto open = std::make_shared<bool>(true);
        asio::co_spawn(self->strand, read_loop(self, ws, open), asio::detached);
        co_await self->write_loop(ws, open);
        self->handle->connected.store(false);
        if (self->stopping()) break;
        self->emit_status(HostLinkStatus::Disconnected);
      }
      self->wake.expires_after(delay);
      boost::system::error_code ec;
      co_await self->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      delay = std::min<std::chrono::milliseconds>(delay * 2, kLongestRetry);
    }
  }
};

}  // namespace

void spawn_lan_host_link(std::shared_ptr<HostLink> link, asio::io_context& io, AppHandle app, uint16_t port,
                         std::string token) {
  auto task = std::make_shared<LanLink>(std::move(link), io, std::move(app), port, std::move(token));
  std::weak_ptr<LanLink> weak = task;
  task->handle->set_waker([weak] {
    if (auto t = weak.lock()) asio::post(t->strand, [t] { t->wake.cancel(); });
  });
  asio::co_spawn(task->strand, LanLink::run(task), asio::detached);
}

}  // namespace tunevane::app
