// The show generation: a show reset raises it before anything else, so the autosave can
// tell a save of the old show from one of the new. Atomic; read without a lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "host-app/state_kind.hpp"

namespace tunevane::app {

struct ShowGeneration {
  std::atomic<uint64_t> value{0};
};

template <>
struct ManagedState<ShowGeneration> {
  static constexpr StateKind kind = StateKind::ShowGeneration;
};

}  // namespace tunevane::app
