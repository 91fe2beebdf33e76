/*
 * Keeps the in-memory entries of songs and queued requests pointing at the right file when one is
 * moved, removed, replaced by another version or relocated with the whole library. Each public
 * function takes the state's mutex itself, so a caller must not hold it, while the helpers rely on
 * it being held. Paths are compared whole and normalized but written back in the form an entry
 * already had, because relative and absolute entries can stand side by side.
 */
#include "host-app/maintenance/song_file_index.hpp"

#include <filesystem>
#include <mutex>

#include "catalog/library_paths.hpp"
#include "catalog/normalize.hpp"
#include "catalog/song_rename.hpp"
#include "common/text.hpp"

namespace tunevane::app {
namespace {

// Normalizing makes "/lib/a/../b.mp3" equal to "/lib/b.mp3". It works on the text alone, so it
// also serves a file that has already left its place.
std::filesystem::path whole(const std::optional<std::string>& root, std::string_view stored) {
  return catalog::join_library_root(root, stored).lexically_normal();
}

// `stored` in the form of `like`: whole when `like` was whole and a root makes it so.
std::string in_form_of(const std::string& like, const std::optional<std::string>& root, std::string_view stored) {
  // With root "/lib" and the new path "b.mp3", an entry "/lib/a.mp3" becomes "/lib/b.mp3", while
  // an entry "a.mp3" becomes just "b.mp3".
  if (!like.starts_with('/') || stored.starts_with('/') || !root) return std::string(stored);
  return catalog::join_library_root(root, stored).string();
}

// Calls `change` on every entry of both maps that names the file at `file`.
template <typename Change>
void each_naming(SongFilesState& files, const std::optional<std::string>& root, std::string_view file,
                 Change change) {
  const std::filesystem::path target = whole(root, file);
  for (auto* map : {&files.files, &files.request_files})
    for (auto& [id, entry] : *map)
      if (whole(root, entry.filepath) == target) change(entry);
}

}  // namespace

void follow_moved_song_file(SongFilesState& files, const std::optional<std::string>& root, std::string_view from,
                            std::string_view to) {
  std::lock_guard lock(files.mutex);
  each_naming(files, root, from, [&](SongFileInfo& entry) { entry.filepath = in_form_of(entry.filepath, root, to); });
}

void follow_removed_song_file(SongFilesState& files, const std::optional<std::string>& root,
                              const std::string& song_key_text, std::string_view gone,
                              const std::optional<SongFileInfo>& other) {
  std::lock_guard lock(files.mutex);
  // With no version left there is nothing to put in an entry's place, so the song's own entry is
  // dropped and the walk over both maps is skipped.
  if (!other) {
    files.files.erase(song_key_text);
    return;
  }
  files.files.insert_or_assign(song_key_text, *other);
  // The new value is built in full before it is assigned, so in_form_of still reads the entry's
  // old path.
  each_naming(files, root, gone, [&](SongFileInfo& entry) {
    entry = SongFileInfo{in_form_of(entry.filepath, root, other->filepath), other->title, other->artist};
  });
}

void follow_chosen_version(SongFilesState& files, std::string_view group_key, const std::string& own_id,
                           const SongFileInfo& chosen) {
  // An empty group key narrows the match to the one song whose artist and title give own_id.
  auto in_group = [&](const SongFileInfo& entry) {
    return group_key.empty() ? song_key(entry.artist, entry.title) == own_id
                             : catalog::group_key(entry.artist, entry.title) == group_key;
  };
  std::lock_guard lock(files.mutex);
  if (!group_key.empty())
    for (auto& [id, entry] : files.files)
      if (in_group(entry)) entry = chosen;
  // Also adds the song when it had no entry yet, which the loop above cannot do.
  files.files.insert_or_assign(own_id, chosen);
  for (auto& [request, entry] : files.request_files)
    if (in_group(entry)) entry = chosen;
}

void follow_relinked_library(SongFilesState& files, const std::string& old_root, const std::string& new_root) {
  std::lock_guard lock(files.mutex);
  for (auto* map : {&files.files, &files.request_files})
    for (auto& [id, entry] : *map) {
      // A relative entry holds no root, so it stays as it is.
      if (!entry.filepath.starts_with('/')) continue;
      // Moving from "/old" to "/new" turns "/old/x/a.mp3" into "/new/x/a.mp3". A path outside the
      // old root gives no value and is left alone.
      if (std::optional<std::string> below = catalog::path_below_root(entry.filepath, old_root))
        entry.filepath = catalog::join_library_root(new_root, *below).string();
    }
}

}  // namespace tunevane::app
