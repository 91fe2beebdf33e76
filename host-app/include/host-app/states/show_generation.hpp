// The show generation: a show reset raises it before anything else, so the autosave can
// tell a save of the old show from one of the new. Atomic; read without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "host-app/state_kind.hpp"

namespace tunevane::app {

struct ShowGeneration {
  std::atomic<uint64_t> value{0};
  // The persistence lock. Every save of the show holds it from reading `value` until its
  // file is in place; the show reset holds it from replacing the show until it has
  // removed the session file. So the old show can never reach the disk after the reset
  // removed it. Taken before every other lock of the show.
  std::mutex persist_mutex;
};

template <>
struct ManagedState<ShowGeneration> {
  static constexpr StateKind kind = StateKind::ShowGeneration;
};

}  // namespace tunevane::app
