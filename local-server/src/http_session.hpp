// One HTTP connection: reads requests in turn, answers the plain routes, and hands a
// WebSocket upgrade on "/singer" or "/host" to its session once the checks pass.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <memory>

#include "server_context.hpp"

namespace tunevane::lan {

void start_http_session(boost::asio::ip::tcp::socket socket, std::shared_ptr<const ServerContext> ctx);

// The answer to a plain (not upgraded) request; exposed for the route tests.
boost::beast::http::response<boost::beast::http::string_body> answer_plain_request(const HttpRequest& request,
                                                                                    const ServerContext& ctx);

}  // namespace tunevane::lan
