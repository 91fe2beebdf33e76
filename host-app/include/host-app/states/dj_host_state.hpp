// The DJ side as a managed state. Each part has its own guard: the active flag is
// atomic, the engine slot and the two deck-path slots have a lock each.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "host-app/state_kind.hpp"

namespace tunevane::app {

// The running DJ engine; owned by the DJ side, held here by handle only.
class DjEngineHandle;

struct DjHostState {
  // Set by loading a track or starting the break music; cleared by dj_stop and by a
  // release when idle.
  std::atomic<bool> active{false};

  std::mutex engine_mutex;
  std::shared_ptr<DjEngineHandle> engine;  // empty until the engine is started

  // The file loaded into each deck; the autosave keeps them with the show.
  std::mutex deck_paths_mutex;
  std::array<std::optional<std::string>, 2> deck_paths;

  // The deck paths of the show restored at start-up, until the DJ side takes them once.
  std::mutex restored_deck_paths_mutex;
  std::array<std::optional<std::string>, 2> restored_deck_paths;
};

template <>
struct ManagedState<DjHostState> {
  static constexpr StateKind kind = StateKind::DjHostState;
};

}  // namespace tunevane::app
