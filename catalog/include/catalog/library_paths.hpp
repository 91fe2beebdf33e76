// Where song files live: the saved library folder read on a connection of its own, the
// turning of a stored song path into an existing file, the relation of a path to the
// library root, and the song id for singers as a UUID value. Any thread; nothing here
// holds state or an application lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/uuid.hpp"

namespace tunevane::catalog {

// The saved library folder of the catalog file at `db_path`: opens a connection of its
// own, prepares the schema and reads the setting. Every failure, like a missing row,
// gives none, without a message.
std::optional<std::string> load_library_path(const std::string& db_path);

// The existing file behind a stored song path. A path that begins with "/" stands by
// itself; any other is joined onto `root`. Fails with the relative-path text when there
// is no root, and with the not-found text when the candidate's metadata cannot be read
// (links followed). The candidate is not canonicalised; a folder passes.
Result<std::string> resolve_song_path(std::string_view filepath, const std::optional<std::string>& root);

// `path` with the leading components of `root` removed, compared component by
// component, so a trailing "/" on either side does not matter: "/lib/a/b.zip" under
// "/lib/" gives "a/b.zip". None when `path` does not lie under `root`.
std::optional<std::string> path_below_root(std::string_view path, std::string_view root);

// The song id for singers (`song_key`) as its 128-bit value.
Uuid song_key_uuid(std::string_view artist, std::string_view title);

}  // namespace tunevane::catalog
