// Remote requests held before they enter the line, each kept as the JSON object it
// arrived as. Guarded by its one mutex.
#pragma once

#include <nlohmann/json.hpp>

#include <mutex>
#include <vector>

#include "host-app/state_kind.hpp"

namespace tunevane::app {

struct PendingRequestsState {
  std::mutex mutex;
  std::vector<nlohmann::json> requests;
};

template <>
struct ManagedState<PendingRequestsState> {
  static constexpr StateKind kind = StateKind::PendingRequestsState;
};

}  // namespace tunevane::app
