// The quarantine: song files taken out of the library without being deleted, one folder
// per reason beside the library folder, each file at its path below the library root.
// Paths that come from outside are confined to the library (canonical form inside the
// canonical root) and nothing ever replaces a file already in the quarantine. Caller's
// thread; no state, no application lock.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tunevane::catalog {

// The reasons the host may pick for a list of files.
inline constexpr std::array<std::string_view, 3> kHostQuarantineReasons = {"corrupt", "duplicates", "no-cdg"};
inline constexpr std::string_view kZippedOriginalsReason = "zipped-originals";
inline constexpr std::string_view kHostQuarantinedReason = "host-quarantined";

// The quarantine folder of `root` for `reason`, not created, taken from `root` as it
// stands: "<parent>/<name> - Quarantine/<reason>", "Library" standing in for a last
// component of "." or "..", and "<root>/_quarantine/<reason>" for a root without parent.
std::filesystem::path quarantine_dir(const std::filesystem::path& root, std::string_view reason);

// quarantine_dir of the root's canonical form, so that a root given as "x/.." or through
// a link never puts the quarantine inside the library. The root as given when it cannot
// be resolved.
std::filesystem::path library_quarantine_dir(const std::filesystem::path& root, std::string_view reason);

// True for a folder name that a quarantine uses ("... - Quarantine", "_quarantine"):
// the library scan and watcher pass over such folders so quarantined files stay out.
bool is_quarantine_folder_name(std::string_view name);

// Moves `file`, which must lie below `root`, to the same relative path below `folder`,
// creating missing folders. Refuses "\"<destination>\" already exists in quarantine"
// when something else stands there, even when it appears during the move; a file there
// with the very bytes of `file` is the copy of a move cut short, which is finished by
// deleting `file`. Across file systems the file is copied and the source deleted, and
// the temporary copies a killed earlier run left for this destination are removed.
// Returns the destination.
Result<std::filesystem::path> move_into_quarantine(const std::filesystem::path& file, const std::filesystem::path& root,
                                                   const std::filesystem::path& folder);

// The canonical path of the file that the library-relative `rel_path` names below the
// canonical `canonical_root`: refused when it is empty, absolute, holds a ".." or NUL,
// names the root itself or a folder, or resolves outside the root. A path that cannot
// be examined is "no longer on disk". The last component stays unresolved, so a link
// is moved as the link it is.
Result<std::filesystem::path> confine_library_file(const std::filesystem::path& canonical_root,
                                                   std::string_view rel_path);

// Moves one catalog song's stored file (relative to `root`, or absolute inside it) into
// the quarantine folder of `reason`, confined as above. Returns the destination.
Result<std::filesystem::path> quarantine_song_file(const std::filesystem::path& root, std::string_view stored_path,
                                                   std::string_view reason);

struct QuarantineReport {
  std::vector<std::string> moved;    // paths as the caller passed them
  std::vector<std::string> skipped;  // "<path> — <why>"

  bool operator==(const QuarantineReport&) const = default;
};

// Moves each listed file into the quarantine folder of `reason`, in order; one failure
// never stops the others.
QuarantineReport quarantine_files(const std::filesystem::path& root, const std::vector<std::string>& rel_paths,
                                  std::string_view reason);

// {"moved": [...], "skipped": [...]}
nlohmann::ordered_json quarantine_report_json(const QuarantineReport& report);

}  // namespace tunevane::catalog
