// Reading version groups for the front end: the members of a group with its default
// first, how many songs groups hold, the versions of one song, and the duplicate
// reports (one line per group; songs that are the same disc track, with the copy to
// keep first). Read only; caller's connection and thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/song.hpp"
#include "catalog/sqlite.hpp"
#include "common/result.hpp"

namespace tunevane::catalog {

// The songs whose version_group_id is `group_id`, the default first, then by id. Any id
// is taken: 0 lists the ungrouped songs, a negative one nothing.
Result<std::vector<Song>> get_song_versions(Connection& conn, int64_t group_id);

// How many songs carry each distinct positive id of `group_ids` (0 for an id no song
// carries any more); other ids are left out.
Result<std::unordered_map<int64_t, int64_t>> count_version_members(Connection& conn,
                                                                   const std::vector<int64_t>& group_ids);

// A song alone when it is in no group, otherwise its whole group. None when no song has
// the id.
Result<std::optional<std::vector<Song>>> versions_for_song(Connection& conn, SongId id);

// The id of the song an artist and a title name (trimmed, ASCII case ignored), a
// default version before the others, then the smallest id; none when no song matches.
// Errors are the database's own text.
Result<std::optional<SongId>> find_song_by_title(Connection& conn, std::string_view artist, std::string_view title);

// One line of the duplicate-groups report.
struct DuplicateGroupSummary {
  int64_t version_group_id = 0;
  std::string artist;  // the byte-wise smallest of the group's spellings
  std::string title;   // likewise, chosen apart from the artist
};

// Every version group, by artist and then title with ASCII case ignored.
Result<std::vector<DuplicateGroupSummary>> get_duplicate_groups(Connection& conn);
nlohmann::ordered_json duplicate_groups_json(const std::vector<DuplicateGroupSummary>& groups);

// Songs that are the same disc track (group key, manufacturer code, disc and track
// number, all compared byte for byte): each cluster holds two or more, the shortest path
// first (the copy to keep), then by id. Songs without artist or code take no part.
using ExactDuplicateCluster = std::vector<Song>;
Result<std::vector<ExactDuplicateCluster>> find_exact_duplicates(Connection& conn);

inline constexpr size_t kMaxExactDuplicateClusters = 200;

// {"total_clusters", "total_extra_copies", "clusters"}: totals over every cluster, the
// first 200 clusters listed.
nlohmann::ordered_json exact_duplicates_json(const std::vector<ExactDuplicateCluster>& clusters);

// The stored path of every copy but the first of every cluster, in cluster order.
std::vector<std::string> redundant_extra_paths(const std::vector<ExactDuplicateCluster>& clusters);

}  // namespace tunevane::catalog
