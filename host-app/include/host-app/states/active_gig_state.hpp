// The gig selected for the show, if any. Guarded by its one mutex.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "host-app/state_kind.hpp"

namespace tunevane::app {

struct ActiveGig {
  std::string gig_id;
  std::string gig_label;
};

struct ActiveGigState {
  std::mutex mutex;
  std::optional<ActiveGig> gig;
};

template <>
struct ManagedState<ActiveGigState> {
  static constexpr StateKind kind = StateKind::ActiveGigState;
};

}  // namespace tunevane::app
