// Version groups: every song with the same non-empty group key belongs to one group whose
// id is its smallest song id, and exactly one member is the group's default version,
// chosen by the host's manual pick, then the manufacturer preference list, then the
// lowest id. Operations on the caller's connection and thread; they hold no state.
//
// Those without a transaction of their own run inside the caller's, if one is open.
// Those with one (set_version_default, sync_manufacturer_prefs, regroup_keys_tx) must
// not be called inside a transaction.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/song.hpp"
#include "catalog/sqlite.hpp"
#include "common/result.hpp"

namespace tunevane::catalog {

// Manufacturer codes, most preferred first.
using PreferenceList = std::vector<std::string>;

// "SELECT manufacturer_code FROM manufacturer_pref ORDER BY preference_order" (equal
// orders by row id).
Result<PreferenceList> read_manufacturer_prefs(Connection& conn);

// Rebuilds the group of one key: its songs' version_group_id and song_versions rows,
// then its default. A key with one song leaves it ungrouped and its own default; an
// empty key is left alone. A group that is already exactly right is not rewritten.
Status regroup_key_internal(Connection& conn, std::string_view key, const PreferenceList& prefs);

// Picks and writes the default of group `group_id` from its song_versions rows.
Status apply_default_version(Connection& conn, int64_t group_id, const PreferenceList& prefs);

// Makes `song_id` the one default of group `group_id` in songs and song_versions.
Status write_default_version(Connection& conn, int64_t group_id, SongId song_id);

// Regroups every key that more than one song carries, in byte order of the key.
Status regroup_all_versions(Connection& conn);

// Removes version rows of vanished songs and groups of one, then regroups everything.
Status cleanup_orphan_versions(Connection& conn);

// The host's choice of a group's default (and manual default). A song in no group is
// left as it is; an unknown id fails with "Query returned no rows".
Status set_version_default(Connection& conn, SongId song_id);

// Appends the codes that songs use and the list lacks, most used first, then by code.
// Returns how many were added; writes nothing when there is none.
Result<uint64_t> sync_manufacturer_prefs(Connection& conn);

// Regroups the key of one artist and title in a transaction of its own.
Status regroup_keys_tx(Connection& conn, std::string_view artist, std::string_view title);

}  // namespace tunevane::catalog
