// One folder of the break-music library as the front end browses it: its visible
// sub-folders and break-audio files, one level, read afresh on each call, with every
// path in canonical form and nothing outside the library reachable. Any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/break_tracks.hpp"
#include "common/result.hpp"

namespace tunevane::catalog {

// The most entries, folders and tracks together, that one listing holds.
inline constexpr size_t kBreakListingLimit = 1000;

inline constexpr std::string_view kOutsideBreakLibrary = "Folder is outside the break-music library";

struct BreakFolder {
  std::string name, filepath;
  bool operator==(const BreakFolder&) const = default;
};

struct BreakFolderListing {
  std::string current;
  std::optional<std::string> parent;  // none at the library root
  std::vector<BreakFolder> folders;
  std::vector<BreakTrack> tracks;  // without tempo and key
};

// {current, parent, folders: [{name, filepath}], tracks: [BreakTrack]}.
nlohmann::ordered_json break_folder_listing_json(const BreakFolderListing& listing);

// Lists `folder` (the root when empty) of the library at `root`. Both are resolved
// (links followed) first; a folder that does not resolve, or resolves outside the root,
// is refused with "I/O error: Folder is outside the break-music library". Names that
// begin with "." and links are left out. A folder that cannot be read lists empty.
Result<BreakFolderListing> list_break_folder(const std::string& root, const std::string& folder);

}  // namespace tunevane::catalog
