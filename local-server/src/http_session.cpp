/*
 * Reads requests from one connection in a loop, routes each, and either writes an answer or moves
 * the socket into a host or singer session. Routing works on the request and the shared server
 * context alone, so the loop is the one place that reads, writes and closes. The gate's ticket
 * travels with the socket: whoever holds the connection holds its ticket. A connection that stays
 * plain HTTP goes round until a read or write fails or an answer declines keep-alive.
 */
#include "http_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <chrono>
#include <fstream>
#include <sstream>
#include <utility>

#include "common/log.hpp"
#include "local-server/http_rules.hpp"

namespace tunevane::lan {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Response = http::response<http::string_body>;

namespace {

// Set once per round, so it covers waiting for the next request, reading it and writing its answer
// together; an idle keep-alive connection ends by it too.
constexpr auto kRequestTimeout = std::chrono::seconds(30);
// 16 * 1024 = 16384 bytes. A larger body makes the read fail, and the connection then closes
// without an answer.
constexpr size_t kMaxRequestBody = 16 * 1024;
constexpr std::string_view kAllowed = "GET,HEAD";

// The path is compared undecoded, so "/ho%73t" is not the "/host" route.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

bool get_or_head(const HttpRequest& req) { return req.method() == http::verb::get || req.method() == http::verb::head; }

// An empty type leaves out the Content-Type header. Whether the connection stays open follows the
// request, unless the caller changes it afterwards.
Response make_response(const HttpRequest& req, http::status status, std::string_view type, std::string body) {
  Response res{status, req.version()};
  if (!type.empty()) res.set(http::field::content_type, type);
  res.keep_alive(req.keep_alive());
  // Taken before the body is moved away, after which its size could no longer be relied on.
  const size_t length = body.size();
  if (req.method() != http::verb::head) res.body() = std::move(body);
  // A HEAD answer tells the length of the body it leaves out.
  res.content_length(length);
  return res;
}

Response empty_response(const HttpRequest& req, http::status status) { return make_response(req, status, "", ""); }

Response not_allowed(const HttpRequest& req) {
  Response res = empty_response(req, http::status::method_not_allowed);
  res.set(http::field::allow, kAllowed);
  return res;
}

// Loads the whole file into memory. An empty file gives an empty string, not a failure: copying
// nothing sets the fail bit on the output stream, while the check below looks at the input stream.
std::optional<std::string> read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream data;
  data << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(data).str();
}

// Answers 405 for other methods, 404 when the target resolves to no file, and 500 when the file
// was found but could not be read. HEAD reads the file as well, since its length comes from the
// data.
Response static_file(const HttpRequest& req, const std::filesystem::path& root) {
  if (!get_or_head(req)) return not_allowed(req);
  std::optional<std::filesystem::path> file = resolve_app_file(root, req.target());
  if (!file) return empty_response(req, http::status::not_found);
  std::optional<std::string> data = read_file(*file);
  if (!data) return empty_response(req, http::status::internal_server_error);
  return make_response(req, http::status::ok, mime_type_for(file->filename().string()), std::move(*data));
}

Response kiosk_root(const HttpRequest& req, const std::filesystem::path& root) {
  if (!get_or_head(req)) return not_allowed(req);
  std::string location = kiosk_redirect_target(req.target());
  // An empty location means the query already carries the kiosk flag, so the page itself is
  // served.
  if (location.empty()) return static_file(req, root);
  Response res = empty_response(req, http::status::found);
  res.set(http::field::location, location);
  return res;
}

// The view points into the request, so it must not be kept longer than the request. An absent
// header gives nullopt, which differs from one present but empty.
std::optional<std::string_view> header(const HttpRequest& req, http::field field) {
  auto it = req.find(field);
  if (it == req.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

// The checks of a "/host" upgrade, in their order; nothing when it may proceed, with the
// generation of the token it presented in `generation`.
std::optional<Response> refuse_host_upgrade(const HttpRequest& req, const ServerContext& ctx, uint64_t& generation) {
  // A repeated token field is answered with 400 before the origin is looked at; a missing token
  // passes this step as an empty string and is left to the hub.
  Result<std::string> token = read_token_query(req.target());
  if (!token) {
    return make_response(req, http::status::bad_request, "text/plain; charset=utf-8",
                         "Failed to deserialize query string: " + token.error());
  }
  if (!check_request_origin(header(req, http::field::origin), header(req, http::field::host),
                            ctx.options.service_domain)) {
    return empty_response(req, http::status::forbidden);
  }
  // The generation comes from the admission itself. Reading it from the hub separately could pick
  // up that of a token replaced in between, and the session compares it at its frames.
  std::optional<uint64_t> admitted = ctx.hub->admit_token(*token);
  if (!admitted) return empty_response(req, http::status::unauthorized);
  generation = *admitted;
  return std::nullopt;
}

// The phone tries again in a moment; the connection ends so that its descriptor goes too.
Response too_many_joining(const HttpRequest& req, const ServerContext& ctx) {
  // The gate decides whether this refusal is logged; the phone gets the same answer either way.
  if (ctx.gate->take_crowding_notice()) {
    const std::string line = "Local server: too many phones have not said who they are; refusing new ones for now";
    if (ctx.options.log) ctx.options.log(line);
    else log_line(line);
  }
  Response res = make_response(req, http::status::service_unavailable, "text/plain; charset=utf-8",
                               "Too many phones are joining at once. Try again in a moment.");
  res.set(http::field::retry_after, "1");
  // Overrides what the request asked for, which makes the serving loop stop after this answer and
  // close.
  res.keep_alive(false);
  return res;
}

asio::awaitable<void> serve(beast::tcp_stream stream, ConnectionGate::Ticket ticket,
                            std::shared_ptr<const ServerContext> ctx) {
  // Lives across rounds because a read may take in bytes of the next request; the next round
  // starts from what is left here.
  beast::flat_buffer buffer;
  for (;;) {
    stream.expires_after(kRequestTimeout);
    // A parser handles a single message, so each round needs a new one, with its limit set before
    // the read.
    http::request_parser<http::string_body> parser;
    limit_request_parser(parser);
    boost::system::error_code ec;
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    // Timeouts, malformed requests, oversized bodies and a closed peer all end here, without an
    // answer.
    if (ec) break;
    HttpRequest req = parser.release();
    RequestRoute route = route_request(req, *ctx);
    if (route.kind == RequestRoute::Kind::host_session) {
      // The request deadline would otherwise stay on the stream and cut off the session that takes
      // it over.
      stream.expires_never();
      run_host_session(std::move(stream), std::move(ticket), std::move(req), route.token_generation, ctx);
      // The stream and ticket have been moved away, so the closing steps after the loop must not
      // run on them.
      co_return;
    }
    if (route.kind == RequestRoute::Kind::singer_session) {
      // The ticket is moved only on success; on refusal it stays here until the socket is closed.
      // This route arrives without an answer, so the refusal has to fill one in before the write.
      if (ticket.wait_for_first_frame()) {
        stream.expires_never();
        run_singer_session(std::move(stream), std::move(ticket), std::move(req), std::move(route.subprotocol), ctx);
        co_return;
      }
      route.answer = too_many_joining(req, *ctx);
    }
    co_await http::async_write(stream, route.answer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !route.answer.keep_alive()) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  // Closed before the ticket goes, so the listener it wakes finds the descriptor free.
  stream.socket().close(ignored);
}

}  // namespace

void limit_request_parser(http::request_parser<http::string_body>& parser) { parser.body_limit(kMaxRequestBody); }

RequestRoute route_request(const HttpRequest& req, const ServerContext& ctx) {
  const std::string_view path = path_of(req.target());
  // A session needs one of the two exact paths, GET and upgrade headers together; whatever lacks
  // one of them is treated as a plain request. A host must then pass the token and origin checks,
  // a singer the origin check alone.
  if ((path != "/singer" && path != "/host") || req.method() != http::verb::get || !beast::websocket::is_upgrade(req)) {
    return {RequestRoute::Kind::answer, answer_plain_request(req, ctx), {}};
  }
  if (path == "/host") {
    uint64_t generation = 0;
    std::optional<Response> refusal = refuse_host_upgrade(req, ctx, generation);
    if (refusal) return {RequestRoute::Kind::answer, std::move(*refusal), {}};
    // The values fill the struct by position: kind, answer, subprotocol, generation. Reordering
    // its fields would change what these lines mean.
    return {RequestRoute::Kind::host_session, {}, {}, generation};
  }
  if (!check_request_origin(header(req, http::field::origin), header(req, http::field::host),
                            ctx.options.service_domain)) {
    return {RequestRoute::Kind::answer, empty_response(req, http::status::forbidden), {}};
  }
  return {RequestRoute::Kind::singer_session, {}, choose_subprotocol(header(req, http::field::sec_websocket_protocol))};
}

// The fixed routes are tested before the app folder, so a file there named "health" or "remote"
// cannot take their place.
Response answer_plain_request(const HttpRequest& req, const ServerContext& ctx) {
  const std::string_view path = path_of(req.target());
  const auto& folder = ctx.options.app_folder;
  if (path == "/singer" || path == "/host") {
    if (!get_or_head(req)) return not_allowed(req);
    return make_response(req, http::status::upgrade_required, "text/plain; charset=utf-8",
                         "This address takes WebSocket connections only.");
  }
  if (path == "/health") {
    if (!get_or_head(req)) return not_allowed(req);
    return make_response(req, http::status::ok, "text/plain; charset=utf-8", std::string(kHealthText));
  }
  if (path == "/remote") {
    if (!get_or_head(req)) return not_allowed(req);
    return make_response(req, http::status::ok, "text/html; charset=utf-8", std::string(remote_page_html()));
  }
  // Without an app folder only "/" has content. The path is tested before the method, so a POST to
  // an unknown path gets 404 and a POST to "/" gets 405.
  if (!folder) {
    if (path != "/") return empty_response(req, http::status::not_found);
    if (!get_or_head(req)) return not_allowed(req);
    return make_response(req, http::status::ok, "text/plain; charset=utf-8", std::string(kRootStubText));
  }
  if (ctx.options.kiosk && (path == "/" || path == "/index.html")) return kiosk_root(req, *folder);
  return static_file(req, *folder);
}

void start_http_session(asio::ip::tcp::socket socket, std::shared_ptr<const ServerContext> ctx,
                        ConnectionGate::Ticket ticket) {
  // Fetched before the socket is moved. The listener accepts each socket on its own strand, so
  // running the coroutine there keeps one connection's steps from overlapping.
  auto executor = socket.get_executor();
  asio::co_spawn(executor, serve(beast::tcp_stream(std::move(socket)), std::move(ticket), std::move(ctx)),
                 asio::detached);
}

}  // namespace tunevane::lan
