// This platform opens no hotspot of its own: every valid request answers how to make
// one in the system's settings. The input is still checked in full.
#include <boost/asio/ip/address_v4.hpp>

#include <algorithm>

#include "common/text.hpp"
#include "host-app/app.hpp"
#include "host-app/async_runtime.hpp"
#include "host-app/lan/lan_commands.hpp"

namespace tunevane::app {

namespace {

constexpr std::string_view kAdviceText =
    "Create an access point in your operating system's network settings, then select that network here. In-app "
    "hotspot control is available on Windows.";

// Length is counted in bytes, not characters: eleven three-byte characters make 33 bytes and are
// refused. A name of blanks alone is refused too.
bool valid_ssid(std::string_view ssid) {
  if (ssid.size() > 32 || trim(ssid).empty()) return false;
  for (size_t i = 0; i < ssid.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and fall under the 0x20 test,
    // refusing every non-ASCII name.
    auto c = static_cast<unsigned char>(ssid[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // U+0080 to U+009F are the two-byte forms C2 80 to C2 9F.
    if (c == 0xC2 && i + 1 < ssid.size() && static_cast<unsigned char>(ssid[i + 1]) <= 0x9F) return false;
  }
  return true;
}

bool valid_password(std::string_view password) {
  // Bytes outside ASCII fail on either kind of char: negative values miss the lower bound, large
  // ones the upper.
  return password.size() >= 8 && password.size() <= 63 &&
         std::all_of(password.begin(), password.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

bool valid_ipv4(std::string_view ip) {
  // The longest dotted form, four groups of three digits and three dots, has 15 characters.
  if (ip.size() > 15) return false;
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address_v4(std::string(ip), ec);
  return !ec;
}

}  // namespace

// Returns the text of the first problem found, or nothing when the request is valid. Name and
// password matter for "start" alone, and a missing one is treated as empty, which fails its check.
// The preferred address is checked for each action, with an empty one taken as no preference.
std::optional<std::string> hotspot_request_error(std::string_view action, const std::optional<std::string>& ssid,
                                                 const std::optional<std::string>& password,
                                                 const std::optional<std::string>& preferred_ip) {
  if (action != "status" && action != "start" && action != "stop") return "Unknown hotspot action.";
  if (action == "start") {
    if (!valid_ssid(ssid.value_or(""))) return "Enter a Wi-Fi name of 1–32 UTF-8 bytes, without control characters.";
    if (!valid_password(password.value_or(""))) return "Use a hotspot password of 8–63 printable ASCII characters.";
  }
  if (preferred_ip && !preferred_ip->empty() && !valid_ipv4(*preferred_ip)) return "Select a valid IPv4 network.";
  return std::nullopt;
}

// The ordered JSON type keeps the keys in the order they are inserted here.
nlohmann::ordered_json unsupported_hotspot_status() {
  nlohmann::ordered_json status;
  status["supported"] = false;
  status["active"] = false;
  status["reason"] = "platform";
  status["message"] = kAdviceText;
  status["ssid"] = "";
  status["ip"] = "";
  status["source_ip"] = "";
  return status;
}

void install_hotspot_command(CommandBodies& bodies) {
  bodies.set_task("hotspot_control", [](CommandCall& call) -> boost::asio::awaitable<Outcome> {
    // Checked before any work is queued, so a bad request is answered without using the blocking
    // pool.
    auto error = hotspot_request_error(call.arg<std::string>("action"), call.optional_arg<std::string>("ssid"),
                                       call.optional_arg<std::string>("password"),
                                       call.optional_arg<std::string>("preferredIp"));
    if (error) co_return Outcome::error(*error);
    // The worker a real access point would need runs on the blocking pool.
    std::function<nlohmann::ordered_json()> worker = [] { return unsupported_hotspot_status(); };
    Result<nlohmann::ordered_json> status = co_await run_blocking(call.app().runtime().blocking(), worker);
    // An error here concerns the worker itself; the lack of hotspot support is reported inside a
    // successful status.
    if (!status) co_return Outcome::error("Hotspot worker stopped unexpectedly.");
    co_return JsonText{status->dump()};
  });
}

}  // namespace tunevane::app
