/*
 * Turns a requested path into a display name and into a catalog id. The name comes from the text
 * of the path alone, while the id needs a database lookup.
 */
#include "catalog/request_song.hpp"

#include "catalog/library_paths.hpp"

namespace tunevane::catalog {

// "/a/b/./" is trimmed to "/a/b/." and then "/a/b", which gives "b". A path with no usable last
// component, such as "/" or "..", comes back whole.
std::string request_file_name(std::string_view filepath) {
  std::string_view trimmed = filepath;
  // Neither a trailing separator nor a trailing "." starts a component of its own.
  for (;;) {
    if (trimmed.size() > 1 && trimmed.ends_with('/'))
      trimmed.remove_suffix(1);
    else if (trimmed.size() > 2 && trimmed.ends_with("/."))
      trimmed.remove_suffix(2);
    else
      break;
  }
  size_t slash = trimmed.rfind('/');
  std::string_view last = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  if (last.empty() || last == ".." || last == "." || last == "/") return std::string(filepath);
  return std::string(last);
}

Result<std::optional<SongId>> find_request_catalog_id(Connection& conn, std::string_view filepath,
                                                     const std::optional<std::string>& root) {
  TRY_ASSIGN(std::optional<Song> song, find_song_by_filepath(conn, filepath));
  if (song) return std::optional<SongId>(song->id);
  if (!root) return std::optional<SongId>();
  // The path as given has priority; the part below the root is tried second, for songs stored
  // relative to it.
  std::optional<std::string> rest = path_below_root(filepath, *root);
  if (!rest) return std::optional<SongId>();
  TRY_ASSIGN(std::optional<Song> inside, find_song_by_filepath(conn, *rest));
  if (inside) return std::optional<SongId>(inside->id);
  return std::optional<SongId>();
}

}  // namespace tunevane::catalog
