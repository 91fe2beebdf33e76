/*
 * Answers questions about song versions and duplicate copies with queries that only read, and
 * turns the answers into JSON. Version groups come from the stored version_group_id, while exact
 * duplicates are worked out afresh from each song's identifying fields. The clusters from
 * find_exact_duplicates go on to exact_duplicates_json and redundant_extra_paths, which count on
 * clusters of at least two songs.
 */
#include "catalog/version_queries.hpp"

#include <fmt/format.h>

#include "catalog/catalog_error.hpp"
#include "catalog/normalize.hpp"
#include "common/text.hpp"

namespace tunevane::catalog {

// The default version comes first, the others by ascending id. Ungrouped songs hold 0, so a
// group_id of 0 would fetch all of them together; versions_for_song keeps that case away.
Result<std::vector<Song>> get_song_versions(Connection& conn, int64_t group_id) {
  DB_TRY_ASSIGN(Statement stmt, conn.prepare(fmt::format("SELECT {} FROM songs WHERE version_group_id = ? "
                                                         "ORDER BY is_default_version DESC, id",
                                                         kSongColumns)));
  stmt.bind(1, group_id);
  return collect_song_rows(stmt);
}

// Ids of 0 or below are left out of the map and a repeated id is counted once. A positive id
// without songs stays in: {5, 5, 0, 7} with three songs in group 5 and none in 7 gives 3 for 5 and
// 0 for 7.
Result<std::unordered_map<int64_t, int64_t>> count_version_members(Connection& conn,
                                                                   const std::vector<int64_t>& group_ids) {
  DB_TRY_ASSIGN(Statement stmt, conn.prepare("SELECT COUNT(*) FROM songs WHERE version_group_id = ?"));
  std::unordered_map<int64_t, int64_t> counts;
  for (int64_t id : group_ids) {
    if (id <= 0 || counts.contains(id)) continue;
    stmt.reset();
    stmt.bind(1, id);
    DB_TRY_ASSIGN(bool row, stmt.step());
    if (!row) return database_error(kNoRowsMessage);
    counts.emplace(id, stmt.column_int64(0));
  }
  return counts;
}

Result<std::optional<std::vector<Song>>> versions_for_song(Connection& conn, SongId id) {
  TRY_ASSIGN(std::optional<Song> song, get_song_by_id(conn, id));
  if (!song) return std::optional<std::vector<Song>>();
  if (song->version_group_id <= 0) return std::optional<std::vector<Song>>(std::vector<Song>{std::move(*song)});
  TRY_ASSIGN(std::vector<Song> group, get_song_versions(conn, song->version_group_id));
  return std::optional<std::vector<Song>>(std::move(group));
}

// NOCASE folds ASCII letters only, and trimming applies to the arguments, not to the stored text.
// Among several matches the default version wins, then the lowest id.
Result<std::optional<SongId>> find_song_by_title(Connection& conn, std::string_view artist, std::string_view title) {
  TRY_ASSIGN(Statement stmt, conn.prepare("SELECT id FROM songs WHERE artist = ?1 COLLATE NOCASE AND title = ?2 "
                                          "COLLATE NOCASE ORDER BY is_default_version DESC, id LIMIT 1"));
  stmt.bind(1, trim_view(artist)).bind(2, trim_view(title));
  TRY_ASSIGN(bool row, stmt.step());
  if (!row) return std::optional<SongId>();
  if (stmt.column_type(0) != SQLITE_INTEGER) return Error{"Invalid column type at index: 0, name: id"};
  return std::optional<SongId>(stmt.column_int64(0));
}

// The two minima are taken separately, so a group's label does not depend on row order: songs A /
// Z and B / Y are listed as A / Y.
Result<std::vector<DuplicateGroupSummary>> get_duplicate_groups(Connection& conn) {
  DB_TRY_ASSIGN(Statement stmt, conn.prepare("SELECT version_group_id, MIN(artist), MIN(title)\n"
                                             "FROM songs\n"
                                             "WHERE version_group_id > 0\n"
                                             "GROUP BY version_group_id\n"
                                             "ORDER BY MIN(artist) COLLATE NOCASE, MIN(title) COLLATE NOCASE"));
  std::vector<DuplicateGroupSummary> groups;
  for (;;) {
    DB_TRY_ASSIGN(bool row, stmt.step());
    if (!row) return groups;
    if (stmt.column_type(1) != SQLITE_TEXT || stmt.column_type(2) != SQLITE_TEXT)
      return database_error("Invalid column type in the duplicate groups");
    groups.push_back({stmt.column_int64(0), stmt.column_text(1), stmt.column_text(2)});
  }
}

nlohmann::ordered_json duplicate_groups_json(const std::vector<DuplicateGroupSummary>& groups) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const DuplicateGroupSummary& g : groups)
    out.push_back({{"version_group_id", g.version_group_id}, {"artist", g.artist}, {"title", g.title}});
  return out;
}

namespace {

// The key is computed again from artist and title, whereas the query sorts by the stored
// group_key; clusters come out whole only while the two agree.
bool same_disc_track(const Song& a, const Song& b) {
  return a.manufacturer_code == b.manufacturer_code && a.disk_number == b.disk_number &&
         a.track_number == b.track_number && group_key(a.artist, a.title) == group_key(b.artist, b.title);
}

}  // namespace

// Sorting puts the copies of one disc track next to each other, so a single pass that compares
// each song with the last of the current run finds the clusters. Within a cluster the shortest
// path comes first, then the lowest id.
Result<std::vector<ExactDuplicateCluster>> find_exact_duplicates(Connection& conn) {
  DB_TRY_ASSIGN(Statement stmt,
                conn.prepare(fmt::format("SELECT {} FROM songs WHERE group_key != '' AND manufacturer_code != '' "
                                         "ORDER BY group_key, manufacturer_code, disk_number, track_number, "
                                         "LENGTH(filepath), id",
                                         kSongColumns)));
  TRY_ASSIGN(std::vector<Song> songs, collect_song_rows(stmt));
  std::vector<ExactDuplicateCluster> clusters;
  ExactDuplicateCluster run;
  // A run of one is no duplicate and is dropped. The clear is needed after the move too, since a
  // moved-from vector has no specified content.
  auto close_run = [&] {
    if (run.size() >= 2) clusters.push_back(std::move(run));
    run.clear();
  };
  for (Song& song : songs) {
    if (!run.empty() && !same_disc_track(run.back(), song)) close_run();
    run.push_back(std::move(song));
  }
  close_run();
  return clusters;
}

// Both totals cover all clusters, while the list stops at kMaxExactDuplicateClusters. Clusters of
// 3 and 2 songs make 2 + 1 = 3 extra copies.
nlohmann::ordered_json exact_duplicates_json(const std::vector<ExactDuplicateCluster>& clusters) {
  uint64_t extra = 0;
  for (const ExactDuplicateCluster& c : clusters) extra += c.size() - 1;
  nlohmann::ordered_json listed = nlohmann::ordered_json::array();
  for (size_t i = 0; i < clusters.size() && i < kMaxExactDuplicateClusters; ++i)
    listed.push_back(serialize_song_list(clusters[i]));
  nlohmann::ordered_json out;
  out["total_clusters"] = static_cast<uint64_t>(clusters.size());
  out["total_extra_copies"] = extra;
  out["clusters"] = std::move(listed);
  return out;
}

std::vector<std::string> redundant_extra_paths(const std::vector<ExactDuplicateCluster>& clusters) {
  std::vector<std::string> paths;
  for (const ExactDuplicateCluster& c : clusters)
    for (size_t i = 1; i < c.size(); ++i) paths.push_back(c[i].filepath);
  return paths;
}

}  // namespace tunevane::catalog
