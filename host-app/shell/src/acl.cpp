/*
 * Decides which "plugin:" commands the page in each window may call. Manifests turn a plug-in's
 * commands into named permissions, capabilities tie window labels to references to those
 * permissions, and resolve_grants flattens both into one table keyed by full command name. A check
 * at call time is then a lookup in that table and knows nothing of permission names. Denials are
 * kept beside the allowances and win over them, and a command without a matching grant is refused.
 */
#include "shell/acl.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace tunevane::shell {
namespace {

using Names = std::vector<std::string>;

// Commands are spelt with underscores and permissions with hyphens: "allow-" and "set_focus" give
// "allow-set-focus", the form the capabilities refer to.
std::string permission_id(std::string_view prefix, std::string_view command) {
  std::string id(prefix);
  for (char c : command) id += c == '_' ? '-' : c;
  return id;
}

// A manifest with one allow- and one deny- permission per command; `defaults` names the
// commands of its default set, in order.
Manifest plain_manifest(std::string key, const Names& commands, const Names& defaults) {
  Manifest m;
  m.key = std::move(key);
  for (const std::string& c : commands) {
    m.permissions[permission_id("allow-", c)] = Permission{permission_id("allow-", c), {c}, {}};
    m.permissions[permission_id("deny-", c)] = Permission{permission_id("deny-", c), {}, {c}};
  }
  // A default that is missing from `commands` would have no permission behind it, and
  // Resolver::expand would drop it without a word.
  for (const std::string& c : defaults) m.default_set.push_back(permission_id("allow-", c));
  return m;
}

// `a` is a copy, so shell_manifests can extend a default list here and still pass the unextended
// list as the default set.
Names concat(Names a, const Names& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// These are the whole default set of "core:window", so a name added here is granted to every
// window whose capability holds "core:default".
const Names kWindowQueries = {
    "get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
    "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
    "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title",
    "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme",
    "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize"};

// Known to "core:window" but outside its default set: a capability must name each one it wants, as
// "core:window:allow-hide" does.
const Names kWindowActions = {
    "center", "close", "create", "destroy", "hide", "maximize", "minimize", "request_user_attention",
    "set_always_on_bottom", "set_always_on_top", "set_background_color", "set_badge_count", "set_badge_label",
    "set_closable", "set_content_protected", "set_cursor_grab", "set_cursor_icon", "set_cursor_position",
    "set_cursor_visible", "set_decorations", "set_effects", "set_enabled", "set_focus", "set_focusable",
    "set_fullscreen", "set_icon", "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size",
    "set_minimizable", "set_overlay_icon", "set_position", "set_progress_bar", "set_resizable", "set_shadow",
    "set_simple_fullscreen", "set_size", "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title",
    "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging",
    "toggle_maximize", "unmaximize", "unminimize"};

// Serves as both the commands and the defaults of "core:menu", so nothing listed here needs a
// permission of its own in a capability. kTray is used the same way.
const Names kMenu = {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
                     "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled",
                     "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp",
                     "is_checked", "set_checked", "set_icon"};

const Names kTray = {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
                     "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
                     "set_show_menu_on_left_click"};

// The plug-in name of a manifest key: "core:window" -> "window", "dialog" -> "dialog".
std::string_view plugin_name(std::string_view key) {
  // Command names leave out the "core:" part, so "show" of "core:window" is called as
  // "plugin:window|show". Two keys that differ only in that prefix would therefore share their
  // grants.
  return key.starts_with("core:") ? key.substr(5) : key;
}

// Holds a reference only, and expand hands out pointers into the manifests, so the vector must
// outlive the resolver and its results and stay unchanged meanwhile.
struct Resolver {
  const std::vector<Manifest>& manifests;

  const Manifest* manifest(std::string_view key) const {
    for (const Manifest& m : manifests) {
      if (m.key == key) return &m;
    }
    return nullptr;
  }

  // Expands one reference into (manifest, permission) pairs; sets expand recursively.
  void expand(std::string_view ref, std::vector<std::pair<const Manifest*, const Permission*>>& out, int depth) const {
    // Default sets may refer to other default sets; the limit ends a cycle among them.
    // "core:default" goes one level down, to sets such as "core:window:default".
    if (depth > 8) return;
    // The last colon is the divider because keys contain colons too: "core:window:allow-show"
    // splits into "core:window" and "allow-show", "core:default" into "core" and "default".
    size_t colon = ref.rfind(':');
    if (colon == std::string_view::npos) return;
    std::string_view key = ref.substr(0, colon);
    std::string_view id = ref.substr(colon + 1);
    const Manifest* m = manifest(key);
    if (m == nullptr) return;
    if (id == "default") {
      for (const std::string& member : m->default_set) {
        // A member is a permission of this manifest or a reference of its own.
        if (m->permissions.count(member) != 0) {
          out.emplace_back(m, &m->permissions.at(member));
        } else {
          // "core" has no permissions itself, so each of its members, such as "core:path:default",
          // is resolved here as a full reference.
          expand(member, out, depth + 1);
        }
      }
      return;
    }
    auto it = m->permissions.find(std::string(id));
    // An unknown permission adds nothing and raises no error; a misspelt allow- reference shows
    // only later, as a refused command.
    if (it != m->permissions.end()) out.emplace_back(m, &it->second);
  }
};

}  // namespace

// Keys must be unique, since Resolver::manifest returns the first match. The order of the steps
// does not matter to lookups, and the result is sorted by key at the end.
std::vector<Manifest> shell_manifests() {
  std::vector<Manifest> manifests;
  Manifest core;
  core.key = "core";
  // Each entry must match the key of a manifest added below, or that part of "core:default"
  // silently grants nothing.
  core.default_set = {"core:path:default",  "core:event:default",     "core:window:default",
                      "core:webview:default", "core:app:default",     "core:image:default",
                      "core:resources:default", "core:menu:default", "core:tray:default"};
  manifests.push_back(core);
  const Names app_defaults = {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener",
                              "remove_listener", "supports_multiple_windows"};
  // The extra commands get permissions but stay out of the default set, so "set_app_theme" is
  // refused until a capability names "core:app:allow-set-app-theme".
  manifests.push_back(plain_manifest(
      "core:app",
      concat(app_defaults, {"app_hide", "app_show", "default_window_icon", "fetch_data_store_identifiers",
                            "remove_data_store", "set_app_theme", "set_dock_visibility"}),
      app_defaults));
  const Names events = {"listen", "unlisten", "emit", "emit_to"};
  manifests.push_back(plain_manifest("core:event", events, events));
  const Names image = {"new", "from_bytes", "from_path", "rgba", "size"};
  manifests.push_back(plain_manifest("core:image", image, image));
  manifests.push_back(plain_manifest("core:menu", kMenu, kMenu));
  const Names path = {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
                      "is_absolute"};
  manifests.push_back(plain_manifest("core:path", path, path));
  manifests.push_back(plain_manifest("core:resources", {"close"}, {"close"}));
  manifests.push_back(plain_manifest("core:tray", kTray, kTray));
  const Names webview_defaults = {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"};
  manifests.push_back(plain_manifest(
      "core:webview",
      concat(webview_defaults,
             {"clear_all_browsing_data", "create_webview", "create_webview_window", "print", "reparent",
              "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus", "set_webview_position",
              "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide", "webview_show"}),
      webview_defaults));
  manifests.push_back(plain_manifest("core:window", concat(kWindowQueries, kWindowActions), kWindowQueries));

  Manifest dialog = plain_manifest("dialog", {"message", "open", "save"}, {"message", "save", "open"});
  // "ask" and "confirm" are older names of the message box: both stand for `message`.
  for (std::string alias : {"ask", "confirm"}) {
    // The grant is for the real command: "dialog:allow-ask" yields "plugin:dialog|message", and
    // denying either alias blocks the message box as a whole.
    dialog.permissions["allow-" + alias] = Permission{"allow-" + alias, {"message"}, {}};
    dialog.permissions["deny-" + alias] = Permission{"deny-" + alias, {}, {"message"}};
  }
  manifests.push_back(dialog);
  manifests.push_back(plain_manifest("process", {"exit", "restart"}, {"exit", "restart"}));
  const Names updater = {"check", "download", "install", "download_and_install"};
  manifests.push_back(plain_manifest("updater", updater, updater));
  const Names window_state = {"filename", "restore_state", "save_window_state"};
  manifests.push_back(plain_manifest("window-state", window_state, window_state));
  std::sort(manifests.begin(), manifests.end(), [](const Manifest& a, const Manifest& b) { return a.key < b.key; });
  return manifests;
}

// Windows are listed by label, and a window in none of these capabilities gets no shell command at
// all. A label in several would hold the grants and denials of them all.
std::vector<Capability> shell_capabilities() {
  return {
      {"main-window-access",
       {"main"},
       {"core:default", "core:window:allow-set-focus", "core:window:allow-show", "core:window:allow-unminimize",
        "dialog:default", "process:default", "updater:default"}},
      {"display-window-access", {"lyrics", "preview", "rotation"}, {"core:default", "core:window:allow-hide"}},
      {"shortcuts-window-access", {"shortcuts"}, {"core:default", "core:window:allow-hide"}},
  };
}

GrantTable resolve_grants(const std::vector<Manifest>& manifests, const std::vector<Capability>& capabilities) {
  GrantTable table;
  Resolver resolver{manifests};
  for (const Capability& cap : capabilities) {
    std::vector<std::pair<const Manifest*, const Permission*>> perms;
    for (const std::string& ref : cap.permissions) resolver.expand(ref, perms, 0);
    // Allowed and denied names are tracked apart, so a denial is still recorded when the same
    // capability also allows the command. Both sets start empty for each capability, which lets
    // several capabilities grant one command to different windows.
    std::set<std::string> allowed_once, denied_once;
    // Plain names, not a structured binding: clang before 16 cannot capture one in a lambda.
    for (const auto& entry : perms) {
      const Manifest* m = entry.first;
      const Permission* p = entry.second;
      auto add = [&](const std::vector<std::string>& commands, auto& target, std::set<std::string>& once) {
        for (const std::string& c : commands) {
          std::string full = fmt::format("plugin:{}|{}", plugin_name(m->key), c);
          // Different permissions can lead to one command: "dialog:allow-message" and
          // "dialog:allow-ask" both give "plugin:dialog|message", and the second is skipped.
          if (!once.insert(full).second) continue;  // one grant per capability
          target[full].push_back(Grant{cap.identifier, cap.windows, {}, true});
        }
      };
      add(p->allows, table.allowed, allowed_once);
      add(p->denies, table.denied, denied_once);
    }
  }
  return table;
}

// This prefix decides the route in handle_bridge_call: names that have it are checked against the
// grants, the others go to the app's own handler without that check.
bool is_shell_command(std::string_view command) { return command.starts_with("plugin:"); }

// With the capabilities above, "rotation" may call "plugin:window|hide" through
// display-window-access, while "main" is refused because its only grants for window actions are
// set_focus, show and unminimize.
Status check_shell_command(const GrantTable& table, std::string_view command, std::string_view window_label,
                           bool local_origin) {
  auto refuse = [&] { return Error{fmt::format("Command {} not allowed by ACL", command)}; };
  auto admits = [&](const std::vector<Grant>& grants) {
    return std::any_of(grants.begin(), grants.end(), [&](const Grant& g) {
      // A grant limited to the local origin does not cover a call from elsewhere.
      // handle_bridge_call can pass true because handle_app_request has already turned away views
      // that do not show the program's own page.
      if (g.local_origin && !local_origin) return false;
      return std::find(g.windows.begin(), g.windows.end(), window_label) != g.windows.end();
    });
  };
  std::string key(command);
  // Denials must be looked up first, or an allowance would hide them. A denial counts only for the
  // windows it lists, so the other windows keep their grants.
  if (auto d = table.denied.find(key); d != table.denied.end() && admits(d->second)) return refuse();
  auto it = table.allowed.find(key);
  if (it == table.allowed.end() || !admits(it->second)) return refuse();
  return ok_status();
}

}  // namespace tunevane::shell
