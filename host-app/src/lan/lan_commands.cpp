// Start, stop, pairing, server information and the pushes to singers.
#include "host-app/lan/lan_commands.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "common/log.hpp"
#include "common/uuid.hpp"
#include "host-app/app.hpp"
#include "host-app/lan/host_link.hpp"
#include "host-app/lan/server_record.hpp"
#include "host-app/states/db_state.hpp"
#include "host-app/states/local_server_state.hpp"
#include "local-server/lan_server.hpp"
#include "local-server/server_hub.hpp"

namespace tunevane::app {

void install_hotspot_command(CommandBodies& bodies);
void install_lan_push_commands(CommandBodies& bodies);

namespace {

// Settings of this rig: where the public singer site lives, the domain whose pages may
// open the sockets, and the public address the route probe aims at (nothing is sent).
constexpr std::string_view kPublicSingerSiteUrl = "https://sing.tunevane.app";
constexpr std::string_view kServiceDomain = "tunevane.app";
constexpr std::string_view kRouteProbeTarget = "1.1.1.1";

// An empty environment variable counts as unset.
std::string route_probe_target() {
  const char* target = std::getenv("TUNEVANE_ROUTE_PROBE_TARGET");
  return target && *target ? target : std::string(kRouteProbeTarget);
}

std::string new_token() { return uuid_v4().to_string(); }

// The singer web app shipped beside the program, else the source tree's copy.
std::optional<std::filesystem::path> singer_app_folder() {
  // Candidates are tried in order, and the first whose singer-www folder holds an index.html wins,
  // so the environment variable overrides the installed copy.
  std::vector<std::filesystem::path> candidates;
  if (const char* dir = std::getenv("TUNEVANE_RESOURCE_DIR")) candidates.emplace_back(std::filesystem::path(dir));
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Goes up two levels from the program file: /opt/x/bin/app leads to /opt/x/share/tunevane.
  if (!ec) candidates.push_back(exe.parent_path().parent_path() / "share" / "tunevane");
#ifdef TUNEVANE_SOURCE_ROOT
  candidates.emplace_back(TUNEVANE_SOURCE_ROOT);
#endif
  for (const auto& base : candidates) {
    auto folder = base / "singer-www";
    // With the error code passed in, a missing or unreadable folder counts as no match instead of
    // throwing.
    if (std::filesystem::is_regular_file(folder / "index.html", ec)) return folder;
  }
  log("singer-www resource not found — LAN root will serve the text stub (QR flow degraded)");
  return std::nullopt;
}

// The server binds every interface; a test run keeps it to the loopback address.
std::string bind_host() {
  const char* host = std::getenv("TUNEVANE_LAN_BIND_HOST");
  return host && *host ? host : "0.0.0.0";
}

// Gives 0 for anything that isn't a usable port: no colon, no digits (stoul throws) or a value
// such as 70000. Callers take 0 as failure.
uint16_t port_of(std::string_view addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return 0;
  try {
    unsigned long port = std::stoul(std::string(addr.substr(colon + 1)));
    return port <= 65535 ? static_cast<uint16_t>(port) : 0;
  } catch (...) {
    return 0;
  }
}

// Prefers the show code and falls back to the show id when the code is missing or empty. Without a
// cloud link, or with neither value, the answer is JSON null.
nlohmann::ordered_json cloud_qr(const LocalServerState& s) {
  HostLink* cloud = as_host_link(s.cloud_link);
  if (!cloud) return nullptr;
  auto value = cloud->show_code();
  if (!value || value->empty()) value = cloud->show_id();
  if (!value || value->empty()) return nullptr;
  return std::string(kPublicSingerSiteUrl) + "/?show=" + *value;
}

// Needs s.addr to be set, as it is read without a check, and the state's mutex to be held by the
// caller. With with_cloud false both cloud keys are still present, but null.
nlohmann::ordered_json server_info(const LocalServerState& s, std::string qr_data, bool connected, bool with_cloud) {
  nlohmann::ordered_json info;
  info["addr"] = *s.addr;
  info["port"] = port_of(*s.addr);
  info["qr_data"] = std::move(qr_data);
  info["connected"] = connected;
  info["cloud_qr_data"] = with_cloud ? cloud_qr(s) : nlohmann::ordered_json(nullptr);
  HostLink* cloud = as_host_link(s.cloud_link);
  auto code = with_cloud && cloud ? cloud->show_code() : std::nullopt;
  info["cloud_show_code"] = code ? nlohmann::ordered_json(*code) : nlohmann::ordered_json(nullptr);
  info["kiosk_only"] = s.kiosk.value_or(false);
  // The page cannot draw a QR code itself: the code of the singer app's address comes
  // with the answer, after the keys other callers read.
  info["join_qr_svg"] = qr_code_svg_or_empty("http://" + *s.addr + "/");
  return info;
}

// One connected link is enough, LAN or cloud.
bool links_connected(const LocalServerState& s) {
  if (HostLink* lan = as_host_link(s.lan_link); lan && lan->connected.load()) return true;
  HostLink* cloud = as_host_link(s.cloud_link);
  return cloud && cloud->connected.load();
}

void send_lan_join_url(LocalServerState& s) {
  if (!s.cloud_link) return;
  // With no LAN address, or one phones can't use, the message carries no URL, which withdraws one
  // sent earlier.
  host_link_try_send(*s.cloud_link, protocol::HostMessage::LanJoinUrl{
                                        s.addr ? lan_join_url(*s.addr) : std::nullopt});
}

bool preferred_ip_acceptable(const std::string& ip) {
  if (ip.size() > 15 || !is_usable_lan_ipv4(ip)) return false;
  // The address must belong to an interface at this moment, so a choice remembered from another
  // network is refused.
  for (const auto& entry : interface_ipv4_addresses()) {
    if (entry.ip == ip) return true;
  }
  return false;
}

// Replaces the host's own connection to the server. The runtime and the hub must already be set,
// because the link runs on the runtime's context and joins with the hub's current token.
void start_lan_link(LocalServerState& s, App& app, uint16_t port) {
  tear_down_host_link(s.lan_link);
  auto link = std::make_shared<HostLink>(HostLinkKind::Lan);
  s.lan_link = link;
  spawn_lan_host_link(link, s.runtime->context(), app.handle(), port, s.hub->token(), app.paths().db_path.string());
}

Outcome start_local_server(CommandCall& call) {
  const bool kiosk = call.optional_arg<bool>("forceKiosk").value_or(false);
  std::optional<std::string> preferred = call.optional_arg<std::string>("preferredIp");
  // An empty choice means automatic selection, not an invalid address.
  if (preferred && preferred->empty()) preferred.reset();
  if (preferred && !preferred_ip_acceptable(*preferred)) return Outcome::error(std::string(kNetworkUnavailableText));
  auto state = call.state<LocalServerState>();
  std::lock_guard lock(state->mutex);
  // A server already running in the same kiosk mode is kept, and its details are returned. The
  // requested port and preferred address have no effect then.
  if (state->hub && state->addr && state->kiosk == kiosk) {
    return JsonText{server_info(*state, singer_qr_data(*state->addr), links_connected(*state), true).dump()};
  }
  // Kiosk mode is handed to the server when it starts, so changing it means a restart.
  if (state->hub) stop_lan_server(*state);
  TRY(start_server_locked(call.app(), *state, {kiosk, preferred, call.arg<uint16_t>("port"), std::nullopt}));
  return JsonText{server_info(*state, singer_qr_data(*state->addr), true, false).dump()};
}

Outcome stop_local_server(CommandCall& call) {
  auto state = call.state<LocalServerState>();
  std::unique_ptr<lan::ServerRuntime> finished;
  {
    std::lock_guard lock(state->mutex);
    stop_lan_server(*state);
    // The runtime stays while a cloud link exists. Otherwise it is moved out of the state, and a
    // later start creates a new one.
    if (!state->cloud_link) finished = std::move(state->runtime);
  }
  // Joined outside the lock: its threads may be waiting for it.
  if (finished) finished->shut_down();
  return nullptr;
}

nlohmann::ordered_json pairing_info(const std::string& addr, const std::string& token) {
  nlohmann::ordered_json info;
  // The token sits after the #, and browsers don't send that part of a URL in the HTTP request.
  info["url"] = "http://" + addr + "/remote#token=" + token;
  info["addr"] = addr;
  info["qr_svg"] = qr_code_svg_or_empty(info["url"].get<std::string>());
  return info;
}

Outcome get_remote_pairing_info(CommandCall& call) {
  auto state = call.state<LocalServerState>();
  std::lock_guard lock(state->mutex);
  if (!state->addr || !state->hub) return Outcome::error(std::string(kServerNotRunningText));
  return JsonText{pairing_info(*state->addr, state->hub->token()).dump()};
}

// Swaps the pairing token without restarting the server: address and port stay the same, while the
// host's own link is rebuilt because its URL contains the old token.
Outcome regenerate_remote_token(CommandCall& call) {
  auto state = call.state<LocalServerState>();
  std::lock_guard lock(state->mutex);
  if (!state->addr || !state->hub) return Outcome::error(std::string(kServerNotRunningText));
  const std::string token = new_token();
  // The hub must have the new token before start_lan_link runs, which reads it from there.
  state->hub->replace_token(token);
  remember_pairing_token(call.app().secrets(), *state, token);
  tear_down_host_link(state->lan_link);
  const uint16_t port = port_of(*state->addr);
  if (port == 0) return Outcome::error("invalid socket address syntax");
  if (!state->runtime) return Outcome::error("Local server runtime is not running");
  start_lan_link(*state, call.app(), port);
  return JsonText{pairing_info(*state->addr, token).dump()};
}

Outcome get_server_info(CommandCall& call) {
  auto state = call.state<LocalServerState>();
  std::lock_guard lock(state->mutex);
  // A stopped server is a normal answer here, null instead of an error.
  if (!state->addr) return nullptr;
  return JsonText{server_info(*state, "ws://" + *state->addr + "/singer", links_connected(*state), true).dump()};
}

Outcome list_network_interfaces(CommandCall&) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& entry : interface_ipv4_addresses()) {
    // Loopback is left out because other devices can't reach this machine through it.
    if (entry.ip.rfind("127.", 0) == 0) continue;
    list.push_back(nlohmann::ordered_json{{"name", entry.name}, {"ip", entry.ip}});
  }
  return JsonText{list.dump()};
}

Outcome get_connected_singers(CommandCall& call) {
  auto state = call.state<LocalServerState>();
  std::lock_guard lock(state->mutex);
  // No server means no singers, so this is 0; a hub without a runtime is reported as an error.
  if (!state->hub) return 0;
  if (!state->runtime) return Outcome::error("Server not running");
  return static_cast<uint64_t>(state->hub->connected_singers());
}

}  // namespace

// The caller holds the state's mutex. The hub, server, address and kiosk mode are stored once the
// server has started, so a failed start leaves those fields as they were; a runtime created here
// stays for the next attempt.
Status start_server_locked(App& app, LocalServerState& state, const ServerStart& start) {
  if (!state.runtime) state.runtime = std::make_unique<lan::ServerRuntime>();
  // A token supplied by the caller is reused, so phones paired with it can keep it; otherwise a
  // new one is made.
  const std::string token = start.token.value_or(new_token());
  auto hub = std::make_shared<lan::ServerHub>(token);
  lan::LanServerOptions options{singer_app_folder(), start.kiosk, bind_host(), start.port,
                                std::string(kServiceDomain)};
  auto server = lan::LanServer::start(*state.runtime, hub, std::move(options));
  if (!server) return Error{server.error()};
  // Read back from the socket instead of from the request: asking for port 0 lets the system pick
  // a free one.
  const uint16_t port = (*server)->local_endpoint().port();
  auto ips = interface_ipv4_addresses();
  std::vector<std::string> ip_texts;
  for (const auto& entry : ips) ip_texts.push_back(entry.ip);
  // The probe is passed as a function, so a preferred address skips it altogether.
  std::string host = choose_lan_host(start.preferred_ip, [] { return probe_route_address(route_probe_target()); },
                                     ip_texts);
  state.hub = hub;
  state.server = std::move(*server);
  state.addr = host + ":" + std::to_string(port);
  state.kiosk = start.kiosk;
  // Comes after the state is filled: the link needs the hub's token, and the join URL sent next
  // needs the address.
  start_lan_link(state, app, port);
  send_lan_join_url(state);
  remember_running_server(app.secrets(), state, host, port, start.kiosk);
  return ok_status();
}

LocalServerState::LocalServerState() = default;
// The runtime is shut down last, since the LAN link works on its context and is torn down first.
LocalServerState::~LocalServerState() {
  std::lock_guard lock(mutex);
  if (hub) stop_lan_server(*this);
  tear_down_host_link(cloud_link);
  if (runtime) runtime->shut_down();
}

namespace {

// A phone on the room's network answers a close frame within milliseconds; one that does
// not keeps the program from ending no longer than this.
constexpr auto kFarewellLimit = std::chrono::seconds(1);

// Shared ending for a normal stop and for program exit. Does nothing harmful when no server is
// set: the hub and server steps are skipped and the resets act on empty fields.
void end_lan_server(LocalServerState& s, bool wait_for_phones) {
  if (s.hub) {
    // Published first, while the hub and the phones' connections still exist to carry it.
    s.hub->publish_to_singers(protocol::ServerToSingerMessage::ShowEnded{"The host ended the show.", false});
  }
  tear_down_host_link(s.lan_link);
  if (s.server) {
    s.server->stop();
    // The result is ignored: once the limit passes, the shutdown goes on whether or not each phone
    // has answered.
    if (wait_for_phones) (void)s.server->wait_until_closed(kFarewellLimit);
  }
  s.server.reset();
  s.hub.reset();
  s.addr.reset();
  forget_running_server(s);
  s.kiosk.reset();
  // Must follow the address reset, so that the cloud side is told there is no LAN address any
  // more.
  send_lan_join_url(s);
}

}  // namespace

// Doesn't wait for the phones to close, so a stop or restart command isn't held up by a slow one.
void stop_lan_server(LocalServerState& s) { end_lan_server(s, false); }

void end_show_for_exit(LocalServerState& s) {
  // The process ends right after: what the phones are to hear must be on their way first.
  end_lan_server(s, true);
  s.cloud_link.reset();  // dropped without a word to the relay
}

// Binds each command name to its handler. The push and hotspot commands are added by their own
// installers, so this single call registers the whole group.
void install_lan_commands(CommandBodies& bodies) {
  bodies.set_now("start_local_server", start_local_server);
  bodies.set_now("stop_local_server", stop_local_server);
  bodies.set_now("get_remote_pairing_info", get_remote_pairing_info);
  bodies.set_now("regenerate_remote_token", regenerate_remote_token);
  bodies.set_now("get_server_info", get_server_info);
  bodies.set_now("list_network_interfaces", list_network_interfaces);
  bodies.set_now("get_connected_singers", get_connected_singers);
  install_lan_push_commands(bodies);
  install_hotspot_command(bodies);
}

}  // namespace tunevane::app
