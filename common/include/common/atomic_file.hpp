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

}  // namespace tunevane
