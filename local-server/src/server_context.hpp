// What every connection of one LAN server shares: the hub and the fixed options.
#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <memory>

#include "connection_gate.hpp"
#include "local-server/lan_server.hpp"
#include "local-server/server_hub.hpp"

namespace tunevane::lan {

struct ServerContext {
  std::shared_ptr<ServerHub> hub;
  LanServerOptions options;
  std::shared_ptr<ConnectionGate> gate;
};

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using WsStream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// Sessions hand-off points: the upgrade request was accepted by the route checks.
// `token_generation`: that of the pairing token the host was let in with.
// The ticket comes along: it is the connection's presence at the gate until its socket closes.
void run_host_session(boost::beast::tcp_stream stream, ConnectionGate::Ticket ticket, HttpRequest request,
                      uint64_t token_generation, std::shared_ptr<const ServerContext> ctx);
void run_singer_session(boost::beast::tcp_stream stream, ConnectionGate::Ticket ticket, HttpRequest request,
                        std::string subprotocol, std::shared_ptr<const ServerContext> ctx);

// The one place that knows which errors are an ordinary end of a connection.
bool is_normal_close(const boost::system::error_code& ec);

}  // namespace tunevane::lan
