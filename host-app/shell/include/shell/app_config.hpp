// The application configuration compiled into the program: identity, the five window
// definitions, the security policy, the grants of the shell's own commands and the
// plug-in settings. `build_app_context` turns it into one value at start-up; nothing in
// it is read from a file or changed at run time. Pure data; any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/acl.hpp"

namespace tunevane::shell {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kLyricsWindow = "lyrics";
inline constexpr std::string_view kRotationWindow = "rotation";
inline constexpr std::string_view kPreviewWindow = "preview";
inline constexpr std::string_view kShortcutsWindow = "shortcuts";

struct SemanticVersion {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release;  // empty for a release
  std::string build;
};

// "1.30.0", "2.0.0-beta.1+abc"; none when the text is not a semantic version.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);
// Precedence order of semantic versions (build metadata ignored): <0, 0, >0.
int compare_versions(const SemanticVersion& a, const SemanticVersion& b);

struct AppIdentity {
  std::string product_name;
  std::string version;
  SemanticVersion semantic_version;
  std::string identifier;
  std::string package_name;
  std::string package_description;
  std::string authors;
};

struct WindowConfig {
  std::string label;
  std::string title;
  std::string document = "index.html";
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  bool visible = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool drag_drop = true;  // the shell's own handling of dropped files
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool focus = true;
  bool fullscreen = false;
  bool maximized = false;
};

struct SecuritySettings {
  std::string production_policy;
  std::string development_policy;
};

// The window-state plug-in's options.
struct WindowStateSettings {
  std::vector<std::string> deny_list;
  std::string file_name = ".window-state.json";
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of a minisign public-key file
};

// 32 x 32 RGBA, rows from the top.
struct WindowIcon {
  static constexpr int kSize = 32;
  std::vector<uint8_t> rgba;
};

struct AppContext {
  AppIdentity identity;
  std::vector<WindowConfig> windows;  // in creation order
  SecuritySettings security;
  GrantTable grants;
  nlohmann::json plugin_settings;  // {"updater": {"endpoints": [...], "pubkey": "..."}}
  WindowStateSettings window_state;
  WindowIcon icon;
  std::vector<std::string> icon_files;
  bool dev_frontend = false;  // load from `dev_url` instead of the embedded assets
  std::string dev_url;
  std::string frontend_folder;
};

// Any thread; every call yields the same value.
AppContext build_app_context();

// The updater's settings out of the plug-in settings.
UpdaterSettings updater_settings(const AppContext& context);

}  // namespace tunevane::shell
