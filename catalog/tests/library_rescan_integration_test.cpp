// The rows, versions and full-text index a scan leaves, after a first scan and after
// rescans of a changed tree, against the record in tests/data/scan_rows.txt. Ids are
// left out of the record (they follow the order in which the system lists a folder,
// which differs between file systems); what they decide is checked where it matters:
// one group id per group, taken from one of its members.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "catalog/library_scan.hpp"
#include "catalog_fixture.hpp"
#include "test_paths.h"

namespace tunevane::catalog {
namespace {

namespace fs = std::filesystem;
using testing::exec_or_die;
using testing::query_int;
using testing::query_texts;
using testing::write_file;

ScanCallbacks quiet() {
  ScanCallbacks cb;
  cb.diagnostic = [](std::string_view) {};
  return cb;
}

void write_size(const fs::path& path, size_t size) { write_file(path, std::string(size, 'x')); }

// Every kind of entry a library holds: version groups across folders, companion CD+G
// files found by exact and by folded name, upper-case extensions, a backslash and
// accents in names, and entries that are no songs. The filler keeps a few changes
// below the size at which the import indexes in bulk.
void make_tree(const fs::path& root) {
  write_size(root / "Pop/SC1001-01 - Abba - Waterloo.zip", 10);
  write_size(root / "Pop/SC1001-02 - Abba - Dancing Queen.mp3", 11);
  write_size(root / "Pop/SC1001-02 - Abba - Dancing Queen.cdg", 12);
  write_size(root / "Pop/More/ZM200-05 - Abba - Waterloo.mp3", 13);
  write_size(root / "Pop/More/zm200-05 - abba - waterloo.cdg", 14);
  write_size(root / "Rock/Queen - Bohemian Rhapsody.mp4", 15);
  write_size(root / "Rock/Deep/SC77-3 - Queen - Bohemian Rhapsody.mkv", 16);
  write_size(root / "Misc/Beyonc\xc3\xa9 - Halo.avi", 17);
  write_size(root / "Misc/AC\\DC - Thunderstruck.mp3", 18);
  write_size(root / "Misc/Song.MP3", 19);
  write_size(root / "Misc/Other.Zip", 20);
  write_size(root / "Misc/readme.txt", 21);
  write_size(root / "Misc/only.cdg", 22);
  write_size(root / "Misc/noextension", 23);
  fs::create_symlink(root / "Misc/Song.MP3", root / "Misc/Link.mp3");
  for (int i = 0; i < 40; ++i) write_size(root / fmt::format("Bulk/Artist {} - Title {}.zip", i % 13, i), 30 + i);
}

// A few changes: the import writes them row by row, the index kept by its triggers.
void change_a_few(const fs::path& root) {
  write_size(root / "Rock/Queen - We Will Rock You.zip", 40);
  fs::remove(root / "Misc/Other.Zip");
  write_size(root / "Pop/SC1001-01 - Abba - Waterloo.zip", 41);
  fs::rename(root / "Rock/Queen - Bohemian Rhapsody.mp4", root / "Rock/Queen - Bohemian Rhapsody (Live).mp4");
  write_size(root / "Misc/Song.cdg", 42);
  fs::remove(root / "Pop/More/zm200-05 - abba - waterloo.cdg");
}

// Most paths change: the import drops the triggers and rebuilds the index.
void change_most(const fs::path& root) {
  fs::rename(root / "Bulk", root / "Bulk Moved");
  write_size(root / "Bulk Moved/Artist 2 - Title 2.zip", 90);
  write_size(root / "Bulk Moved/New Artist - Title 2.mp4", 91);
}

std::string rows_of(Connection& conn) {
  std::string out;
  for (const std::string& row : query_texts(
           conn,
           "SELECT 'song ' || filepath || '|' || filename || '|' || artist || '|' || title || '|' || "
           "manufacturer_code || '|' || disk_number || '|' || track_number || '|' || format || '|' || "
           "COALESCE(cdg_path, '-') || '|' || file_size || '|' || replace(search_norm, char(31), '~') || '|' || "
           "replace(group_key, char(31), '~') || '|' || "
           "(version_group_id != 0) || is_default_version || is_manual_default || is_manual_meta || play_count "
           "FROM songs ORDER BY filepath"))
    out += row + "\n";
  for (const std::string& row : query_texts(
           conn,
           "SELECT 'version ' || v.filepath || '|' || v.filename || '|' || v.manufacturer_code || '|' || "
           "v.disk_number || '|' || v.track_number || '|' || v.is_default || '|' || replace(s.group_key, char(31), '~') "
           "FROM song_versions v JOIN songs s ON s.id = v.song_id ORDER BY v.filepath"))
    out += row + "\n";
  for (const char* query : {"abba", "waterloo", "queen", "beyonce", "thunderstruck", "title", "rock"}) {
    std::string matched;
    for (const std::string& path :
         query_texts(conn, fmt::format("SELECT s.filepath FROM songs_fts f JOIN songs s ON s.id = f.rowid "
                                       "WHERE songs_fts MATCH '\"{}\"*' ORDER BY s.filepath",
                                       query)))
      matched += " [" + path + "]";
    out += fmt::format("match {}:{}\n", query, matched);
  }
  return out;
}

// The record of one stage: the lines after "== name" up to the next stage.
std::string recorded(const std::string& stage) {
  std::ifstream in(fs::path(TUNEVANE_TEST_DATA_DIR) / "scan_rows.txt");
  EXPECT_TRUE(in) << "no scan_rows.txt";
  std::string line, out;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.rfind("== ", 0) == 0) {
      inside = line == "== " + stage;
      continue;
    }
    if (inside) out += line + "\n";
  }
  return out;
}

// Each group has one id, the id of one of its members, and one default.
void expect_sound_groups(Connection& conn) {
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM (SELECT group_key FROM songs WHERE version_group_id != 0 "
                            "GROUP BY group_key HAVING COUNT(DISTINCT version_group_id) != 1 "
                            "OR SUM(is_default_version) != 1 OR SUM(id = version_group_id) != 1)"),
            0);
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM song_versions v JOIN songs s ON s.id = v.song_id "
                            "WHERE v.version_group_id != s.version_group_id"),
            0);
}

std::vector<std::string> song_indexes(Connection& conn) {
  return query_texts(conn, "SELECT name || ': ' || COALESCE(sql, '') FROM sqlite_master "
                           "WHERE type = 'index' AND tbl_name = 'songs' ORDER BY name");
}

// The full-text index and every index of the songs table agree with the rows, and the
// table has the indexes a new catalog has (an import into an empty catalog drops and
// makes them again).
void expect_index_sound(Connection& conn) {
  // With rank 1 the check also compares the index with the rows of the songs table.
  Status st = conn.exec("INSERT INTO songs_fts(songs_fts, rank) VALUES('integrity-check', 1)");
  EXPECT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'songs_a_'"), 3);
  EXPECT_EQ(query_texts(conn, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  static const std::vector<std::string> schema_indexes = [] {
    testing::TestCatalog empty;
    return song_indexes(empty.conn);
  }();
  EXPECT_EQ(song_indexes(conn), schema_indexes);
}

TEST(LibraryRescan, RowsAndIndexAfterScansOfAChangingTreeMatchTheRecord) {
  testing::TestCatalog db;
  TempDir lib{"tunevane-library"};
  // A ranking known before the first scan, so that every default is decided by it.
  exec_or_die(db.conn, "INSERT INTO manufacturer_pref (manufacturer_code, preference_order) VALUES ('SC', 0), ('ZM', 1)");
  make_tree(lib.path());

  struct Stage {
    const char* name;
    void (*change)(const fs::path&);
    uint64_t imported;
  };
  const Stage stages[] = {{"first scan", nullptr, 49}, {"a few changes", change_a_few, 5},
                          {"most paths changed", change_most, 41}, {"unchanged", nullptr, 0}};
  for (const Stage& stage : stages) {
    SCOPED_TRACE(stage.name);
    if (stage.change) stage.change(lib.path());
    auto outcome = scan_library(db.path, lib.path().string(), quiet());
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(outcome->songs_imported, stage.imported);
    const std::string rows = rows_of(db.conn);
    EXPECT_EQ(rows, recorded(stage.name));
    expect_sound_groups(db.conn);
    expect_index_sound(db.conn);

    // A catalog made from nothing out of the same tree holds the same rows.
    testing::TestCatalog fresh;
    exec_or_die(fresh.conn, "INSERT INTO manufacturer_pref (manufacturer_code, preference_order) VALUES ('SC', 0), ('ZM', 1)");
    ASSERT_TRUE(scan_library(fresh.path, lib.path().string(), quiet()).ok());
    EXPECT_EQ(rows_of(fresh.conn), rows);
  }
}

// The stored rows are read while the walk runs, before the import's transaction: a
// write by another connection in between must not leave the import working from them.
TEST(LibraryRescan, AWriteBetweenTheWalkAndTheImportIsSeen) {
  testing::TestCatalog db;
  TempDir lib{"tunevane-library"};
  for (int i = 0; i < 30; ++i) write_size(lib / fmt::format("Artist {0} - Song {0}.mp4", i), 10);
  ASSERT_TRUE(scan_library(db.path, lib.path().string(), quiet()).ok());

  auto other = Connection::open(db.path);
  ASSERT_TRUE(other.ok());
  ScanCallbacks cb = quiet();
  bool written = false;
  cb.progress = [&](const ScanProgress& p) {
    if (p.phase != kScanPhaseScanning || p.done != p.total || written) return;
    written = true;
    // A removal (as the missing-files pass makes) and a hand edit of another row.
    exec_or_die(*other, "DELETE FROM songs WHERE filepath = 'Artist 3 - Song 3.mp4'");
    exec_or_die(*other, "UPDATE songs SET file_size = 99 WHERE filepath = 'Artist 4 - Song 4.mp4'");
  };
  auto outcome = scan_library(db.path, lib.path().string(), cb);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_TRUE(written);
  EXPECT_EQ(outcome->songs_imported, 2u);
  EXPECT_EQ(outcome->total_songs, 30);
  EXPECT_EQ(query_texts(db.conn, "SELECT file_size FROM songs WHERE filepath IN "
                                 "('Artist 3 - Song 3.mp4', 'Artist 4 - Song 4.mp4') ORDER BY filepath"),
            (std::vector<std::string>{"10", "10"}));
  expect_index_sound(db.conn);
}

}  // namespace
}  // namespace tunevane::catalog
