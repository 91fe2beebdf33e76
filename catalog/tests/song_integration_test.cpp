/*
 * Checks that a song survives the trip from a statement row to a Song and on to JSON, and that
 * lookups and artist group sorting keep their order and matching rules. Row tests select bare
 * literals through read_row, so song_from_row meets exact storage types without a songs table
 * behind them. Lookup tests fill a fresh TestCatalog through upsert_or_die, while the JSON and
 * sorting tests need no database.
 */
#include "catalog/song.hpp"

#include <gtest/gtest.h>

#include "catalog_fixture.hpp"

namespace tunevane::catalog {
namespace {

using testing::exec_or_die;

// Steps onto the single row before song_from_row reads the current columns. The checks are EXPECT_
// because the ASSERT_ macros only work in functions that return void.
Result<Song> read_row(Connection& conn, const std::string& select_list) {
  auto stmt = conn.prepare("SELECT " + select_list);
  EXPECT_TRUE(stmt.ok());
  auto row = stmt->step();
  EXPECT_TRUE(row.ok() && *row);
  return song_from_row(*stmt);
}

// Columns nine to fourteen: format, a NULL cdg_path, version group 0, default flag 1, play count 3
// and the date. A test puts the first eight in front.
constexpr const char* kRowTail = "'fmt', NULL, 0, 1, 3, '2024-01-02 03:04:05'";

TEST(SongRecord, ReadsTheFourteenColumnsWithTheirTypes) {
  testing::TestCatalog db;
  auto song = read_row(db.conn, std::string("42, 'A', 'T', 'SC', '8001', '05', 'f.zip', 'x/f.zip', ") + kRowTail);
  ASSERT_TRUE(song.ok()) << song.error();
  EXPECT_EQ(song->id, 42);
  EXPECT_EQ(song->filepath, "x/f.zip");
  EXPECT_FALSE(song->cdg_path.has_value());
  EXPECT_TRUE(song->is_default_version);
  EXPECT_EQ(song->play_count, 3);

  auto two = read_row(db.conn, "1, '', '', '', '', '', 'f', 'f', '', '', 5, 2, 0, 'd'");
  ASSERT_TRUE(two.ok());
  EXPECT_TRUE(two->is_default_version);  // any value but 0 is true
  EXPECT_EQ(two->cdg_path, std::optional<std::string>(""));  // an empty text stays a text

  // Values of the wrong storage type are database errors, not guesses.
  for (const char* bad : {"1, NULL, '', '', '', '', 'f', 'f', '', NULL, 0, 1, 0, 'd'",
                          "1, '', '', '', '', '', 'f', 'f', '', NULL, 0, 'yes', 0, 'd'",
                          "1, '', '', '', '', '', 'f', 'f', '', NULL, 0, NULL, 0, 'd'",
                          "1.5, '', '', '', '', '', 'f', 'f', '', NULL, 0, 1, 0, 'd'"}) {
    // Each row has one bad value: a NULL artist, a text flag, a NULL flag, then a fractional id.
    auto result = read_row(db.conn, bad);
    ASSERT_FALSE(result.ok()) << bad;
    EXPECT_EQ(result.error().rfind("Database error: ", 0), 0u) << result.error();
  }
}

TEST(SongRecord, JsonFormHasFixedKeysAndTypes) {
  // Filled by position, so a reordered field in Song would put values under the wrong keys below.
  Song song{7, "A", "T", "SC", "8001", "05", "f.mp3", "d/f.mp3", "mp3g", std::nullopt, 3, false, 9, "2024-01-01 00:00:00", std::nullopt};
  nlohmann::ordered_json j = song_to_json(song);
  EXPECT_EQ(j.dump(),
            R"({"id":7,"artist":"A","title":"T","manufacturer_code":"SC","disk_number":"8001","track_number":"05",)"
            R"("filename":"f.mp3","filepath":"d/f.mp3","format":"mp3g","cdg_path":null,"version_group_id":3,)"
            R"("is_default_version":false,"play_count":9,"date_added":"2024-01-01 00:00:00","file_problem":null})");
  song.cdg_path = "d/f.cdg";
  EXPECT_EQ(song_to_json(song)["cdg_path"], "d/f.cdg");
  song.file_problem = "zip unreadable: truncated";
  EXPECT_EQ(song_to_json(song)["file_problem"], "zip unreadable: truncated");
  EXPECT_EQ(serialize_song_list({song, song}).size(), 2u);
  EXPECT_EQ(serialize_song_list({}).dump(), "[]");
}

TEST(SongRecord, LookupsByIdAndByPath) {
  testing::TestCatalog db;
  testing::upsert_or_die(db.conn, testing::scanned("Queen", "Bohemian Rhapsody", "Pop/Queen.zip"));
  auto by_path = find_song_by_filepath(db.conn, "Pop/Queen.zip");
  ASSERT_TRUE(by_path.ok());
  ASSERT_TRUE(by_path->has_value());
  EXPECT_EQ((*by_path)->artist, "Queen");
  EXPECT_FALSE((*by_path)->date_added.empty());

  auto by_id = get_song_by_id(db.conn, (*by_path)->id);
  ASSERT_TRUE(by_id.ok() && by_id->has_value());
  EXPECT_EQ(**by_id, **by_path);

  // Paths match case-sensitively, and a miss is an ok result holding no song, not an error.
  auto other_case = find_song_by_filepath(db.conn, "pop/queen.zip");
  ASSERT_TRUE(other_case.ok());
  EXPECT_FALSE(other_case->has_value());
  auto missing = get_song_by_id(db.conn, 999);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  exec_or_die(db.conn, "DROP TABLE songs_fts; DROP TRIGGER songs_ai; DROP TRIGGER songs_ad; DROP TRIGGER songs_au;"
                       "ALTER TABLE songs RENAME TO gone");
  // With the table renamed, the count fails inside SQLite, whose own message must follow the
  // prefix.
  auto broken = count_songs(db.conn);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error(), "Database error: no such table: songs");
}

TEST(SongRecord, ArtistVariantGroupsSortByTheirFirstMemberBytewiseAndStably) {
  // Bytes decide the order: capitals come before small letters, and the first byte of ë is above
  // e, so Zoe precedes Zoë. An empty group sorts first instead of failing on its missing member.
  std::vector<std::vector<std::string>> groups = {
      {"abba", "1"}, {"ABBA", "2"}, {"Zoë"}, {"Zoe"}, {"ABBA", "3"}, {"AB"}, {}};
  sort_artist_variant_groups(groups);
  std::vector<std::vector<std::string>> expected = {
      {}, {"AB"}, {"ABBA", "2"}, {"ABBA", "3"}, {"Zoe"}, {"Zoë"}, {"abba", "1"}};
  EXPECT_EQ(groups, expected);
}

}  // namespace
}  // namespace tunevane::catalog
