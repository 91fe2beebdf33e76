// The permission check of the shell's own commands ("plugin:window|hide", ...): the
// manifests of the shell core and its plug-ins, the three capabilities of the window
// groups, and the grant table resolved from them. The program's own commands are not
// looked up here. Pure logic; any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tunevane::shell {

// A grant admits a call from a page of the front end itself, in one of the windows.
struct Grant {
  std::string capability;
  std::vector<std::string> windows;  // plain labels
  std::vector<std::string> webviews;
  bool local_origin = true;
};

struct GrantTable {
  std::map<std::string, std::vector<Grant>> allowed;  // full command name -> grants
  std::map<std::string, std::vector<Grant>> denied;
};

struct Permission {
  std::string identifier;               // "allow-hide"
  std::vector<std::string> allows;      // commands
  std::vector<std::string> denies;
};

struct Manifest {
  std::string key;                      // "core:window", "dialog"
  std::vector<std::string> default_set;  // permission references, in order
  std::map<std::string, Permission> permissions;
};

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> permissions;  // "core:default", "core:window:allow-show"
};

// The fourteen manifests, ordered by key.
std::vector<Manifest> shell_manifests();
std::vector<Capability> shell_capabilities();

// Resolves capabilities against manifests; unknown references are skipped.
GrantTable resolve_grants(const std::vector<Manifest>& manifests, const std::vector<Capability>& capabilities);

// "Command {} not allowed by ACL" unless a grant admits `command` for the window.
// `local_origin` tells whether the calling page is one of the front end's own.
Status check_shell_command(const GrantTable& table, std::string_view command, std::string_view window_label,
                           bool local_origin);

// True for names of the shell's own commands ("plugin:" + plug-in + "|" + command).
bool is_shell_command(std::string_view command);

}  // namespace tunevane::shell
