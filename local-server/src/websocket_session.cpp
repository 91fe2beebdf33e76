#include "websocket_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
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
    : ticket_(std::move(ticket)), ws_(std::move(stream)), ctx_(std::move(ctx)), hub_(*ctx_->hub) {}

WebSocketSession::~WebSocketSession() = default;

void WebSocketSession::on_published() {
  // One wake in flight is enough: the writer drains everything stored when it runs.
  if (wake_posted_.exchange(true)) return;
  // Deferred, not posted: a publish wakes a whole room, and each post hands a wake to
  // another thread of the runtime while the rest of the room waits for the loop.
  asio::defer(ws_.get_executor(), [weak = std::weak_ptr<WebSocketSession>(shared_from_this())] {
    if (auto self = weak.lock()) {
      self->wake_posted_.store(false);
      self->write_next();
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
  write_next();
}

void WebSocketSession::close_after_queued() {
  closing_ = true;
  write_next();
}

void WebSocketSession::start_running() {
  auto self = shared_from_this();
  running_ = true;
  write_next();
  asio::co_spawn(ws_.get_executor(), read_loop(), [self](std::exception_ptr) {
    // A reader that stopped to let the writer close leaves the end to the writer.
    if (!self->closing_) self->finish();
  });
}

void WebSocketSession::finish() {
  if (finished_) return;
  finished_ = true;
  subscription_.reset();
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws_).socket().cancel(ignored);
  on_end();
}

void WebSocketSession::write_next() {
  if (!running_ || writing_ || finished_) return;
  if (!outbox_.empty()) {
    writing_text_ = std::move(outbox_.front());
    outbox_.pop_front();
    return write_frame(writing_text_);
  }
  if (closing_) return write_close();
  for (;;) {
    FramePtr frame;
    switch (subscription_.next(frame)) {
      // The server stops: the phone is told so with a close frame, not a dropped socket
      // it would take for a network fault and try again.
      case Broadcast::Subscription::Status::Closed: return write_close();
      case Broadcast::Subscription::Status::Empty: return;
      case Broadcast::Subscription::Status::Frame: break;
    }
    const Pass pass = judge(*frame);
    if (pass == Pass::Close) return write_close();
    if (pass == Pass::Skip) continue;
    writing_frame_ = std::move(frame);
    return write_frame(writing_frame_->text);
  }
}

void WebSocketSession::write_frame(std::string_view text) {
  writing_ = true;
  ws_.async_write(asio::buffer(text), [self = shared_from_this()](boost::system::error_code ec, size_t) {
    self->writing_ = false;
    self->writing_text_.clear();
    self->writing_frame_.reset();
    if (ec) return self->finish();
    self->write_next();
  });
}

// The last thing written: the connection ends when the close handshake does.
void WebSocketSession::write_close() {
  writing_ = true;
  ws_.async_close(websocket::close_code::none, [self = shared_from_this()](boost::system::error_code) { self->finish(); });
}

}  // namespace tunevane::lan
