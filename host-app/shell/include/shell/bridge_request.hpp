// What the app's own scheme makes of a request before any window or command takes part:
// an embedded asset to serve, a command call for the bridge, or a refusal with its
// status. The shell reads the request's parts from the web engine and acts on the
// answer; the checks that need a window (is it one of ours, does it show our page) sit
// between the two steps. Pure values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "host-app/invocation.hpp"

namespace tunevane::shell {

// The scheme of the embedded front end: "tunevane://localhost/index.html".
inline constexpr std::string_view kAppScheme = "tunevane";
inline constexpr std::string_view kAppOrigin = "tunevane://localhost";
// Command calls are POSTs to this path prefix of the app's origin.
inline constexpr std::string_view kBridgePath = "/ipc/";

// The engine's answer of the scheme when a request is refused: a JSON string for the
// bridge's own refusals, plain text for a missing asset.
struct SchemeRefusal {
  int status = 400;
  std::string content_type;
  std::string body;
};

// An embedded asset, by its key in the asset index ("/index.html").
struct AssetRequest {
  std::string key;
};

// A command call, its name decoded from the path after the bridge's prefix.
struct BridgeRoute {
  std::string command;
};

// Step one, from the request line: the URI as the engine gives it, its path and its
// method (none when the engine gave none).
std::variant<AssetRequest, BridgeRoute, SchemeRefusal> route_app_request(std::string_view uri, std::string_view path,
                                                                         std::optional<std::string_view> method);

// One request header, as the engine lists it.
using SchemeHeader = std::pair<std::string, std::string>;

// A call ready for the dispatcher: its arguments (a JSON object read strictly from a
// JSON body, else the raw body), the callback numbers the page sent, and every header
// with its name in lower case.
struct BridgeCall {
  std::string command;
  app::InvokePayload payload;
  uint32_t callback = 0;
  uint32_t error = 0;
  std::vector<app::InvokeHeader> headers;
};

// Step two, from the headers and the body, once the window is known to be ours.
std::variant<BridgeCall, SchemeRefusal> read_bridge_call(std::string command, std::optional<std::string_view> content_type,
                                                         const std::vector<SchemeHeader>& headers, app::RawBytes body);

// A refusal of the bridge: the text as a JSON string.
SchemeRefusal bridge_refusal(int status, std::string_view text);

// A path segment with its %XX escapes decoded; empty for an ill-formed escape or an
// escaped NUL, which name nothing.
std::string percent_decode(std::string_view text);

}  // namespace tunevane::shell
