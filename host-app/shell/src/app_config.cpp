/*
 * Assembles the fixed description of the program that the shell runs from: identity, windows,
 * security policies, command grants, plug-in settings and icon. build_app_context fills it from
 * build settings and from the tables of the access control code, and updater_settings later reads
 * the updater's part back out of the JSON stored there. The version functions parse and order
 * semantic versions; they depend on nothing else in the context.
 */
#include "shell/app_config.hpp"

#include <charconv>

#include "host-app/setup.hpp"
#include "shell/build_settings.hpp"
#include "shell/content_policy.hpp"

namespace tunevane::shell {
namespace {

// Accepts plain decimal digits only, up to the end of the text. A leading zero as in "01", a sign,
// trailing characters and a value too large for 64 bits all give false.
bool parse_number(std::string_view text, uint64_t& out) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

bool valid_identifiers(std::string_view text) {
  if (text.empty()) return false;
  size_t start = 0;
  // The bound is inclusive so that a trailing dot is caught: for "a." the second round starts at
  // 2, the text's size, finds an empty part and refuses it.
  while (start <= text.size()) {
    size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    for (char c : part) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

int compare_pre_release(std::string_view a, std::string_view b) {
  // A release ranks above any of its pre-releases.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  // Compares one dot-separated part per round, and the first difference decides: "rc.2" against
  // "rc.10" ties on "rc", then 2 < 10 gives -1.
  for (;;) {
    size_t da = a.find('.'), db = b.find('.');
    std::string_view pa = a.substr(0, da), pb = b.substr(0, db);
    uint64_t na = 0, nb = 0;
    bool num_a = parse_number(pa, na) || pa == "0", num_b = parse_number(pb, nb) || pb == "0";
    int c = 0;
    // Two numbers compare by value, a number ranks below a word, and two words compare by
    // character code, so "1" < "alpha" < "beta".
    if (num_a && num_b) c = na < nb ? -1 : (na > nb ? 1 : 0);
    else if (num_a != num_b) c = num_a ? -1 : 1;
    else c = pa < pb ? -1 : (pa > pb ? 1 : 0);
    if (c != 0) return c;
    // All parts so far were equal. If both texts end here they are equal; otherwise the one with
    // parts left ranks higher, so "alpha" < "alpha.1".
    if (da == std::string_view::npos || db == std::string_view::npos) {
      if (da == db) return 0;
      return da == std::string_view::npos ? -1 : 1;
    }
    a = a.substr(da + 1);
    b = b.substr(db + 1);
  }
}

// Sets only what all windows differ in; the other fields keep the defaults of WindowConfig until
// build_app_context changes them.
WindowConfig window(std::string_view label, std::string title, double width, double height) {
  WindowConfig w;
  w.label = std::string(label);
  w.title = std::move(title);
  w.width = width;
  w.height = height;
  return w;
}

// The default window icon: the logo's colours as a soft diagonal gradient, fully opaque.
WindowIcon default_icon() {
  WindowIcon icon;
  icon.rgba.resize(WindowIcon::kSize * WindowIcon::kSize * 4);
  for (int y = 0; y < WindowIcon::kSize; ++y) {
    for (int x = 0; x < WindowIcon::kSize; ++x) {
      // Runs from 0 at the top left to 255 at the bottom right, where x + y reaches 2 * (kSize -
      // 1).
      int t = (x + y) * 255 / (2 * (WindowIcon::kSize - 1));
      uint8_t* p = &icon.rgba[static_cast<size_t>((y * WindowIcon::kSize + x) * 4)];
      // The difference is negative for red, so the sum is done in int and narrowed last: t = 51
      // gives 255 - 160 * 51 / 255 = 223.
      p[0] = static_cast<uint8_t>(0xff + (0x5f - 0xff) * t / 255);
      p[1] = static_cast<uint8_t>(0x6b + (0xd0 - 0x6b) * t / 255);
      p[2] = static_cast<uint8_t>(0x5f + (0xff - 0x5f) * t / 255);
      p[3] = 0xff;
    }
  }
  return icon;
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  // The build part is cut off before the dash is sought, because it may contain dashes:
  // "1.2.3+a-b" has no pre-release.
  size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(v.build)) return std::nullopt;
    text = text.substr(0, plus);
  }
  size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.pre_release = std::string(text.substr(dash + 1));
    if (!valid_identifiers(v.pre_release)) return std::nullopt;
    text = text.substr(0, dash);
  }
  uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    size_t dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    std::string_view part = text.substr(0, dot);
    if (!(part == "0" || parse_number(part, *parts[i]))) return std::nullopt;
    if (part == "0") *parts[i] = 0;
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return v;
}

// Build metadata takes no part, so "1.0.0+a" and "1.0.0+b" compare equal although the two structs
// differ.
int compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  return compare_pre_release(a.pre_release, b.pre_release);
}

AppContext build_app_context() {
  AppContext c;
  c.identity.product_name = "Tunevane";
  c.identity.version = build::kVersion;
  // The build refuses a version that does not parse, so this always holds a value.
  c.identity.semantic_version = parse_semantic_version(build::kVersion).value_or(SemanticVersion{});
  c.identity.identifier = app::kAppIdentifier;
  c.identity.package_name = "tunevane-host";
  c.identity.authors = "The Tunevane developers";

  WindowConfig main = window(kMainWindow, "Tunevane", 1200, 800);
  main.visible = true;
  // With this off, on_drag_data returns before it stops the signal, so a drop on this window is
  // left to the web view.
  main.drag_drop = false;
  WindowConfig preview = window(kPreviewWindow, "Preview - Tunevane", 384, 320);
  preview.always_on_top = true;
  preview.skip_taskbar = true;
  WindowConfig shortcuts = window(kShortcutsWindow, "Keyboard Shortcuts - Tunevane", 760, 720);
  shortcuts.min_width = 620;
  shortcuts.min_height = 520;
  c.windows = {main, window(kLyricsWindow, "Lyrics - Tunevane", 800, 600),
               window(kRotationWindow, "Rotation - Tunevane", 800, 600), preview, shortcuts};

  PolicyHosts hosts{build::kFontStyleHost, build::kFontFileHost, build::kWebApiHost};
  // The base for each HTML page: serve_asset adds the script hashes and the nonce to it per
  // request.
  c.security.production_policy = production_policy(hosts);
  c.security.development_policy = development_policy(hosts, build::kDevUrl);
  c.grants = resolve_grants(shell_manifests(), shell_capabilities());
  // updater_settings reads these names back, so a renamed key must change in both places.
  // "endpoints" has to stay an array even with one entry.
  c.plugin_settings = {{"updater", {{"endpoints", {build::kUpdaterEndpoint}}, {"pubkey", build::kUpdaterPubkey}}}};
  c.window_state.deny_list = {std::string(kPreviewWindow), std::string(kShortcutsWindow)};
  c.icon = default_icon();
  c.icon_files = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
  // When set, load_front_end opens pages from dev_url instead of the app's own origin.
  c.dev_frontend = build::kDevFrontend;
  c.dev_url = build::kDevUrl;
  c.frontend_folder = "frontend";
  return c;
}

// at() throws if a setting is absent, so this needs a context whose "updater" entry has both keys,
// as build_app_context makes it.
UpdaterSettings updater_settings(const AppContext& context) {
  UpdaterSettings s;
  const nlohmann::json& u = context.plugin_settings.at("updater");
  for (const auto& e : u.at("endpoints")) s.endpoints.push_back(e.get<std::string>());
  s.pubkey = u.at("pubkey").get<std::string>();
  return s;
}

}  // namespace tunevane::shell
