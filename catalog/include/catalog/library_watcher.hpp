// The library watcher: keeps the catalog in step with the library folder while the host
// works, without a full scan. Each changed path, once quiet for 2 s, adds or refreshes
// the song of a new or changed file, or removes the songs of a vanished file or folder,
// and is reported through the sinks. Handling runs on the watcher's own thread, with a
// connection and one transaction of its own per batch (a path that fails takes back
// only its own writes); reports follow the commit. It takes no application lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "catalog/debounced_watcher.hpp"
#include "common/result.hpp"

namespace tunevane::catalog {

inline constexpr std::chrono::milliseconds kLibraryDebounce{2000};

// A song file that appeared or changed, as the catalog now holds it.
struct LibraryFileAdded {
  std::string filepath;  // library-relative
  std::string artist;    // as parsed from the file name
  std::string title;
  std::string format;    // "mp3g", "mp4", "mkv" or "avi"
  int64_t total_songs = 0;
};

// A file or folder that vanished and took catalog songs with it.
struct LibraryFileRemoved {
  std::string filepath;  // library-relative
  uint64_t removed = 0;
};

// A failure while handling one path (`path` set), or of the watcher itself.
struct LibraryWatchFailure {
  std::optional<std::string> path;
  std::string error;
};

// Where the watcher reports. Every member may be empty. Called on the watcher's thread.
struct LibraryEventSinks {
  std::function<void(const LibraryFileAdded&)> file_added;
  std::function<void(const LibraryFileRemoved&)> file_removed;
  std::function<void(const LibraryWatchFailure&)> failure;
  // A file was added: songs whose length could not be measured deserve another try.
  std::function<void()> file_arrived;
  // One diagnostic line (rejected zips); standard error when empty.
  std::function<void(std::string_view)> diagnostic;
  // Before each rescan that follows a start, on the watcher's thread: may wait (asking
  // `stopping` now and then) for the program to be ready for the rescan's load.
  std::function<void(const std::function<bool()>& stopping)> before_catch_up;
  // The rescan that follows the start ended, whatever its outcome.
  std::function<void()> caught_up;
  // Watching stopped, the library folder having gone, or started again on its return
  // (the rescan follows).
  std::function<void(bool watching)> watching;
};

struct LibraryEventContext {
  LibraryEventSinks sinks;
  std::string root;     // the library folder as given to the watcher
  std::string db_path;  // the catalog file
};

// Handles one delivery of the watcher: each settled path of a batch in turn.
void handle_library_events(const LibraryEventContext& context, const WatchDelivery& delivery);

// Starts watching `folder` for the catalog at `db_path`: checks that it is a folder,
// prepares the catalog and saves the folder as the library (kept even when watching
// then fails), tells `sinks.file_arrived`, then watches. Its thread first rescans the
// folder, so that songs whose files came or went while nothing watched follow too (a
// failed rescan goes to `sinks.failure`). A folder that goes away and comes back is
// looked for every `return_check`, then watched and rescanned again. A failure is the
// first step's text: "Library path is not a directory: {}", the database's, or the
// watcher's.
Result<std::unique_ptr<DebouncedWatcher>> spawn_library_watcher(
    const std::string& db_path, const std::string& folder, LibraryEventSinks sinks,
    std::chrono::milliseconds debounce = kLibraryDebounce,
    std::chrono::milliseconds return_check = DebouncedWatcher::kReturnCheck);

// {"filepath", "artist", "title", "format", "total_songs"}
nlohmann::ordered_json library_file_added_json(const LibraryFileAdded& added);
// {"filepath", "removed"}
nlohmann::ordered_json library_file_removed_json(const LibraryFileRemoved& removed);
// {"path", "error"}, or {"error"} for a failure of the watcher itself.
nlohmann::ordered_json library_watch_failure_json(const LibraryWatchFailure& failure);

}  // namespace tunevane::catalog
