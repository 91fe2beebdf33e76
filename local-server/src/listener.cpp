// Accepts connections and gives each to an HTTP session on a strand of its own.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "common/log.hpp"
#include "connection_gate.hpp"
#include "descriptor_budget.hpp"
#include "http_session.hpp"
#include "local-server/lan_server.hpp"
#include "server_context.hpp"

namespace tunevane::lan {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The system is out of descriptors or of the memory for a socket: the connection waits in
// the backlog, and trying again at once would only fail again.
bool short_of_resources(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

}  // namespace

class LanServer::Listener : public std::enable_shared_from_this<LanServer::Listener> {
 public:
  Listener(asio::io_context& io, std::shared_ptr<const ServerContext> ctx)
      : io_(io), acceptor_(asio::make_strand(io)), pause_(acceptor_.get_executor()), ctx_(std::move(ctx)),
        budget_(ctx_->options.descriptor_reserve) {}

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

  void run() {
    // A connection's end frees a descriptor: a listener that ran short tries again then.
    ctx_->gate->on_release([weak = weak_from_this()] {
      if (auto self = weak.lock())
        asio::post(self->acceptor_.get_executor(), [self] { self->pause_.cancel(); });
    });
    asio::co_spawn(acceptor_.get_executor(), accept_loop(shared_from_this()), asio::detached);
  }

  void stop() {
    ctx_->gate->on_release({});
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->acceptor_.close(ignored);
      self->pause_.cancel();
    });
  }

  uint64_t refused_accepts() const { return refused_.load(); }

 private:
  static asio::awaitable<void> accept_loop(std::shared_ptr<Listener> self) {
    while (self->acceptor_.is_open()) {
      // Connections wait in the backlog rather than take what the program's own files need.
      if (!self->budget_.room_for_connection(self->ctx_->gate->open_connections())) {
        co_await self->wait_for_descriptor(
            fmt::format("keeping the last {} descriptors for the program's own files", self->budget_.reserve()));
        continue;
      }
      boost::system::error_code ec;
      tcp::socket socket = co_await self->acceptor_.async_accept(asio::make_strand(self->io_),
                                                                  asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted || !self->acceptor_.is_open()) co_return;
      if (ec && short_of_resources(ec)) {
        co_await self->wait_for_descriptor(ec.message());
        continue;
      }
      if (ec) {
        // Something of that one connection (it was reset before it was taken): the next
        // one is not concerned.
        self->say(fmt::format("Local server error: {}", ec.message()));
        continue;
      }
      self->short_ = false;
      self->admit(std::move(socket));
    }
  }

  // Once per shortage: every refused accept would otherwise write a line. A shortage
  // that comes back soon after one descriptor came free (one accept between two
  // refusals) is the same shortage.
  asio::awaitable<void> wait_for_descriptor(const std::string& why) {
    refused_.fetch_add(1);
    const auto now = std::chrono::steady_clock::now();
    if (!short_ && (!shortage_said_ || now - *shortage_said_ >= kShortageQuiet)) {
      say(fmt::format("Local server: cannot take new connections ({}); waiting for connections to end", why));
      shortage_said_ = now;
    }
    short_ = true;
    pause_.expires_after(ctx_->options.descriptor_pause);
    boost::system::error_code ignored;
    co_await pause_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }

  void admit(tcp::socket socket) {
    boost::system::error_code ec;
    // Small frames (a request, its answer) go out at once instead of waiting for more.
    socket.set_option(tcp::no_delay(true), ec);
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    // Gone before it was taken: the next one is not concerned.
    if (ec) return;
    ConnectionGate::Ticket ticket = ctx_->gate->admit(peer.address());
    start_http_session(std::move(socket), ctx_, std::move(ticket));
  }

  void say(const std::string& line) const {
    if (ctx_->options.log) ctx_->options.log(line);
    else log_line(line);
  }

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  asio::steady_timer pause_;
  std::shared_ptr<const ServerContext> ctx_;
  std::atomic<uint64_t> refused_{0};
  static constexpr std::chrono::seconds kShortageQuiet{10};
  bool short_ = false;    // on the acceptor's strand
  std::optional<std::chrono::steady_clock::time_point> shortage_said_;  // on the acceptor's strand
  DescriptorBudget budget_;  // on the acceptor's strand
};

Result<std::unique_ptr<LanServer>> LanServer::start(ServerRuntime& runtime, std::shared_ptr<ServerHub> hub,
                                                    LanServerOptions options) {
  hub->set_kiosk_only(options.kiosk);
  auto gate = std::make_shared<ConnectionGate>(options.max_unidentified, options.max_unidentified_per_address);
  auto ctx = std::make_shared<const ServerContext>(ServerContext{hub, options, std::move(gate)});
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

uint64_t LanServer::refused_accepts() const { return listener_ ? listener_->refused_accepts() : refused_at_stop_; }

void LanServer::stop() {
  if (!listener_) return;
  refused_at_stop_ = listener_->refused_accepts();
  listener_->stop();
  listener_.reset();
  // Every connection sends what it still holds (the show's end) and then closes.
  hub_->close_channels();
}

bool LanServer::wait_until_closed(std::chrono::milliseconds limit) const {
  // A connection stays subscribed until its close handshake is over.
  auto open = [&] { return hub_->singer_tx().subscriber_count() + hub_->host_tx().subscriber_count(); };
  for (const auto deadline = std::chrono::steady_clock::now() + limit; open() > 0;) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace tunevane::lan
