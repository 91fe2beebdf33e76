// The walk as the library scan uses it: each file remembers the listing of its folder,
// taken once during the walk, so the companion CD+G search of thousands of MP3 files in
// one folder reads that folder once instead of once per file.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "catalog/library_walk.hpp"

namespace tunevane::catalog::detail {

// The entries of one folder whose names end in ".cdg" in any letter case, which are
// the only ones a companion search can pick.
struct FolderListing {
  std::filesystem::path folder;
  std::unordered_set<std::string> cdg_names;                  // exact names
  std::unordered_map<std::string, std::string> cdg_by_lower;  // lower-cased name -> first entry in listing order
};

struct WalkEntry {
  std::filesystem::path path;
  std::string extension;  // lower-cased, one of the song extensions
  const FolderListing* listing = nullptr;
};

struct LibraryWalk {
  std::vector<WalkEntry> files;  // in walk order
  std::vector<std::unique_ptr<FolderListing>> listings;
};

LibraryWalk walk_library(const std::filesystem::path& folder, const DiagnosticSink& diagnostic);

// The length of a file without following links; 0 when it cannot be read.
uint64_t file_length(const std::filesystem::path& path);

// As find_companion_cdg; with a listing, entries it lacks are not looked for on disk.
std::optional<std::filesystem::path> find_companion_cdg(const std::filesystem::path& mp3_path,
                                                        const FolderListing* listing);

std::optional<ScannedSong> scan_entry(const std::filesystem::path& folder, const WalkEntry& entry, uint64_t length);

}  // namespace tunevane::catalog::detail
