// Accepts connections and gives each to an HTTP session on a strand of its own.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <future>
#include <utility>

#include "common/log.hpp"
#include "http_session.hpp"
#include "local-server/lan_server.hpp"
#include "server_context.hpp"

namespace tunevane::lan {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class LanServer::Listener : public std::enable_shared_from_this<LanServer::Listener> {
 public:
  Listener(asio::io_context& io, std::shared_ptr<const ServerContext> ctx)
      : io_(io), acceptor_(asio::make_strand(io)), ctx_(std::move(ctx)) {}

  Result<tcp::endpoint> bind(const std::string& host, uint16_t port) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) return Error{ec.message()};
    tcp::endpoint endpoint(address, port);
    if (acceptor_.open(endpoint.protocol(), ec); ec) return Error{ec.message()};
    if (acceptor_.set_option(asio::socket_base::reuse_address(true), ec); ec) return Error{ec.message()};
    if (acceptor_.bind(endpoint, ec); ec) return Error{ec.message()};
    if (acceptor_.listen(128, ec); ec) return Error{ec.message()};
    tcp::endpoint local = acceptor_.local_endpoint(ec);
    if (ec) return Error{ec.message()};
    return local;
  }

  void run() { asio::co_spawn(acceptor_.get_executor(), accept_loop(shared_from_this()), asio::detached); }

  void stop() {
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->acceptor_.close(ignored);
    });
  }

 private:
  static asio::awaitable<void> accept_loop(std::shared_ptr<Listener> self) {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await self->acceptor_.async_accept(asio::make_strand(self->io_),
                                                                  asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted || !self->acceptor_.is_open()) co_return;
      if (ec) {
        // Running out of descriptors is passing; the listener keeps going.
        log("Local server error: {}", ec.message());
        continue;
      }
      start_http_session(std::move(socket), self->ctx_);
    }
  }

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  std::shared_ptr<const ServerContext> ctx_;
};

Result<std::unique_ptr<LanServer>> LanServer::start(ServerRuntime& runtime, std::shared_ptr<ServerHub> hub,
                                                    LanServerOptions options) {
  hub->set_kiosk_only(options.kiosk);
  auto ctx = std::make_shared<const ServerContext>(ServerContext{hub, options});
  auto listener = std::make_shared<Listener>(runtime.context(), ctx);
  Result<tcp::endpoint> bound = listener->bind(options.bind_host, options.port);
  if (!bound) return std::move(bound).take_error();
  listener->run();
  std::unique_ptr<LanServer> server(new LanServer());
  server->hub_ = std::move(hub);
  server->listener_ = std::move(listener);
  server->endpoint_ = *bound;
  return server;
}

LanServer::~LanServer() { stop(); }

void LanServer::stop() {
  if (!listener_) return;
  listener_->stop();
  listener_.reset();
  // Every connection sends what it still holds (the show's end) and then closes.
  hub_->close_channels();
}

}  // namespace tunevane::lan
