/*
 * Translates between the song paths stored in the catalog and real files. load_library_path()
 * reads the remembered library folder, resolve_song_path() joins a stored path to such a folder
 * and checks that the file exists, and path_below_root() goes the other way, from a full path to
 * the part below the folder. song_key_uuid() stands apart and turns an artist and title into an
 * id.
 */
#include "catalog/library_paths.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <vector>

#include "catalog/library_settings.hpp"
#include "catalog/schema.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace tunevane::catalog {
namespace {

// Path components as path joining sees them: a leading "/" is a component of its own,
// empty parts (doubled or trailing separators) and inner "." parts vanish.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.starts_with('/')) parts.emplace_back("/");
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    // A "." is kept only in first place: "./a" gives "." and "a", while "a/./b" gives "a" and "b".
    // A ".." is kept as it is, not resolved.
    if (!part.empty() && !(part == "." && !parts.empty())) parts.push_back(part);
    pos = end + 1;
  }
  return parts;
}

}  // namespace

// A database that cannot be opened or read gives the same answer as one with no folder saved.
std::optional<std::string> load_library_path(const std::string& db_path) {
  Result<Connection> conn = open_catalog_db(db_path);
  if (!conn.ok()) return std::nullopt;
  Result<std::optional<std::string>> folder = get_library_path(*conn);
  if (!folder.ok()) return std::nullopt;
  return *folder;
}

Result<std::string> resolve_song_path(std::string_view filepath, const std::optional<std::string>& root) {
  std::string candidate;
  // An absolute path stands on its own; the root is ignored and may be missing.
  if (filepath.starts_with('/')) {
    candidate = filepath;
  } else if (!root) {
    return Error{"Song file path is relative (" + std::string(filepath) +
                 ") but no karaoke library folder is selected. Browse/scan the library folder again."};
  } else {
    candidate = *root;
    if (!candidate.empty() && !candidate.ends_with('/')) candidate.push_back('/');
    candidate += filepath;
  }
  struct stat st;
  if (::stat(candidate.c_str(), &st) != 0)
    return Error{"Song file not found: " + to_valid_utf8(candidate) +
                 ". Browse/scan the exact karaoke library folder that contains this file."};
  return to_valid_utf8(candidate);
}

// Compares whole components, not characters, so "/music2/a" is not below "/music".
// "/music//x/b.mp3" below "/music/" gives "x/b.mp3". The root itself gives an empty string, a path
// outside it no value.
std::optional<std::string> path_below_root(std::string_view path, std::string_view root) {
  const std::vector<std::string_view> base = components(root);
  const std::vector<std::string_view> full = components(path);
  if (full.size() < base.size()) return std::nullopt;
  for (size_t i = 0; i < base.size(); ++i)
    if (base[i] != full[i]) return std::nullopt;
  std::string rest;
  for (size_t i = base.size(); i < full.size(); ++i) {
    if (!rest.empty()) rest.push_back('/');
    rest += full[i];
  }
  return rest;
}

Uuid song_key_uuid(std::string_view artist, std::string_view title) {
  std::optional<Uuid> id = Uuid::parse(song_key(artist, title));
  if (!id) {
    // song_key always writes a hyphenated UUID; anything else is a broken build.
    log_line("song_key is a valid uuid");
    std::abort();
  }
  return *id;
}

}  // namespace tunevane::catalog
