// Read-only views that help the host tidy the catalog before a show: songs whose main
// file is gone, and songs whose artist or title is blank. Caller's connection and
// thread; the file checks run after every row has been read, so no statement stays
// open while a slow drive answers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "catalog/song.hpp"
#include "catalog/sqlite.hpp"
#include "common/result.hpp"

namespace tunevane::catalog {

// True when `root` names a folder that can be listed now (links followed). An unplugged
// drive leaves the folder missing or unreadable.
bool library_root_reachable(const std::string& root);

// The songs whose main file cannot be examined (links followed), in filepath order. An
// absolute filepath is tested as it stands; a relative one below `root`. Without a
// root, or with a root that cannot be reached, relative songs are left out: an
// unplugged drive is not a catalog of missing songs. Only database failures fail.
Result<std::vector<Song>> get_missing_files(Connection& conn, const std::optional<std::string>& root);

// Songs whose artist or title is empty once spaces are trimmed, by file name without
// regard to ASCII case.
Result<std::vector<Song>> get_unparsed_songs(Connection& conn);

}  // namespace tunevane::catalog
