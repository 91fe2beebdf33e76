/*
 * Lists one folder of the break library for browsing. The requested folder and the root are both
 * resolved to real paths and compared, and only a target at or below the root is read; then
 * subfolders and playable files are collected up to a shared limit and sorted without regard to
 * case. Tracks are named from their file names alone, so bpm and key stay empty here. The JSON
 * form mirrors the finished listing.
 */
#include "catalog/break_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "catalog/catalog_error.hpp"
#include "common/text.hpp"

namespace tunevane::catalog {
namespace fs = std::filesystem;

namespace {

std::string path_text(const fs::path& p) { return to_valid_utf8(p.native()); }

Error outside_library() { return catalog_error(CatalogErrorKind::Io, kOutsideBreakLibrary); }

// The type of a listed entry without following a link; DT_UNKNOWN when it cannot be had.
unsigned char entry_type(int dir_fd, const dirent& de) {
  // Some file systems leave the type unfilled, so only those entries cost an extra stat call.
  if (de.d_type != DT_UNKNOWN) return de.d_type;
  struct stat st;
  if (::fstatat(dir_fd, de.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  // DT_LNK here stands for anything that is neither folder nor regular file, sockets and devices
  // included; the listing passes over them all.
  return S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
}

// The visible entries of `dir` in the order the system lists them, at most the limit.
// A folder that cannot be opened lists nothing.
void read_break_folder(const fs::path& dir, BreakFolderListing& listing) {
  DIR* handle = ::opendir(dir.c_str());
  if (!handle) return;
  // The descriptor belongs to the directory handle and goes with closedir, so it must not be
  // closed by itself.
  const int dir_fd = ::dirfd(handle);
  while (const dirent* de = ::readdir(handle)) {
    const std::string name = to_valid_utf8(de->d_name);
    if (name.starts_with('.')) continue;
    const unsigned char type = entry_type(dir_fd, *de);
    if (type == DT_UNKNOWN) continue;
    if (type == DT_DIR) {
      listing.folders.push_back({name, path_text(dir / de->d_name)});
    } else if (std::optional<std::string> format; type == DT_REG && (format = break_audio_format(de->d_name))) {
      // The stem ends at the last dot, so "A - B.v2.ext" gives artist "A" and title "B.v2".
      auto [artist, title] = parse_break_track_name(name.substr(0, name.rfind('.')));
      listing.tracks.push_back(
          {path_text(dir / de->d_name), std::move(artist), std::move(title), std::move(*format), {}, {}});
    }
    // Folders and tracks count together; hidden and skipped entries do not. The cut comes before
    // sorting, so an overfull folder shows the entries the system happened to list first.
    if (listing.folders.size() + listing.tracks.size() >= kBreakListingLimit) break;
  }
  ::closedir(handle);
}

void sort_folders(std::vector<BreakFolder>& folders) {
  std::vector<std::pair<std::string, BreakFolder>> keyed;
  keyed.reserve(folders.size());
  // The key is computed before the folder's contents move, because std::move in the argument list
  // is only a cast. Lowering once per folder also spares the sort from repeating it in each
  // comparison.
  for (BreakFolder& f : folders) keyed.emplace_back(to_lower(f.name), std::move(f));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < keyed.size(); ++i) folders[i] = std::move(keyed[i].second);
}

}  // namespace

nlohmann::ordered_json break_folder_listing_json(const BreakFolderListing& listing) {
  nlohmann::ordered_json out;
  out["current"] = listing.current;
  // Null marks the root, above which there is nothing to browse.
  out["parent"] = listing.parent ? nlohmann::ordered_json(*listing.parent) : nlohmann::ordered_json(nullptr);
  out["folders"] = nlohmann::ordered_json::array();
  for (const BreakFolder& f : listing.folders) {
    nlohmann::ordered_json folder;
    folder["name"] = f.name;
    folder["filepath"] = f.filepath;
    out["folders"].push_back(std::move(folder));
  }
  out["tracks"] = nlohmann::ordered_json::array();
  for (const BreakTrack& t : listing.tracks) out["tracks"].push_back(break_track_json(t));
  return out;
}

Result<BreakFolderListing> list_break_folder(const std::string& root, const std::string& folder) {
  // Both sides resolved before the comparison: "..", and links that lead out, must
  // count by where they end up, not by how the path reads.
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return outside_library();
  // An empty folder asks for the root itself. Resolving fails for a path that does not exist,
  // which gives the same refusal as one outside the library.
  const fs::path target = fs::canonical(folder.empty() ? root : folder, ec);
  if (ec || !path_starts_with(target, canonical_root)) return outside_library();

  BreakFolderListing listing;
  listing.current = path_text(target);
  // Only folders below the root get a parent, so stepping upwards ends at the root.
  if (target != canonical_root) listing.parent = path_text(target.parent_path());
  read_break_folder(target, listing);
  sort_folders(listing.folders);
  sort_break_tracks(listing.tracks);
  return listing;
}

}  // namespace tunevane::catalog
