/*
 * Checks two startup migrations against real files in temporary folders. The first group lays out
 * an old and a new state folder, calls migrate_state_files and looks at which files ended up
 * where. The second seeds a catalog through its own open connection, hands migrate_break_playlist
 * just the database's path, and reads the result back through that connection, so it sees what the
 * migration committed.
 */
#include "host-app/startup_migrations.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "catalog/schema.hpp"
#include "catalog/sqlite.hpp"
#include "common/temp_dir.hpp"

namespace tunevane::app {
namespace {

namespace fs = std::filesystem;

class StateFileMove : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(old_);
    fs::create_directories(data_);
  }
  // A WAL database whose last rows are still only in its -wal file: a second
  // connection keeps the WAL from being folded in when the writer closes.
  void make_wal_database() {
    // SQLite folds the WAL into the main file and deletes it when the last connection closes, so a
    // handle has to stay open for the -wal file to last.
    sqlite3* keeper = nullptr;
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open((old_ / "karaoke_catalog.db").c_str(), &writer), SQLITE_OK);
    // The table is created after the switch to WAL, so the table as well as its three rows sits in
    // the -wal file. A database moved without that file would have no t to count.
    ASSERT_EQ(sqlite3_exec(writer, "PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1),(2),(3);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_open((old_ / "karaoke_catalog.db").c_str(), &keeper), SQLITE_OK);
    // sqlite3_open alone does not touch the file; the first statement makes this connection really
    // join the WAL.
    sqlite3_exec(keeper, "SELECT * FROM t;", nullptr, nullptr, nullptr);
    ASSERT_TRUE(fs::exists(old_ / "karaoke_catalog.db-wal"));
    // Both handles are left open on purpose, as a crashed older version would leave them.
    leaked_ = {writer, keeper};
  }
  void TearDown() override {
    for (sqlite3* db : leaked_) sqlite3_close(db);
  }
  // Gives -1 when the file can't be opened or the count fails, so a lost table can't pass for an
  // expected 3.
  int64_t rows(const fs::path& db) {
    Result<catalog::Connection> c = catalog::Connection::open(db.string());
    if (!c.ok()) return -1;
    Result<std::optional<int64_t>> n = c->query_int64("SELECT count(*) FROM t");
    return n.ok() && *n ? **n : -1;
  }

  // Declared before the two paths, which are built from it while the members are initialised in
  // order.
  TempDir tmp_{"tunevane-migrate"};
  fs::path old_ = tmp_ / "cwd";
  fs::path data_ = tmp_ / "data";
  std::vector<sqlite3*> leaked_;
};

TEST_F(StateFileMove, TheDatabaseMovesWithItsJournalAndLosesNoRow) {
  make_wal_database();
  { std::ofstream(old_ / "session_state.json") << "{}"; }
  migrate_state_files(old_, data_);
  EXPECT_FALSE(fs::exists(old_ / "karaoke_catalog.db"));
  EXPECT_FALSE(fs::exists(old_ / "karaoke_catalog.db-wal"));
  EXPECT_TRUE(fs::exists(data_ / "session_state.json"));
  // Three rows are readable only if the -wal file arrived beside the database under its matching
  // name.
  EXPECT_EQ(rows(data_ / "karaoke_catalog.db"), 3);
}

TEST_F(StateFileMove, NothingMovesOverAnExistingFileOrFromAFolder) {
  { std::ofstream(old_ / "karaoke_catalog.db") << "old"; }
  { std::ofstream(data_ / "karaoke_catalog.db") << "current"; }
  // A folder bearing a state file's name: it must stay where it is and not be moved as if it were
  // the file.
  fs::create_directory(old_ / "session_state.json");
  migrate_state_files(old_, data_);
  EXPECT_TRUE(fs::exists(old_ / "karaoke_catalog.db"));
  std::ifstream current(data_ / "karaoke_catalog.db");
  std::string text;
  current >> text;
  EXPECT_EQ(text, "current");
  EXPECT_TRUE(fs::is_directory(old_ / "session_state.json"));
  EXPECT_FALSE(fs::exists(data_ / "session_state.json"));
}

TEST_F(StateFileMove, ADatabaseWhoseJournalCannotFollowStaysWhereItWas) {
  make_wal_database();
  // A folder in the way of the journal's target makes its move fail.
  fs::create_directories(data_ / "karaoke_catalog.db-wal" / "x");
  migrate_state_files(old_, data_);
  EXPECT_TRUE(fs::exists(old_ / "karaoke_catalog.db"));
  EXPECT_FALSE(fs::exists(data_ / "karaoke_catalog.db"));
  // The count shows that the old folder still holds the database and its journal as a pair, not
  // just the main file.
  EXPECT_EQ(rows(old_ / "karaoke_catalog.db"), 3);
}

// The tests insert into deck_playlists, break_tracks and app_settings at once, so they rely on
// open_catalog_db having created those tables.
class BreakPlaylist : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<catalog::Connection> c = catalog::open_catalog_db(db_.string());
    ASSERT_TRUE(c.ok()) << c.error();
    conn_ = std::move(c).value();
  }
  void exec(const std::string& sql) { ASSERT_TRUE(conn_.exec(sql).ok()) << sql << ": " << conn_.error_message(); }
  std::vector<std::string> deck(int n) {
    std::vector<std::string> out;
    Result<catalog::Statement> s =
        conn_.prepare("SELECT filepath || ':' || artist FROM deck_playlists WHERE deck = ?1 ORDER BY sort_order");
    s->bind(1, n);
    while (*s->step()) out.push_back(s->column_text(0));
    return out;
  }

  TempDir tmp_{"tunevane-break"};
  fs::path db_ = tmp_ / "karaoke_catalog.db";
  catalog::Connection conn_;
};

TEST_F(BreakPlaylist, MergesOnceKeepingOrderAndLockedTags) {
  // Deck 0 starts as a, b. The break tracks follow in sort_order, b then c, where b is already
  // present and is skipped. Deck 1 then gives d, and its a is skipped too. That makes a, b, c, d
  // with two rows added. A flag stored as '0' does not count as done.
  exec("INSERT INTO deck_playlists (deck, filepath, artist, sort_order, meta_locked) VALUES "
       "(0, '/a.mp3', 'Locked A', 0, 1), (0, '/b.mp3', 'B', 1, 0), (1, '/d.mp3', 'D', 0, 0), (1, '/a.mp3', 'x', 1, 0);"
       "INSERT INTO break_tracks (filepath, artist, sort_order) VALUES ('/c.mp3', 'C', 2), ('/b.mp3', 'again', 1);"
       "INSERT INTO app_settings (key, value) VALUES ('break_playlist_unified_v1', '0');");
  Result<int64_t> added = migrate_break_playlist(db_);
  ASSERT_TRUE(added.ok()) << added.error();
  EXPECT_EQ(*added, 2);
  EXPECT_EQ(deck(0), (std::vector<std::string>{"/a.mp3:Locked A", "/b.mp3:B", "/c.mp3:C", "/d.mp3:D"}));
  EXPECT_EQ(deck(1).size(), 2u) << "deck 1 keeps its own list";
  EXPECT_EQ(conn_.query_int64("SELECT count(*) FROM break_tracks")->value_or(-1), 2);
  EXPECT_EQ(conn_.query_int64("SELECT meta_locked FROM deck_playlists WHERE deck = 0 AND filepath = '/a.mp3'")
                ->value_or(-1),
            1);
  // The new track is not in deck 0 yet, so a repeated merge would add it. The 0 therefore comes
  // from the flag and not from skipping duplicates.
  exec("INSERT INTO break_tracks (filepath, sort_order) VALUES ('/e.mp3', 3);");
  EXPECT_EQ(migrate_break_playlist(db_).value_or(-1), 0) << "the flag stops a second run";
  EXPECT_EQ(deck(0).size(), 4u);
}

TEST_F(BreakPlaylist, NothingToMergeStillSetsTheFlag) {
  EXPECT_EQ(migrate_break_playlist(db_).value_or(-1), 0);
  Result<catalog::Statement> s = conn_.prepare("SELECT value FROM app_settings WHERE key = 'break_playlist_unified_v1'");
  ASSERT_TRUE(*s->step());
  EXPECT_EQ(s->column_text(0), "1");
}

TEST_F(BreakPlaylist, AFileThatIsNoDatabaseIsAnError) {
  // The file needs content that is no SQLite header, because SQLite takes an empty file for a new,
  // valid database.
  fs::path bad = tmp_ / "bad.db";
  { std::ofstream(bad) << std::string(4096, 'x'); }
  EXPECT_FALSE(migrate_break_playlist(bad).ok());
}

}  // namespace
}  // namespace tunevane::app
