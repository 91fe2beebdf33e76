/*
 * Sorts requests to the app's own origin into page assets and bridge commands, and turns a command
 * request into a call. route_app_request looks at address, path and method and yields an asset
 * key, a command name or a refusal. read_bridge_call takes a command name with the request's
 * headers and body, and refuses only when a JSON body cannot be read.
 */
#include "shell/bridge_request.hpp"

#include <glib.h>
#include <nlohmann/json.hpp>

#include <charconv>

#include "common/json_reader.hpp"

namespace tunevane::shell {
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// The number a header carries; 0 when it is missing or no number of 32 bits.
uint32_t header_number(const std::vector<SchemeHeader>& headers, std::string_view name) {
  // The first header of that name decides, and `name` must be given in lower case. A value such as
  // "12x" yields 12.
  for (const auto& [key, value] : headers) {
    if (lower_name(key) != name) continue;
    uint32_t n = 0;
    std::from_chars(value.data(), value.data() + value.size(), n);
    return n;
  }
  return 0;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  char* decoded = g_uri_unescape_segment(text.data(), text.data() + text.size(), nullptr);
  // Null means a broken escape or an encoded NUL such as "%00"; both come back as empty text.
  if (decoded == nullptr) return {};
  std::string out(decoded);
  g_free(decoded);
  return out;
}

SchemeRefusal bridge_refusal(int status, std::string_view text) {
  // Invalid UTF-8 in the text is replaced, because dump would otherwise throw on it.
  return {status, "application/json",
          nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

std::variant<AssetRequest, BridgeRoute, SchemeRefusal> route_app_request(std::string_view uri, std::string_view path,
                                                                         std::optional<std::string_view> method) {
  // The slash is part of the test: without it, a longer host name beginning with the same text
  // would pass.
  if (!uri.starts_with(std::string(kAppOrigin) + "/")) return SchemeRefusal{404, "text/plain", "not found"};
  if (!path.starts_with(kBridgePath)) {
    std::string key = percent_decode(path);
    // Empty also stands for a path that did not decode, so that too leads to the start page.
    if (key.empty() || key == "/") key = "/index.html";
    return AssetRequest{std::move(key)};
  }
  if (method != "POST") return bridge_refusal(405, "commands are called with POST");
  return BridgeRoute{percent_decode(path.substr(kBridgePath.size()))};
}

std::variant<BridgeCall, SchemeRefusal> read_bridge_call(std::string command, std::optional<std::string_view> content_type,
                                                         const std::vector<SchemeHeader>& headers, app::RawBytes body) {
  // The match is exact: with any other type, or none, the body is passed on as raw bytes.
  const bool json_body = content_type == "application/json";
  BridgeCall call;
  call.command = std::move(command);
  if (json_body) {
    nlohmann::json args = nlohmann::json::object();
    if (!body.empty()) {
      // The strict reader, so that a field given twice is refused by name instead of one
      // of the two values winning unseen, and nesting stays within what the program reads back.
      Result<JsonValue> parsed = read_json(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
      if (!parsed.ok()) return bridge_refusal(400, "the command's arguments are not valid JSON: " + parsed.error());
      args = nlohmann::json(*parsed);
    }
    call.payload = std::move(args);
  } else {
    call.payload = std::move(body);
  }
  call.callback = header_number(headers, "tunevane-callback");
  call.error = header_number(headers, "tunevane-error");
  call.headers.reserve(headers.size());
  for (const auto& [name, value] : headers) call.headers.push_back({lower_name(name), value});
  return call;
}

}  // namespace tunevane::shell
