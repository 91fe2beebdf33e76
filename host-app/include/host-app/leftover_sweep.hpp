// The start-up sweep of what the program's writers leave when a run is killed in the
// middle of a write: their temporaries in the data folder (the show, the upload queue,
// the rename journal, the window layout, a restore's copies, the stem packages waiting
// for review), the snapshots a restore was cut in, and beside the library its quarantine
// folders' part-copies and the stem service's partial packages. Only names the program
// makes, and only those changed before this process started: a writer of this run keeps
// its own. Exports and automatic backups sweep their own places when they next write.
#pragma once

#include <time.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/leftovers.hpp"
#include "common/result.hpp"

namespace tunevane::app {

struct LeftoverPlaces {
  std::filesystem::path data_dir;           // empty: no data folder of its own
  std::optional<std::string> library_root;  // the saved library folder
};

// Blocking; any thread. What went, and what could not.
SweepReport sweep_leftovers(const LeftoverPlaces& places, const timespec& cutoff);

// Runs sweep_leftovers on a thread of its own, so a slow library drive holds up nothing,
// with this process's start as the cutoff; one line on standard error tells what went.
Status start_leftover_sweep(LeftoverPlaces places);

}  // namespace tunevane::app
