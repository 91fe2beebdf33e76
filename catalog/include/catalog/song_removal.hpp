// Removing catalog songs: by their stored path, for files and folders that left the
// library, and by id, for the host's removals. The path removals run each statement on
// its own on the caller's connection, without a transaction of their own, and leave
// settling the version groups to the caller (cleanup_versions_tx); the id removal is
// one transaction that settles them itself. Version rows go first, as foreign keys
// demand.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "catalog/sqlite.hpp"
#include "common/result.hpp"

namespace tunevane::catalog {

// The song stored under exactly `filepath`; true when a songs row went.
Result<bool> delete_song_by_filepath(Connection& conn, std::string_view filepath);

// Every song whose stored path starts with `folder` (its trailing "/" removed) and "/",
// compared byte for byte, so "%" and "_" match only themselves. Returns how many songs
// went.
Result<uint64_t> delete_songs_under_folder(Connection& conn, std::string_view folder);

// The songs with these ids, in one transaction with the version groups settled after
// them; every listed song goes or none does. Ids without a song count nothing. An empty
// list touches nothing. Must not be called inside a transaction.
Result<uint64_t> delete_songs_by_ids(Connection& conn, const std::vector<int64_t>& ids);

}  // namespace tunevane::catalog
