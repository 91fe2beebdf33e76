// The library folder's commands: the full scan, and starting, stopping and reporting
// the watcher that follows the folder between scans.
#include "catalog/library_scan.hpp"
#include "catalog/library_watcher.hpp"
#include "catalog_command_parts.hpp"
#include "host-app/catalog_commands.hpp"
#include "host-app/event_names.hpp"
#include "host-app/states.hpp"

namespace tunevane::app {
namespace {

// Keeps the catalog's watcher running for as long as the state holds it.
class CatalogLibraryWatcher final : public LibraryWatcherHandle {
 public:
  explicit CatalogLibraryWatcher(std::unique_ptr<catalog::DebouncedWatcher> watcher) : watcher_(std::move(watcher)) {}
  bool watching() const override { return watcher_->watching(); }

 private:
  std::unique_ptr<catalog::DebouncedWatcher> watcher_;
};

// Emits to every window while the application lives. The watcher's thread holds the
// event sink, never the application: the application's end is what stops that thread
// and waits for it, so an end that ran on it would wait for itself.
struct WatcherEmitter {
  std::weak_ptr<App> app;
  std::shared_ptr<EventSink> sink;

  void operator()(std::string_view event, const nlohmann::ordered_json& payload) const {
    if (!app.expired()) sink->deliver(event, dump_json(payload));
  }
};

// {"running", "library_path"}, as get_library_watcher_status answers.
nlohmann::ordered_json watcher_status_json(bool running, const std::optional<std::string>& folder) {
  nlohmann::ordered_json status;
  status["running"] = running;
  status["library_path"] = folder ? nlohmann::ordered_json(*folder) : nlohmann::ordered_json(nullptr);
  return status;
}

catalog::LibraryEventSinks app_sinks(const AppHandle& app, std::shared_ptr<catalog::DurationCache> durations,
                                     const std::string& folder) {
  WatcherEmitter emit{app, app->event_sink()};
  catalog::LibraryEventSinks sinks;
  sinks.file_added = [emit](const catalog::LibraryFileAdded& added) {
    emit(kLibraryFileAddedEvent, catalog::library_file_added_json(added));
  };
  sinks.file_removed = [emit](const catalog::LibraryFileRemoved& removed) {
    emit(kLibraryFileRemovedEvent, catalog::library_file_removed_json(removed));
  };
  sinks.failure = [emit](const catalog::LibraryWatchFailure& failure) {
    emit(kLibraryWatcherErrorEvent, catalog::library_watch_failure_json(failure));
  };
  sinks.file_arrived = [durations] {
    if (durations) durations->forget_probe_failures();
  };
  // The windows show whether the folder is watched; a folder that went and came back
  // changes that without any command.
  sinks.watching = [emit, folder](bool watching) {
    emit(kLibraryWatcherStatusEvent, watcher_status_json(watching, folder));
  };
  return sinks;
}

Outcome start_library_watcher(CommandCall& call, const std::shared_ptr<catalog::DurationCache>& durations) {
  TRY_ASSIGN(const std::string folder, catalog::absolute_library_folder(call.arg<std::string>("libraryPath")));
  const std::string db_path = copy_db_path(*call.state<DbState>());
  // Started before the lock is taken; the old watcher goes only once the new one runs.
  TRY_ASSIGN(std::unique_ptr<LibraryWatcherHandle> started,
             spawn_app_library_watcher(call.app().handle(), db_path, folder, durations));
  auto state = call.state<LibraryWatcherState>();
  std::lock_guard lock(state->mutex);
  state->watcher = std::move(started);
  state->library_path = folder;
  return nullptr;
}

Outcome stop_library_watcher(CommandCall& call) {
  auto state = call.state<LibraryWatcherState>();
  std::lock_guard lock(state->mutex);
  state->watcher.reset();
  state->library_path.reset();
  return nullptr;
}

Outcome get_library_watcher_status(CommandCall& call) {
  auto state = call.state<LibraryWatcherState>();
  nlohmann::ordered_json status;
  {
    std::lock_guard lock(state->mutex);
    status = watcher_status_json(state->watcher != nullptr && state->watcher->watching(), state->library_path);
  }
  return JsonText{dump_json(status)};
}

}  // namespace

Result<std::unique_ptr<LibraryWatcherHandle>> spawn_app_library_watcher(
    const AppHandle& app, const std::string& db_path, const std::string& folder,
    std::shared_ptr<catalog::DurationCache> durations, std::shared_ptr<StartupGate> rescan_gate) {
  catalog::LibraryEventSinks sinks = app_sinks(app, std::move(durations), folder);
  if (rescan_gate)
    sinks.before_catch_up = [rescan_gate](const std::function<bool()>& stopping) { rescan_gate->wait(stopping); };
  TRY_ASSIGN(std::unique_ptr<catalog::DebouncedWatcher> watcher,
             catalog::spawn_library_watcher(db_path, folder, std::move(sinks)));
  return std::unique_ptr<LibraryWatcherHandle>(std::make_unique<CatalogLibraryWatcher>(std::move(watcher)));
}

void install_library_watcher_commands(CommandBodies& bodies, std::shared_ptr<catalog::DurationCache> durations) {
  bodies.set_now("start_library_watcher",
                 [durations](CommandCall& call) -> Outcome { return start_library_watcher(call, durations); });
  bodies.set_now("stop_library_watcher", stop_library_watcher);
  bodies.set_now("get_library_watcher_status", get_library_watcher_status);
  bodies.set_blocking("scan_library_cmd", [durations](CommandCall& call) -> Outcome {
    TRY_ASSIGN(const std::string folder, catalog::absolute_library_folder(call.arg<std::string>("libraryPath")));
    TRY(catalog::check_library_folder(folder));
    auto watcher = call.state<LibraryWatcherState>();
    {
      std::lock_guard lock(watcher->mutex);
      watcher->watcher.reset();  // a scan rewrites what the watcher would report
    }
    const std::string db_path = copy_db_path(*call.state<DbState>());
    App& app = call.app();
    catalog::ScanCallbacks callbacks;
    callbacks.progress = [&app](const catalog::ScanProgress& progress) {
      app.emit_json_text(kScanProgressEvent, dump_json(catalog::scan_progress_json(progress)));
    };
    callbacks.import_committed = [&durations] {
      if (durations) durations->forget_probe_failures();
    };
    TRY_ASSIGN(catalog::ScanOutcome outcome, catalog::scan_library(db_path, folder, callbacks));
    // The folder becomes the library only once the scan took it as one; a folder that
    // looked wrong leaves the library where it was.
    if (!outcome.warning) {
      std::lock_guard lock(watcher->mutex);
      watcher->library_path = folder;
    }
    return JsonText{dump_json(catalog::scan_outcome_json(outcome))};
  });
}

}  // namespace tunevane::app
