// Remote requests held before they enter the line, each kept as the JSON object it
// arrived as. Guarded by its one mutex.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <vector>

#include "host-app/state_kind.hpp"

namespace tunevane::app {

// One held request. A value is never changed once held (a change puts a new one in its
// place), so a reader copies the list's pointers under the lock and reads the values
// after letting it go: the page reads the whole list after every request, and a deep
// copy of a thousand records each time would hold up the next request at the lock.
using HeldRequest = std::shared_ptr<const nlohmann::json>;

inline HeldRequest hold_request(nlohmann::json value) {
  return std::make_shared<const nlohmann::json>(std::move(value));
}

struct PendingRequestsState {
  std::mutex mutex;
  std::vector<HeldRequest> requests;
};

template <>
struct ManagedState<PendingRequestsState> {
  static constexpr StateKind kind = StateKind::PendingRequestsState;
};

}  // namespace tunevane::app
