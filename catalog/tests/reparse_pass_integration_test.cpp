/*
 * Stores songs as an older parser left them, runs the re-parse pass over the catalog and checks
 * which rows changed and what the pass reported. run_pass goes through the start-up entry point,
 * which opens the file by its path on a connection of its own, while the direct calls to
 * reparse_unparsed_rows use the fixture's connection and give a count. The cases cover a catalog
 * with nothing to do, a mix of stale and hand-edited rows, an update that fails part-way and files
 * that cannot be used.
 */
#include "catalog/reparse_pass.hpp"

#include <gtest/gtest.h>

#include "catalog/normalize.hpp"
#include "catalog_fixture.hpp"

namespace tunevane::catalog {
namespace {

using testing::exec_or_die;
using testing::query_int;
using testing::query_texts;
using testing::scanned;
using testing::upsert_or_die;

// A row as an older parser left it: the file name unsplit, stored as the title.
void add_stale(Connection& conn, const std::string& filename, const std::string& artist = "",
               const std::string& title = "") {
  // An empty title stands for the usual stale row, whose title is the whole file name.
  upsert_or_die(conn, scanned(artist, title.empty() ? filename : title, filename));
}

class ReparseTest : public ::testing::Test {
 protected:
  // Runs the thread body as start-up does, without the wait, and keeps its lines.
  std::vector<std::string> run_pass(const std::string& path) {
    std::vector<std::string> lines;
    ReparseOptions options;
    // Takes the place of the real wait: it notes the delay asked for and returns at once.
    options.sleep = [this](std::chrono::seconds delay) { slept_ = delay; };
    options.diagnostic = [&](std::string_view line) { lines.emplace_back(line); };
    // Runs on the calling thread and returns when the pass is over, so the hooks may refer to
    // locals of this function.
    reparse_unparsed_songs(path, options);
    return lines;
  }
  std::string text(const std::string& sql) {
    auto rows = query_texts(db_.conn, sql);
    return rows.empty() ? "<none>" : rows[0];
  }

  testing::TestCatalog db_;
  // A value no pass would ask for, so a sleep hook that was never called shows.
  std::chrono::seconds slept_{-1};
};

TEST_F(ReparseTest, ACatalogOfParsedSongsIsLeftAlone) {
  upsert_or_die(db_.conn, scanned("Queen", "Bohemian Rhapsody", "Queen - Bohemian Rhapsody.zip"));
  upsert_or_die(db_.conn, scanned("ABBA", "Waterloo", "ABBA - Waterloo.mp3"));
  // total_changes() counts the writes of this connection alone. It therefore judges the direct
  // call below, not run_pass, which writes through another connection.
  const int64_t changes = query_int(db_.conn, "SELECT total_changes()");
  EXPECT_TRUE(run_pass(db_.path).empty());
  EXPECT_EQ(slept_, std::chrono::seconds(20));
  Result<uint64_t> changed = reparse_unparsed_rows(db_.conn);
  ASSERT_TRUE(changed.ok()) << changed.error();
  EXPECT_EQ(*changed, 0u);
  EXPECT_EQ(query_int(db_.conn, "SELECT total_changes()"), changes);
}

TEST_F(ReparseTest, RewritesRowsTheParserNowSplitsAndKeepsHandEditedOnes) {
  upsert_or_die(db_.conn, scanned("Queen", "Bohemian Rhapsody", "ZM1234-01 - Queen - Bohemian Rhapsody.zip", "ZM"));
  add_stale(db_.conn, "SC8001-05 - Queen - Bohemian Rhapsody.zip");
  add_stale(db_.conn, "Blur - Song 2.mp3", "   ", "Blur - Song 2");  // blank counts as empty
  add_stale(db_.conn, "Title Only.mp3", "", "Title Only");            // parses as it is stored
  // The file name would split into Abba and Waterloo, so only the manual flag set next keeps the
  // typed title.
  add_stale(db_.conn, "Abba - Waterloo.mp3", "", "Hand Typed");
  exec_or_die(db_.conn, "UPDATE songs SET is_manual_meta = 1 WHERE filename = 'Abba - Waterloo.mp3'");

  // The two are the SC8001-05 and Blur rows. Title Only is looked at but parses to what it already
  // holds, so it is not counted, and the hand-edited row is passed over.
  EXPECT_EQ(run_pass(db_.path),
            std::vector<std::string>{"Catalog: re-parsed 2 stale unparsed row(s) with the current parser"});

  const std::string row = "FROM songs WHERE filename = 'SC8001-05 - Queen - Bohemian Rhapsody.zip'";
  EXPECT_EQ(text("SELECT artist || '|' || title || '|' || manufacturer_code || '|' || disk_number || '|' || "
                 "track_number " + row),
            "Queen|Bohemian Rhapsody|SC|8001|05");
  EXPECT_EQ(text("SELECT search_norm " + row),
            song_search_text("Queen", "Bohemian Rhapsody", "SC8001-05 - Queen - Bohemian Rhapsody.zip"));
  EXPECT_EQ(text("SELECT group_key " + row), group_key("Queen", "Bohemian Rhapsody"));
  // Now sharing a key with the ZM copy, the two form a version group.
  EXPECT_EQ(query_int(db_.conn, "SELECT COUNT(DISTINCT version_group_id) FROM songs WHERE artist = 'Queen' AND "
                                "version_group_id > 0"),
            1);
  // One row for the ZM copy and one for the SC copy; the songs without a partner get none.
  EXPECT_EQ(query_int(db_.conn, "SELECT COUNT(*) FROM song_versions"), 2);
  // The full-text index follows the update.
  EXPECT_EQ(query_int(db_.conn, "SELECT COUNT(*) FROM songs_fts WHERE songs_fts MATCH 'blur'"), 1);
  EXPECT_EQ(text("SELECT artist || '|' || title FROM songs WHERE filename = 'Blur - Song 2.mp3'"), "Blur|Song 2");
  EXPECT_EQ(text("SELECT artist || '|' || title FROM songs WHERE filename = 'Title Only.mp3'"), "|Title Only");
  EXPECT_EQ(text("SELECT artist || '|' || title FROM songs WHERE filename = 'Abba - Waterloo.mp3'"), "|Hand Typed");
  // What is left unparsed is selected again, and changes nothing again.
  EXPECT_EQ(*reparse_unparsed_rows(db_.conn), 0u);
}

TEST_F(ReparseTest, AFailedUpdateLeavesNoRowOfThePassChanged) {
  add_stale(db_.conn, "Blur - Song 2.mp3");
  add_stale(db_.conn, "Boom - Bang.mp3");
  // Only the Boom row is refused. The Blur row could be rewritten by itself, so it shows whether
  // the pass keeps part of its work.
  exec_or_die(db_.conn,
              "CREATE TRIGGER refuse BEFORE UPDATE OF artist ON songs WHEN NEW.filename = 'Boom - Bang.mp3' "
              "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
  std::vector<std::string> lines = run_pass(db_.path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Catalog reparse pass failed: Database error: refused by test");
  // Both artists are still empty, so the pass is all or nothing: one refused row takes the others'
  // updates back with it.
  EXPECT_EQ(query_int(db_.conn, "SELECT COUNT(*) FROM songs WHERE artist = ''"), 2);
}

TEST_F(ReparseTest, AFileThatCannotBeOpenedOrPreparedEndsThePass) {
  // SQLite creates a missing file but not missing folders, so the open itself fails here.
  std::vector<std::string> lines = run_pass((db_.dir / "missing/folder/k.db").string());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Catalog reparse pass could not open DB: ")) << lines[0];
  // A file that is no database opens, but its schema cannot be prepared: no line.
  testing::write_file(db_.dir / "junk.db", std::string(8192, 'j'));
  EXPECT_TRUE(run_pass((db_.dir / "junk.db").string()).empty());
}

}  // namespace
}  // namespace tunevane::catalog
