// Songs whose files are gone, songs without artist or title, the host's removal of
// songs by id, and the check behind relinking the library root.
#include <gtest/gtest.h>

#include <filesystem>

#include "catalog/library_relink.hpp"
#include "catalog/missing_files.hpp"
#include "catalog/song_removal.hpp"
#include "catalog_fixture.hpp"

namespace tunevane::catalog {
namespace {

namespace fs = std::filesystem;
using testing::exec_or_die;
using testing::query_int;
using testing::query_texts;
using testing::scanned;
using testing::upsert_or_die;
using testing::write_file;

std::vector<std::string> paths_of(const std::vector<Song>& songs) {
  std::vector<std::string> out;
  for (const Song& s : songs) out.push_back(s.filepath);
  return out;
}

class MissingFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(root_ / "Pop/here.zip", "x");
    fs::create_directories(root_ / "Folder.zip");
    fs::create_symlink(root_ / "gone-target.zip", root_ / "dangling.zip");
    write_file(dir_ / "outside-here.zip", "x");
    for (std::string path : {"Pop/here.zip", "Pop/gone.zip", "Folder.zip", "dangling.zip"})
      upsert_or_die(db_.conn, scanned("A", path, path));
    upsert_or_die(db_.conn, scanned("A", "abs here", (dir_ / "outside-here.zip").string()));
    upsert_or_die(db_.conn, scanned("A", "abs gone", (dir_ / "outside-gone.zip").string()));
  }
  testing::TestCatalog db_;
  TempDir dir_;
  fs::path root_ = dir_ / "Karaoke";
};

TEST_F(MissingFiles, AreTheSongsWhoseMainFileCannotBeExamined) {
  Result<std::vector<Song>> missing = get_missing_files(db_.conn, root_.string());
  ASSERT_TRUE(missing.ok()) << missing.error();
  EXPECT_EQ(paths_of(*missing), (std::vector<std::string>{(dir_ / "outside-gone.zip").string(), "Pop/gone.zip",
                                                          "dangling.zip"}));
}

TEST_F(MissingFiles, WithoutAReachableRootOnlyAbsolutePathsAreTested) {
  const std::vector<std::string> absolute_only{(dir_ / "outside-gone.zip").string()};
  EXPECT_EQ(paths_of(*get_missing_files(db_.conn, std::nullopt)), absolute_only);
  // The drive of the library is unplugged: not a library of missing songs.
  const std::string unplugged = (dir_ / "Unplugged").string();
  EXPECT_FALSE(library_root_reachable(unplugged));
  EXPECT_TRUE(library_root_reachable(root_.string()));
  EXPECT_EQ(paths_of(*get_missing_files(db_.conn, unplugged)), absolute_only);
}

TEST(UnparsedSongs, AreThoseWithABlankArtistOrTitle) {
  testing::TestCatalog db;
  upsert_or_die(db.conn, scanned("", "Title", "b.zip"));
  upsert_or_die(db.conn, scanned("   ", "Title", "a.zip"));
  upsert_or_die(db.conn, scanned("Artist", " ", "A.zip"));
  upsert_or_die(db.conn, scanned("\t", "Title", "tab.zip"));
  upsert_or_die(db.conn, scanned("Artist", " Title ", "fine.zip"));
  Result<std::vector<Song>> unparsed = get_unparsed_songs(db.conn);
  ASSERT_TRUE(unparsed.ok()) << unparsed.error();
  std::vector<std::string> paths = paths_of(*unparsed);
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths[2], "b.zip");
  std::sort(paths.begin(), paths.begin() + 2);
  EXPECT_EQ(paths, (std::vector<std::string>{"A.zip", "a.zip", "b.zip"}));
}

TEST(RemoveSongsById, SettlesVersionGroupsAndTheSearchIndexInOneTransaction) {
  testing::TestCatalog db;
  upsert_or_die(db.conn, scanned("Queen", "Bohemian Rhapsody", "a.zip", "SC"));
  upsert_or_die(db.conn, scanned("Queen", "Bohemian Rhapsody", "b.zip", "ZM"));
  upsert_or_die(db.conn, scanned("Abba", "Waterloo", "w.zip"));
  const int64_t a = query_int(db.conn, "SELECT id FROM songs WHERE filepath = 'a.zip'");
  ASSERT_GT(query_int(db.conn, "SELECT version_group_id FROM songs WHERE filepath = 'b.zip'"), 0);

  EXPECT_EQ(*delete_songs_by_ids(db.conn, {}), 0u);
  EXPECT_EQ(*delete_songs_by_ids(db.conn, {a, a, 9999}), 1u);
  EXPECT_EQ(query_texts(db.conn, "SELECT version_group_id || is_default_version FROM songs WHERE filepath = 'b.zip'"),
            std::vector<std::string>{"01"});
  EXPECT_EQ(query_int(db.conn, "SELECT COUNT(*) FROM song_versions"), 0);
  EXPECT_TRUE(db.conn.exec("INSERT INTO songs_fts(songs_fts, rank) VALUES('integrity-check', 1)").ok());
  EXPECT_EQ(query_int(db.conn, "SELECT COUNT(*) FROM songs_fts WHERE songs_fts MATCH 'rhapsody'"), 1);

  // A failure half-way leaves every listed song in place.
  exec_or_die(db.conn, "CREATE TRIGGER no_abba BEFORE DELETE ON songs WHEN old.artist = 'Abba' "
                       "BEGIN SELECT RAISE(ABORT, 'kept by test'); END;");
  const int64_t b = query_int(db.conn, "SELECT id FROM songs WHERE filepath = 'b.zip'");
  const int64_t w = query_int(db.conn, "SELECT id FROM songs WHERE filepath = 'w.zip'");
  Result<uint64_t> refused = delete_songs_by_ids(db.conn, {b, w});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Database error: kept by test");
  EXPECT_EQ(query_int(db.conn, "SELECT COUNT(*) FROM songs"), 2);
  EXPECT_FALSE(db.conn.in_transaction());
}

class RelinkProbeTest : public ::testing::Test {
 protected:
  void add(const std::string& path) { upsert_or_die(db_.conn, scanned("A", path, path)); }
  testing::TestCatalog db_;
  TempDir dir_;
};

TEST_F(RelinkProbeTest, AcceptsAFolderHoldingOneSampledFile) {
  EXPECT_EQ(relink_probe_json(*probe_relink_root(db_.path, dir_.path().string())).dump(), R"({"sampled":0,"matched":0})");
  add((dir_ / "abs.zip").string());
  EXPECT_EQ(probe_relink_root(db_.path, dir_.path().string())->sampled, 0u);  // absolute paths do not count

  for (int i = 0; i < 300; ++i) add("Pop/song" + std::to_string(i) + ".zip");
  add("Win\\Stored\\Back.zip");
  add("Pop/folder.zip");
  fs::create_directories(dir_ / "New/Pop/folder.zip");  // a folder is no match
  fs::create_symlink(dir_ / "nowhere", dir_ / "New/Pop/song1.zip");  // nor a dangling link
  Result<RelinkProbe> none = probe_relink_root(db_.path, (dir_ / "New").string());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(),
            "That folder contains none of your catalog's files (302 checked) \u2014 it doesn't look like your karaoke "
            "library. Pick the folder that holds the same files you scanned, or run a fresh scan if the library "
            "really is new.");
  write_file(dir_ / "New/Win/Stored/Back.zip", "x");
  Result<RelinkProbe> one = probe_relink_root(db_.path, (dir_ / "New").string());
  ASSERT_TRUE(one.ok()) << one.error();
  EXPECT_EQ(one->sampled, 302u);
  EXPECT_EQ(one->matched, 1u);
}

TEST_F(RelinkProbeTest, SamplesAtMostFiveHundredAndRefusesWhatIsNoFolder) {
  exec_or_die(db_.conn, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) "
                        "INSERT INTO songs (filename, filepath) SELECT 's' || i || '.zip', 's' || i || '.zip' FROM n;");
  Result<RelinkProbe> none = probe_relink_root(db_.path, dir_.path().string());
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().starts_with("That folder contains none of your catalog's files (500 checked)")) << none.error();
  write_file(dir_ / "file", "x");
  for (const fs::path& bad : {dir_ / "file", dir_ / "missing"}) {
    Result<RelinkProbe> refused = probe_relink_root(db_.path, bad.string());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Not a reachable folder: " + bad.string());
  }
}

}  // namespace
}  // namespace tunevane::catalog
