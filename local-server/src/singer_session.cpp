// A phone on "/singer": identified by its first message, admitted by the name-length,
// ban and claim rules, registered and greeted, then its messages handled and the
// singer-bound broadcast forwarded to it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <fmt/format.h>

#include "common/text.hpp"
#include "common/uuid.hpp"
#include "local-server/message_handling.hpp"
#include "websocket_session.hpp"

namespace tunevane::lan {

namespace asio = boost::asio;
namespace beast = boost::beast;
using SingerOut = protocol::ServerToSingerMessage;
using HostOut = protocol::ServerToHostMessage;

namespace {

constexpr size_t kMaxStageNameChars = 30;

// Counts UTF-8 characters by leaving out continuation bytes, whose top two bits are 10. For "é",
// bytes C3 A9, C3 counts and A9 does not, so the result is 1 where size() gives 2.
size_t code_points(std::string_view text) {
  size_t n = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

class SingerSession : public WebSocketSession, public SingerConnection {
 public:
  using WebSocketSession::WebSocketSession;

  // May be called off the strand: the work is posted there, and the shared pointer in the handler
  // keeps the session alive until it runs. Text that arrives during the greeting waits in the
  // outbox until start_running().
  void send_alone(std::string text, bool then_close) override {
    asio::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text), then_close]() mutable {
      auto* session = static_cast<SingerSession*>(self.get());
      if (session->finished()) return;
      session->send_direct(std::move(text));
      if (then_close) session->close_after_queued();
    });
  }

  // Until start_running() the frames are written directly with write_text(). The writer stays idle
  // meanwhile because running_ is still false, so two writes cannot overlap on the socket.
  asio::awaitable<void> run(HttpRequest request, std::string subprotocol) {
    auto self = shared_from_this();
    if (!co_await accept(request, subprotocol)) co_return;
    // Subscribed before the first read: nothing published from now on is lost.
    subscription_ = hub_.singer_tx().subscribe(std::static_pointer_cast<BroadcastListener>(self));
    std::optional<protocol::SingerMessage> first = co_await read_first_message();
    if (!first) co_return finish();
    ticket_.identified();
    if (!identify(*first)) {
      co_await close_frame();
      co_return finish();
    }
    if (std::optional<SingerOut> refusal = admission_refusal()) {
      (void)co_await write_text(refusal->to_json());
      co_await close_frame();
      co_return finish();
    }
    register_connection();
    if (!co_await greet()) co_return finish();
    first_ = std::move(first);
    start_running();
  }

 private:
  // A socket that says nothing holds a descriptor for nothing: without its first frame in
  // time it is dropped, as a phone that closed would be.
  asio::awaitable<std::optional<protocol::SingerMessage>> read_first_message() {
    // The handler holds only a weak pointer, so a pending deadline does not keep the session
    // alive. When it fires, cancelling the socket makes the waiting read fail, and read_message()
    // returns nothing.
    asio::steady_timer deadline(ws_.get_executor());
    deadline.expires_after(ctx_->options.first_frame_timeout);
    deadline.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (ec || !self) return;
      boost::system::error_code ignored;
      beast::get_lowest_layer(static_cast<SingerSession&>(*self).ws_).socket().cancel(ignored);
    });
    std::optional<protocol::SingerMessage> first = co_await read_message();
    deadline.cancel();
    co_return first;
  }

  asio::awaitable<std::optional<protocol::SingerMessage>> read_message() {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    co_await ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    // A socket error, a binary frame and unreadable JSON look alike to the caller: each ends a
    // connection that has not yet identified itself.
    if (ec || !ws_.got_text()) co_return std::nullopt;
    auto message = protocol::parse_singer_frame(beast::buffers_to_string(buffer.data()));
    if (!message) co_return std::nullopt;
    co_return std::move(*message);
  }

  // False for a first message that opens no connection.
  bool identify(const protocol::SingerMessage& first) {
    if (const auto* join = first.get_if<protocol::SingerMessage::ConnectToShow>()) {
      stage_name_ = trim(join->name);
      device_id_ = join->device_id;
      account_id_ = join->account_id;
      return true;
    }
    // A phone may search without joining. It gets no ban check, name claim or identity message,
    // but it is registered all the same.
    if (first.get_if<protocol::SingerMessage::BrowseLibrary>()) {
      stage_name_ = "anonymous";
      anonymous_ = true;
      return true;
    }
    return false;
  }

  // The order matters: length first, then the ban, then the claim, so a phone refused for its
  // length or a ban has claimed no name. Thirty code points pass and 31 are refused. An empty name
  // becomes "anonymous" yet still goes through the ban and claim checks, since anonymous_ stays
  // false.
  std::optional<SingerOut> admission_refusal() {
    if (code_points(stage_name_) > kMaxStageNameChars) {
      return SingerOut::ConnectionRejected{stage_name_,
                                           fmt::format("Stage name must be {} characters or fewer.", kMaxStageNameChars)};
    }
    if (stage_name_.empty()) stage_name_ = "anonymous";
    connection_id_ = "singer-" + uuid_v4().to_string();
    // Without a device id the connection id stands in, so two such phones do not share one key.
    device_key_ = device_id_.empty() ? connection_id_ : device_id_;
    if (anonymous_) return std::nullopt;
    std::optional<std::string> device = device_id_.empty() ? std::nullopt : std::optional(device_id_);
    if (hub_.is_banned(stage_name_, device, account_id_)) {
      return SingerOut::ConnectionRejected{stage_name_, kConnectionRejectedText};
    }
    if (!hub_.claim_name(stage_name_, device_key_)) return SingerOut::NameTaken{stage_name_};
    return std::nullopt;
  }

  void register_connection() {
    // Shares ownership with the session but points at its SingerConnection base, to which a
    // pointer to WebSocketSession does not convert by itself.
    std::shared_ptr<SingerConnection> line(shared_from_this(), static_cast<SingerConnection*>(this));
    hub_.register_singer(connection_id_, SingerRecord{stage_name_, device_key_, account_id_, line});
    // on_end() unregisters only when this is set, because a refused phone can have a connection id
    // but no record in the hub.
    registered_ = true;
    hub_.publish_to_hosts(HostOut::SingerConnected{stage_name_, account_id_});
    if (!anonymous_) {
      std::optional<std::string> device = device_id_.empty() ? std::nullopt : std::optional(device_id_);
      hub_.publish_to_hosts(HostOut::SingerIdentity{stage_name_, device, account_id_});
    }
  }

  asio::awaitable<bool> greet() {
    SingerOut::ShowConnected hello{"Local Show", hub_.accepting_requests(), std::nullopt, std::nullopt, std::nullopt};
    if (!co_await write_text(SingerOut(hello).to_json())) co_return false;
    if (auto rotation = hub_.singer_rotation()) {
      if (!co_await write_text(rotation->to_json())) co_return false;
    }
    // Asked again after the writes above, so requests closed while those were under way are still
    // reported.
    if (!hub_.accepting_requests()) {
      if (!co_await write_text(SingerOut(SingerOut::RequestsToggled{false}).to_json())) co_return false;
    }
    co_return true;
  }

  // Built anew for each message, because the hub's record may have a newer name than stage_name_,
  // which keeps the one given on joining.
  SingerOrigin origin() {
    SingerOrigin o;
    o.connection_id = connection_id_;
    o.device_key = device_key_;
    o.anonymous = anonymous_;
    std::optional<SingerRecord> record = hub_.singer_record(connection_id_);
    o.stage_name = record ? record->name : stage_name_;
    o.account_id = record ? record->account_id : std::nullopt;
    o.connection = std::shared_ptr<SingerConnection>(shared_from_this(), static_cast<SingerConnection*>(this));
    return o;
  }

  // True when the connection must end.
  bool handle(protocol::SingerMessage message) {
    SingerVerdict verdict = handle_singer_message(hub_, origin(), std::move(message));
    // Queued before the close, so the answers go out ahead of the close frame.
    for (const auto& frame : verdict.to_this_phone) send_direct(frame.to_json());
    if (verdict.close) close_after_queued();
    return verdict.close;
  }

  asio::awaitable<void> read_loop() override {
    // The joining message was judged at admission; judged again here, a ban on a name the
    // host gave the phone meanwhile would refuse it before it said anything more.
    const bool joined = first_->get_if<protocol::SingerMessage::ConnectToShow>() != nullptr;
    // A first search is handled only now that the writer runs, so its answers can leave through
    // the outbox.
    if (!joined && handle(std::move(*first_))) co_return;
    first_.reset();
    beast::flat_buffer buffer;
    for (;;) {
      boost::system::error_code ec;
      co_await ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || finished()) co_return;
      if (ws_.got_text()) {
        auto message = protocol::parse_singer_frame(beast::buffers_to_string(buffer.data()));
        // After the first message, a binary or unreadable frame is skipped and the connection
        // stays open.
        if (message && handle(std::move(*message))) co_return;
      }
      // async_read appends to the buffer, so without this the next message would be parsed with
      // the old one in front of it.
      buffer.consume(buffer.size());
    }
  }

  // A frame meant for one singer reaches only that singer's phones.
  Pass judge(const BroadcastFrame& frame) override {
    // The account restriction is looked at first and decides alone. A phone with no account
    // compares as empty against a set value and is skipped.
    if (frame.only_for_account) {
      std::optional<std::string> account = anonymous_ ? std::nullopt : hub_.singer_account_id(connection_id_);
      return account == frame.only_for_account ? Pass::Send : Pass::Skip;
    }
    if (!frame.only_for) return Pass::Send;
    if (anonymous_) return Pass::Skip;
    // Looked up for each frame, so that after a rename the frames follow the new name.
    std::optional<std::string> name = hub_.current_singer_name(connection_id_);
    return name && claim_key(*name) == *frame.only_for ? Pass::Send : Pass::Skip;
  }

  void on_end() override {
    hub_.forget_searches(connection_id_);
    if (registered_) (void)hub_.unregister_singer(connection_id_);
  }

  std::string stage_name_;
  std::string device_id_;
  std::optional<std::string> account_id_;
  std::string connection_id_;
  std::string device_key_;
  bool anonymous_ = false;
  bool registered_ = false;
  // Carries the first message from run() to read_loop(), which clears it after use.
  std::optional<protocol::SingerMessage> first_;
};

}  // namespace

void run_singer_session(beast::tcp_stream stream, ConnectionGate::Ticket ticket, HttpRequest request,
                        std::string subprotocol, std::shared_ptr<const ServerContext> ctx) {
  // Taken before the stream is moved into the session.
  auto executor = stream.get_executor();
  auto session = std::make_shared<SingerSession>(std::move(stream), std::move(ticket), std::move(ctx));
  asio::co_spawn(executor, session->run(std::move(request), std::move(subprotocol)), asio::detached);
}

}  // namespace tunevane::lan
