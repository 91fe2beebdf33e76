// A request of a web view to the app's own scheme, as the shell reads it from the web
// engine: the first four lines are the URI, the path, the method and the content type
// ("-" for none), then header lines "name: value" up to an empty line, then the body.
// It is routed (an asset, a command call, a refusal) and, as a call, read into the
// dispatcher's form. Any crash or sanitizer report is a finding; so is a call routed
// from another origin, another method or outside the bridge's path, a refusal the page
// cannot read as JSON, and a call whose headers are not the request's in lower case.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scratch_dir.hpp"
#include "shell/bridge_request.hpp"

namespace {

using namespace tunevane::shell;
using tunevane::fuzzing::finding;

std::string_view next_line(std::string_view& input) {
  const size_t end = input.find('\n');
  std::string_view line = input.substr(0, end);
  input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  return line;
}

std::optional<std::string_view> field(std::string_view line) {
  if (line == "-") return std::nullopt;
  return line;
}

void check_refusal(const SchemeRefusal& refusal, std::string_view input) {
  if (refusal.status < 400 || refusal.status > 499) finding("a refusal with a status that is no refusal", input);
  if (refusal.content_type != "application/json") return;
  try {
    if (!nlohmann::json::parse(refusal.body).is_string()) finding("a refusal that is no JSON string", input);
  } catch (const nlohmann::json::exception&) {
    finding("a refusal the page cannot read", input);
  }
}

bool lower_case(std::string_view name) {
  for (char c : name)
    if (c >= 'A' && c <= 'Z') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view whole(reinterpret_cast<const char*>(data), size);
  std::string_view input = whole;
  const std::string_view uri = next_line(input);
  const std::string_view path = next_line(input);
  const std::optional<std::string_view> method = field(next_line(input));
  const std::optional<std::string_view> type = field(next_line(input));
  std::vector<SchemeHeader> headers;
  for (std::string_view line = next_line(input); !line.empty(); line = next_line(input)) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }

  auto routed = route_app_request(uri, path, method);
  if (auto* refusal = std::get_if<SchemeRefusal>(&routed)) return check_refusal(*refusal, whole), 0;
  if (!uri.starts_with(std::string(kAppOrigin) + "/")) finding("a request of another origin was routed", whole);
  if (auto* asset = std::get_if<AssetRequest>(&routed)) {
    if (asset->key.empty()) finding("an asset without a key", whole);
    return 0;
  }
  if (method != "POST" || !path.starts_with(kBridgePath)) finding("a call routed that is no POST to the bridge", whole);

  auto read = read_bridge_call(std::get<BridgeRoute>(routed).command, type, headers,
                               tunevane::app::RawBytes(input.begin(), input.end()));
  if (auto* refusal = std::get_if<SchemeRefusal>(&read)) return check_refusal(*refusal, whole), 0;
  const BridgeCall& call = std::get<BridgeCall>(read);
  if (call.headers.size() != headers.size()) finding("a call lost or gained headers", whole);
  for (size_t i = 0; i < headers.size(); ++i) {
    if (!lower_case(call.headers[i].name) || call.headers[i].value != headers[i].second)
      finding("a call's header is not the request's in lower case", whole);
  }
  const bool json = std::holds_alternative<nlohmann::json>(call.payload);
  if (json != (type == "application/json")) finding("a body read as what its type does not say", whole);
  return 0;
}
