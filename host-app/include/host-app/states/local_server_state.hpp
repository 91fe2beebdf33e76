// The LAN singer server (while it runs), the runtime it and the host links run on, and
// the two host links (while they exist), one value behind one mutex. Lock `LineShow`
// first when both are needed; this lock comes before `DbState` and the hub's own.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "host-app/state_kind.hpp"

namespace tunevane::lan {
class LanServer;
class ServerHub;
class ServerRuntime;
}  // namespace tunevane::lan

namespace tunevane::app {

class HostLinkHandle;
struct RotationUpdateSources;

struct LocalServerState {
  LocalServerState();
  ~LocalServerState();

  std::mutex mutex;
  std::unique_ptr<lan::ServerRuntime> runtime;
  std::optional<std::string> addr;             // the address shown to users: LAN host and port
  std::shared_ptr<HostLinkHandle> lan_link;    // the desktop's own link to its LAN server
  std::shared_ptr<HostLinkHandle> cloud_link;  // the link to the cloud relay
  std::shared_ptr<lan::ServerHub> hub;
  std::unique_ptr<lan::LanServer> server;      // stopping it is the shutdown signal
  std::optional<bool> kiosk;
  // Titles, song lengths and the playback position for the snapshots sent to phones;
  // set once at start-up, read without the lock afterwards. Null: labels and 240 s.
  std::shared_ptr<const RotationUpdateSources> rotation_sources;
  // Where the running server is remembered until it stops; set once at start-up.
  std::filesystem::path record_file;
  // Tells the windows the line changed; set once at start-up, read without the lock.
  // Called with the show's lock held; must not wait.
  std::function<void()> line_changed;
};

// Lock held. Tells every phone the show ended, closes the desktop's LAN link, stops the
// server and forgets it, then announces the absent LAN address to the cloud relay.
void stop_lan_server(LocalServerState& locked);
// Lock held. At the program's end: as `stop_lan_server`, and returns once every phone
// has heard the show ended and had its close frame (a second at most); the cloud link is
// dropped without a word.
void end_show_for_exit(LocalServerState& locked);

template <>
struct ManagedState<LocalServerState> {
  static constexpr StateKind kind = StateKind::LocalServerState;
};

}  // namespace tunevane::app
