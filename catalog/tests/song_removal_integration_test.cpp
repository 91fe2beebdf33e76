/*
 * Removes songs from a catalog by folder prefix and by exact path, then reads songs and
 * song_versions back with SQL to see which rows went. Each test starts from the nine rows that
 * SetUp inserts. Folder removal returns a count and file removal a flag, and both have to take the
 * matching version rows along.
 */
#include "catalog/song_removal.hpp"

#include <gtest/gtest.h>

#include "catalog/schema.hpp"
#include "catalog_fixture.hpp"

namespace tunevane::catalog {
namespace {

using testing::query_int;
using testing::query_texts;
using testing::scanned;
using testing::upsert_or_die;

class SongRemovalTest : public ::testing::Test {
 protected:
  // Popular/d.zip and Pop.zip are near misses for the folder Pop: they share its letters but do
  // not lie in it. The path doubles as the title, so no two of these seven songs share one.
  void SetUp() override {
    for (const char* path : {"Pop/a.zip", "Pop/b.zip", "Pop/Deep/c.zip", "Popular/d.zip", "100%_Hits/e.zip",
                             "100xxHits/f.zip", "Pop.zip"})
      upsert_or_die(db_.conn, scanned("Artist", path, path));
    // Two versions of one song, so that version rows exist for the removals to clear.
    upsert_or_die(db_.conn, scanned("Same", "Song", "Pop/same1.zip"));
    upsert_or_die(db_.conn, scanned("Same", "Song", "Rock/same2.zip"));
  }
  std::vector<std::string> paths() { return query_texts(db_.conn, "SELECT filepath FROM songs ORDER BY filepath"); }

  testing::TestCatalog db_;
};

TEST_F(SongRemovalTest, AFolderTakesEverySongBelowItAndNothingBeside) {
  ASSERT_GT(query_int(db_.conn, "SELECT COUNT(*) FROM song_versions"), 0);
  Result<uint64_t> removed = delete_songs_under_folder(db_.conn, "Pop/");
  ASSERT_TRUE(removed.ok()) << removed.error();
  // Pop/a.zip, Pop/b.zip, Pop/Deep/c.zip and Pop/same1.zip make four. The later call without a
  // trailing slash shows that the slash is optional.
  EXPECT_EQ(*removed, 4u);
  EXPECT_EQ(paths(), (std::vector<std::string>{"100%_Hits/e.zip", "100xxHits/f.zip", "Pop.zip", "Popular/d.zip",
                                               "Rock/same2.zip"}));
  // LIKE would let "%" and "_" match anything; the prefix test matches them only.
  EXPECT_EQ(*delete_songs_under_folder(db_.conn, "100%_Hits"), 1u);
  EXPECT_EQ(query_int(db_.conn, "SELECT COUNT(*) FROM songs WHERE filepath = '100xxHits/f.zip'"), 1);
  EXPECT_EQ(query_int(db_.conn, "SELECT COUNT(*) FROM song_versions WHERE filepath LIKE 'Pop/%'"), 0);
}

TEST_F(SongRemovalTest, AFileTakesOnlyItsOwnRow) {
  EXPECT_TRUE(*delete_song_by_filepath(db_.conn, "Pop/same1.zip"));
  EXPECT_FALSE(*delete_song_by_filepath(db_.conn, "Pop/same1.zip"));
  EXPECT_FALSE(*delete_song_by_filepath(db_.conn, "Pop"));
  EXPECT_EQ(query_int(db_.conn, "SELECT COUNT(*) FROM song_versions WHERE filepath = 'Pop/same1.zip'"), 0);
  // With same1.zip gone, same2.zip is the last member of its group; the cleanup dissolves that
  // group and sets the id back to 0.
  ASSERT_TRUE(cleanup_versions_tx(db_.conn).ok());
  EXPECT_EQ(query_int(db_.conn, "SELECT version_group_id FROM songs WHERE filepath = 'Rock/same2.zip'"), 0);
}

}  // namespace
}  // namespace tunevane::catalog
