// Files that must survive a crash: the new bytes go to a temporary file beside the
// target, are flushed to the disk, and replace the target in one rename; the folder is
// flushed too, so the rename itself survives. A reader sees the old file or the new
// one, never a mix. Any thread; two writers of one target must be serialised by the
// caller (the last rename wins).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "common/result.hpp"

namespace tunevane {

struct AtomicWriteOptions {
  mode_t mode = 0600;
  // The mode is narrowed by the process's umask, as a plain create would narrow it: for
  // files the user keeps outside the program's folder, which others may be meant to read.
  bool apply_umask = false;
  // A temporary path of a fixed name beside the target, for a file format that names it;
  // empty: a fresh unique name. A fixed one left by an earlier run is removed and made
  // anew, so its old mode, owner or link never carries over to the new bytes.
  std::filesystem::path temp_path;
  // Turns an operating-system failure into the caller's error text; by default
  // "could not <step> <path>: <description>".
  std::function<Error(std::string_view step, const std::filesystem::path& path, int err)> os_error;
};

// Writes `bytes` to `target` with permissions `mode` (0600 unless asked otherwise). On
// failure the target is untouched and the temporary file removed; the error text names
// the step and the path. A write that makes no progress fails with
// "failed to write whole buffer".
Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                             const AtomicWriteOptions& options);
Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes, mode_t mode = 0600);
Status write_file_atomically(const std::filesystem::path& target, std::span<const uint8_t> bytes,
                             mode_t mode = 0600);

// The same for a file that another library writes (a database, say): `fill` is given the
// path of the temporary file, created empty beside the target, and has closed everything
// it opened on it when it returns. Its error is answered as it stands; the temporary file
// is removed and the target untouched. Files `fill` made beside the temporary one (a
// journal) are its own to remove.
Status replace_file_atomically(const std::filesystem::path& target,
                               const std::function<Status(const std::filesystem::path& temp)>& fill,
                               const AtomicWriteOptions& options);

// The process's file-creation mask. Any thread.
mode_t current_umask();

}  // namespace tunevane
