/*
 * Turns raw request text (targets, header values, file names) into the decisions the HTTP routes
 * act on: whether an origin is accepted, which token and subprotocol were presented, where a kiosk
 * page redirects, and which file and content type to serve. The functions keep no state between
 * calls; each works on its arguments, and only the file lookup touches the disk. Two decoders
 * serve different callers: the lenient one reads query fields, the strict one reads paths and can
 * refuse them. File lookup decodes first, checks the segments next, and compares resolved paths
 * last.
 */
#include "local-server/http_rules.hpp"

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>
#include <vector>

#include "common/text.hpp"

namespace tunevane::lan {

namespace {

// Accepts tab and the range 0x20 to 0x7e. The cast to unsigned matters where char is signed: a
// byte such as 0xC3 would otherwise compare as negative.
bool is_header_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == 0x09 || (u >= 0x20 && u <= 0x7e);
  });
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string origin_host(std::string_view origin) {
  std::string_view rest = origin;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest = rest.substr(scheme + 3);
    if (auto again = rest.find("://"); again != std::string_view::npos) rest = rest.substr(0, again);
  }
  rest = rest.substr(0, rest.find('/'));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  rest = rest.substr(0, rest.find(':'));
  return ascii_lower(rest);
}

// Returns 0 to 15, or -1 for a character that is no hex digit; both decoders test for the negative
// value before combining two digits.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form-urlencoded: "+" is a space, "%XX" a byte; a stray "%" stays as it is.
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
               hex_digit(text[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, the letter A. The loop's own step then passes the "%", so
      // only the two digits are skipped here.
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Strict percent-decoding of a path: a malformed escape or a NUL refuses the path.
std::optional<std::string> path_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // An escape needs two characters after the "%": in "/a%4" the "%" is at index 2, and 2 + 2
      // >= 4 refuses the path.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hex_digit(text[i + 1]);
      int lo = hex_digit(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // Tested after decoding, so "%00" is caught as well as a raw NUL.
    if (c == '\0') return std::nullopt;
    out += c;
  }
  return out;
}

std::string_view query_of(std::string_view target) {
  auto q = target.find('?');
  return q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
}

// Gives at least one part, and keeps empty ones: "a&&b" yields "a", "" and "b", so callers skip
// empties themselves. The parts are views into the text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t end = text.find(sep, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

// Compares whole path components, so "/app2/x" is not inside "/app" although the strings share a
// prefix. Both paths must already be canonical, since links and ".." are not resolved here.
bool inside(const std::filesystem::path& root, const std::filesystem::path& file) {
  auto r = root.begin();
  auto f = file.begin();
  for (; r != root.end(); ++r, ++f) {
    if (f == file.end() || *r != *f) return false;
  }
  return true;
}

}  // namespace

// A request without an origin passes. Otherwise the origin's host must equal the Host header's
// name, be a loopback name, or belong to the service domain. Ports are cut off on both sides, so
// another port of the same host still matches.
bool check_request_origin(std::optional<std::string_view> origin, std::optional<std::string_view> host,
                          std::string_view service_domain) {
  if (!origin || !is_header_text(*origin)) return true;
  const std::string name = origin_host(*origin);
  if (name.empty()) return false;
  if (host && is_header_text(*host)) {
    if (ascii_lower(host->substr(0, host->find(':'))) == name) return true;
  }
  if (name == "localhost" || name == "127.0.0.1") return true;
  const std::string domain = ascii_lower(service_domain);
  // With no service domain configured the last rule must not run: the suffix would be a bare ".",
  // which a name ending in a dot would match.
  if (domain.empty()) return false;
  // The dot keeps "badexample.org" from passing for "example.org", and the length test refuses
  // ".example.org", which has nothing before the dot.
  return name == domain || (name.size() > domain.size() + 1 && name.ends_with("." + domain));
}

// A missing token and an empty one both come back as an empty string; only a repeated field is an
// error. Names are decoded before the comparison, so "tok%65n=a" counts as the token field too.
Result<std::string> read_token_query(std::string_view target) {
  std::optional<std::string> token;
  for (std::string_view piece : split(query_of(target), '&')) {
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    std::string name = form_decode(piece.substr(0, eq));
    if (name != "token") continue;
    if (token) return Error{"duplicate field `token`"};
    token = eq == std::string_view::npos ? std::string{} : form_decode(piece.substr(eq + 1));
  }
  return token.value_or(std::string{});
}

// Takes the first entry of the client's list and trims blanks: " chat, other" gives "chat". An
// empty result means that nothing usable was offered.
std::string choose_subprotocol(std::optional<std::string_view> offered) {
  if (!offered || !is_header_text(*offered)) return {};
  std::string_view first = offered->substr(0, offered->find(','));
  while (!first.empty() && (first.front() == ' ' || first.front() == '\t')) first.remove_prefix(1);
  while (!first.empty() && (first.back() == ' ' || first.back() == '\t')) first.remove_suffix(1);
  return std::string(first);
}

// An empty result means no redirect is needed. The new address carries "kiosk=1" itself, so the
// browser's second request ends here instead of looping. "/?a=b" becomes
// "/?kiosk=1&lan_only=1&a=b".
std::string kiosk_redirect_target(std::string_view target) {
  auto q = target.find('?');
  std::string_view query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
  if (q != std::string_view::npos) {
    for (std::string_view piece : split(query, '&')) {
      if (piece == "kiosk=1") return {};
    }
  }
  std::string location = "/?kiosk=1&lan_only=1";
  if (!query.empty()) {
    location += '&';
    location += query;
  }
  return location;
}

std::string_view mime_type_for(std::string_view file_name) {
  // The size must match the rows: a larger number would leave empty extensions at the end. Each
  // extension starts at its only dot, so ".js" cannot match "data.json" and the order is free.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  }};
  for (const auto& [ext, type] : kTypes) {
    if (ends_with_ascii_ci(file_name, ext)) return type;
  }
  return "application/octet-stream";
}

std::optional<std::filesystem::path> resolve_app_file(const std::filesystem::path& root, std::string_view target) {
  // The query is cut before decoding, so an escaped "%3F" stays part of the file name.
  std::string_view path = target.substr(0, target.find_first_of("?#"));
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::optional<std::string> decoded = path_decode(path);
  if (!decoded) return std::nullopt;
  std::filesystem::path relative;
  // Splitting follows decoding, so "%2e%2e" and "%2F" are judged as the ".." and "/" they stand
  // for.
  for (std::string_view segment : split(*decoded, '/')) {
    if (segment.empty() || segment == ".") continue;
    // No step up, and no backslash that another layer might read as a separator.
    if (segment == ".." || segment.find('\\') != std::string_view::npos) return std::nullopt;
    relative /= std::string(segment);
  }
  std::error_code ec;
  // The root is resolved too, because the containment test compares it with a resolved file.
  // Resolving fails for a path that does not exist, so a missing file ends here as nullopt.
  const std::filesystem::path base = std::filesystem::canonical(root, ec);
  if (ec) return std::nullopt;
  std::filesystem::path file = std::filesystem::canonical(base / relative, ec);
  if (ec) return std::nullopt;
  if (std::filesystem::is_directory(file, ec)) file = std::filesystem::canonical(file / "index.html", ec);
  // A link that points out of the folder resolves outside it and is refused.
  if (ec || !inside(base, file) || !std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  return file;
}

}  // namespace tunevane::lan
