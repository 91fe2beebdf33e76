// The one-time note about the start-up restore (a set-aside session file). Guarded by
// its one mutex.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "host-app/state_kind.hpp"

namespace tunevane::app {

struct RecoveryNoteState {
  std::mutex mutex;
  std::optional<std::string> note;

  // Any thread. The note, leaving the state empty: it is shown once.
  std::optional<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(note, std::nullopt);
  }
};

template <>
struct ManagedState<RecoveryNoteState> {
  static constexpr StateKind kind = StateKind::RecoveryNoteState;
};

}  // namespace tunevane::app
