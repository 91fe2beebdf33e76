/*
 * Tests the reports drawn from the catalog and the emptying of it. Songs are put in through the
 * fixture's upsert or by plain SQL, then exported as a CSV songbook, counted into statistics, or
 * removed. The export is read back by Python's csv module, so the quoting is judged by another
 * reader. The clearing tests also look at the triggers, the full-text index and the ids given out
 * afterwards, because those must hold for later imports.
 */
#include "catalog/library_report.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "catalog/versions.hpp"
#include "catalog_fixture.hpp"

namespace tunevane::catalog {
namespace {

namespace fs = std::filesystem;
using testing::exec_or_die;
using testing::query_int;
using testing::query_texts;
using testing::upsert_or_die;

// Binary mode and the stream iterators keep every byte, including the lone carriage return looked
// for below.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Songbook, ListsDefaultVersionsAndReadsBackAsCsv) {
  testing::TestCatalog db;
  // Three versions of one song, which must take up a single line in the songbook.
  for (const char* code : {"SC", "ZM", "CB"}) {
    auto s = testing::scanned("ABBA", "Waterloo", std::string(code) + " - ABBA - Waterloo.zip", code);
    upsert_or_die(db.conn, s);
  }
  upsert_or_die(db.conn, testing::scanned("abba", "Fernando", "abba - Fernando.zip"));
  upsert_or_die(db.conn, testing::scanned("Earth, Wind & Fire", "September", "ewf.zip"));
  upsert_or_die(db.conn, testing::scanned("Émile", "Say \"Hi\"", "emile.zip"));
  upsert_or_die(db.conn, testing::scanned("  Spacey", "Line\rBreak", "spacey.zip"));
  upsert_or_die(db.conn, testing::scanned("Zed", "Two\nLines", "zed.zip"));
  upsert_or_die(db.conn, testing::scanned("+Plus", "=SUM(A1)", "plus.zip"));
  upsert_or_die(db.conn, testing::scanned("", "Unparsed", "unparsed.zip"));
  const fs::path out = db.dir / "songbook.csv";
  auto written = export_songbook(db.conn, out.string());
  ASSERT_TRUE(written.ok()) << written.error();
  // Ten songs went in: two of the three Waterloo versions are not the default, and the one without
  // an artist is left out, which leaves seven.
  EXPECT_EQ(*written, 7u);
  const std::string text = read_file(out);
  EXPECT_NE(text.find("\"Line\rBreak\""), std::string::npos) << "a carriage return is quoted too";

  const fs::path script = db.dir / "read.py";
  testing::write_file(script,
                      "import csv, json, sys\n"
                      "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
                      "    print(json.dumps(list(csv.reader(f)), ensure_ascii=False))\n");
  testing::ToolRun py = testing::run_tool("python3 " + testing::shell_quoted(script) + " " + testing::shell_quoted(out));
  ASSERT_EQ(py.status, 0) << py.output;
  // Artists sort without regard to ASCII case, so "abba" and "ABBA" stand together and their
  // titles decide; "Émile" follows "Zed". A leading "+" or "=" gets an apostrophe in front, so a
  // spreadsheet takes the cell as text and not as a formula.
  EXPECT_EQ(nlohmann::json::parse(py.output),
            nlohmann::json::parse(R"x([["Artist","Title"],["  Spacey","Line\rBreak"],["'+Plus","'=SUM(A1)"],)x"
                                  R"(["abba","Fernando"],)"
                                  R"(["ABBA","Waterloo"],["Earth, Wind & Fire","September"],["Zed","Two\nLines"],)"
                                  R"(["Émile","Say \"Hi\""]])"));

  auto missing = export_songbook(db.conn, (db.dir / "no/such/dir/book.csv").string());
  EXPECT_EQ(missing.error(), "Could not write " + (db.dir / "no/such/dir/book.csv").string() +
                                 ": No such file or directory");
  // A failed export must not create the absent folders.
  EXPECT_FALSE(fs::exists(db.dir / "no"));
}

TEST(LibraryStats, CountSongsArtistsGroupsAndBrands) {
  testing::TestCatalog db;
  auto stats = library_stats(db.conn);
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(library_stats_json(*stats).dump(),
            R"({"total_songs":0,"unparsed":0,"duplicate_groups":0,"distinct_artists":0,"brands":[]})");
  // Plain SQL sets group ids and blank fields directly, without the import's own grouping.
  exec_or_die(db.conn,
              "INSERT INTO songs (artist, title, manufacturer_code, filename, filepath, version_group_id) VALUES "
              "('ABBA', 'A', 'SC', 'f', '1', 7), ('Abba', 'A', 'SC', 'f', '2', 7),"
              "('Abba ', 'B', 'sc', 'f', '3', 9), ('   ', 'C', '  ', 'f', '4', 9), ('X', ' ', 'ZM', 'f', '5', 9),"
              "('Y', 'D', 'ZM', 'f', '6', 0), ('Y', 'E', '', 'f', '7', 0), ('Y', 'F', 'SC', 'f', '8', 0),"
              "('Y', 'G', '', 'f', '9', 0)");
  stats = library_stats(db.conn);
  // Unparsed counts the blank artist and the blank title, so 2. Groups 7 and 9 count, while 0
  // means no group. 'ABBA', 'Abba', 'Abba ', 'X' and 'Y' make five artists, as case and trailing
  // spaces tell them apart. An empty code is no brand but one of two spaces is; equal counts are
  // ordered by code.
  EXPECT_EQ(library_stats_json(*stats).dump(),
            R"({"total_songs":9,"unparsed":2,"duplicate_groups":2,"distinct_artists":5,)"
            R"("brands":[["SC",3],["ZM",2],["  ",1],["sc",1]]})");
}

TEST(ClearLibrary, EmptiesSongsAndIndexButNeverReusesAnId) {
  testing::TestCatalog db;
  upsert_or_die(db.conn, testing::scanned("Queen", "Hello", "1.zip", "SC"));
  upsert_or_die(db.conn, testing::scanned("Queen", "Hello", "2.zip", "ZM"));
  upsert_or_die(db.conn, testing::scanned("Toto", "Africa", "3.zip"));
  exec_or_die(db.conn, "INSERT INTO near_dupe_dismissals (key_a, key_b) VALUES ('a', 'b')");
  ASSERT_TRUE(sync_manufacturer_prefs(db.conn).ok());
  auto cleared = clear_song_library(db.conn);
  ASSERT_TRUE(cleared.ok()) << cleared.error();
  EXPECT_EQ(cleared->songs_removed, 3);
  // Only the two Queen rows form a version group; the single Toto song has no version row.
  EXPECT_EQ(cleared->versions_removed, 2);
  EXPECT_EQ(query_int(db.conn, "SELECT COUNT(*) FROM songs") + query_int(db.conn, "SELECT COUNT(*) FROM song_versions"), 0);
  // The triggers keep the index in step with the songs table, so they must be in place again once
  // the clearing is done.
  EXPECT_EQ(query_texts(db.conn, "SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY name"),
            (std::vector<std::string>{"songs_ad", "songs_ai", "songs_au"}));
  EXPECT_EQ(query_int(db.conn, "SELECT COUNT(*) FROM songs_fts WHERE songs_fts MATCH 'queen'"), 0);
  // Rank 1 makes FTS5 compare the index with the rows of the songs table, and the statement fails
  // if they differ.
  exec_or_die(db.conn, "INSERT INTO songs_fts(songs_fts, rank) VALUES('integrity-check', 1)");
  // Brand ranking and dismissed near-duplicates are the host's choices and outlive the clearing.
  EXPECT_EQ(query_int(db.conn, "SELECT COUNT(*) FROM manufacturer_pref"), 2);
  EXPECT_EQ(query_int(db.conn, "SELECT COUNT(*) FROM near_dupe_dismissals"), 1);

  // Blocked-song lists still name ids 1 to 3; a new song must not take one of them.
  upsert_or_die(db.conn, testing::scanned("Queen", "Hello", "1.zip", "SC"));
  EXPECT_EQ(query_int(db.conn, "SELECT id FROM songs"), 4);
  // The index row carries the id of the song, which shows that the insert trigger works again.
  EXPECT_EQ(query_int(db.conn, "SELECT rowid FROM songs_fts WHERE songs_fts MATCH 'queen'"), 4);

  auto again = clear_song_library(db.conn);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->songs_removed, 1);
}

TEST(ClearLibrary, AFailedClearLeavesEverythingAsItWas) {
  testing::TestCatalog db;
  upsert_or_die(db.conn, testing::scanned("Queen", "Hello", "1.zip"));
  Connection other = testing::open_or_die(db.path);
  // Takes the write lock at once, so the clearing on the first connection cannot begin to write.
  exec_or_die(other, "BEGIN IMMEDIATE");
  // Waits 50 milliseconds for the lock, so the expected failure comes quickly.
  exec_or_die(db.conn, "PRAGMA busy_timeout = 50");
  auto failed = clear_song_library(db.conn);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Database error: database is locked");
  exec_or_die(other, "ROLLBACK");
  EXPECT_EQ(query_int(db.conn, "SELECT COUNT(*) FROM songs"), 1);
  // All three triggers must have survived the failed attempt, or later imports would leave the
  // index behind.
  EXPECT_EQ(query_texts(db.conn, "SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY name").size(), 3u);
}

}  // namespace
}  // namespace tunevane::catalog
