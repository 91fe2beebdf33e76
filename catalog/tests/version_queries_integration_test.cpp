/*
 * Covers the read side of song versions: listing a group, counting members, finding a song by
 * artist and title, and reporting duplicates, along with the JSON made from the results. The
 * VersionQueries fixture builds one group of three and two lone songs, and its tests rely on the
 * ids 1 to 5 that follow from the insertion order. The other tests fill a catalog of their own.
 * Queries that depend on groups need regroup_all_versions to have run after the last change to
 * rows or preferences.
 */
#include "catalog/version_queries.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "catalog/normalize.hpp"
#include "catalog/versions.hpp"
#include "catalog_fixture.hpp"

namespace tunevane::catalog {
namespace {

using testing::exec_or_die;
using testing::upsert_or_die;

// Reduces songs to their ids in the order given, so that a comparison also covers the sort order.
std::vector<int64_t> ids_of(const std::vector<Song>& songs) {
  std::vector<int64_t> out;
  for (const Song& s : songs) out.push_back(s.id);
  return out;
}

TEST(SongJson, IsWrittenByteForByte) {
  testing::TestCatalog db;
  // Raw SQL allows values chosen to be awkward: quotes, a backslash, control characters, a default
  // flag of 2 and a negative play count.
  exec_or_die(db.conn,
              "INSERT INTO songs (id, artist, title, manufacturer_code, disk_number, track_number, filename, filepath, "
              "format, cdg_path, version_group_id, is_default_version, play_count, date_added) VALUES "
              "(5, 'Beyoncé', 'Say \"Hi\" \\ now' || char(10) || char(9) || char(1), 'SC', '07', '3', 'a.zip', "
              "'Pop/a.zip', 'mp3g', NULL, 0, 2, -4, '2024-01-02 03:04:05')");
  auto versions = versions_for_song(db.conn, 5);
  ASSERT_TRUE(versions.ok()) << versions.error();
  ASSERT_TRUE(versions->has_value());
  EXPECT_EQ(serialize_song_list(**versions).dump(),
            "[{\"id\":5,\"artist\":\"Beyoncé\",\"title\":\"Say \\\"Hi\\\" \\\\ now\\n\\t\\u0001\","
            "\"manufacturer_code\":\"SC\",\"disk_number\":\"07\",\"track_number\":\"3\",\"filename\":\"a.zip\","
            "\"filepath\":\"Pop/a.zip\",\"format\":\"mp3g\",\"cdg_path\":null,\"version_group_id\":0,"
            "\"is_default_version\":true,\"play_count\":-4,\"date_added\":\"2024-01-02 03:04:05\","
            "\"file_problem\":null}]");
  // An empty list has to remain an array; a default-constructed JSON value would dump as null.
  EXPECT_EQ(serialize_song_list({}).dump(), "[]");
}

class VersionQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    // Three discs of one song, one of another, and a song alone.
    upsert_or_die(db_.conn, testing::scanned("ABBA", "Waterloo", "SC1-01 - ABBA - Waterloo.zip", "SC"));
    upsert_or_die(db_.conn, testing::scanned("Abba", "Waterloo", "ZM2-02 - Abba - Waterloo.zip", "ZM"));
    upsert_or_die(db_.conn, testing::scanned("Toto", "Africa", "Toto - Africa.zip"));
    upsert_or_die(db_.conn, testing::scanned("ABBA", "Waterloo", "CB3-03 - ABBA - Waterloo.zip", "CB"));
    upsert_or_die(db_.conn, testing::scanned("BEYONCÉ", "Halo", "Beyonce - Halo.zip"));
    // The preference is written directly, after the upserts have grouped the songs, so it takes
    // effect only with the full regroup below. That makes song 4, the CB disc, the default of
    // group 1.
    exec_or_die(db_.conn, "INSERT INTO manufacturer_pref (manufacturer_code, preference_order) VALUES ('CB', 0)");
    ASSERT_TRUE(regroup_all_versions(db_.conn).ok());
  }
  testing::TestCatalog db_;
};

TEST_F(VersionQueries, AGroupListsItsDefaultFirstWhicheverMemberIsAsked) {
  // Songs 1, 2 and 4 form the group. Asking for any of them gives the same list, with default 4
  // first even though its id is the highest.
  for (int64_t asked : {1, 2, 4}) {
    auto versions = versions_for_song(db_.conn, asked);
    ASSERT_TRUE(versions.ok() && versions->has_value());
    EXPECT_EQ(ids_of(**versions), (std::vector<int64_t>{4, 1, 2})) << asked;
  }
  auto alone = versions_for_song(db_.conn, 3);
  EXPECT_EQ(ids_of(**alone), std::vector<int64_t>{3});
  // An unknown song is not an error: the result is ok and holds an empty optional, which is
  // different from a list with no songs.
  auto none = versions_for_song(db_.conn, 42);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // Group id 0 is shared by the ungrouped songs, so asking for it returns 3 and 5, which have
  // nothing in common. versions_for_song therefore must not look a lone song up by its group id;
  // above, song 3 comes back by itself.
  EXPECT_EQ(ids_of(*get_song_versions(db_.conn, 0)), (std::vector<int64_t>{3, 5}));
  EXPECT_TRUE(get_song_versions(db_.conn, -1)->empty());
}

// The repeated 1 is counted once and gives 3, while 0 and -2 are left out of the map. The unknown
// id 77 stays in with a count of 0, so a caller finds an entry for each positive id it asked for.
TEST_F(VersionQueries, CountsTakeEachPositiveIdOnce) {
  auto counts = count_version_members(db_.conn, {1, 1, 0, -2, 77});
  ASSERT_TRUE(counts.ok()) << counts.error();
  EXPECT_EQ(*counts, (std::unordered_map<int64_t, int64_t>{{1, 3}, {77, 0}}));
  EXPECT_TRUE(count_version_members(db_.conn, {})->empty());
}

// Three rows match "abba" and "waterloo" without regard to case, and the default, song 4, is
// returned. No match gives an ok result with an empty optional.
TEST_F(VersionQueries, TheTitleLookupTrimsAndFoldsOnlyAsciiCase) {
  struct Case {
    const char* artist;
    const char* title;
    std::optional<SongId> expected;
  } cases[] = {
      {"  abba ", "WATERLOO", 4},   // the default version wins
      {"toto", "africa", 3},
      {"beyoncé", "halo", std::nullopt},  // é is not folded by NOCASE
      {"BEYONCÉ", "Halo\t", 5},
  };
  for (const Case& c : cases) {
    auto found = find_song_by_title(db_.conn, c.artist, c.title);
    ASSERT_TRUE(found.ok()) << found.error();
    EXPECT_EQ(*found, c.expected) << c.artist;
  }
}

// Copies agree in folded artist and title and in the exact text of code, disk and track. Within a
// cluster the shortest path comes first and is the one to keep; the others count as extras.
TEST(ExactDuplicates, ClustersKeepTheShortestPathAndCountBeyondTheCap) {
  testing::TestCatalog db;
  auto add = [&](const std::string& artist, const std::string& title, const std::string& path, const std::string& code,
                 const std::string& track) {
    auto s = testing::scanned(artist, title, path, code);
    s.disk_number = "100";
    s.track_number = track;
    upsert_or_die(db.conn, s);
  };
  add("Queen", "Hello", "Pop/Old/ABC123-05.zip", "ABC", "05");
  add("QUEEN", "Hélló", "Pop/ABC123-05.zip", "ABC", "05");  // same key after folding
  add("Queen", "Hello", "Pop/ABC123-5b.zip", "ABC", "5");    // another track text
  add("Queen", "Hello", "Pop/abc123-05.zip", "abc", "05");   // another code text
  add("Queen", "Hello", "Pop/none-05.zip", "", "05");        // no code: never a copy
  add("", "Hello", "Pop/blank-05.zip", "ABC", "05");         // no artist: never a copy
  add("Queen", "Hello", "Pop/XYZ123-05.zip", "ABC", "05");   // same length as the second: id decides
  auto clusters = find_exact_duplicates(db.conn);
  ASSERT_TRUE(clusters.ok()) << clusters.error();
  ASSERT_EQ(clusters->size(), 1u);
  std::vector<std::string> paths;
  for (const Song& s : clusters->front()) paths.push_back(s.filepath);
  // The first two paths have 17 characters each, so the lower id goes first; the one in Pop/Old
  // has 21 and goes last.
  EXPECT_EQ(paths, (std::vector<std::string>{"Pop/ABC123-05.zip", "Pop/XYZ123-05.zip", "Pop/Old/ABC123-05.zip"}));
  EXPECT_EQ(redundant_extra_paths(*clusters), (std::vector<std::string>{"Pop/XYZ123-05.zip", "Pop/Old/ABC123-05.zip"}));

  // Each round adds one pair, so there are 250 new clusters with one extra copy each. With the
  // first cluster and its two extras that makes 251 clusters and 252 extras.
  for (int i = 0; i < 250; ++i)
    for (const char* folder : {"A", "BB"}) add(fmt::format("Artist {:03}", i), "Song", fmt::format("{}/{}.zip", folder, i), "SC", "01");
  clusters = find_exact_duplicates(db.conn);
  nlohmann::ordered_json report = exact_duplicates_json(*clusters);
  EXPECT_EQ(report["total_clusters"], 251);
  EXPECT_EQ(report["total_extra_copies"], 252);
  // Only the listed clusters stop at 200. The totals and redundant_extra_paths still cover all of
  // them.
  EXPECT_EQ(report["clusters"].size(), 200u);
  EXPECT_EQ(report["clusters"][0][0]["filepath"], "A/0.zip");
  EXPECT_EQ(redundant_extra_paths(*clusters).size(), 252u);
}

// Artist and title are each the smallest spelling in byte order, where capitals sort before small
// letters. They may come from different rows: "ACE" is from song 3 and "B Song" from song 2. Song
// 4 stands alone under its key and is not listed.
TEST(DuplicateGroups, OneLinePerGroupWithTheSmallestSpellings) {
  testing::TestCatalog db;
  upsert_or_die(db.conn, testing::scanned("ace", "b song", "1.zip"));
  upsert_or_die(db.conn, testing::scanned("Ace", "B Song", "2.zip"));
  upsert_or_die(db.conn, testing::scanned("ACE", "b song", "3.zip"));
  upsert_or_die(db.conn, testing::scanned("Zed", "Alpha", "4.zip"));
  upsert_or_die(db.conn, testing::scanned("Bee", "Alpha", "5.zip"));
  upsert_or_die(db.conn, testing::scanned("bee", "alpha", "6.zip"));
  ASSERT_TRUE(regroup_all_versions(db.conn).ok());
  auto groups = get_duplicate_groups(db.conn);
  ASSERT_TRUE(groups.ok()) << groups.error();
  EXPECT_EQ(duplicate_groups_json(*groups).dump(),
            R"([{"version_group_id":1,"artist":"ACE","title":"B Song"},)"
            R"({"version_group_id":5,"artist":"Bee","title":"Alpha"}])");
}

}  // namespace
}  // namespace tunevane::catalog
