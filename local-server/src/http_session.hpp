// One HTTP connection: reads requests in turn, answers the plain routes, and hands a
// WebSocket upgrade on "/singer" or "/host" to its session once the checks pass.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/parser.hpp>

#include <memory>
#include <string>

#include "server_context.hpp"

namespace tunevane::lan {

void start_http_session(boost::asio::ip::tcp::socket socket, std::shared_ptr<const ServerContext> ctx,
                        ConnectionGate::Ticket ticket);

// The answer to a plain (not upgraded) request; exposed for the route tests.
boost::beast::http::response<boost::beast::http::string_body> answer_plain_request(const HttpRequest& request,
                                                                                    const ServerContext& ctx);

// Sets the limits every connection reads a request under.
void limit_request_parser(boost::beast::http::request_parser<boost::beast::http::string_body>& parser);

// What a request read from a connection leads to: an answer to write back, or the hand-off
// to a WebSocket session once the upgrade's checks passed. Apart from the socket so that
// whatever bytes a phone sends can be followed without one.
struct RequestRoute {
  enum class Kind { answer, host_session, singer_session };
  Kind kind = Kind::answer;
  boost::beast::http::response<boost::beast::http::string_body> answer;  // Kind::answer only
  std::string subprotocol;                                               // Kind::singer_session only
  uint64_t token_generation = 0;  // Kind::host_session only: that of the token it was let in with
};
RequestRoute route_request(const HttpRequest& request, const ServerContext& ctx);

}  // namespace tunevane::lan
