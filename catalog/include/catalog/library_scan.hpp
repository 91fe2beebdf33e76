// The library scan: brings the catalog in line with a library folder. It walks the
// folder, prepares every song file on all cores, writes new and changed songs in one
// transaction, removes the rows of vanished files and remembers the folder, unless the
// folder looks wrong (then it writes nothing else), updates the manufacturer list and
// reports progress. Songs whose files the program itself moved into the library's
// quarantine leave first, whatever the folder looks like.
// Blocking; run it off the threads that answer commands. It opens and closes its own
// connection and takes no application lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace tunevane::catalog {

inline constexpr std::string_view kScanPhaseScanning = "scanning";
inline constexpr std::string_view kScanPhaseImporting = "importing";
inline constexpr std::string_view kScanPhaseDone = "done";

// The payload of the "scan-progress" event.
struct ScanProgress {
  std::string_view phase;  // one of the three phases above
  uint64_t done = 0;
  uint64_t total = 0;
};

// What the scan reports while it runs. Every member may be empty.
struct ScanCallbacks {
  // Any thread, several at once: the workers report their own counts, so a higher count
  // can arrive before a lower one.
  std::function<void(const ScanProgress&)> progress;
  // One diagnostic line; standard error when empty. Any thread.
  std::function<void(std::string_view)> diagnostic;
  // After the import committed, on the scan's thread: songs whose duration could not be
  // measured before deserve another try.
  std::function<void()> import_committed;
  // Asked between the scan's steps; true ends the scan, before it writes anything, with
  // the error "Scan stopped". Any thread.
  std::function<bool()> stopping;
};

inline constexpr std::string_view kScanStopped = "Scan stopped";

struct ScanOutcome {
  uint64_t songs_imported = 0;  // new files and files whose size or CD+G file changed
  int64_t total_songs = 0;      // rows of `songs` afterwards
  std::optional<std::string> warning;  // set when the folder looked wrong and nothing was written
};

// Fails with "Library path is not a directory: {}" unless the path (links followed)
// names a folder.
Status check_library_folder(const std::string& library_folder);

// The library folder as it is stored: absolute and normalised ("." and ".." folded, no
// trailing separator). A relative folder is taken against the working folder at this
// moment; an empty one, or one the working folder cannot be found for, is refused.
Result<std::string> absolute_library_folder(std::string_view given);

// Scans `library_folder` (used as given) into the catalog file at `db_path`.
Result<ScanOutcome> scan_library(const std::string& db_path, const std::string& library_folder,
                                 const ScanCallbacks& callbacks);

// {"phase", "done", "total"}
nlohmann::ordered_json scan_progress_json(const ScanProgress& progress);
// {"songs_imported", "total_songs", "warning"}
nlohmann::ordered_json scan_outcome_json(const ScanOutcome& outcome);

}  // namespace tunevane::catalog
