// A WebSocket session after its upgrade, fed the frames a phone or a host client could
// send: the first byte picks the session ("/host" or "/singer") and the hub it finds
// (a rotation stored, requests closed, a ban, a host present); the rest is a list of
// frames, each a header byte (FIN, RSV and opcode bits as on the wire), a 16-bit length
// and the payload, masked with a zero key so the corpus stays readable. The session runs
// on its own executor over one end of a local socket pair whose other end writes the
// frames, shuts its sending side and reads whatever the server answers until the server
// closes. Any crash, sanitizer report or session that never ends is a finding.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "local-server/broadcast.hpp"
#include "local-server/server_hub.hpp"
#include "local-server/server_to_host_message.hpp"
#include "local-server/server_to_singer_message.hpp"
#include "server_context.hpp"

namespace {

using namespace tunevane;
namespace http = boost::beast::http;

enum : uint8_t {
  kHostSession = 1 << 0,
  kStoredRotation = 1 << 1,
  kRequestsClosed = 1 << 2,
  kBanAnn = 1 << 3,
  kHostPresent = 1 << 4,
};

// The client's side of the wire: every frame masked, as a browser sends them.
std::string client_bytes(const uint8_t* data, size_t size) {
  std::string out;
  size_t at = 0;
  while (at + 3 <= size) {
    const uint8_t header = data[at];
    size_t length = (size_t{data[at + 1]} << 8) | data[at + 2];
    at += 3;
    length = std::min(length, size - at);
    out.push_back(static_cast<char>(header));
    if (length < 126) {
      out.push_back(static_cast<char>(0x80 | length));
    } else {
      out.push_back(static_cast<char>(0x80 | 126));
      out.push_back(static_cast<char>(length >> 8));
      out.push_back(static_cast<char>(length & 0xff));
    }
    out.append(4, '\0');  // the zero mask key leaves the payload as it is
    out.append(reinterpret_cast<const char*>(data + at), length);
    at += length;
  }
  return out;
}

lan::HttpRequest upgrade_request(const char* target) {
  lan::HttpRequest req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1:8080");
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  req.set(http::field::sec_websocket_version, "13");
  return req;
}

std::shared_ptr<lan::ServerHub> make_hub(uint8_t flags) {
  auto hub = std::make_shared<lan::ServerHub>("fuzz-token");
  if (flags & kStoredRotation) {
    protocol::ServerToHostMessage::RotationState host_form;
    host_form.is_playing = true;
    protocol::ServerToSingerMessage::RotationUpdate singer_form;
    singer_form.is_playing = true;
    hub->publish_host_rotation(host_form);
    hub->publish_singer_rotation(singer_form);
  }
  if (flags & kRequestsClosed) hub->set_accepting_requests(false);
  if (flags & kBanAnn) (void)hub->update_ban("Ann", true);
  return hub;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const std::string wire = client_bytes(data + 1, size - 1);

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    std::perror("socketpair");
    std::abort();
  }
  auto ctx = std::make_shared<lan::ServerContext>(lan::ServerContext{make_hub(flags), {}, nullptr});
  // A host client reading the host ring makes the phones' requests go through.
  lan::Broadcast::Subscription host_reader;
  if (flags & kHostPresent) host_reader = ctx->hub->host_tx().subscribe({});

  // The far end writes everything, then reads until the server hangs up, so neither side
  // waits on a full socket buffer.
  std::thread phone([fd = fds[1], &wire] {
    size_t sent = 0;
    while (sent < wire.size()) {
      const ssize_t n = ::send(fd, wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char sink[4096];
    while (::recv(fd, sink, sizeof sink, 0) > 0) {
    }
    ::close(fd);
  });

  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.assign(boost::asio::ip::tcp::v4(), fds[0], ec);
    if (ec) {
      std::fprintf(stderr, "assign: %s\n", ec.message().c_str());
      std::abort();
    }
    // The server hands a connection on from its own thread, where the session's first
    // step runs before the hand-off returns; from outside, the session would be gone.
    boost::asio::post(io, [&] {
      boost::beast::tcp_stream stream(std::move(socket));
      if (flags & kHostSession) {
        lan::run_host_session(std::move(stream), lan::ConnectionGate::Ticket{}, upgrade_request("/host"), ctx->hub->token_generation(), ctx);
      } else {
        lan::run_singer_session(std::move(stream), lan::ConnectionGate::Ticket{}, upgrade_request("/singer"), "", ctx);
      }
    });
    io.run();
  }
  phone.join();
  ctx->hub->close_channels();
  return 0;
}
