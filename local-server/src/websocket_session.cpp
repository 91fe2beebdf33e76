#include "websocket_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/error.hpp>

#include <chrono>

namespace tunevane::lan {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {
// Only the close handshake is timed: the server sends no pings and drops no idle phone.
constexpr auto kCloseTimeout = std::chrono::seconds(5);
constexpr size_t kMaxMessage = 1024 * 1024;
constexpr size_t kOutboxLimit = 64;
}  // namespace

bool is_normal_close(const boost::system::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof || ec == asio::error::operation_aborted ||
         ec == asio::error::connection_reset || ec == beast::error::timeout;
}

WebSocketSession::WebSocketSession(beast::tcp_stream stream, ConnectionGate::Ticket ticket,
                                   std::shared_ptr<const ServerContext> ctx)
    : ticket_(std::move(ticket)), ws_(std::move(stream)), ctx_(std::move(ctx)), hub_(*ctx_->hub),
      wake_(ws_.get_executor()) {}

WebSocketSession::~WebSocketSession() = default;

void WebSocketSession::on_published() {
  // One wake in flight is enough: the writer drains everything stored when it runs.
  if (wake_posted_.exchange(true)) return;
  asio::post(ws_.get_executor(), [weak = std::weak_ptr<WebSocketSession>(shared_from_this())] {
    if (auto self = weak.lock()) {
      self->wake_posted_.store(false);
      self->wake_.cancel();
    }
  });
}

asio::awaitable<bool> WebSocketSession::accept(const HttpRequest& request, const std::string& subprotocol) {
  websocket::stream_base::timeout timeout{kCloseTimeout, websocket::stream_base::none(), false};
  ws_.set_option(timeout);
  ws_.read_message_max(kMaxMessage);
  // One frame per message: split into the write buffer's 4 KiB pieces, a rotation update
  // costs every phone several writes and reads, and a fan-out to a full room waits on them.
  ws_.auto_fragment(false);
  ws_.set_option(websocket::stream_base::decorator([subprotocol](websocket::response_type& res) {
    if (!subprotocol.empty()) res.set(beast::http::field::sec_websocket_protocol, subprotocol);
  }));
  boost::system::error_code ec;
  co_await ws_.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
  ws_.text(true);
  co_return !ec;
}

asio::awaitable<bool> WebSocketSession::write_text(const std::string& text) {
  boost::system::error_code ec;
  co_await ws_.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

asio::awaitable<void> WebSocketSession::close_frame() {
  boost::system::error_code ec;
  co_await ws_.async_close(websocket::close_code::none, asio::redirect_error(asio::use_awaitable, ec));
}

void WebSocketSession::send_direct(std::string text) {
  // A phone that keeps sending and never reads would otherwise pile up its answers here.
  if (outbox_.size() >= kOutboxLimit) return;
  outbox_.push_back(std::move(text));
  wake_.cancel();
}

void WebSocketSession::close_after_queued() {
  closing_ = true;
  wake_.cancel();
}

void WebSocketSession::start_running() {
  auto self = shared_from_this();
  auto done = [self](std::exception_ptr) { self->finish(); };
  asio::co_spawn(ws_.get_executor(), write_loop(), done);
  asio::co_spawn(ws_.get_executor(), read_loop(), [self](std::exception_ptr) {
    // A reader that stopped to let the writer close leaves the end to the writer.
    if (!self->closing_) self->finish();
  });
}

void WebSocketSession::finish() {
  if (finished_) return;
  finished_ = true;
  subscription_.reset();
  wake_.cancel();
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws_).socket().cancel(ignored);
  on_end();
}

asio::awaitable<void> WebSocketSession::write_loop() {
  while (!finished_) {
    if (!outbox_.empty()) {
      std::string text = std::move(outbox_.front());
      outbox_.pop_front();
      if (!co_await write_text(text)) co_return;
      continue;
    }
    if (closing_) {
      co_await close_frame();
      co_return;
    }
    FramePtr frame;
    Broadcast::Subscription::Status status = subscription_.next(frame);
    if (status == Broadcast::Subscription::Status::Closed) {
      // The server stops: the phone is told so with a close frame, not a dropped socket
      // it would take for a network fault and try again.
      co_await close_frame();
      co_return;
    }
    if (status == Broadcast::Subscription::Status::Frame) {
      Pass pass = judge(*frame);
      if (pass == Pass::Close) {
        co_await close_frame();
        co_return;
      }
      if (pass == Pass::Send && !co_await write_text(frame->text)) co_return;
      continue;
    }
    // Nothing waiting: sleep until a publish, a frame of our own or the end wakes us.
    wake_.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace tunevane::lan
