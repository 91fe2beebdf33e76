/*
 * Covers how songs with the same key are formed into version groups, how each group gets its
 * default, and how the list of preferred codes is kept. Most tests insert bare rows through
 * add_song, run one of the regroup, cleanup or default-setting calls, and compare songs with
 * song_versions. Both tables carry the group and default information, so they have to agree after
 * each call. Several tests also compare total_changes before and after a call to show that it
 * wrote nothing.
 */
#include "catalog/versions.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "catalog/catalog_error.hpp"
#include "catalog_fixture.hpp"

namespace tunevane::catalog {
namespace {

using testing::exec_or_die;
using testing::query_int;
using testing::query_texts;

// The part of a song row that decides the default: its id, its code and whether it was picked by
// hand.
struct Member {
  int64_t id;
  std::string code;
  bool manual = false;
};

// Inserts the row directly instead of through the upsert, so nothing is grouped until a test asks
// for it: group 0, its own default, no version row. In a key literal, \x1f takes in any hex digits
// that follow, so a title part starting with a digit or a to f would need a split string.
void add_song(Connection& conn, const Member& m, const std::string& key = "k\x1fsong") {
  exec_or_die(conn, fmt::format("INSERT INTO songs (id, artist, title, manufacturer_code, filename, filepath, "
                                "group_key, version_group_id, is_default_version, is_manual_default) "
                                "VALUES ({0}, 'K', 'Song', '{1}', 'f{0}.zip', 'f{0}.zip', '{2}', 0, 1, {3})",
                                m.id, m.code, key, m.manual ? 1 : 0));
}

// Replaces the whole list; the position in the vector becomes preference_order, so the first code
// ranks highest. An empty vector leaves no preferences.
void set_prefs(Connection& conn, const std::vector<std::string>& codes) {
  exec_or_die(conn, "DELETE FROM manufacturer_pref");
  for (size_t i = 0; i < codes.size(); ++i)
    exec_or_die(conn, fmt::format("INSERT INTO manufacturer_pref (manufacturer_code, preference_order) VALUES ('{}', {})",
                                  codes[i], i));
}

std::vector<std::string> column(Connection& conn, const std::string& sql) { return query_texts(conn, sql); }

// Ids go in as 7, 3, 12, so neither the group id nor the row order can come from insertion order
// by chance.
TEST(VersionGroups, AGroupTakesItsSmallestIdAndWritesItsRowsInIdOrder) {
  testing::TestCatalog db;
  for (int64_t id : {7, 3, 12}) add_song(db.conn, {id, ""});
  ASSERT_TRUE(regroup_all_versions(db.conn).ok());
  EXPECT_EQ(column(db.conn, "SELECT version_group_id FROM songs ORDER BY id"),
            (std::vector<std::string>{"3", "3", "3"}));
  EXPECT_EQ(column(db.conn, "SELECT song_id FROM song_versions ORDER BY id"),
            (std::vector<std::string>{"3", "7", "12"}));
  EXPECT_EQ(column(db.conn, "SELECT id FROM songs WHERE is_default_version = 1"), std::vector<std::string>{"3"});

  // The version row goes before the song it refers to, because foreign keys are enforced. With
  // song 3 gone the group id can no longer be 3, and regrouping moves the remaining two to 7,
  // which also becomes the default.
  exec_or_die(db.conn, "DELETE FROM song_versions WHERE song_id = 3; DELETE FROM songs WHERE id = 3;");
  ASSERT_TRUE(regroup_key_internal(db.conn, "k\x1fsong", {}).ok());
  EXPECT_EQ(column(db.conn, "SELECT DISTINCT version_group_id FROM songs"), std::vector<std::string>{"7"});
  EXPECT_EQ(column(db.conn, "SELECT version_group_id || ':' || song_id || ':' || is_default FROM song_versions ORDER BY id"),
            (std::vector<std::string>{"7:7:1", "7:12:0"}));
}

// One group with its preference list; expected is the id that must end up as the default.
struct DefaultCase {
  const char* name;
  std::vector<std::string> prefs;
  std::vector<Member> members;
  int64_t expected;
};

// A manual mark beats any code, a listed code beats an unlisted one, an earlier code beats a later
// one, and the lowest id breaks ties. With AB before CD, song 9 wins over 3 despite its higher id.
// In the last case "ab" does not match "AB", so both songs are unlisted and 3 wins by id.
TEST(VersionGroups, TheDefaultIsManualThenPreferredThenLowest) {
  const DefaultCase cases[] = {
      {"first listed code wins", {"AB", "CD"}, {{3, "CD"}, {5, ""}, {9, "AB"}}, 9},
      {"a listed code beats an unlisted one", {"AB", "CD"}, {{3, "ZZ"}, {5, "CD"}}, 5},
      {"equal best codes: the lower id", {"AB"}, {{3, "AB"}, {8, "AB"}}, 3},
      {"all unlisted: the lowest id", {"AB"}, {{4, "XX"}, {6, "YY"}}, 4},
      {"no list: the lowest id", {}, {{5, "AB"}, {2, "CD"}}, 2},
      {"a manual pick beats the list", {"AB"}, {{3, "CD", true}, {5, "AB"}}, 3},
      {"two manual marks: the smaller id", {}, {{4, "", true}, {6, "", true}, {2, ""}}, 4},
      {"codes compare byte for byte", {"AB"}, {{3, "ab"}, {5, "CD"}}, 3},
  };
  for (const DefaultCase& c : cases) {
    // A fresh catalog for each case keeps songs and preferences of the previous one out of the
    // result.
    testing::TestCatalog db;
    set_prefs(db.conn, c.prefs);
    for (const Member& m : c.members) add_song(db.conn, m);
    ASSERT_TRUE(regroup_all_versions(db.conn).ok()) << c.name;
    EXPECT_EQ(column(db.conn, "SELECT id FROM songs WHERE is_default_version = 1"),
              std::vector<std::string>{std::to_string(c.expected)})
        << c.name;
    // The copy of the flag in song_versions has to name the same song, and only that one.
    EXPECT_EQ(column(db.conn, "SELECT song_id FROM song_versions WHERE is_default = 1"),
              std::vector<std::string>{std::to_string(c.expected)})
        << c.name;
  }
}

TEST(VersionGroups, ASongAloneUnderItsKeyIsUngroupedAndKeepsItsManualMark) {
  testing::TestCatalog db;
  add_song(db.conn, {4, "AB", true});
  // Sets up a stale group of one: the song points at group 4, is not its default, and still has a
  // version row.
  exec_or_die(db.conn,
              "UPDATE songs SET version_group_id = 4, is_default_version = 0;"
              "INSERT INTO song_versions (version_group_id, song_id, filename, filepath) VALUES (4, 4, 'f', 'f');");
  ASSERT_TRUE(regroup_key_internal(db.conn, "k\x1fsong", {}).ok());
  // The digits are group 0, default 1 and manual 1. The song becomes its own default again, and
  // the manual mark stays for a time when another version turns up.
  EXPECT_EQ(column(db.conn, "SELECT version_group_id || is_default_version || is_manual_default FROM songs"),
            std::vector<std::string>{"011"});
  EXPECT_EQ(query_int(db.conn, "SELECT COUNT(*) FROM song_versions"), 0);

  // total_changes counts the rows written since the connection was opened, so an equal value shows
  // that an empty key and an unknown key both write nothing.
  int64_t changes = db.conn.total_changes();
  ASSERT_TRUE(regroup_key_internal(db.conn, "", {}).ok());
  ASSERT_TRUE(regroup_key_internal(db.conn, "no\x1fsuch", {}).ok());
  EXPECT_EQ(db.conn.total_changes(), changes);
}

TEST(VersionGroups, RegroupingACurrentGroupWritesNothingButAChangedCopyIsRewritten) {
  testing::TestCatalog db;
  for (int64_t id : {2, 5}) add_song(db.conn, {id, "AB"});
  ASSERT_TRUE(regroup_all_versions(db.conn).ok());
  int64_t changes = db.conn.total_changes();
  ASSERT_TRUE(regroup_all_versions(db.conn).ok());
  EXPECT_EQ(db.conn.total_changes(), changes);

  // song_versions holds a copy of the disk number, so a change in songs alone makes the group out
  // of date. The count of 2 below shows that the rows were replaced, not added to.
  exec_or_die(db.conn, "UPDATE songs SET disk_number = '0042' WHERE id = 5");
  ASSERT_TRUE(regroup_all_versions(db.conn).ok());
  EXPECT_EQ(column(db.conn, "SELECT disk_number FROM song_versions WHERE song_id = 5"), std::vector<std::string>{"0042"});
  EXPECT_EQ(query_int(db.conn, "SELECT COUNT(*) FROM song_versions"), 2);
}

TEST(VersionGroups, CleanupDissolvesGroupsOfOneAndDropsOrphanRows) {
  testing::TestCatalog db;
  for (int64_t id : {5, 6, 7}) add_song(db.conn, {id, ""});
  ASSERT_TRUE(regroup_all_versions(db.conn).ok());
  exec_or_die(db.conn, "DELETE FROM song_versions WHERE song_id IN (6, 7); DELETE FROM songs WHERE id IN (6, 7);"
                       "UPDATE songs SET group_key = 'another' WHERE id = 5;"
                       "PRAGMA foreign_keys=OFF;"
                       "INSERT INTO song_versions (version_group_id, song_id, filename, filepath) VALUES (9, 99, 'x', 'x');"
                       "PRAGMA foreign_keys=ON;");
  ASSERT_TRUE(cleanup_versions_tx(db.conn).ok());
  EXPECT_EQ(column(db.conn, "SELECT version_group_id || is_default_version FROM songs"), std::vector<std::string>{"01"});
  EXPECT_EQ(query_int(db.conn, "SELECT COUNT(*) FROM song_versions"), 0);
}

// Song 2 starts with the manual mark and is the default; song 20 is alone under its own key and
// must stay untouched by the others.
TEST(VersionGroups, TheHostPicksADefault) {
  testing::TestCatalog db;
  for (int64_t id : {2, 5, 8}) add_song(db.conn, {id, "", id == 2});
  add_song(db.conn, {20, ""}, "alone\x1fsong");
  ASSERT_TRUE(regroup_all_versions(db.conn).ok());

  ASSERT_TRUE(set_version_default(db.conn, 8).ok());
  // The pairs are default flag and manual flag. Picking 8 must also clear the mark on 2: with two
  // marks the smaller id would win, and the next regroup would undo the choice.
  EXPECT_EQ(column(db.conn, "SELECT id || ':' || is_default_version || is_manual_default FROM songs ORDER BY id"),
            (std::vector<std::string>{"2:00", "5:00", "8:11", "20:10"}));
  EXPECT_EQ(column(db.conn, "SELECT song_id FROM song_versions WHERE is_default = 1"), std::vector<std::string>{"8"});
  // The manual choice survives a full regroup.
  ASSERT_TRUE(regroup_all_versions(db.conn).ok());
  EXPECT_EQ(column(db.conn, "SELECT id FROM songs WHERE version_group_id = 2 AND is_default_version = 1"),
            std::vector<std::string>{"8"});

  // A song without a group is already its own default, so picking it succeeds and writes nothing.
  // An unknown id is an error.
  int64_t changes = db.conn.total_changes();
  EXPECT_TRUE(set_version_default(db.conn, 20).ok());
  EXPECT_EQ(db.conn.total_changes(), changes);
  Status unknown = set_version_default(db.conn, 404);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "Database error: Query returned no rows");
}

// Codes already listed keep their place. New ones go behind them, ordered by the number of songs
// and then by code, and the result is the number of codes added.
TEST(ManufacturerPrefs, NewCodesAreAppendedMostUsedFirst) {
  testing::TestCatalog db;
  auto none = sync_manufacturer_prefs(db.conn);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0u);

  int64_t id = 1;
  // The key changes with the id so that the songs do not form groups; only the code counts here.
  auto add_codes = [&](const std::string& code, int count) {
    for (int i = 0; i < count; ++i) add_song(db.conn, {id++, code}, fmt::format("key{}", id));
  };
  add_codes("SC", 1);
  auto first = sync_manufacturer_prefs(db.conn);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, 1u);
  EXPECT_EQ(column(db.conn, "SELECT manufacturer_code || preference_order FROM manufacturer_pref"),
            std::vector<std::string>{"SC0"});

  // Moving SC to 4 shows that new codes continue from the highest order in use, not from the
  // number of rows.
  exec_or_die(db.conn, "UPDATE manufacturer_pref SET preference_order = 4");
  add_codes("ZM", 1);
  add_codes("CB", 2);
  add_codes("AB", 1);
  add_codes("", 3);
  auto more = sync_manufacturer_prefs(db.conn);
  ASSERT_TRUE(more.ok());
  EXPECT_EQ(*more, 3u);
  // CB has two songs and comes first at 5. AB and ZM have one each, so the code decides, although
  // ZM was inserted earlier. The three songs without a code add nothing.
  EXPECT_EQ(column(db.conn, "SELECT manufacturer_code || preference_order FROM manufacturer_pref ORDER BY preference_order"),
            (std::vector<std::string>{"SC4", "CB5", "AB6", "ZM7"}));
  auto again = read_manufacturer_prefs(db.conn);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, (PreferenceList{"SC", "CB", "AB", "ZM"}));
}

// The caller passes plain names and the key is built from them. "The Beatles" and "Beatles, The"
// both fold to beatles, and "Let It Be" to letitbe, so both rows join group 1. The call has to
// finish its own transaction before it returns.
TEST(VersionGroups, RegroupKeysTxGroupsTheKeyOfAnArtistAndTitle) {
  testing::TestCatalog db;
  testing::upsert_or_die(db.conn, testing::scanned("The Beatles", "Let It Be", "a.zip"));
  exec_or_die(db.conn, "INSERT INTO songs (artist, title, filename, filepath, group_key, is_default_version) "
                       "VALUES ('Beatles, The', 'Let it be!', 'b.zip', 'b.zip', 'beatles\x1fletitbe', 1)");
  ASSERT_TRUE(regroup_keys_tx(db.conn, "Beatles, The", "Let It Be").ok());
  EXPECT_EQ(column(db.conn, "SELECT version_group_id FROM songs ORDER BY id"), (std::vector<std::string>{"1", "1"}));
  EXPECT_FALSE(db.conn.in_transaction());
}

}  // namespace
}  // namespace tunevane::catalog
