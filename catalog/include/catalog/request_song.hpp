// The catalog side of telling which song stands behind a queued request: the file name
// shown for a stored path, and the catalog id of the song stored under that path.
// Caller's connection and thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "catalog/song.hpp"
#include "catalog/sqlite.hpp"
#include "common/result.hpp"

namespace tunevane::catalog {

// The last component of `filepath` when it is a plain name ("a/b/Song.zip" gives
// "Song.zip"); the whole text for an empty path, a root, or one that ends in "..".
std::string request_file_name(std::string_view filepath);

// The id of the catalog song stored under `filepath` as given, else, for a path inside
// `root`, under its library-relative rest; none when the catalog holds neither.
Result<std::optional<SongId>> find_request_catalog_id(Connection& conn, std::string_view filepath,
                                                     const std::optional<std::string>& root);

}  // namespace tunevane::catalog
