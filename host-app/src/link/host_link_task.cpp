#include "host-app/link/host_link_task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "common/log.hpp"
#include "host-app/lan/host_link.hpp"

namespace tunevane::app {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::use_awaitable;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

HostLinkTiming default_host_link_timing(HostLinkKind kind) {
  HostLinkTiming timing;
  timing.max_retry = kind == HostLinkKind::Lan ? std::chrono::seconds(60) : std::chrono::seconds(20);
  return timing;
}

namespace {
class SteadyLinkClock final : public LinkClock {
 public:
  Clock::time_point now() const override { return Clock::now(); }
};
}  // namespace

std::shared_ptr<const LinkClock> steady_link_clock() {
  static const auto clock = std::make_shared<const SteadyLinkClock>();
  return clock;
}

std::string redact_token(std::string_view url) {
  const size_t at = url.find("token=");
  if (at == std::string_view::npos) return std::string(url);
  const size_t value = at + 6;
  const size_t end = url.find('&', value);
  std::string out(url.substr(0, value));
  out += "***";
  if (end != std::string_view::npos) out += url.substr(end);
  return out;
}

Result<LinkUrl> parse_link_url(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return Error{"relative URL without a base"};
  std::string scheme(url.substr(0, sep));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  LinkUrl out;
  if (scheme == "wss") out.tls = true;
  else if (scheme != "ws") return Error{fmt::format("unsupported URL scheme '{}'", scheme)};
  std::string_view rest = url.substr(sep + 3);
  const size_t path_at = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_at);
  if (const size_t user = authority.rfind('@'); user != std::string_view::npos) authority.remove_prefix(user + 1);
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error{"invalid IPv6 address"};
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return Error{"invalid port number"};
    if (!after.empty()) port = after.substr(1);
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return Error{"empty host"};
  if (!port.empty()) {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoul(std::string(port)) > 65535)
      return Error{"invalid port number"};
  }
  out.host = std::string(host);
  out.port = port.empty() ? (out.tls ? "443" : "80") : std::string(port);
  std::string_view target = path_at == std::string_view::npos ? std::string_view() : rest.substr(path_at);
  if (const size_t hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  out.target = target.empty() || target.front() != '/' ? "/" + std::string(target) : std::string(target);
  const std::string shown_host = authority.starts_with('[') ? "[" + out.host + "]" : out.host;
  out.host_header = port.empty() ? shown_host : shown_host + ":" + out.port;
  return out;
}

namespace {

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<ssl::stream<beast::tcp_stream>>;
using Strand = asio::strand<asio::io_context::executor_type>;

// Room for the largest message a show sends in one write.
constexpr size_t kWriteBuffer = 64 * 1024;

bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

// How one attempt ended.
enum class Attempt { Connected, Failed, Fatal };

struct LinkTask : std::enable_shared_from_this<LinkTask> {
  LinkTask(std::shared_ptr<HostLink> h, asio::io_context& io, HostLinkOptions o)
      : handle(std::move(h)), strand(asio::make_strand(io)), wake(strand), options(std::move(o)),
        redacted(redact_token(options.url)), own(handle->own_sender()) {
    if (!options.clock) options.clock = steady_link_clock();
  }

  std::shared_ptr<HostLink> handle;
  Strand strand;
  asio::steady_timer wake;
  HostLinkOptions options;
  std::string redacted;
  Sender<protocol::HostMessage> own;
  std::optional<ssl::context> tls;
  std::chrono::milliseconds retry_delay{0};
  bool was_connected = false;
  Clock::time_point last_received;
  Clock::time_point last_ping;
  std::string failure;  // text of the last failed attempt

  Clock::time_point now() const { return options.clock->now(); }
  bool stopping() const { return handle->stop_requested.load() || handle->closed(); }

  void say(const std::string& line) {
    if (options.log) options.log(line);
    else log_line(line);
  }
  void emit(HostLinkStatus status, const nlohmann::json& payload) {
    if (options.emit) options.emit(host_link_event_name(options.kind, status), payload);
  }

  // False when woken early: a message was handed over or the connection ended.
  asio::awaitable<bool> pause(std::chrono::milliseconds d) {
    wake.expires_after(d);
    error_code ec;
    co_await wake.async_wait(asio::redirect_error(use_awaitable, ec));
    co_return !ec;
  }

  // --- connecting ---

  template <class Ws>
  void decorate(Ws& ws) {
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    // A client masks what it sends through its write buffer, one write per buffer's
    // worth: at the default 4 KiB a 200-singer rotation update was seven frames and
    // seven round trips through the runtime before the server could read it whole.
    ws.auto_fragment(false);
    ws.write_buffer_bytes(kWriteBuffer);
    std::optional<std::string> bearer = options.bearer_token;
    ws.set_option(websocket::stream_base::decorator([bearer](websocket::request_type& req) {
      req.erase(http::field::user_agent);
      if (bearer) req.set(http::field::authorization, "Bearer " + *bearer);
    }));
  }

  asio::awaitable<error_code> open_tcp(beast::tcp_stream& tcp, const LinkUrl& url, Clock::time_point deadline) {
    asio::ip::tcp::resolver resolver(strand);
    asio::steady_timer guard(strand, deadline);
    bool timed_out = false;
    guard.async_wait([&](error_code ec) {
      if (!ec) {
        timed_out = true;
        resolver.cancel();
      }
    });
    error_code ec;
    auto results = co_await resolver.async_resolve(url.host, url.port, asio::redirect_error(use_awaitable, ec));
    guard.cancel();
    if (timed_out) co_return beast::error::timeout;
    if (ec) co_return ec;
    tcp.expires_at(deadline);
    co_await tcp.async_connect(results, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return ec;
    // Every message is one whole frame written at once: held back until the server
    // acknowledges the last one, a rotation update reaches the phones tens of
    // milliseconds late.
    tcp.socket().set_option(asio::ip::tcp::no_delay(true), ec);
    co_return ec;
  }

  // Handshake answered with a status: 401 and 403 end the link.
  Attempt judge(error_code ec, const websocket::response_type& res) {
    if (!ec) return Attempt::Connected;
    failure = ec == beast::error::timeout ? "connect timed out" : ec.message();
    if (ec == websocket::error::upgrade_declined) {
      failure = fmt::format("HTTP error: {} {}", res.result_int(), std::string(res.reason()));
      if (res.result_int() == 401 || res.result_int() == 403) return Attempt::Fatal;
    }
    return Attempt::Failed;
  }

  asio::awaitable<Attempt> connect_plain(std::shared_ptr<PlainWs> ws, const LinkUrl& url) {
    const auto deadline = Clock::now() + options.timing.connect_timeout;
    error_code ec = co_await open_tcp(beast::get_lowest_layer(*ws), url, deadline);
    if (ec) co_return judge(ec, {});
    decorate(*ws);
    websocket::response_type res;
    co_await ws->async_handshake(res, url.host_header, url.target, asio::redirect_error(use_awaitable, ec));
    beast::get_lowest_layer(*ws).expires_never();
    co_return judge(ec, res);
  }

  asio::awaitable<Attempt> connect_tls(std::shared_ptr<TlsWs> ws, const LinkUrl& url) {
    const auto deadline = Clock::now() + options.timing.connect_timeout;
    error_code ec = co_await open_tcp(beast::get_lowest_layer(*ws), url, deadline);
    if (ec) co_return judge(ec, {});
    auto& tls_stream = ws->next_layer();
    // The relay's certificate must chain to the system's store and name the host.
    if (!SSL_set_tlsext_host_name(tls_stream.native_handle(), url.host.c_str())) {
      failure = "TLS: cannot set the server name";
      co_return Attempt::Failed;
    }
    tls_stream.set_verify_mode(ssl::verify_peer);
    tls_stream.set_verify_callback(ssl::host_name_verification(url.host));
    co_await tls_stream.async_handshake(ssl::stream_base::client, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return judge(ec, {});
    decorate(*ws);
    websocket::response_type res;
    co_await ws->async_handshake(res, url.host_header, url.target, asio::redirect_error(use_awaitable, ec));
    beast::get_lowest_layer(*ws).expires_never();
    co_return judge(ec, res);
  }

  // --- connected ---

  // The server may have missed any number of changes while the link was away: the
  // snapshot takes the place of an older one still queued and never meets a full queue.
  void queue_snapshot() {
    if (!options.snapshot) return;
    if (auto snapshot = options.snapshot()) (void)queue_host_message(own, std::move(*snapshot));
  }

  template <class Ws>
  asio::awaitable<void> read_loop(std::shared_ptr<Ws> ws, std::shared_ptr<bool> open) {
    beast::flat_buffer buffer;
    for (;;) {
      error_code ec;
      co_await ws->async_read(buffer, asio::redirect_error(use_awaitable, ec));
      if (!*open) break;
      last_received = now();
      if (ec) {
        say("Host client connection closed or errored. Reconnecting...");
        break;
      }
      if (ws->got_text()) on_frame(beast::buffers_to_string(buffer.data()));
      buffer.consume(buffer.size());
    }
    *open = false;
    wake.cancel();
  }

  void on_frame(const std::string& text) {
    const size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string::npos) return;
    auto message = protocol::parse_server_frame(std::string_view(text).substr(start));
    if (!message) return;
    if (const auto* shown = message->get_if<protocol::ServerToHostMessage::ShowConnected>())
      handle->set_show(shown->show_id, shown->show_code);
    if (options.on_message) options.on_message(std::move(*message), own);
  }

  // One pass of the quiet step; false when the connection is to be dropped.
  template <class Ws>
  asio::awaitable<bool> quiet_checks(Ws& ws) {
    const auto t = now();
    if (t - last_received >= options.timing.dead_after) {
      say(fmt::format("Host client: no traffic for {}s \u2014 link presumed dead. Reconnecting...",
                      std::chrono::duration_cast<std::chrono::seconds>(options.timing.dead_after).count()));
      co_return false;
    }
    if (t - last_ping >= options.timing.ping_every) {
      last_ping = t;
      error_code ec;
      co_await ws.async_ping({}, asio::redirect_error(use_awaitable, ec));
      if (ec) co_return false;
    }
    co_return true;
  }

  // Until the connection ends; true when the task is to end (stopped).
  template <class Ws>
  asio::awaitable<bool> connected_loop(std::shared_ptr<Ws> ws) {
    auto open = std::make_shared<bool>(true);
    // Pings and pongs are traffic too: a server that answers pings keeps the link.
    ws->control_callback([this](websocket::frame_type, beast::string_view) { last_received = now(); });
    asio::co_spawn(
        strand, [self = shared_from_this(), ws, open] { return self->read_loop(ws, open); }, asio::detached);
    bool ended = false;
    while (*open) {
      if (auto message = handle->take()) {
        error_code ec;
        co_await ws->async_write(asio::buffer(message->to_json()), asio::redirect_error(use_awaitable, ec));
        if (ec) break;
        continue;
      }
      const bool quiet = co_await pause(options.timing.quiet_step);
      if (!*open) break;
      if (!quiet) continue;
      if (stopping()) {
        *open = false;
        error_code ec;
        co_await ws->async_close(websocket::close_reason{}, asio::redirect_error(use_awaitable, ec));
        ended = true;
        break;
      }
      if (!co_await quiet_checks(*ws)) break;
    }
    *open = false;
    error_code ignored;
    beast::get_lowest_layer(*ws).socket().close(ignored);
    co_return ended;
  }

  template <class Ws>
  asio::awaitable<bool> on_connected(std::shared_ptr<Ws> ws) {
    if (stopping()) co_return true;
    retry_delay = options.timing.first_retry;
    was_connected = true;
    // The clock is read before anyone hears of the connection, so nothing said after
    // the event can fall before the link's own idea of when it opened.
    last_received = last_ping = now();
    handle->connected.store(true);
    emit(HostLinkStatus::Connected, redacted);
    queue_snapshot();
    co_return co_await connected_loop(ws);
  }

  // --- the task ---

  asio::awaitable<Attempt> attempt(const LinkUrl& url, bool& stop) {
    if (url.tls) {
      if (!tls) {
        tls.emplace(ssl::context::tls_client);
        tls->set_default_verify_paths();
      }
      auto ws = std::make_shared<TlsWs>(strand, *tls);
      Attempt a = co_await connect_tls(ws, url);
      if (a == Attempt::Connected) stop = co_await on_connected(ws);
      co_return a;
    }
    auto ws = std::make_shared<PlainWs>(strand);
    Attempt a = co_await connect_plain(ws, url);
    if (a == Attempt::Connected) stop = co_await on_connected(ws);
    co_return a;
  }

  // Waits out the back-off on the link's clock; false when stopped meanwhile.
  asio::awaitable<bool> back_off() {
    const auto start = now();
    while (now() - start < retry_delay) {
      if (stopping()) co_return false;
      co_await pause(options.timing.back_off_step);
    }
    retry_delay = std::min(retry_delay * 2, options.timing.max_retry);
    co_return true;
  }

  asio::awaitable<void> run() {
    auto url = parse_link_url(options.url);
    if (!url) {
      say(fmt::format("Host client invalid URL '{}': {}", redacted, url.error()));
      co_return;
    }
    retry_delay = options.timing.first_retry;
    if (options.bearer_token && !valid_header_value("Bearer " + *options.bearer_token)) {
      say("Host client: invalid auth token for header: failed to parse header value");
      emit(HostLinkStatus::ConnectionFatal, "Invalid session token");
      co_return;
    }
    for (;;) {
      if (stopping()) co_return;
      handle->connected.store(false);
      handle->set_show(std::nullopt, std::nullopt);
      if (was_connected) {
        was_connected = false;
        emit(HostLinkStatus::Disconnected, nullptr);
      }
      bool stop = false;
      const Attempt a = co_await attempt(*url, stop);
      if (stop) co_return;
      if (a == Attempt::Connected) continue;
      if (a == Attempt::Fatal) {
        say(fmt::format("Host client auth rejected by {}: {}. Not retrying.", redacted, failure));
        emit(HostLinkStatus::ConnectionFatal, "Authentication rejected: " + failure);
        co_return;
      }
      say(fmt::format("Host client failed to connect to {}: {}. Retrying in {}s...", redacted, failure,
                      std::chrono::duration_cast<std::chrono::seconds>(retry_delay).count()));
      emit(HostLinkStatus::ConnectionFailed, failure);
      if (!co_await back_off()) co_return;
    }
  }
};

}  // namespace

void spawn_host_link(std::shared_ptr<HostLink> link, asio::io_context& io, HostLinkOptions options) {
  auto task = std::make_shared<LinkTask>(std::move(link), io, std::move(options));
  std::weak_ptr<LinkTask> weak = task;
  // The waker runs on the link's pump thread or a sender's, which must never hold the
  // task: were the last reference let go on the pump, the task would end the link on its
  // own pump, and the link's end joins the pump. So the task is only looked for on its
  // strand, which is reached in one step: each step hands the wake to another thread.
  task->handle->set_waker([weak, strand = task->strand] {
    if (weak.expired()) return;
    asio::post(strand, [weak] {
      if (auto t = weak.lock()) t->wake.cancel();
    });
  });
  asio::co_spawn(
      task->strand, [task]() -> asio::awaitable<void> { co_await task->run(); }, asio::detached);
}

}  // namespace tunevane::app
