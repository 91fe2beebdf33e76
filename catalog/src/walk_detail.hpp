// The walk as the library scan uses it: each file carries what the walk learnt with its
// folder open (its length and its companion CD+G file, read relative to the folder's
// descriptor) and the library-relative text of its folder, so that preparing a file
// needs no further look-up by full path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalog/library_walk.hpp"

namespace tunevane::catalog::detail {

struct FolderListing {
  std::filesystem::path folder;
  std::string relative;  // as stored in the catalog; empty for the library folder itself
};

struct WalkEntry {
  const FolderListing* listing = nullptr;
  std::string name;
  std::string extension;  // lower-cased, one of the song extensions
  uint64_t length = 0;    // read without following links; 0 when it cannot be read
  std::optional<std::string> cdg_name;  // an MP3's companion, a name in the same folder

  std::filesystem::path path() const { return listing->folder / name; }
  // The file's path as the catalog stores it.
  std::string relative_path() const;
  std::optional<std::string> relative_cdg_path() const;
};

struct LibraryWalk {
  std::vector<WalkEntry> files;  // in walk order
  std::vector<std::unique_ptr<FolderListing>> listings;
};

LibraryWalk walk_library(const std::filesystem::path& folder, const DiagnosticSink& diagnostic);

// The length of a file without following links; 0 when it cannot be read.
uint64_t file_length(const std::filesystem::path& path);

// The song of a walked file, with `length` as its length; a zip is checked on the spot.
std::optional<ScannedSong> scan_entry(const std::filesystem::path& folder, const WalkEntry& entry, uint64_t length);

}  // namespace tunevane::catalog::detail
