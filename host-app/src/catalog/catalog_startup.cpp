#include "host-app/catalog_startup.hpp"

#include <malloc.h>
#include <sys/stat.h>

#include <system_error>
#include <thread>

#include "catalog/reparse_pass.hpp"
#include "common/log.hpp"
#include "host-app/catalog_commands.hpp"
#include "host-app/event_names.hpp"

namespace tunevane::app {
namespace {

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

template <typename Body>
Status start_detached(const char* what, Body body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    return Error{fmt::format("cannot start the {} thread: {}", what, e.what())};
  }
  return ok_status();
}

}  // namespace

Status start_reparse_pass(const std::string& db_path) {
  return start_detached("catalog re-parse", [db_path] {
    catalog::reparse_unparsed_songs(db_path);
    // The last of the start's passes: what they freed goes back to the system instead of
    // staying, for the rest of the night, in the arenas of the threads that freed it.
    ::malloc_trim(0);
  });
}

Result<StartupLibrary> start_saved_library(const AppHandle& app, const std::string& db_path,
                                           const std::optional<std::string>& saved_folder,
                                           std::shared_ptr<catalog::DurationCache> durations,
                                           std::shared_ptr<StartupGate> rescan_gate) {
  StartupLibrary library;
  if (!saved_folder) return library;
  library.root = saved_folder;
  Result<std::unique_ptr<LibraryWatcherHandle>> started =
      spawn_app_library_watcher(app, db_path, *saved_folder, std::move(durations), std::move(rescan_gate));
  if (started.ok()) {
    library.watcher = std::move(started).value();
    return library;
  }
  log("Failed to auto-start library watcher for {}: {}", *saved_folder, started.error());
  // A folder that is still there needs no notice, even though watching it failed.
  if (!is_directory(*saved_folder)) {
    TRY(start_detached("library-root notice", [weak = std::weak_ptr<App>(app), folder = *saved_folder] {
      notify_library_root_missing(weak, folder);
    }));
  }
  return library;
}

void notify_library_root_missing(std::weak_ptr<App> app, std::string folder,
                                 std::function<void(std::chrono::seconds)> sleep) {
  if (sleep)
    sleep(kLibraryRootNoticeDelay);
  else
    std::this_thread::sleep_for(kLibraryRootNoticeDelay);  // resumes after signals for the time left
  if (std::shared_ptr<App> live = app.lock()) live->emit(kLibraryRootMissingEvent, nlohmann::json(folder));
}

}  // namespace tunevane::app
