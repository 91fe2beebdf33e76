// The track-identification batch: running and cancel-requested flags, atomic.
#pragma once

#include <atomic>

#include "host-app/state_kind.hpp"

namespace tunevane::app {

struct IdentifyState {
  std::atomic<bool> running{false};
  std::atomic<bool> cancel{false};
};

template <>
struct ManagedState<IdentifyState> {
  static constexpr StateKind kind = StateKind::IdentifyState;
};

}  // namespace tunevane::app
