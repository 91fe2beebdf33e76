/*
 * Lists the songs that need attention: those whose file cannot be found on disk, and those with a
 * blank artist or title. Both queries go through the same column list and row collector, and
 * neither changes the catalog.
 */
#include "catalog/missing_files.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include "catalog/catalog_error.hpp"

namespace tunevane::catalog {

bool library_root_reachable(const std::string& root) {
  struct stat st;
  if (root.empty() || ::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // Opening the folder proves that it can be read, which stat alone does not.
  DIR* dir = ::opendir(root.c_str());
  if (!dir) return false;
  ::closedir(dir);
  return true;
}

Result<std::vector<Song>> get_missing_files(Connection& conn, const std::optional<std::string>& root) {
  DB_TRY_ASSIGN(Statement query, conn.prepare("SELECT " + std::string(kSongColumns) + " FROM songs ORDER BY filepath"));
  TRY_ASSIGN(std::vector<Song> songs, collect_song_rows(query));
  // Without a reachable root, songs with relative paths are skipped instead of reported, so an
  // unplugged drive does not make the whole library look missing. Absolute paths are still
  // checked.
  const bool use_root = root && library_root_reachable(*root);
  std::string prefix = use_root ? *root : std::string();
  if (!prefix.empty() && !prefix.ends_with('/')) prefix.push_back('/');
  std::vector<Song> missing;
  std::string candidate;
  struct stat st;
  for (Song& song : songs) {
    if (song.filepath.starts_with('/')) {
      candidate = song.filepath;
    } else if (use_root) {
      candidate.assign(prefix).append(song.filepath);
    } else {
      continue;
    }
    if (::stat(candidate.c_str(), &st) != 0) missing.push_back(std::move(song));
  }
  return missing;
}

Result<std::vector<Song>> get_unparsed_songs(Connection& conn) {
  DB_TRY_ASSIGN(Statement query, conn.prepare("SELECT " + std::string(kSongColumns) +
                                              " FROM songs WHERE TRIM(artist) = '' OR TRIM(title) = '' "
                                              "ORDER BY filename COLLATE NOCASE"));
  return collect_song_rows(query);
}

}  // namespace tunevane::catalog
