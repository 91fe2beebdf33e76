// Files that must survive a crash: the new bytes go to a temporary file beside the
// target, are flushed to the disk, and replace the target in one rename; the folder is
// flushed too, so the rename itself survives. A reader sees the old file or the new
// one, never a mix. Any thread; two writers of one target must be serialised by the
// caller (the last rename wins).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "common/result.hpp"

namespace tunevane {

// Writes `bytes` to `target` with permissions `mode` (0600 unless asked otherwise). On
// failure the target is untouched and the temporary file removed; the error text names
// the step and the path.
Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes, mode_t mode = 0600);
Status write_file_atomically(const std::filesystem::path& target, std::span<const uint8_t> bytes,
                             mode_t mode = 0600);

}  // namespace tunevane
