// The catalog's part of start-up: the re-parse pass on a thread of its own, the library
// watcher on the saved folder, and the notice that the saved folder has gone. Main
// thread, during setup; each fails only when no thread can be started.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "catalog/duration_cache.hpp"
#include "common/result.hpp"
#include "host-app/app.hpp"
#include "host-app/startup_gate.hpp"
#include "host-app/states/library_watcher_state.hpp"

namespace tunevane::app {

inline constexpr std::chrono::seconds kLibraryRootNoticeDelay{3};

// Starts the re-parse pass over the catalog file on a detached thread.
Status start_reparse_pass(const std::string& db_path);

// What the library-root check leaves for LibraryWatcherState.
struct StartupLibrary {
  std::unique_ptr<LibraryWatcherHandle> watcher;  // none when no folder is saved or the start failed
  std::optional<std::string> root;                // the saved folder, gone or not
};

// Starts the watcher on the saved folder. When that fails a line goes to standard
// error, and when the folder is gone (or no folder) "library-root-missing" follows 3 s
// later from a thread of its own. With a gate, the watcher's first rescan waits for it.
Result<StartupLibrary> start_saved_library(const AppHandle& app, const std::string& db_path,
                                           const std::optional<std::string>& saved_folder,
                                           std::shared_ptr<catalog::DurationCache> durations,
                                           std::shared_ptr<StartupGate> rescan_gate = nullptr);

// The notice thread's body: waits (3 s on the monotonic clock unless `sleep` is given),
// then emits "library-root-missing" with the folder, if the application still lives.
void notify_library_root_missing(std::weak_ptr<App> app, std::string folder,
                                 std::function<void(std::chrono::seconds)> sleep = {});

}  // namespace tunevane::app
