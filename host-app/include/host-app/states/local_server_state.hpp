// The LAN singer server (while it runs) and the two host links (while they exist), one
// value behind one mutex. Lock `LineShow` first when both are needed.
#pragma once

#include <memory>
#include <mutex>

#include "host-app/state_kind.hpp"

namespace tunevane::app {

// Owned by the server and host-link sides; held here by handle only.
class LanServerHandle;
class HostLinkHandle;

struct LocalServerState {
  std::mutex mutex;
  std::shared_ptr<LanServerHandle> server;
  std::shared_ptr<HostLinkHandle> lan_link;    // the desktop's own link to its LAN server
  std::shared_ptr<HostLinkHandle> cloud_link;  // the link to the cloud relay
};

template <>
struct ManagedState<LocalServerState> {
  static constexpr StateKind kind = StateKind::LocalServerState;
};

}  // namespace tunevane::app
