// The task behind one host link: connects to a server's host socket ("ws" or "wss"),
// reconnects with back-off, keeps the connection alive with pings and gives it up after
// a silence, sends what is queued on the link in order (the connect-time snapshot after
// what waited), and hands every server message to a handler, one at a time. Runs on the
// strand of the I/O context it is spawned on; the seams (clock, log, events, handler)
// come in through `HostLinkOptions`.
#pragma once

#include <boost/asio/io_context.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/channel.hpp"
#include "common/result.hpp"
#include "host-app/app.hpp"
#include "host-app/event_names.hpp"
#include "local-server/host_message.hpp"
#include "local-server/server_to_host_message.hpp"

namespace tunevane::app {

class HostLink;

// The link's rhythm. Back-off and liveness are measured on the link's clock; the two
// steps are the real pauses between the task's checks.
struct HostLinkTiming {
  std::chrono::milliseconds first_retry{1000};
  std::chrono::milliseconds max_retry{60000};
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds ping_every{15000};
  std::chrono::milliseconds dead_after{45000};
  std::chrono::milliseconds quiet_step{500};
  std::chrono::milliseconds back_off_step{250};
};

// 60 s at most between LAN attempts, 20 s between cloud attempts.
HostLinkTiming default_host_link_timing(HostLinkKind kind);

class LinkClock {
 public:
  virtual ~LinkClock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
};
std::shared_ptr<const LinkClock> steady_link_clock();

// Called on the link's strand for each decoded server message, with the link's own
// sender for answers. The link reads and sends nothing until it returns.
using ServerMessageHandler =
    std::function<void(protocol::ServerToHostMessage message, Sender<protocol::HostMessage>& own)>;

struct HostLinkOptions {
  HostLinkKind kind = HostLinkKind::Lan;
  std::string url;
  std::optional<std::string> bearer_token;  // sent as "Authorization: Bearer …"
  HostLinkTiming timing;
  std::shared_ptr<const LinkClock> clock;                                        // null: steady clock
  std::function<void(std::string_view name, const nlohmann::json& payload)> emit;  // null: dropped
  std::function<void(std::string_view line)> log;                                // null: standard error
  ServerMessageHandler on_message;                                               // null: ignored
  // The rotation snapshot queued after each connect; none when there is no show.
  std::function<std::optional<protocol::HostMessage>()> snapshot;
};

// Starts the task detached. It ends when the link is stopped, on a fatal failure, or
// when the context stops.
void spawn_host_link(std::shared_ptr<HostLink> link, boost::asio::io_context& io, HostLinkOptions options);

// The options of a link of the running program: events to every window, the show's
// snapshot, and the server messages applied to the show with the catalog at `db_path`.
HostLinkOptions app_host_link_options(const AppHandle& app, HostLinkKind kind, std::string url,
                                      std::optional<std::string> bearer_token, std::string db_path);

// The URL with the value of its first "token=" parameter replaced by "***".
std::string redact_token(std::string_view url);

// The parts of a "ws" or "wss" URL the connection needs.
struct LinkUrl {
  bool tls = false;
  std::string host;    // without brackets
  std::string port;    // the default one when the URL names none
  std::string target;  // path and query, "/" at least
  std::string host_header;
};
Result<LinkUrl> parse_link_url(std::string_view url);

}  // namespace tunevane::app
