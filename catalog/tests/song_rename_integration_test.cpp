/*
 * Covers renaming a song's file on disk together with its catalog row. Two name builders are
 * tested first from tables: one cleans a stem, the other composes a full name from a song's
 * fields. The SongRename fixture then pairs a catalog with a temporary library folder, where add()
 * creates a row with its files and row() reads the row back. rename_song_file derives the new name
 * from the row, while rename_song_file_to takes a typed name, parses it into the row and regroups
 * versions. In both, a failed row update has to put the files back.
 */
#include "catalog/song_rename.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "catalog/search.hpp"
#include "catalog_fixture.hpp"

namespace tunevane::catalog {
namespace {

namespace fs = std::filesystem;
using testing::exec_or_die;
using testing::query_int;
using testing::query_texts;
using testing::write_file;

// "A  -  B" gives "A - B" because the inner " - " shrinks to "-" and leaves one space on each
// side. Collapsing the spaces before that step would give "A-B" instead. A stem may come out
// empty, and ".." passes through, so callers have to deal with both.
TEST(SanitizeFileStem, CleansWhatAFileNameCannotHold) {
  const std::pair<const char*, const char*> cases[] = {
      {"Salt/Pepper", "Salt Pepper"}, {"Why Not?", "Why Not"},   {"Artist - Live", "Artist-Live"},
      {"  A   B ", "A B"},            {"A  -  B", "A - B"},      {"a\\b|c<d>e:f*g\"h", "a b c d e f g h"},
      {"???", ""},                    {"..", ".."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_file_stem(in), out) << in;
  // The explicit length of 8 keeps the NUL inside the string; built from the bare literal, it
  // would end after "Nul".
  EXPECT_EQ(sanitize_file_stem(std::string("Nul\0Byte", 8)), "Nul Byte");
}

TEST(ConventionFileName, IsBuiltFromCleanedParts) {
  struct Case {
    std::string artist, title, code, disk, track, filename, expected;
  };
  // The disc prefix appears only with a code. An empty disk becomes 0 and an empty track 00, and
  // this is decided after cleaning: the track "/" cleans to nothing and so also yields 00. The
  // code is trimmed and upper-cased, while the extension keeps its case.
  const Case cases[] = {
      {"Queen", "Bohemian Rhapsody", "sc", "8001", "05", "x.zip", "SC8001-05 - Queen - Bohemian Rhapsody.zip"},
      {"Queen", "Bohemian Rhapsody", " sc ", "", "", "x.MP3", "SC0-00 - Queen - Bohemian Rhapsody.MP3"},
      {"???", "Title", "", "", "", "x.mkv", " - Title.mkv"},
      {"AC/DC", "Back: In Black", "", "", "", "noext", "AC DC - Back In Black"},
      // A separator or a parent step in the disc id must not reach the path.
      {"A", "B", "../x", "1/2", "..", "x.zip", ".. X1 2-.. - A - B.zip"},
      {"A", "B", "SC", std::string("1\0", 2), "/", "x.zip", "SC1-00 - A - B.zip"},
  };
  for (const Case& c : cases) {
    Song song;
    song.artist = c.artist;
    song.title = c.title;
    song.manufacturer_code = c.code;
    song.disk_number = c.disk;
    song.track_number = c.track;
    song.filename = c.filename;
    EXPECT_EQ(convention_file_name(song), c.expected) << c.artist << " / " << c.code;
  }
}

// Keeps the database and the library folder in step, so that a test can compare what the row says
// with what is on disk.
class SongRename : public ::testing::Test {
 protected:
  // Upserts the row first, then writes the audio file and, if given, the companion under root_,
  // and looks the id up by path. The path goes into the SQL unescaped, so it must hold no single
  // quote.
  int64_t add(const std::string& artist, const std::string& title, const std::string& path,
              std::optional<std::string> cdg = std::nullopt, const std::string& code = "") {
    ScannedSong s = testing::scanned(artist, title, path, code);
    s.cdg_path = cdg;
    testing::upsert_or_die(db_.conn, s);
    write_file(root_ / path, "audio of " + path);
    if (cdg) write_file(root_ / *cdg, "graphics");
    return query_int(db_.conn, "SELECT id FROM songs WHERE filepath = '" + path + "'");
  }
  // Joins the columns into one string so that a single comparison covers the row. ifnull is needed
  // because || with a NULL makes the whole string NULL. Code, disk and track run together without
  // a separator: ZM, 2002 and 03 read ZM200203.
  std::vector<std::string> row(int64_t id) {
    return query_texts(db_.conn, "SELECT filepath || '|' || filename || '|' || ifnull(cdg_path, '-') || '|' || artist "
                                 "|| '|' || title || '|' || manufacturer_code || disk_number || track_number "
                                 "FROM songs WHERE id = " + std::to_string(id));
  }

  testing::TestCatalog db_;
  // Members are initialised in the order of declaration, so dir_ must stay above root_, and root_
  // above root_text_.
  TempDir dir_;
  fs::path root_ = dir_ / "Karaoke";
  std::optional<std::string> root_text_ = root_.string();
};

TEST_F(SongRename, MovesTheCompanionAndFollowsInTheRowAndSearch) {
  const int64_t id = add("Madonna", "Vogue", "Pop/madonna_vogue.mp3", "Pop/madonna_vogue.CDG");
  Result<std::string> renamed = rename_song_file(db_.conn, id, root_text_);
  ASSERT_TRUE(renamed.ok()) << renamed.error();
  EXPECT_EQ(*renamed, "Madonna - Vogue.mp3");
  EXPECT_TRUE(fs::exists(root_ / "Pop/Madonna - Vogue.mp3"));
  // The companion takes the new stem with a lower-case extension, although it was stored as .CDG.
  EXPECT_TRUE(fs::exists(root_ / "Pop/Madonna - Vogue.cdg"));
  EXPECT_FALSE(fs::exists(root_ / "Pop/madonna_vogue.mp3"));
  EXPECT_EQ(row(id), std::vector<std::string>{"Pop/Madonna - Vogue.mp3|Madonna - Vogue.mp3|Pop/Madonna - Vogue.cdg|"
                                              "Madonna|Vogue|"});
  // With a rank of 1, the FTS5 check also compares the index with an external content table, so a
  // rename that changed the row but not the index would fail here.
  EXPECT_TRUE(db_.conn.exec("INSERT INTO songs_fts(songs_fts, rank) VALUES('integrity-check', 1)").ok());
  // A second call finds the name in place and changes nothing.
  EXPECT_EQ(*rename_song_file(db_.conn, id, root_text_), "Madonna - Vogue.mp3");
}

TEST_F(SongRename, RefusesAndLeavesEverythingAsItWas) {
  const int64_t blank = add(" ", "Title", "blank.zip");
  const int64_t gone = add("Gone", "Song", "gone.zip");
  // Only the file goes; the row stays and now points at nothing.
  fs::remove(root_ / "gone.zip");
  const int64_t taken = add("Taken", "Song", "taken.zip");
  write_file(root_ / "Taken - Song.zip", "someone else");
  struct Case {
    int64_t id;
    std::optional<std::string> root;
    std::string error;
  };
  // The song "taken" is used twice. With a root it fails on the name collision, without one on the
  // missing library folder, so the folder is checked before the collision.
  const Case cases[] = {
      {blank, root_text_, "I/O error: Fix the artist and title before renaming the file"},
      {gone, root_text_, "I/O error: File not found on disk: " + (root_ / "gone.zip").string()},
      {taken, root_text_, "I/O error: A file named \"Taken - Song.zip\" already exists in that folder"},
      {taken, std::nullopt, "I/O error: No karaoke library folder is set"},
      {424242, root_text_, "Database error: Query returned no rows"},
  };
  for (const Case& c : cases) {
    Result<std::string> refused = rename_song_file(db_.conn, c.id, c.root);
    ASSERT_FALSE(refused.ok()) << c.error;
    EXPECT_EQ(refused.error(), c.error);
  }
  // A refusal must leave both sides alone: the row keeps its old path, and the file that already
  // had the name keeps its content instead of being overwritten.
  EXPECT_EQ(testing::query_int(db_.conn, "SELECT COUNT(*) FROM songs WHERE filepath = 'taken.zip'"), 1);
  std::ifstream other(root_ / "Taken - Song.zip");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(other), {}), "someone else");
}

// The files are moved before the row is updated, so an error from the database has to undo both
// moves. The trigger forces that error, and it is created after add() so that it cannot disturb
// the upsert.
TEST_F(SongRename, AFailedRowUpdateMovesBothFilesBack) {
  const int64_t id = add("Madonna", "Vogue", "madonna.mp3", "madonna.cdg");
  exec_or_die(db_.conn, "CREATE TRIGGER refuse BEFORE UPDATE ON songs BEGIN SELECT RAISE(ABORT, 'forced'); END;");
  Result<std::string> failed = rename_song_file(db_.conn, id, root_text_);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Database error: forced");
  EXPECT_TRUE(fs::exists(root_ / "madonna.mp3"));
  EXPECT_TRUE(fs::exists(root_ / "madonna.cdg"));
  EXPECT_FALSE(fs::exists(root_ / "Madonna - Vogue.mp3"));
  EXPECT_FALSE(fs::exists(root_ / "Madonna - Vogue.cdg"));

  // This call is given the database path, not the connection. The trigger is part of the stored
  // schema, so it fires for this call too.
  Result<TypedRename> typed = rename_song_file_to(db_.path, root_text_, id, "Other - Name");
  ASSERT_FALSE(typed.ok());
  EXPECT_EQ(typed.error(), "Database error: forced");
  EXPECT_TRUE(fs::exists(root_ / "madonna.mp3"));
  EXPECT_TRUE(fs::exists(root_ / "madonna.cdg"));
}

// The song's file is song.mp3 in each table case. A typed .MP3 counts as the same extension and
// keeps its case, and .remix counts as part of the stem, so .mp3 is appended. The typed .wav is
// refused rather than treated the same way.
TEST_F(SongRename, TypedNamesKeepTheExtension) {
  struct Case {
    const char* typed;
    const char* result;  // the final name, or the refusal
    bool ok;
  };
  const Case cases[] = {
      {"Song.MP3", "Song.MP3", true},
      {"Song", "Song.mp3", true},
      {"  Vol. 2 Medley  ", "Vol. 2 Medley.mp3", true},
      {"Song.remix", "Song.remix.mp3", true},
      {"Song.wav", "I/O error: Keep the .mp3 extension \u2014 the file must stay a .mp3", false},
      {"   ", "I/O error: The file name can't be empty", false},
      {"a/b", "I/O error: The file name can't contain path separators", false},
      {"a\\b", "I/O error: The file name can't contain path separators", false},
  };
  for (const Case& c : cases) {
    const int64_t id = add("Some", "Song", "song.mp3");
    Result<TypedRename> renamed = rename_song_file_to(db_.path, root_text_, id, c.typed);
    ASSERT_EQ(renamed.ok(), c.ok) << c.typed << ": " << (renamed.ok() ? renamed->file_name : renamed.error());
    if (!c.ok) {
      EXPECT_EQ(renamed.error(), c.result);
      EXPECT_TRUE(fs::exists(root_ / "song.mp3"));
    } else {
      EXPECT_EQ(renamed->file_name, c.result);
      EXPECT_TRUE(fs::exists(root_ / c.result)) << c.typed;
    }
    // Row and folder are both cleared so that the next case can add song.mp3 afresh; a leftover
    // file could collide with the next name.
    exec_or_die(db_.conn, "DELETE FROM songs");
    fs::remove_all(root_);
  }
  // With no extension to append, the typed ".." would be the whole file name, which is how this
  // case reaches its own refusal.
  const int64_t bare = add("No", "Extension", "noext");
  Result<TypedRename> dots = rename_song_file_to(db_.path, root_text_, bare, "..");
  ASSERT_FALSE(dots.ok());
  EXPECT_EQ(dots.error(), "I/O error: The file name can't be \".\" or \"..\"");
}

// The typed name supplies code ZM, disk 2002, track 03, artist and title. The new artist and title
// give the song the same key as the first one, so a song that stood alone joins a group.
TEST_F(SongRename, ATypedNameIsParsedIntoTheRowAndRegrouped) {
  add("Queen", "Bohemian Rhapsody", "SC1001-01 - Queen - Bohemian Rhapsody.zip", std::nullopt, "SC");
  const int64_t id = add("Unknown", "Track", "track01.zip");
  Result<TypedRename> renamed = rename_song_file_to(db_.path, root_text_, id, "ZM2002-03 - Queen - Bohemian Rhapsody");
  ASSERT_TRUE(renamed.ok()) << renamed.error();
  EXPECT_EQ(renamed->file_name, "ZM2002-03 - Queen - Bohemian Rhapsody.zip");
  EXPECT_FALSE(renamed->warning);
  EXPECT_EQ(row(id), std::vector<std::string>{"ZM2002-03 - Queen - Bohemian Rhapsody.zip|ZM2002-03 - Queen - Bohemian "
                                              "Rhapsody.zip|-|Queen|Bohemian Rhapsody|ZM200203"});
  // Group id 0 means ungrouped, so it is filtered out. One distinct id together with two version
  // rows shows that both songs share one group.
  EXPECT_EQ(query_int(db_.conn, "SELECT COUNT(DISTINCT version_group_id) FROM songs WHERE version_group_id > 0"), 1);
  EXPECT_EQ(query_int(db_.conn, "SELECT COUNT(*) FROM song_versions"), 2);

  // A name without an artist keeps the row's names but not its disc id.
  Result<TypedRename> plain = rename_song_file_to(db_.path, root_text_, id, "Just a title");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(row(id), std::vector<std::string>{"Just a title.zip|Just a title.zip|-|Queen|Bohemian Rhapsody|"});
}

// Regrouping comes after the rename is complete, so its failure undoes nothing: the call succeeds
// and carries the error in warning. The two songs start under different keys and have no version
// rows until the rename makes their keys equal.
TEST_F(SongRename, ARegroupThatFailsAfterTheRenameIsAWarning) {
  add("Queen", "Bohemian Rhapsody", "a.zip");
  const int64_t id = add("Unknown", "Track", "track01.zip");
  exec_or_die(db_.conn, "CREATE TRIGGER no_versions BEFORE INSERT ON song_versions "
                        "BEGIN SELECT RAISE(ABORT, 'versions locked'); END;");
  Result<TypedRename> renamed = rename_song_file_to(db_.path, root_text_, id, "Queen - Bohemian Rhapsody");
  ASSERT_TRUE(renamed.ok()) << renamed.error();
  EXPECT_EQ(renamed->file_name, "Queen - Bohemian Rhapsody.zip");
  ASSERT_TRUE(renamed->warning);
  EXPECT_EQ(*renamed->warning, "Database error: versions locked");
  EXPECT_TRUE(fs::exists(root_ / "Queen - Bohemian Rhapsody.zip"));
  // The first 30 characters are the 29 of the new path and the separator after it, so this
  // compares the path column alone.
  EXPECT_EQ(row(id)[0].substr(0, 30), "Queen - Bohemian Rhapsody.zip|");
}

}  // namespace
}  // namespace tunevane::catalog
