// What the program's writers leave behind when the process is killed mid-write: the
// temporary files they make beside their targets, under names that only they make
// (".<target name>.tmp-XXXXXX", six letters or digits). One that changed last before
// this process started belongs to a writer that is gone; one made since may be a writer
// of ours still at work, and stays. Nothing of another name is ever touched, and links
// are never followed. Any thread; no state.
#pragma once

#include <time.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tunevane {

// When this process started, on the clock file times are kept in, rounded down to the
// kernel's tick: a file changed after it was changed after the start.
timespec process_start_time();

// True for a name the atomic writers and the copy of a move make beside a target.
bool is_temporary_name(std::string_view name);

// True when the entry at `path` (not followed) last changed, in its data or its name,
// before `cutoff`.
bool changed_before(const std::filesystem::path& path, const timespec& cutoff);

struct SweepReport {
  uint64_t files = 0;
  uint64_t bytes = 0;
  std::vector<std::string> failures;  // "<path>: <reason>"

  void add(const SweepReport& other);
};

// Removes the temporary files of `folder` that changed before `cutoff`; with `depth` > 0
// also in its subfolders, that many levels down. A folder that is not there is nothing
// to sweep.
SweepReport sweep_temporaries(const std::filesystem::path& folder, const timespec& cutoff, int depth = 0);

// The same for one target's own temporaries only: those beside `target` named after it.
SweepReport sweep_temporaries_of(const std::filesystem::path& target, const timespec& cutoff);

// Removes a folder tree that a killed run left (a claim of a pruning, a cut copy), no
// link in it followed, and counts it in `report`.
void remove_leftover_folder(const std::filesystem::path& folder, SweepReport& report);

}  // namespace tunevane
