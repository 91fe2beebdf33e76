/*
 * Covers how scanned files enter the catalog, how rows leave it when their files are gone, and how
 * a song zip is judged usable. The upsert tests feed scanned songs in, sometimes alter the rows by
 * hand between two scans, and compare the result with row_of or direct queries. The prune tests
 * pass the list of paths to keep and look at the surviving rows, the version rows, the search
 * index and the temporary table. The zip test builds archives in a temporary folder and matches
 * the start of each error.
 */
#include "catalog/song_writes.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "catalog/song.hpp"
#include "catalog_fixture.hpp"
#include "test_paths.h"

namespace tunevane::catalog {
namespace {

using testing::exec_or_die;
using testing::query_int;
using testing::query_texts;
using testing::scanned;

std::string row_of(Connection& conn, const std::string& filepath) {
  auto rows = query_texts(conn,
                          "SELECT artist || '|' || title || '|' || manufacturer_code || '|' || filename || '|' || "
                          "format || '|' || COALESCE(cdg_path, '-') || '|' || file_size || '|' || search_norm || '|' || "
                          "version_group_id || is_default_version || is_manual_default FROM songs WHERE filepath = '" +
                              filepath + "'");
  return rows.empty() ? "<none>" : rows[0];
}

TEST(SongUpsert, ANewFileIsItsOwnDefault) {
  testing::TestCatalog db;
  ScannedSong s = scanned("Beyoncé", "Halo", "Pop/SC01-02 - Beyonce - Halo.mp3", "SC");
  s.cdg_path = "Pop/SC01-02 - Beyonce - Halo.cdg";
  testing::upsert_or_die(db.conn, s);
  // The artist column keeps its accent, while search_norm holds folded text: é becomes e, and
  // SC01-02 loses its hyphen and case to become sc0102.
  EXPECT_EQ(row_of(db.conn, s.filepath),
            "Beyoncé|Halo|SC|SC01-02 - Beyonce - Halo.mp3|mp3g|Pop/SC01-02 - Beyonce - Halo.cdg|1000|"
            "beyonce sc0102 halomp3|010");
  // The key is the folded artist and title joined by the byte 0x1f.
  EXPECT_EQ(query_texts(db.conn, "SELECT group_key FROM songs"), std::vector<std::string>{"beyonce\x1fhalo"});
}

// is_manual_meta shields artist, title, code, search_norm and group_key from a rescan. Format,
// companion and size describe the file itself, so they still take the scanned values.
TEST(SongUpsert, HandEditedMetadataSurvivesAndTheFileFieldsFollowTheFile) {
  testing::TestCatalog db;
  testing::upsert_or_die(db.conn, scanned("Wrong", "Name", "x.mp3"));
  exec_or_die(db.conn,
              "UPDATE songs SET artist = 'Right', title = 'Title', manufacturer_code = 'ZZ', search_norm = 'kept', "
              "group_key = 'right\x1ftitle', is_manual_meta = 1, is_manual_default = 1");
  ScannedSong again = scanned("Wrong", "Name", "x.mp3", "SC", 2000);
  again.format = "mp3g";
  again.cdg_path = "x.cdg";
  testing::upsert_or_die(db.conn, again);
  // The ending 011 shows that the manual default survives as well: the stored key did not change,
  // although the scanned names would give another one.
  EXPECT_EQ(row_of(db.conn, "x.mp3"), "Right|Title|ZZ|x.mp3|mp3g|x.cdg|2000|kept|011");
  EXPECT_EQ(query_texts(db.conn, "SELECT group_key FROM songs"), std::vector<std::string>{"right\x1ftitle"});
}

// A manual default is a choice among the versions of one song, so it holds only as long as the key
// does. When the key changes, the group left behind needs regrouping as much as the new one.
TEST(SongUpsert, AChangedKeyDropsTheManualDefaultAndRegroupsBothKeys) {
  testing::TestCatalog db;
  testing::upsert_or_die(db.conn, scanned("Queen", "Bohemian Rhapsody", "a.zip"));
  testing::upsert_or_die(db.conn, scanned("Queen", "Bohemian Rhapsody", "b.zip"));
  // The group id is the smallest song id among the members, here that of a.zip.
  ASSERT_EQ(query_texts(db.conn, "SELECT version_group_id FROM songs ORDER BY id"), (std::vector<std::string>{"1", "1"}));

  // Same key: the host's pick stays.
  exec_or_die(db.conn, "UPDATE songs SET is_manual_default = 1 WHERE filepath = 'b.zip'");
  // The UPDATE above set only the manual mark. It is the regrouping within this upsert that moves
  // is_default_version from a.zip to b.zip.
  testing::upsert_or_die(db.conn, scanned("Queen", "Bohemian Rhapsody", "b.zip", "", 1500));
  EXPECT_EQ(query_texts(db.conn, "SELECT is_manual_default FROM songs WHERE filepath = 'b.zip'"),
            std::vector<std::string>{"1"});
  EXPECT_EQ(query_texts(db.conn, "SELECT filepath FROM songs WHERE is_default_version = 1"),
            std::vector<std::string>{"b.zip"});

  // New key: the pick goes, the old group of two dissolves and the song stands alone.
  testing::upsert_or_die(db.conn, scanned("Queen", "Under Pressure", "b.zip"));
  // Both rows end in 010: group 0, default 1, manual 0. The song left behind in a group of two has
  // to lose its group id as well.
  EXPECT_EQ(query_texts(db.conn, "SELECT filepath || version_group_id || is_default_version || is_manual_default "
                                 "FROM songs ORDER BY id"),
            (std::vector<std::string>{"a.zip010", "b.zip010"}));
  EXPECT_EQ(query_int(db.conn, "SELECT COUNT(*) FROM song_versions"), 0);
}

// Both songs have the title "Intro", so a key made from the title alone would group them. A blank
// artist, whether empty or spaces, gives an empty key, and the expected "01" is that empty key,
// group 0 and default 1.
TEST(SongUpsert, ABlankArtistTakesPartInNoGroup) {
  testing::TestCatalog db;
  testing::upsert_or_die(db.conn, scanned("", "Intro", "1.mp4"));
  testing::upsert_or_die(db.conn, scanned("  ", "Intro", "2.mp4"));
  EXPECT_EQ(query_texts(db.conn, "SELECT group_key || version_group_id || is_default_version FROM songs"),
            (std::vector<std::string>{"01", "01"}));
}

TEST(PruneMissingSongs, RemovesWhatTheListLacksWithItsVersionRows) {
  testing::TestCatalog db;
  for (const char* path : {"a.zip", "b.zip", "c.zip"})
    testing::upsert_or_die(db.conn, scanned("Queen", "Bohemian Rhapsody", path));
  testing::upsert_or_die(db.conn, scanned("Abba", "Waterloo", "w.zip"));

  // The repeated b.zip must not upset the list of paths to keep. Nothing is removed, and the
  // temporary table keep_paths must be gone afterwards.
  auto none = prune_missing_songs(db.conn, {"a.zip", "b.zip", "b.zip", "c.zip", "w.zip"});
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_EQ(*none, 0);
  EXPECT_EQ(query_int(db.conn, "SELECT COUNT(*) FROM sqlite_temp_master WHERE name = 'keep_paths'"), 0);

  // a.zip and b.zip go, which leaves c.zip alone under its key, so its group dissolves too. A
  // listed path that the catalog does not know is ignored and adds no row.
  auto two = prune_missing_songs(db.conn, {"c.zip", "w.zip", "not/catalogued.zip"});
  ASSERT_TRUE(two.ok()) << two.error();
  EXPECT_EQ(*two, 2);
  EXPECT_EQ(query_texts(db.conn, "SELECT filepath || version_group_id || is_default_version FROM songs ORDER BY id"),
            (std::vector<std::string>{"c.zip01", "w.zip01"}));
  EXPECT_EQ(query_int(db.conn, "SELECT COUNT(*) FROM song_versions"), 0);
  Status fts = db.conn.exec("INSERT INTO songs_fts(songs_fts, rank) VALUES('integrity-check', 1)");
  EXPECT_TRUE(fts.ok()) << fts.error();

  // An empty list keeps nothing: it removes the whole catalog and is not treated as an error. A
  // caller whose scan failed must not pass its empty result on.
  auto all = prune_missing_songs(db.conn, {});
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, 2);
}

// The deletes have to form one unit. After the error the song is still there, no transaction stays
// open on the connection, and keep_paths is gone, so the connection can be used again.
TEST(PruneMissingSongs, AFailureLeavesTheCatalogAsItWas) {
  testing::TestCatalog db;
  testing::upsert_or_die(db.conn, scanned("Abba", "Waterloo", "w.zip"));
  // A foreign key that only the prune's own deletes can trip.
  exec_or_die(db.conn, "CREATE TABLE pinned (song_id INTEGER REFERENCES songs(id)); INSERT INTO pinned VALUES (1);");
  auto result = prune_missing_songs(db.conn, {});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Database error: FOREIGN KEY constraint failed");
  EXPECT_EQ(query_int(db.conn, "SELECT COUNT(*) FROM songs"), 1);
  EXPECT_FALSE(db.conn.in_transaction());
  EXPECT_EQ(query_int(db.conn, "SELECT COUNT(*) FROM sqlite_temp_master WHERE name = 'keep_paths'"), 0);
}

// A usable zip needs a non-empty .mp3 and a non-empty .cdg. Extensions match in either case,
// members may lie in folders, and the two stems need not agree, as "Beyoncé - Halo.mp3" beside
// "Beyoncé/Halo.cdg" shows.
TEST(CheckSongZip, TellsAUsableSongFromEveryKindOfBrokenOne) {
  TempDir dir;
  const std::string audio(5000, 'a');
  const std::string graphics(2400, 'g');
  std::string cover;  // not all alike, so that its deflated form is long enough to damage
  // 31 and 251 share no factor, so the values 0, 31, 62 and so on run through 251 different bytes
  // before they repeat.
  for (int i = 0; i < 3000; ++i) cover += static_cast<char>(i * 31 % 251);
  using testing::Tamper;
  // In a member, the third value asks for encryption and the fourth for a kind of damage. The
  // empty archive lacks both parts but reports the MP3, so audio is looked at before graphics. In
  // locked-cover.zip the bad member comes after both song parts, so the walk has to continue to
  // the end even when the song is complete.
  struct Case {
    const char* name;
    std::vector<testing::ZipMember> members;
    const char* compression;
    std::string expected;  // "" = usable; otherwise the start of the error
  } cases[] = {
      {"good.zip", {{"Song.mp3", audio}, {"Song.cdg", graphics}}, "deflate", ""},
      {"stored.zip", {{"Song.mp3", audio}, {"Song.cdg", graphics}}, "store", ""},
      {"folders.zip", {{"disc/SONG.MP3", audio}, {"disc/song.CDG", graphics}}, "deflate", ""},
      // Names beyond ASCII, under the UTF-8 flag and as an old archiver's raw bytes, are
      // read whatever locale the program runs in.
      {"Beyoncé - Halo.zip", {{"Beyoncé - Halo.mp3", audio}, {"Beyoncé/Halo.cdg", graphics}}, "deflate", ""},
      {"latin-1.zip", {{"Beyonc\xe9 - Halo.mp3", audio}, {"Beyonc\xe9 - Halo.cdg", graphics}}, "deflate", ""},
      {"empty-cdg.zip", {{"Song.mp3", audio}, {"Song.cdg", ""}}, "deflate", "zip has no CDG lyrics (or it's empty)"},
      {"no-mp3.zip", {{"Song.cdg", graphics}, {"notes.txt", "x"}}, "deflate", "zip has no MP3 audio (or it's empty)"},
      {"empty.zip", {}, "deflate", "zip has no MP3 audio (or it's empty)"},
      {"locked.zip", {{"Song.mp3", audio, true}, {"Song.cdg", graphics, true}}, "deflate", "corrupt entry: "},
      // Damaged data matters only to whoever reads the member; the walk goes on past it.
      {"damaged-cover.zip",
       {{"Song.mp3", audio}, {"cover.jpg", cover, false, Tamper::DamagedData}, {"Song.cdg", graphics}}, "deflate", ""},
      // A member nobody can decode is refused even when the song would not use it.
      {"locked-cover.zip",
       {{"Song.mp3", audio}, {"Song.cdg", graphics}, {"cover.jpg", cover, false, Tamper::EncryptedFlag}}, "deflate",
       "corrupt entry: Passphrase required for this entry"},
      {"imploded-cover.zip",
       {{"Song.mp3", audio}, {"cover.jpg", cover, false, Tamper::UnknownMethod}, {"Song.cdg", graphics}}, "deflate",
       "corrupt entry: Unsupported ZIP compression method"},
  };
  for (const Case& c : cases) {
    auto path = dir / c.name;
    testing::write_zip(path, c.members, c.compression);
    Status st = check_song_zip(path);
    if (c.expected.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error();
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      // Only the start is compared, because the rest of some messages is not fixed by the table.
      // The full text is printed on failure.
      EXPECT_EQ(st.error().substr(0, c.expected.size()), c.expected) << c.name << ": " << st.error();
    }
  }

  // Members compressed with bzip2 and zstd are read; a method nobody decodes is not.
  const std::filesystem::path data = TUNEVANE_TEST_DATA_DIR;
  for (const char* name : {"song-bzip2.zip", "song-zstd.zip"}) {
    Status st = check_song_zip(data / name);
    EXPECT_TRUE(st.ok()) << name << ": " << st.error();
  }
  Status unknown = check_song_zip(data / "song-unknown-method.zip");
  ASSERT_FALSE(unknown.ok());
  // rfind with position 0 can match only at the start, so a result of 0 means that the error
  // begins with this text.
  EXPECT_EQ(unknown.error().rfind("corrupt entry: ", 0), 0u) << unknown.error();

  testing::write_file(dir / "fake.zip", "this is no archive at all, just text that is long enough to look at");
  Status fake = check_song_zip(dir / "fake.zip");
  ASSERT_FALSE(fake.ok());
  EXPECT_EQ(fake.error().rfind("zip unreadable: ", 0), 0u) << fake.error();

  Status missing = check_song_zip(dir / "missing.zip");
  ASSERT_FALSE(missing.ok());
  // The prefix tells how far the check got: "cannot open" for the file, "zip unreadable" for the
  // archive, "corrupt entry" for a member.
  EXPECT_EQ(missing.error(), "cannot open: No such file or directory");
}

}  // namespace
}  // namespace tunevane::catalog
