// A host client on "/host": greeted with the last rotation, fed every host-bound
// message, and its messages applied to the hub. A pairing token replaced after it was
// admitted ends it at its next frame either way.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "local-server/message_handling.hpp"
#include "websocket_session.hpp"

namespace tunevane::lan {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

class HostSession : public WebSocketSession {
 public:
  HostSession(beast::tcp_stream stream, ConnectionGate::Ticket ticket, std::shared_ptr<const ServerContext> ctx,
              uint64_t token_generation)
      : WebSocketSession(std::move(stream), std::move(ticket), std::move(ctx)), generation_(token_generation) {}

  asio::awaitable<void> run(HttpRequest request) {
    auto self = shared_from_this();  // held for the whole greeting
    // Counted as the host before the upgrade is answered: the desktop takes its link for
    // open as soon as it reads the answer, and a phone's request that came in between
    // would be refused as if no host were there. What is published meanwhile waits in
    // the ring until the greeting has gone.
    subscription_ = hub_.host_tx().subscribe(std::static_pointer_cast<BroadcastListener>(self));
    if (!co_await accept(request, {})) co_return;
    if (auto rotation = hub_.host_rotation()) (void)co_await write_text(rotation->to_json());
    // A host arriving brings every phone up to date.
    if (auto rotation = hub_.singer_rotation()) hub_.publish_to_singers(*rotation);
    hub_.publish_to_singers(protocol::ServerToSingerMessage::RequestsToggled{hub_.accepting_requests()});
    start_running();
  }

 private:
  Pass judge(const BroadcastFrame&) override {
    return hub_.token_generation() != generation_ ? Pass::Close : Pass::Send;
  }

  asio::awaitable<void> read_loop() override {
    beast::flat_buffer buffer;
    for (;;) {
      boost::system::error_code ec;
      co_await ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || finished()) co_return;
      if (hub_.token_generation() != generation_) co_return;
      if (ws_.got_text()) {
        const auto frame = buffer.cdata();
        auto message = protocol::parse_host_frame(std::string_view(static_cast<const char*>(frame.data()), frame.size()));
        std::optional<protocol::ServerToHostMessage> for_hosts;
        if (message) for_hosts = apply_host_message(hub_, std::move(*message));
        if (for_hosts) {
          // The phones' writers were woken as this step's continuations: they start when
          // it yields, and the hosts' copy is written after them.
          co_await asio::defer(ws_.get_executor(), asio::use_awaitable);
          hub_.publish_host_rotation(std::move(*for_hosts));
        }
      }
      buffer.consume(buffer.size());
    }
  }

  // The token's generation when the host was let in, not when its session began to run:
  // a token replaced in between ends it too.
  const uint64_t generation_;
};

}  // namespace

void run_host_session(beast::tcp_stream stream, ConnectionGate::Ticket ticket, HttpRequest request,
                      uint64_t token_generation, std::shared_ptr<const ServerContext> ctx) {
  auto executor = stream.get_executor();
  auto session =
      std::make_shared<HostSession>(std::move(stream), std::move(ticket), std::move(ctx), token_generation);
  asio::co_spawn(executor, session->run(std::move(request)), asio::detached);
}

}  // namespace tunevane::lan
