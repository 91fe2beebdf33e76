#include "folder_listing.hpp"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <mutex>

namespace tunevane::audio::detail {
namespace {

constexpr size_t kKeptListings = 4;
// A folder changed this recently may change again within one tick of its file system's
// clock (two seconds on FAT) without its modification time showing it; its listing is not
// kept.
constexpr int64_t kSettledNanoseconds = 5'000'000'000;

int64_t nanoseconds(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// What tells one state of a folder from another: a file added, removed or renamed in it
// moves its modification time, a replaced folder has another inode.
struct FolderStamp {
  dev_t device = 0;
  ino_t inode = 0;
  int64_t modified = 0;
  int64_t changed = 0;
  off_t size = 0;

  bool operator==(const FolderStamp&) const = default;
};

bool stamp_of(const std::filesystem::path& folder, FolderStamp& stamp) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  stamp = {info.st_dev, info.st_ino, nanoseconds(info.st_mtim), nanoseconds(info.st_ctim), info.st_size};
  return true;
}

bool settled(const FolderStamp& stamp) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return nanoseconds(now) - stamp.modified >= kSettledNanoseconds;
}

struct Kept {
  std::string folder;
  FolderStamp stamp;
  std::shared_ptr<const FolderListing> listing;
};

std::mutex kept_mutex;
std::vector<Kept> kept;  // most recently used last

}  // namespace

std::shared_ptr<const FolderListing> FolderListing::of(const std::filesystem::path& folder) {
  FolderStamp stamp;
  // Taken before the listing: a change while it is read leaves the folder with a newer
  // stamp than the one it is kept under.
  if (!stamp_of(folder, stamp)) return read(folder);
  {
    std::lock_guard lock(kept_mutex);
    for (auto it = kept.begin(); it != kept.end(); ++it) {
      if (it->folder != folder.native()) continue;
      if (it->stamp == stamp) {
        std::shared_ptr<const FolderListing> listing = it->listing;
        std::rotate(it, it + 1, kept.end());
        return listing;
      }
      kept.erase(it);
      break;
    }
  }
  std::shared_ptr<const FolderListing> listing = read(folder);
  if (settled(stamp)) {
    std::lock_guard lock(kept_mutex);
    if (kept.size() >= kKeptListings) kept.erase(kept.begin());
    kept.push_back({folder.native(), stamp, listing});
  }
  return listing;
}

std::shared_ptr<const FolderListing> FolderListing::read(const std::filesystem::path& folder) {
  std::shared_ptr<FolderListing> listing(new FolderListing());
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return listing;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    listing->names_.append(name);
    listing->starts_.push_back(listing->names_.size());
  }
  ::closedir(dir);
  return listing;
}

}  // namespace tunevane::audio::detail
