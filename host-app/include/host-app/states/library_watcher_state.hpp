// The library watcher as a managed state: the running watcher (dropping it stops the
// watching) and the watched library folder. Guarded by its one mutex.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "host-app/state_kind.hpp"

namespace tunevane::app {

// A running watcher; it watches while the handle is kept.
class LibraryWatcherHandle {
 public:
  virtual ~LibraryWatcherHandle() = default;
  // False while its folder is gone; it watches again once the folder is back. Any thread.
  virtual bool watching() const { return true; }
};

struct LibraryWatcherState {
  std::mutex mutex;
  std::unique_ptr<LibraryWatcherHandle> watcher;
  std::optional<std::string> library_path;
};

template <>
struct ManagedState<LibraryWatcherState> {
  static constexpr StateKind kind = StateKind::LibraryWatcherState;
};

}  // namespace tunevane::app
