// The LAN singer server's commands: start and stop, pairing and server information,
// the pushes of show state to the singers, and the hotspot answer. Bodies run on the
// thread that receives the command (never a thread of the server's runtime) and hold
// the `LocalServerState` lock from their first read to their answer.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "host-app/command_bodies.hpp"

namespace tunevane::app {

void install_lan_commands(CommandBodies& bodies);

class App;
struct LocalServerState;

// How the singer server is to start: port 0 lets the system pick one; without a token a
// new one is made.
struct ServerStart {
  bool kiosk = false;
  std::optional<std::string> preferred_ip;
  uint16_t port = 0;
  std::optional<std::string> token;
};

// Lock of `state` held, no server running. Starts the server, the desktop's link to it
// and remembers it as running, so that a start after a crash brings it back.
Status start_server_locked(App& app, LocalServerState& state, const ServerStart& start);

// One IPv4 address of a network interface.
struct InterfaceAddress {
  std::string name;
  std::string ip;
};

// The machine's IPv4 addresses in the system's order, loopback included; empty when the
// list cannot be read.
std::vector<InterfaceAddress> interface_ipv4_addresses();

bool is_usable_lan_ipv4(std::string_view ip);
bool is_private_ipv4(std::string_view ip);

// The host shown to phones: the preferred address, else what the probe reports, else
// the first private then the first usable interface address, else "0.0.0.0".
std::string choose_lan_host(const std::optional<std::string>& preferred,
                            const std::function<std::optional<std::string>()>& probe,
                            const std::vector<std::string>& interface_ips);

// The local address of a UDP socket connected to `target` port 80 (nothing is sent).
std::optional<std::string> probe_route_address(const std::string& target);

// "ws://{addr}/singer" when `addr` is a usable IPv4 address and port, else "".
std::string singer_qr_data(std::string_view addr);

// "http://{addr}/" for the cloud relay when `addr` is a LAN address and port, else nothing.
std::optional<std::string> lan_join_url(std::string_view addr);

// Null when the hotspot request is valid, else the text for the user.
std::optional<std::string> hotspot_request_error(std::string_view action, const std::optional<std::string>& ssid,
                                                 const std::optional<std::string>& password,
                                                 const std::optional<std::string>& preferred_ip);
nlohmann::ordered_json unsupported_hotspot_status();

// A QR code of `text` as an SVG document, dark modules on light with the quiet zone.
Result<std::string> qr_code_svg(std::string_view text);
// The same, or "" when no code can be made: the answers carry the code as a convenience.
std::string qr_code_svg_or_empty(std::string_view text);

inline constexpr std::string_view kNetworkUnavailableText =
    "The selected singer network is unavailable. Open Settings → Shows and select a connected network.";
inline constexpr std::string_view kServerNotRunningText = "Local server is not running";

}  // namespace tunevane::app
