/*
 * Checks how a song's stored path, the chosen library folder and the catalog rows are brought
 * together. A stored path may be absolute or relative to the library root; resolve_song_path turns
 * it into a file that exists, and path_below_root goes the other way. The remaining tests cover
 * the saved folder setting, the id derived from artist and title, the file name shown for a
 * request, and the lookup of a request's catalog row, which accepts either form of path.
 */
#include "catalog/library_paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "catalog/library_settings.hpp"
#include "catalog/request_song.hpp"
#include "catalog_fixture.hpp"

namespace tunevane::catalog {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

TEST(ResolveSongPath, RelativePathsJoinTheRootAndAbsoluteOnesStandAlone) {
  TempDir dir;
  const std::string lib = (dir / "lib").string();
  write_file(dir / "lib/Pop/a.zip", "zip");
  write_file(dir / "music/a.zip", "zip");
  fs::create_directories(dir / "lib/Folder");
  // The target does not exist, so the link itself is present but counts as a song that is not
  // found.
  fs::create_symlink(dir / "lib/gone.zip", dir / "lib/dangling.zip");

  struct Case {
    std::string filepath;
    std::optional<std::string> root;
    std::string expected;  // the resolved path, or the error text
    bool ok;
  };
  const std::string music = (dir / "music/a.zip").string();
  // A root with a trailing slash gives no doubled slash: lib + "/" and "Pop/a.zip" become lib +
  // "/Pop/a.zip". Existing is enough, so a folder resolves as well. "./" and "~/" are plain
  // relative paths here, with no home folder filled in.
  const Case cases[] = {
      {music, lib, music, true},  // the root is not consulted for an absolute path
      {music, std::nullopt, music, true},
      {"Pop/a.zip", lib, lib + "/Pop/a.zip", true},
      {"Pop/a.zip", lib + "/", lib + "/Pop/a.zip", true},
      {"Folder", lib, lib + "/Folder", true},
      {"Pop/a.zip", std::nullopt,
       "Song file path is relative (Pop/a.zip) but no karaoke library folder is selected. Browse/scan the library "
       "folder again.",
       false},
      {"./a.zip", std::nullopt,
       "Song file path is relative (./a.zip) but no karaoke library folder is selected. Browse/scan the library "
       "folder again.",
       false},
      {"~/a.zip", std::nullopt,
       "Song file path is relative (~/a.zip) but no karaoke library folder is selected. Browse/scan the library "
       "folder again.",
       false},
      {"dangling.zip", lib,
       "Song file not found: " + lib +
           "/dangling.zip. Browse/scan the exact karaoke library folder that contains this file.",
       false},
      {"Pop/missing.zip", lib + "/",
       "Song file not found: " + lib +
           "/Pop/missing.zip. Browse/scan the exact karaoke library folder that contains this file.",
       false},
  };
  for (const Case& c : cases) {
    Result<std::string> got = resolve_song_path(c.filepath, c.root);
    // Must stop on a mismatch, because the next line reads the value or the error according to
    // c.ok.
    ASSERT_EQ(got.ok(), c.ok) << c.filepath;
    EXPECT_EQ(c.ok ? *got : got.error(), c.expected) << c.filepath;
  }
}

TEST(PathBelowRoot, ComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* root;
    std::optional<std::string> rest;
  };
  // Doubled slashes and "." components are dropped before comparing. The root itself is below the
  // root with an empty rest, which differs from nullopt, the answer for a path outside it.
  const Case cases[] = {
      {"/lib/A/x.zip", "/lib", "A/x.zip"},
      {"/lib/A/x.zip", "/lib/", "A/x.zip"},
      {"/lib//A/./x.zip", "/lib", "A/x.zip"},
      {"/library/x.zip", "/lib", std::nullopt},  // a shared text prefix is not a shared folder
      {"/lib/A/x.zip", "/other", std::nullopt},
      {"lib/x.zip", "/lib", std::nullopt},
      {"/lib", "/lib/", ""},
      {"/x.zip", "/", "x.zip"},
  };
  for (const Case& c : cases) EXPECT_EQ(path_below_root(c.path, c.root), c.rest) << c.path << " under " << c.root;
}

TEST(LibraryPathSetting, LoadsTheSavedFolderAndNothingOnFailure) {
  testing::TestCatalog db;
  EXPECT_EQ(load_library_path(db.path), std::nullopt);
  // Text that is not UTF-8 is saved with the replacement character.
  ASSERT_TRUE(save_library_path(db.conn, "/media/Karaoke\xff").ok());
  // The single byte FF becomes the three bytes EF BF BD, which are U+FFFD in UTF-8.
  EXPECT_EQ(load_library_path(db.path), std::optional<std::string>("/media/Karaoke\xEF\xBF\xBD"));
  // A file that is no database, and a folder that cannot hold one, give none.
  write_file(db.dir / "junk.db", std::string(4096, 'x'));
  EXPECT_EQ(load_library_path((db.dir / "junk.db").string()), std::nullopt);
  EXPECT_EQ(load_library_path((db.dir / "no/such/folder/k.db").string()), std::nullopt);
}

TEST(SongKeyUuid, IsTheValueOfTheSingersSongId) {
  // A fixed value, so a change in how artist and title are turned into an id shows up here even if
  // both sides of the next check change alike.
  EXPECT_EQ(song_key_uuid("Queen", "Bohemian Rhapsody").to_string(), "9c829edd-44cb-5226-b3c3-c239e9ed6659");
  EXPECT_EQ(song_key_uuid("  QUEEN ", "bohemian rhapsody"), song_key_uuid("Queen", "Bohemian Rhapsody"));
}

TEST(RequestFileName, IsTheLastPlainComponent) {
  // Trailing slashes and a final "." are passed over, so "a/b/." gives "b". Where no plain name
  // ends the path, as in "/" or "a/..", the text comes back unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"a/b/Song.zip", "Song.zip"}, {"Artist - Title.zip", "Artist - Title.zip"},
      {"/lib/A/x.zip", "x.zip"},    {"a/b/", "b"},
      {"a/b/.", "b"},               {"", ""},
      {"/", "/"},                   {"a/..", "a/.."},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(request_file_name(path), name) << path;
}

TEST(RequestCatalogId, FindsTheRowByStoredOrLibraryRelativePath) {
  testing::TestCatalog db;
  testing::upsert_or_die(db.conn, testing::scanned("Artist", "Title", "Artist - Title.zip"));
  testing::upsert_or_die(db.conn, testing::scanned("A", "X", "A/x.zip"));
  testing::upsert_or_die(db.conn, testing::scanned("Out", "Side", "/music/outside.zip"));
  // Reads the row without checking that there is one, so it may only be given paths stored above.
  auto id_of = [&](const char* path) { return find_song_by_filepath(db.conn, path).value()->id; };

  struct Case {
    const char* filepath;
    std::optional<std::string> root;
    std::optional<SongId> id;
  };
  // "/lib/A/x.zip" is found because cutting the root off leaves the stored "A/x.zip"; with another
  // root or none it is not. The outside file matches by its stored absolute path although it is
  // not below "/lib". An unknown or empty path is an empty result and no error.
  const Case cases[] = {
      {"Artist - Title.zip", std::nullopt, id_of("Artist - Title.zip")},
      {"/lib/A/x.zip", "/lib/", id_of("A/x.zip")},
      {"/lib/A/x.zip", "/other", std::nullopt},
      {"/lib/A/x.zip", std::nullopt, std::nullopt},
      {"/music/outside.zip", "/lib", id_of("/music/outside.zip")},
      {"", "/lib", std::nullopt},
  };
  for (const Case& c : cases) {
    Result<std::optional<SongId>> got = find_request_catalog_id(db.conn, c.filepath, c.root);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, c.id) << c.filepath;
  }
}

}  // namespace
}  // namespace tunevane::catalog
