// Moving and renaming files without ever replacing what stands at the target. A check
// followed by a rename would let a file that appears in between be overwritten; these
// ask the kernel to refuse instead. Any thread; no state.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.hpp"

namespace tunevane {

enum class MoveFailure {
  None,
  TargetExists,  // something stands at the target; nothing moved
  Other,         // the system's error; nothing moved unless `copied_but_kept_source`
};

struct MoveOutcome {
  MoveFailure failure = MoveFailure::None;
  std::string error;                    // the system's text when failure != None
  int error_number = 0;                 // the system's errno when failure != None
  bool copied_but_kept_source = false;  // copy made, source could not be deleted
  bool ok() const { return failure == MoveFailure::None; }
};

// One rename that fails with TargetExists when the target exists (renameat2 with
// RENAME_NOREPLACE; a link and unlink on file systems without it). Never copies.
MoveOutcome rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// As rename_no_replace, and when the rename cannot be done (another file system) a copy
// into a target created exclusively (O_EXCL), synced, then deletion of the source. A
// failed copy removes its own partial target. When only the deletion fails both files
// remain and `copied_but_kept_source` is set.
MoveOutcome move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tunevane
