/*
 * Serves the current video and the stem files over HTTP on the loopback address, to callers that
 * know a random secret in the path. start opens the port and then launches one thread, on which
 * every coroutine runs: listen accepts connections and spawns a serve for each, which loops over
 * reading a request, choosing a VideoAnswer and writing head and body. Because they share that
 * thread, a blocking step in one connection holds up the others. The destructor stops the loop and
 * joins the thread before the shared state goes.
 */
#include "shell/video_server.hpp"

// g++ 12 reports every asio coroutine frame's sized delete as mismatched (a known false
// positive of that release).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "shell/kjvideo.hpp"

namespace tunevane::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// Covers the wait for a request and the reading of it, not the sending of an answer.
constexpr auto kIdleTimeout = std::chrono::seconds(60);
// Also bounds how much one connection reads from the file, which blocks the thread, before the
// others get a turn.
constexpr size_t kChunk = 256 * 1024;
// A media player opens a few connections at most; more are someone else's.
constexpr int kMaxConnections = 16;

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 416: return "Range Not Satisfiable";
    default: return "Internal Server Error";
  }
}

// 24 random bytes become 48 hex digits, which need no escaping in an address. An empty result
// means the generator failed, and start then refuses to run.
std::string random_secret() {
  unsigned char raw[24];
  if (RAND_bytes(raw, sizeof raw) != 1) return {};
  std::string hex;
  for (unsigned char b : raw) hex += fmt::format("{:02x}", b);
  return hex;
}

// With no question mark, find gives npos and substr returns the whole target.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// The path below the secret, or none when the secret is missing or wrong. Compared in
// constant time, so the answer's timing says nothing about how much of a guess was right.
std::optional<std::string_view> below_secret(std::string_view path, const std::string& secret) {
  // The length test also keeps the comparison below inside the path: a secret of 48 digits needs
  // at least 49 characters, counting the slash.
  if (path.size() < secret.size() + 1 || path[0] != '/') return std::nullopt;
  if (CRYPTO_memcmp(path.data() + 1, secret.data(), secret.size()) != 0) return std::nullopt;
  std::string_view rest = path.substr(secret.size() + 1);
  // The secret must fill its whole path segment. "/SECRET/stem/a" gives "/stem/a" and "/SECRET"
  // gives an empty rest, but "/SECRETx" gives none.
  if (!rest.empty() && rest[0] != '/') return std::nullopt;
  return rest;
}

std::string head_of(int status, const VideoAnswer& answer, bool keep_alive) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, reason(status));
  for (const auto& [name, value] : answer.headers) head += fmt::format("{}: {}\r\n", name, value);
  head += fmt::format("content-length: {}\r\n", answer.content_length());
  head += keep_alive ? "connection: keep-alive\r\n\r\n" : "connection: close\r\n\r\n";
  return head;
}

}  // namespace

struct VideoServer::Impl {
  std::shared_ptr<app::AudioStatusCells> cells;
  std::filesystem::path stems_dir;
  std::string secret;
  // Declared before the acceptor, which is built from it. The 1 tells asio that a single thread
  // runs it.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  uint16_t port = 0;
  std::atomic<int> connections{0};
  std::thread thread;

  // Checks the method, then the host, then the secret, and only then looks at files. The returned
  // range and path views point into req, which must stay alive through the call.
  VideoAnswer answer(const http::request<http::empty_body>& req) const {
    VideoAnswer refused;
    refused.status = 404;
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      refused.status = 405;
      return refused;
    }
    // A page of another site that reached this port by a rebound host name names that
    // host; the program's own pages name the address.
    if (req[http::field::host] != fmt::format("127.0.0.1:{}", port)) {
      refused.status = 403;
      return refused;
    }
    std::optional<std::string_view> rest = below_secret(path_of(req.target()), secret);
    // A missing or wrong secret gets the same 404 as an unknown path.
    if (!rest) return refused;
    std::optional<std::string_view> range;
    if (auto it = req.find(http::field::range); it != req.end()) range = it->value();
    if (rest->starts_with("/stem/")) return answer_stem_request(*rest, range, stems_dir);
    return answer_video_request(*rest, range, cells.get());
  }

  // Reports failure through ec. The references stay valid because serve owns both objects and
  // waits for this to finish.
  asio::awaitable<void> send_body(beast::tcp_stream& stream, VideoAnswer& answer, boost::system::error_code& ec) {
    if (!answer.prefix.empty()) {
      co_await asio::async_write(stream, asio::buffer(answer.prefix), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
    if (!answer.rest) co_return;
    std::vector<char> chunk(kChunk);
    while (answer.rest->remaining() > 0) {
      Result<size_t> n = answer.rest->read(chunk.data(), chunk.size());
      if (!n.ok() || *n == 0) {
        // The head promised more bytes than can be had: only closing tells the player.
        ec = asio::error::connection_aborted;
        co_return;
      }
      co_await asio::async_write(stream, asio::buffer(chunk.data(), *n), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }

  asio::awaitable<void> serve(beast::tcp_stream stream) {
    // Kept across requests, since one read can bring in the start of the next request, which would
    // be lost with a fresh buffer.
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    for (;;) {
      // Set again for each request, because sending the previous answer switched the timeout off.
      stream.expires_after(kIdleTimeout);
      // A parser handles one message only. With empty_body, a request that carries a body is a
      // read error and ends the connection.
      http::request_parser<http::empty_body> parser;
      parser.header_limit(16 * 1024);
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      const http::request<http::empty_body>& req = parser.get();
      VideoAnswer reply = answer(req);
      const bool keep_alive = req.keep_alive();
      const bool head_only = req.method() == http::verb::head;
      const std::string head = head_of(reply.status, reply, keep_alive);
      // Sending a long body may take as long as the player reads it.
      stream.expires_never();
      co_await asio::async_write(stream, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      // HEAD gets the same head as GET, content-length included, but no body.
      if (!head_only) co_await send_body(stream, reply, ec);
      if (ec || !keep_alive) break;
    }
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    // The loop leaves by break rather than co_return so that the place counted in listen is given
    // back here. Places not returned would add up to kMaxConnections, and new connections would
    // then be dropped.
    --connections;
  }

  asio::awaitable<void> listen() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // Ends when the acceptor is closed or cancelled; another accept error costs one attempt
        // and the loop goes on.
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        continue;
      }
      if (connections.load() >= kMaxConnections) continue;  // closed as it goes
      // Counted here and not in serve, so a connection that is spawned but has not started yet
      // already takes its place.
      ++connections;
      asio::co_spawn(io, serve(beast::tcp_stream(std::move(socket))), asio::detached);
    }
  }
};

Result<std::unique_ptr<VideoServer>> VideoServer::start(std::shared_ptr<app::AudioStatusCells> cells,
                                                       std::filesystem::path stems_dir) {
  auto impl = std::make_unique<Impl>();
  impl->cells = std::move(cells);
  impl->stems_dir = std::move(stems_dir);
  impl->secret = random_secret();
  if (impl->secret.empty()) return Error{"the video server could not make its secret"};
  boost::system::error_code ec;
  // Port 0 lets the system pick a free port, which is read back once the acceptor listens.
  const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl->acceptor.open(loopback.protocol(), ec);
  if (!ec) impl->acceptor.bind(loopback, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error{fmt::format("the video server could not listen on 127.0.0.1: {}", ec.message())};
  impl->port = impl->acceptor.local_endpoint().port();
  Impl* raw = impl.get();
  // Spawned before the thread starts, because run returns at once when the io_context has no work.
  // The raw pointer stays good when impl is moved, since the object itself does not move.
  asio::co_spawn(raw->io, raw->listen(), asio::detached);
  raw->thread = std::thread([raw] { raw->io.run(); });
  return std::unique_ptr<VideoServer>(new VideoServer(std::move(impl)));
}

VideoServer::VideoServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

VideoServer::~VideoServer() {
  // Makes run return without finishing open transfers. The join must follow, since the thread uses
  // Impl and destroying a joinable std::thread ends the program.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

uint16_t VideoServer::port() const { return impl_->port; }
const std::string& VideoServer::secret() const { return impl_->secret; }
// Has no trailing slash, so a path such as "/stem/a" is appended as it is.
std::string VideoServer::base_url() const { return fmt::format("http://127.0.0.1:{}/{}", impl_->port, impl_->secret); }

}  // namespace tunevane::shell
