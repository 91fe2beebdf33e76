#include "catalog/quarantine.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "catalog/library_scan.hpp"
#include "catalog/library_watcher.hpp"
#include "catalog_fixture.hpp"
#include "common/temp_dir.hpp"

namespace tunevane::catalog {
namespace {

namespace fs = std::filesystem;
using testing::query_texts;
using testing::write_file;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(QuarantineDir, SitsBesideTheLibraryFolder) {
  struct Case {
    const char* root;
    const char* reason;
    const char* folder;
  };
  const Case cases[] = {
      {"/home/kj/Karaoke", "host-quarantined", "/home/kj/Karaoke - Quarantine/host-quarantined"},
      {"/home/kj/Karaoke/", "host-quarantined", "/home/kj/Karaoke - Quarantine/host-quarantined"},
      {"/home/kj/Karaoke/.", "corrupt", "/home/kj/Karaoke - Quarantine/corrupt"},
      {"/media/disk/songs/..", "corrupt", "/media/disk/songs/Library - Quarantine/corrupt"},
      {"/", "host-quarantined", "/_quarantine/host-quarantined"},
      {"/Karaoke", "no-cdg", "/Karaoke - Quarantine/no-cdg"},
  };
  for (const Case& c : cases) EXPECT_EQ(quarantine_dir(c.root, c.reason), fs::path(c.folder)) << c.root;
}

TEST(QuarantineDir, IsPlacedFromTheCanonicalRoot) {
  TempDir dir;
  fs::create_directories(dir / "disk/songs");
  fs::create_symlink(dir / "disk", dir / "link");
  // Taken as given, "songs/.." would put the quarantine inside the library.
  EXPECT_EQ(library_quarantine_dir((dir / "disk/songs/..").string(), "corrupt"), dir / "disk - Quarantine/corrupt");
  EXPECT_EQ(library_quarantine_dir((dir / "link").string(), "corrupt"), dir / "disk - Quarantine/corrupt");
  for (const char* name : {"_quarantine", "Karaoke - Quarantine"}) EXPECT_TRUE(is_quarantine_folder_name(name));
  for (const char* name : {" - Quarantine", "Quarantine", "quarantine", "Pop"}) EXPECT_FALSE(is_quarantine_folder_name(name));
}

class QuarantineFiles : public ::testing::Test {
 protected:
  fs::path in_quarantine(const std::string& reason, const std::string& rel) {
    return dir_ / ("Karaoke - Quarantine/" + reason + "/" + rel);
  }
  TempDir dir_;
  fs::path root_ = dir_ / "Karaoke";
};

TEST_F(QuarantineFiles, KeepTheirLayoutAndNeverReplaceWhatIsThere) {
  write_file(root_ / "a.zip", "a");
  write_file(root_ / "b.zip", "library b");
  write_file(root_ / "Rock/80s/Song.zip", "rock");
  write_file(root_ / "Pop/Song.mp3", "mp3");
  write_file(root_ / "Pop/Song.cdg", "cdg");
  write_file(in_quarantine("corrupt", "b.zip"), "quarantined b");

  QuarantineReport report = quarantine_files(
      root_, {"a.zip", "missing.zip", "b.zip", "Rock/80s/Song.zip", "a.zip", "Pop/Song.mp3"}, "corrupt");
  EXPECT_EQ(report.moved, (std::vector<std::string>{"a.zip", "Rock/80s/Song.zip", "Pop/Song.mp3"}));
  ASSERT_EQ(report.skipped.size(), 3u);
  EXPECT_EQ(report.skipped[0], "missing.zip — no longer on disk");
  EXPECT_EQ(report.skipped[1], "b.zip — \"" + in_quarantine("corrupt", "b.zip").string() + "\" already exists in quarantine");
  EXPECT_EQ(report.skipped[2], "a.zip — no longer on disk");

  EXPECT_EQ(read_all(in_quarantine("corrupt", "Rock/80s/Song.zip")), "rock");
  EXPECT_EQ(read_all(root_ / "b.zip"), "library b");
  EXPECT_EQ(read_all(in_quarantine("corrupt", "b.zip")), "quarantined b");
  EXPECT_TRUE(fs::exists(root_ / "Pop/Song.cdg"));  // a pair goes whole only when both are listed
  EXPECT_FALSE(fs::exists(root_ / "Rock/80s/Song.zip"));
}

TEST_F(QuarantineFiles, ConfinePathsToTheLibraryAndMoveNothingElse) {
  write_file(dir_ / "outside.zip", "outside");
  write_file(dir_ / "elsewhere/x.zip", "elsewhere");
  write_file(root_ / "Pop/in.zip", "inside");
  fs::create_symlink(dir_ / "outside.zip", root_ / "link-out.zip");
  fs::create_symlink(dir_ / "elsewhere", root_ / "linkdir");

  struct Case {
    std::string rel;
    std::string why;
  };
  const Case cases[] = {
      {"", "refused: the path is empty"},
      {(dir_ / "outside.zip").string(), "refused: only paths inside the library folder can be quarantined"},
      {"../outside.zip", "refused: the path leads out of the library folder"},
      {"Pop/../../outside.zip", "refused: the path leads out of the library folder"},
      {"Pop", "refused: that is a folder, not a song file"},
      {".", "refused: that is the library folder itself"},
      {"./", "refused: that is the library folder itself"},
      {"link-out.zip", "refused: the path resolves outside the library folder"},
      {"linkdir/x.zip", "refused: the path resolves outside the library folder"},
      {std::string("Pop/in.zip\0.txt", 15), "refused: the path holds a NUL character"},
  };
  std::vector<std::string> rels;
  for (const Case& c : cases) rels.push_back(c.rel);
  QuarantineReport report = quarantine_files(root_, rels, "corrupt");
  EXPECT_TRUE(report.moved.empty());
  ASSERT_EQ(report.skipped.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(report.skipped[i], cases[i].rel + " — " + cases[i].why);

  EXPECT_EQ(read_all(dir_ / "outside.zip"), "outside");
  EXPECT_EQ(read_all(dir_ / "elsewhere/x.zip"), "elsewhere");
  EXPECT_TRUE(fs::exists(root_ / "Pop/in.zip"));
  EXPECT_FALSE(fs::exists(dir_ / "Karaoke - Quarantine"));
}

TEST_F(QuarantineFiles, ACatalogSongStoredAbsoluteMustLieInsideTheLibrary) {
  write_file(root_ / "Pop/A - B.zip", "song");
  write_file(dir_ / "Other/C - D.zip", "other");
  Result<fs::path> moved = quarantine_song_file(root_, (root_ / "Pop/A - B.zip").string(), kHostQuarantinedReason);
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_EQ(*moved, in_quarantine("host-quarantined", "Pop/A - B.zip"));
  Result<fs::path> outside = quarantine_song_file(root_, (dir_ / "Other/C - D.zip").string(), kHostQuarantinedReason);
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error(), "\"" + (dir_ / "Other/C - D.zip").string() + "\" lies outside the library folder");
  EXPECT_TRUE(fs::exists(dir_ / "Other/C - D.zip"));
}

// The quarantine on another file system than the library: copy, then delete.
TEST(QuarantineAcrossFileSystems, CopiesThenDeletesAndStillRefusesCollisions) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  TempDir library;
  TempDir shm_base_holder;  // only to get a unique name
  const fs::path shm = fs::path("/dev/shm") / shm_base_holder.path().filename();
  fs::create_directories(shm);
  struct Cleanup {
    fs::path p;
    ~Cleanup() { fs::remove_all(p); }
  } cleanup{shm};

  write_file(library / "Pop/Song.zip", std::string(300000, 'z'));
  ::chmod((library / "Pop/Song.zip").c_str(), 0640);
  write_file(library / "Pop/Twin.zip", "library twin");
  write_file(shm / "corrupt/Pop/Twin.zip", "quarantined twin");

  Result<fs::path> moved = move_into_quarantine(library / "Pop/Song.zip", library.path(), shm / "corrupt");
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_EQ(*moved, shm / "corrupt/Pop/Song.zip");
  EXPECT_FALSE(fs::exists(library / "Pop/Song.zip"));
  EXPECT_EQ(read_all(*moved), std::string(300000, 'z'));
  EXPECT_EQ(fs::status(*moved).permissions() & fs::perms::mask, fs::perms(0640));

  Result<fs::path> twin = move_into_quarantine(library / "Pop/Twin.zip", library.path(), shm / "corrupt");
  ASSERT_FALSE(twin.ok());
  EXPECT_EQ(twin.error(), "\"" + (shm / "corrupt/Pop/Twin.zip").string() + "\" already exists in quarantine");
  EXPECT_EQ(read_all(library / "Pop/Twin.zip"), "library twin");
  EXPECT_EQ(read_all(shm / "corrupt/Pop/Twin.zip"), "quarantined twin");
}

// Quarantine folders inside the library (a library at a file-system root, or an
// enclosing folder scanned later) must not bring their files back.
TEST(QuarantineFolders, AreSkippedByTheScanAndTheWatcher) {
  testing::TestCatalog db;
  TempDir dir;
  const fs::path root = dir / "Music";
  testing::write_zip(root / "Keep - Me.zip", {{"s.mp3", "a"}, {"s.cdg", "g"}});
  testing::write_zip(root / "_quarantine/corrupt/Bad - One.zip", {{"s.mp3", "a"}, {"s.cdg", "g"}});
  testing::write_zip(root / "Karaoke - Quarantine/no-cdg/Old - Two.zip", {{"s.mp3", "a"}, {"s.cdg", "g"}});
  Result<ScanOutcome> scanned = scan_library(db.path, root.string(), {});
  ASSERT_TRUE(scanned.ok()) << scanned.error();
  EXPECT_EQ(query_texts(db.conn, "SELECT filepath FROM songs"), std::vector<std::string>{"Keep - Me.zip"});

  LibraryEventContext ctx{{}, root.string(), db.path};
  int added = 0;
  ctx.sinks.file_added = [&](const LibraryFileAdded&) { ++added; };
  handle_library_events(ctx, WatchDelivery{std::vector<PathChange>{
                                 {(root / "_quarantine/corrupt/Bad - One.zip").string(), ChangeKind::Settled},
                                 {(root / "Karaoke - Quarantine/no-cdg/Old - Two.zip").string(), ChangeKind::Settled}}});
  EXPECT_EQ(added, 0);
  EXPECT_EQ(query_texts(db.conn, "SELECT filepath FROM songs"), std::vector<std::string>{"Keep - Me.zip"});
}

}  // namespace
}  // namespace tunevane::catalog
