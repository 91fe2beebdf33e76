/*
 * Builds the page's content security policy and prepares its HTML for it. One table of directives
 * feeds both policies, and the development one only widens connect-src. A nonce from make_nonce is
 * written into script tags by mark_scripts, while with_script_sources adds further sources to the
 * script-src of a finished policy text. The functions share no state and return new strings.
 */
#include "shell/content_policy.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include <vector>

namespace tunevane::shell {
namespace {

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

std::vector<Directive> directives(const PolicyHosts& hosts) {
  const std::string api = "https://" + hosts.web_api_host;
  return {
      {"default-src", {"'self'"}},
      {"script-src", {"'self'"}},
      {"style-src", {"'self'", "'unsafe-inline'", "https://" + hosts.font_style_host}},
      {"font-src", {"'self'", "data:", "https://" + hosts.font_file_host}},
      {"img-src", {"'self'", "data:", "blob:", api}},
      // The lyrics page streams the current video from the program's own loopback server
      // (its port is new each run): WebKitGTK's media player cannot read a custom scheme.
      {"media-src", {"'self'", "blob:", "http://kjvideo.localhost", "kjvideo:", "http://127.0.0.1:*"}},
      {"connect-src", {"'self'", "ipc:", "http://ipc.localhost", api, "kjvideo:"}},
      {"object-src", {"'none'"}},
      {"frame-src", {"'none'"}},
  };
}

std::string join(const std::vector<Directive>& list) {
  std::string out;
  for (const Directive& d : list) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const std::string& s : d.sources) out += " " + s;
  }
  return out;
}

}  // namespace

std::string production_policy(const PolicyHosts& hosts) { return join(directives(hosts)); }

std::string development_policy(const PolicyHosts& hosts, std::string_view dev_origin) {
  auto list = directives(hosts);
  std::string origin(dev_origin);
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  std::string host = origin.substr(origin.find("://") + 3);
  for (Directive& d : list) {
    if (d.name != "connect-src") continue;
    d.sources.push_back("ws://" + host);
    d.sources.push_back(origin);
  }
  return join(list);
}

std::string with_script_sources(std::string_view policy, std::span<const std::string> sources) {
  std::string out(policy);
  // The trailing space keeps longer names such as script-src-elem from matching. A policy without
  // script-src is returned unchanged.
  size_t start = out.find("script-src ");
  if (start == std::string::npos) return out;
  size_t end = out.find(';', start);
  if (end == std::string::npos) end = out.size();
  std::string extra;
  for (const std::string& s : sources) extra += " " + s;
  // Inserting before the semicolon, or at the end of the text for the last directive, keeps the
  // sources inside script-src.
  out.insert(end, extra);
  return out;
}

std::string make_nonce() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    // Never serve a guessable nonce: without randomness the page gets none at all.
    return {};
  }
  // 16 bytes encode to 24 characters plus a closing NUL, which fits in 32. The returned length
  // leaves out the NUL.
  char b64[32];
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64), raw, sizeof raw);
  return std::string(b64, static_cast<size_t>(n));
}

std::string mark_scripts(std::string_view html, std::string_view nonce) {
  if (nonce.empty()) return std::string(html);
  std::string out;
  out.reserve(html.size() + 64);
  size_t pos = 0;
  for (;;) {
    size_t at = html.find("<script", pos);
    if (at == std::string_view::npos) break;
    size_t end = html.find('>', at);
    if (end == std::string_view::npos) break;
    std::string_view tag = html.substr(at, end - at);
    // The copy stops just before the ">", so the nonce lands inside the tag. The ">" itself is
    // copied with the next piece, because `pos` is left standing on it.
    out.append(html.substr(pos, end - pos));
    if (tag.find("nonce=") == std::string_view::npos) out += fmt::format(" nonce=\"{}\"", nonce);
    pos = end;
  }
  out.append(html.substr(pos));
  return out;
}

std::string add_window_label(std::string_view html, std::string_view label) {
  std::string escaped;
  // Each character is escaped once in a single pass, so the "&" of an entity just written is not
  // escaped again.
  for (char c : label) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '"': escaped += "&quot;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      default: escaped += c;
    }
  }
  std::string meta = fmt::format("<meta name=\"tunevane-window\" content=\"{}\">", escaped);
  std::string out(html);
  size_t head = out.find("<head>");
  if (head == std::string::npos) return meta + out;
  // 6 is the length of "<head>", so the tag becomes the first thing in the head.
  out.insert(head + 6, meta);
  return out;
}

}  // namespace tunevane::shell
