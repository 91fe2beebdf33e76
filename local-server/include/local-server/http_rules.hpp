// The plain-HTTP rules of the LAN server, apart from the sockets: which WebSocket
// upgrades may proceed (origin check, pairing token query, subprotocol), the kiosk
// redirect, the static files' content types and the confinement of request paths to
// the singer app folder. Pure functions; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tunevane::lan {

// True when an upgrade with these header values may proceed. A missing or unreadable
// Origin passes (native clients send none); otherwise the origin's host must be the
// request's own host, localhost, 127.0.0.1, the service domain or a name under it.
bool check_request_origin(std::optional<std::string_view> origin, std::optional<std::string_view> host,
                          std::string_view service_domain);

// The "token" value of a request target's query: empty when absent; an error text when
// the query names it twice.
Result<std::string> read_token_query(std::string_view target);

// The subprotocol a singer upgrade answers with: the first one offered, trimmed; empty
// for none.
std::string choose_subprotocol(std::optional<std::string_view> offered);

// Kiosk mode's root: empty when the query holds exactly "kiosk=1" (serve the app), else
// the redirect target.
std::string kiosk_redirect_target(std::string_view target);

// The content type for a file name, by its extension.
std::string_view mime_type_for(std::string_view file_name);

// The file under `root` that a request path names ("/" and directories give their
// index.html), or nothing when the path is malformed, leaves the folder (".." or a
// symbolic link pointing out) or names no regular file.
std::optional<std::filesystem::path> resolve_app_file(const std::filesystem::path& root, std::string_view target);

// The fixed texts of the plain routes.
inline constexpr std::string_view kRootStubText =
    "Local Tunevane Karaoke server is running. Connect via /singer (WebSocket).";
inline constexpr std::string_view kHealthText = "OK";

// The remote-control page, one self-contained document.
std::string_view remote_page_html();

}  // namespace tunevane::lan
