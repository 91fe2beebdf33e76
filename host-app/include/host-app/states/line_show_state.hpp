// The live show as a managed state: one rotation::LineShow behind the one mutex of the
// show. Every reader and writer of the show takes it; it comes before the
// song-files, database, watcher and server locks.
#pragma once

#include <mutex>

#include "host-app/state_kind.hpp"
#include "rotation-engine/line_show.hpp"

namespace tunevane::app {

struct LineShowState {
  std::mutex mutex;
  rotation::LineShow show;
};

template <>
struct ManagedState<LineShowState> {
  static constexpr StateKind kind = StateKind::LineShow;
};

}  // namespace tunevane::app
