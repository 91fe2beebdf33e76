// Moving song files out of the library into a quarantine folder beside it, one folder
// per reason, keeping each file's path below the library root. Files only: catalog rows
// are the caller's. Any thread; no lock.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tunevane::catalog {

struct QuarantineReport {
  std::vector<std::string> moved;    // the paths as given
  std::vector<std::string> skipped;  // "{path} — {why}"

  bool operator==(const QuarantineReport&) const = default;
};

// "{library folder name} - Quarantine/{reason}" beside the library folder, or
// "_quarantine/{reason}" inside it when the folder has no parent.
std::filesystem::path quarantine_dir(const std::filesystem::path& root, const std::string& reason);

// Moves each library-relative path, one by one, into the reason's folder. A path that
// leads out of the library, or whose file is gone, is skipped with its reason; a file
// already in quarantine under the same path is never overwritten.
QuarantineReport quarantine_files(const std::filesystem::path& root, const std::vector<std::string>& rel_paths,
                                  const std::string& reason);

}  // namespace tunevane::catalog
