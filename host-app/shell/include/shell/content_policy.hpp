// The content security policy of the front end's pages and the page rewriting the shell
// does when it serves an HTML page: script hashes and a fresh nonce join script-src, the
// page's script elements carry the nonce, and the document learns its window label.
// Pure text work; any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tunevane::shell {

struct PolicyHosts {
  std::string font_style_host;  // style-src
  std::string font_file_host;   // font-src
  std::string web_api_host;     // img-src and connect-src
};

std::string production_policy(const PolicyHosts& hosts);
// The production policy with the development server and its live-reload socket added
// to connect-src.
std::string development_policy(const PolicyHosts& hosts, std::string_view dev_origin);

// `policy` with `sources` appended to its script-src directive (only there: a nonce in
// style-src would switch off 'unsafe-inline' and with it every inline style).
std::string with_script_sources(std::string_view policy, std::span<const std::string> sources);

// 16 random bytes in base64, fresh for every page served.
std::string make_nonce();

// Adds nonce="…" to every <script> element of `html` that has none.
std::string mark_scripts(std::string_view html, std::string_view nonce);

// Puts <meta name="tunevane-window" content="LABEL"> at the start of <head>, so the
// front end picks its view by the window it runs in.
std::string add_window_label(std::string_view html, std::string_view label);

}  // namespace tunevane::shell
