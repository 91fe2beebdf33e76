/*
 * Picks the data directory: an absolute XDG_DATA_HOME wins, a relative or empty one is ignored in
 * favour of `.local/share` under HOME, and without HOME it is an error.
 */
#include "host-app/setup.hpp"

#include <cstdlib>

namespace tunevane::app {

Result<std::filesystem::path> default_data_directory() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg) / kAppIdentifier;
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return Error{"no home directory is known"};
  return std::filesystem::path(home) / ".local" / "share" / kAppIdentifier;
}

Status setup(App&, const SetupOptions&) { return ok_status(); }

}  // namespace tunevane::app
