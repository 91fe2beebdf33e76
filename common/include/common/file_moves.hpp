// Moving and renaming files without ever replacing what stands at the target. A check
// followed by a rename would let a file that appears in between be overwritten; these
// ask the kernel to refuse instead. Any thread; no state.
#pragma once

#include <sys/types.h>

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

// As rename_no_replace, and when the target lies on another file system (EXDEV, and only
// then) a copy: into a fresh temporary file beside the target, synced, put in place by a
// rename that refuses an existing target, the folder synced, and only then the source
// deleted. A copy cut short, by an error or by the process being killed, leaves at most
// a hidden ".<name>.tmp-XXXXXX" beside the target, never a partial file under the
// target's name, and the source whole. Any other refusal of the rename (a read-only or
// locked folder) is the answer, and so is a source folder that would not let the source
// go after its copy. When only the deletion fails both files remain and
// `copied_but_kept_source` is set.
MoveOutcome move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates a new file beside `target` under a name that nothing else has
// (".<target name>.tmp-XXXXXX"), with `mode` before the process's mask, and opens it for
// writing; never opens or follows what already stands there. Returns the descriptor and
// sets `temp`, or -1 with errno set.
int create_temp_beside(const std::filesystem::path& target, mode_t mode, std::filesystem::path& temp);

}  // namespace tunevane
