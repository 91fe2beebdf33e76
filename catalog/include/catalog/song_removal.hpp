// Removing catalog songs by their stored path, for files and folders that left the
// library. Each statement runs on its own on the caller's connection, without a
// transaction of its own; version rows go first, as foreign keys demand. The version
// groups the removal touched are settled by the caller (cleanup_versions_tx).
#pragma once

#include <cstdint>
#include <string_view>

#include "catalog/sqlite.hpp"
#include "common/result.hpp"

namespace tunevane::catalog {

// The song stored under exactly `filepath`; true when a songs row went.
Result<bool> delete_song_by_filepath(Connection& conn, std::string_view filepath);

// Every song whose stored path starts with `folder` (its trailing "/" removed) and "/",
// compared byte for byte, so "%" and "_" match only themselves. Returns how many songs
// went.
Result<uint64_t> delete_songs_under_folder(Connection& conn, std::string_view folder);

}  // namespace tunevane::catalog
