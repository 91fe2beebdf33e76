// The names in a song's folder, for the case-insensitive sibling lookup. Listing a folder of
// tens of thousands of files costs the kernel more than a song start may, so the last few
// listings are kept, each with the folder's identity and change times, and used again only
// while the folder is unchanged. Any thread; the shared listings never change once made.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tunevane::audio::detail {

class FolderListing {
 public:
  // The folder's entries in listing order, "." and ".." left out; a folder that cannot be
  // listed has none, and one whose listing breaks off keeps the entries read before.
  static std::shared_ptr<const FolderListing> of(const std::filesystem::path& folder);

  size_t size() const { return starts_.size() - 1; }
  std::string_view name(size_t i) const {
    return std::string_view(names_).substr(starts_[i], starts_[i + 1] - starts_[i]);
  }

 private:
  FolderListing() = default;
  static std::shared_ptr<const FolderListing> read(const std::filesystem::path& folder);

  std::string names_;                // every entry's name, end to end, in listing order
  std::vector<size_t> starts_{0};    // where each name begins in `names_`, and where the last ends
};

}  // namespace tunevane::audio::detail
