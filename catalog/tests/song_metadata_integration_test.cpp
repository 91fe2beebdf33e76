/*
 * Covers how artist, title and maker code are suggested from a file name, and how an edit of them
 * is stored. The first test pins the text helpers for keys, letter case and split contractions.
 * The next runs whole file names through suggest_from_file_name with a given artist list, and
 * another takes both the name and the artists from a database. The last edits songs step by step,
 * so each expectation depends on the groups and marks left by the calls before it.
 */
#include "catalog/song_metadata.hpp"

#include <gtest/gtest.h>

#include "catalog/normalize.hpp"
#include "catalog/versions.hpp"
#include "catalog_fixture.hpp"

namespace tunevane::catalog {
namespace {

using testing::exec_or_die;
using testing::query_texts;
using testing::upsert_or_die;

TEST(SuggestionKeys, KeysCaseRepairAndContractions) {
  struct KeyCase {
    const char* in;
    const char* key;
  } keys[] = {{"Zoë & Renée", "zoerenee"}, {"AC/DC", "acdc"},   {"Blink-182", "blink182"}, {"Café Olé", "cafeole"},
              {"Ёлка", "ёлка"},           {"!!!", ""},        {"ÉCOLE", "ecole"},        {"ǘ", "ǘ"}};
  // Keys drop spaces and punctuation, so a name of only punctuation has an empty key. Accents fold
  // for é and ë, but the Cyrillic ё and the doubly marked ǘ stay as they are.
  for (const KeyCase& c : keys) EXPECT_EQ(alnum_key(c.in), c.key) << c.in;

  struct CaseCase {
    const char* in;
    const char* out;
  } cases[] = {{"DON'T WAIT", "Don't Wait"}, {"hello   world", "Hello World"}, {"JAY-Z", "Jay-z"},
               {"1ST TIME", "1st Time"},     {"ßtraße", "SStraße"},          {"Mixed  Case", "Mixed  Case"},
               {"12 - 34", "12 - 34"}};
  // Text in one case is recased word by word, and runs of spaces collapse. Only a space starts a
  // word, hence Jay-z. Mixed case, or text without letters, comes back untouched, double spaces
  // included. Upper-casing a leading ß yields two letters.
  for (const CaseCase& c : cases) EXPECT_EQ(title_case_if_uniform(c.in), c.out) << c.in;

  struct MatchCase {
    bool repair;
    const char* in;
    const char* out;
  } matches[] = {{true, "DON T WAIT", "Don't Wait"},       {true, "i m a dreamer", "I'm A Dreamer"},
                 {true, "It s Late Now", "It's Late Now"}, {true, "you re so kind", "You're So Kind"},
                 {true, "y all come back", "Y'all Come Back"}, {true, "Rock n Roll", "Rock n Roll"},
                 {true, "I t", "I t"},                     {true, "I ve", "I've"},
                 {true, "I s", "I s"},                     {false, "i m a dreamer", "I M A Dreamer"}};
  for (const MatchCase& c : matches) EXPECT_EQ(suggestion_word_match(c.repair, c.in), c.out) << c.in;

  // The stray space before the comma goes as well, while the code and source pass through
  // unchanged.
  EXPECT_EQ(suggestion_words(false, "SMITH , JOHN", "HELLO  THERE", "SC", "parsed"),
            (SuggestionParts{"Smith, John", "Hello There", "SC", "parsed"}));
}

TEST(MetadataSuggestions, FollowTheRulesInOrder) {
  // Holds one artist in both name orders, and one whose stored name has more words than the file
  // names use.
  const std::vector<KnownArtist> library = {{"Guns N' Roses", 4}, {"Jackson, Michael", 3}, {"Michael Jackson", 10},
                                            {"Nelson, Willie & Family", 2}};
  struct Case {
    const char* file;
    SuggestionParts expected;
    std::vector<KnownArtist> artists;
  } cases[] = {
      {"Queen - Bohemian Rhapsody (Karaoke Version) 123456.mp3", {"Queen", "Bohemian Rhapsody", "KV", "parsed"}, {}},
      {"Queen - Bohemian Rhapsody_1234567.mp3", {"Queen", "Bohemian Rhapsody", "KV", "parsed"}, {}},
      {"Queen - Bohemian Rhapsody_1234.mp3", {"Queen", "Bohemian Rhapsody 1234", "", "parsed"}, {}},
      {"Queen - Bohemian Rhapsody (2).mp3", {"Queen", "Bohemian Rhapsody", "", "parsed"}, {}},
      {"Queen - Bohemian Rhapsody (12).mp3", {"Queen", "Bohemian Rhapsody (12)", "", "parsed"}, {}},
      {"QUEEN_-_DON_T_STOP_ME_NOW.mp3", {"Queen", "Don't Stop Me Now", "", "parsed"}, {}},
      {"Queen - Don t Stop Me Now.mp3", {"Queen", "Don t Stop Me Now", "", "parsed"}, {}},
      {"i_m_yours.mp3", {"", "I'm Yours", "", ""}, {}},
      {"queen - bohemian rhapsody.mp3", {"Queen", "Bohemian Rhapsody", "", "parsed"}, {}},
      {"Queen -Bohemian Rhapsody.mp3", {"Queen", "Bohemian Rhapsody", "", "separator"}, {}},
      {"Nelson, Willie, On The Road Again.mp3", {"Nelson, Willie", "On The Road Again", "", "separator"}, {}},
      {"Guns N Roses Sweet Child O Mine.mp3", {"Guns N' Roses", "Sweet Child O Mine", "", "known-artist"}, library},
      {"Michael Jackson Thriller.mp3", {"Michael Jackson", "Thriller", "", "known-artist"}, library},
      {"Michael Jackson Thriller.mp3", {"Jackson, Michael", "Thriller", "", "known-artist"}, {{"Jackson, Michael", 3}}},
      {"Willie Nelson Crazy.mp3", {"Nelson, Willie & Family", "Crazy", "", "known-artist"}, library},
      {"Thriller.mp3", {"", "Thriller", "", ""}, library},
      {"Bohemian Rhapsody.mp3", {"", "Bohemian Rhapsody", "", ""}, library},
      {"Nelson, Willie On The Road Again.mp3", {"", "Nelson, Willie On The Road Again", "", ""}, {}},
  };
  // A spaced dash gives "parsed"; a dash spaced on one side or a second comma gives "separator";
  // only then do library artists count. A single comma does not split, since it may belong to a
  // name like "Nelson, Willie". A known artist is returned in its stored spelling, so "Willie
  // Nelson Crazy" yields "Nelson, Willie & Family". Split contractions are repaired in names
  // written with underscores, not in "Don t" with real spaces.
  for (const Case& c : cases) EXPECT_EQ(suggest_from_file_name(c.file, c.artists), c.expected) << c.file;
}

TEST(MetadataSuggestions, ReadTheStoredFileNameAndTheLibrarysArtists) {
  testing::TestCatalog db;
  upsert_or_die(db.conn, testing::scanned("Guns N' Roses", "Welcome", "a.zip"));
  upsert_or_die(db.conn, testing::scanned("", "Guns N Roses Sweet Child O Mine", "Guns N Roses Sweet Child O Mine.zip"));
  // The second song has id 2 in the new database. Its own artist is empty, so the name must come
  // from the first song, whose apostrophe the file name lacks.
  auto s = suggest_song_metadata(db.conn, 2);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(suggestion_json(*s).dump(),
            R"({"artist":"Guns N' Roses","title":"Sweet Child O Mine","manufacturer_code":"","source":"known-artist"})");
  EXPECT_EQ(suggest_song_metadata(db.conn, 9).error(), "Database error: Query returned no rows");
}

TEST(MetadataEdit, RegroupsBothKeysAndKeepsTheIndexInStep) {
  testing::TestCatalog db;
  upsert_or_die(db.conn, testing::scanned("Queen", "Hello", "1.zip", "SC"));
  upsert_or_die(db.conn, testing::scanned("Queen", "Hello", "2.zip", "ZM"));
  upsert_or_die(db.conn, testing::scanned("Queen", "Helo", "3.zip", "CB"));
  upsert_or_die(db.conn, testing::scanned("Queen", "Goodbye", "4.zip"));
  // Marks song 2 as the manual default of the Hello group, so the edits below can show when that
  // mark is kept and when it is lost.
  ASSERT_TRUE(set_version_default(db.conn, 2).ok());
  // The last four digits are the group id, the default flag, the manual default mark and the
  // manual edit mark: 2101 is group 2, default, not chosen by hand, edited by hand.
  auto rows = [&] {
    return query_texts(db.conn, "SELECT id || ':' || artist || '|' || title || '|' || manufacturer_code || '|' || "
                                "version_group_id || is_default_version || is_manual_default || is_manual_meta "
                                "FROM songs ORDER BY id");
  };

  // Only the code changes: the key stays and so does the manual default.
  ASSERT_TRUE(update_song_metadata(db.conn, 2, "Queen", " Hello ", " sc ").ok());
  EXPECT_EQ(rows()[1], "2:Queen|Hello|SC|1111");

  // The typo fixed: song 3 joins the group; song 2 moves away and loses its mark.
  ASSERT_TRUE(update_song_metadata(db.conn, 3, "Queen", "Hello", "CB").ok());
  ASSERT_TRUE(update_song_metadata(db.conn, 2, "Queen", "Goodbye", "SC").ok());
  // Both groups change: song 1 becomes the default that song 2 left behind, and song 2 leads its
  // new group over song 4, which has no code. Songs 1 and 4 were not edited, so their last digit
  // stays 0.
  EXPECT_EQ(rows(), (std::vector<std::string>{"1:Queen|Hello|SC|1100", "2:Queen|Goodbye|SC|2101",
                                              "3:Queen|Hello|CB|1001", "4:Queen|Goodbye||2000"}));
  EXPECT_EQ(query_texts(db.conn, "SELECT version_group_id || ':' || song_id FROM song_versions ORDER BY id"),
            (std::vector<std::string>{"1:1", "1:3", "2:2", "2:4"}));

  EXPECT_EQ(update_song_metadata(db.conn, 77, "A", "B", "").error(), "Database error: Query returned no rows");
  // This insert is an FTS5 command, not a row. With rank 1 it also compares the index with the
  // content table and fails on a difference.
  exec_or_die(db.conn, "INSERT INTO songs_fts(songs_fts, rank) VALUES('integrity-check', 1)");
  EXPECT_EQ(query_texts(db.conn, "SELECT rowid FROM songs_fts WHERE songs_fts MATCH 'goodbye' ORDER BY rowid"),
            (std::vector<std::string>{"2", "4"}));
  // The misspelt title must be gone from the index, not merely joined by the corrected one.
  EXPECT_EQ(query_texts(db.conn, "SELECT rowid FROM songs_fts WHERE songs_fts MATCH 'helo'"), std::vector<std::string>{});
}

}  // namespace
}  // namespace tunevane::catalog
