#include "catalog/library_walk.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "catalog/library_scan.hpp"
#include "catalog_fixture.hpp"
#include "walk_detail.hpp"

namespace tunevane::catalog {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// The companion search the scan runs, with the folder listing its walk took.
std::optional<std::string> scan_cdg_of(const fs::path& folder) {
  detail::LibraryWalk walk = detail::walk_library(folder, {});
  EXPECT_EQ(walk.files.size(), 1u);
  if (walk.files.size() != 1) return std::nullopt;
  return detail::scan_entry(folder, walk.files[0], 0)->cdg_path;
}

TEST(LibraryWalk, ParallelWalkYieldsTheOrderOfASequentialDepthFirstWalk) {
  TempDir lib;
  // Enough folders at several depths that the workers finish in a different order.
  for (int a = 0; a < 6; ++a) {
    write_file(lib / fmt::format("top {}.mp3", a), "x");
    for (int b = 0; b < 5; ++b) {
      for (int f = 0; f < 4; ++f) write_file(lib / fmt::format("d{}/e{}/song {} {}.zip", a, b, b, f), "zz");
      write_file(lib / fmt::format("d{}/file {}.mkv", a, b), "zzz");
    }
  }
  write_file(lib / "d0/skip.txt", "x");
  std::vector<fs::path> reference;
  for (const auto& entry : fs::recursive_directory_iterator(lib.path()))
    if (entry.is_regular_file() && entry.path().extension() != ".txt") reference.push_back(entry.path());

  std::vector<WalkedFile> walked = walk_library_files(lib.path(), {});
  std::vector<fs::path> paths;
  for (const WalkedFile& f : walked) paths.push_back(f.path);
  EXPECT_EQ(paths, reference);
  ASSERT_FALSE(walked.empty());
  EXPECT_EQ(walked.back().length, fs::file_size(walked.back().path));

  // The scan writes, and numbers, songs in that same order.
  testing::TestCatalog db;
  ASSERT_TRUE(scan_library(db.path, lib.path().string(), {}).ok());
  std::vector<std::string> by_id = testing::query_texts(db.conn, "SELECT filepath FROM songs ORDER BY id");
  std::vector<std::string> expected;
  for (const fs::path& p : reference) expected.push_back(library_relative_path(lib.path(), p));
  EXPECT_EQ(by_id, expected);
}

// A file whose name is not UTF-8 cannot be stored as the path that names it: the scan and
// the watcher leave it out and say so, and every stored row still names a file.
TEST(LibraryWalk, NamesThatAreNotUtf8StayOutAndAreReported) {
  TempDir lib;
  const std::string bad = "Caf\xe9 Singer - Song";
  write_file(lib / (bad + ".mp3"), "x");
  write_file(lib / (bad + ".cdg"), "x");
  write_file(lib / "Good Artist - Good Song.zip", "zz");
  write_file(lib / ("d\xff" + std::string("/Inner - Song.zip")), "zz");
  std::vector<std::string> said;
  std::vector<WalkedFile> walked = walk_library_files(lib.path(), [&](std::string_view line) { said.emplace_back(line); });
  ASSERT_EQ(walked.size(), 1u);
  EXPECT_EQ(walked[0].path.filename(), "Good Artist - Good Song.zip");
  EXPECT_EQ(said.size(), 3u) << (said.empty() ? "" : said.front());
  for (const std::string& line : said) EXPECT_NE(line.find("is not valid UTF-8"), std::string::npos) << line;

  EXPECT_FALSE(scan_one_file(lib.path(), WalkedFile{lib / (bad + ".mp3"), 1}).has_value());
  EXPECT_TRUE(scan_one_file(lib.path(), WalkedFile{lib / "Good Artist - Good Song.zip", 2}).has_value());

  testing::TestCatalog db;
  ASSERT_TRUE(scan_library(db.path, lib.path().string(), {}).ok());
  for (const std::string& path : testing::query_texts(db.conn, "SELECT filepath FROM songs"))
    EXPECT_TRUE(fs::exists(lib / path)) << path;
}

TEST(CompanionCdg, ExactCasesFirstThenAFolderSearch) {
  TempDir lib;
  struct Case {
    std::vector<std::string> files;  // created beside "<stem>.mp3"
    const char* expected;            // name found, or nullptr
  } cases[] = {
      {{"song.cdg"}, "song.cdg"},
      {{"song.CDG"}, "song.CDG"},
      {{"song.Cdg"}, "song.Cdg"},
      {{"SONG.cdg"}, "SONG.cdg"},
      {{"song.cDg"}, "song.cDg"},
      {{"song.cdg.bak", "songs.cdg"}, nullptr},
      {{}, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    fs::path folder = lib / fmt::format("case{}", n++);
    write_file(folder / "song.mp3", "a");
    for (const std::string& f : c.files) write_file(folder / f, "g");
    auto found = find_companion_cdg(folder / "song.mp3");
    // The scan's listing-based search must agree with the one that reads the disk.
    std::optional<std::string> from_scan = scan_cdg_of(folder);
    if (c.expected) {
      ASSERT_TRUE(found) << c.expected;
      EXPECT_EQ(found->filename(), c.expected);
      EXPECT_EQ(from_scan, std::optional<std::string>(c.expected));
    } else {
      EXPECT_FALSE(found) << (found ? found->string() : "");
      EXPECT_FALSE(from_scan);
    }
  }

  // A dangling link under the first name is passed over for the next name that exists.
  fs::path folder = lib / "links";
  write_file(folder / "Tune.mp3", "a");
  write_file(folder / "Tune.CDG", "g");
  fs::create_symlink(folder / "missing.cdg", folder / "Tune.cdg");
  auto found = find_companion_cdg(folder / "Tune.mp3");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->filename(), "Tune.CDG");
  EXPECT_EQ(scan_cdg_of(folder), std::optional<std::string>("Tune.CDG"));

  // A CD+G file whose name is not UTF-8 is no companion, not even of an MP3 whose name
  // holds the replacement character where its bad byte is.
  folder = lib / "encodings";
  write_file(folder / "caf\xEF\xBF\xBD.mp3", "a");
  write_file(folder / "Caf\xe9.cdg", "g");
  EXPECT_FALSE(find_companion_cdg(folder / "caf\xEF\xBF\xBD.mp3"));
  EXPECT_EQ(scan_cdg_of(folder), std::nullopt);
}

TEST(LibraryRelativePath, ComparesWholeComponents) {
  struct Case {
    const char* folder;
    const char* path;
    const char* expected;
  } cases[] = {
      {"/music/lib", "/music/lib/Pop/a.zip", "Pop/a.zip"},
      {"/music/lib/", "/music/lib/Pop/a.zip", "Pop/a.zip"},
      {"/music/lib", "/music/library/x.zip", "/music/library/x.zip"},
      {"/music/lib", "/elsewhere/a.zip", "/elsewhere/a.zip"},
      {"/music/./lib", "/music/lib/a.zip", "a.zip"},
      {"/music/lib", "/music/lib/odd\\name.zip", "odd\\name.zip"},
      {"/music/lib", "/music/lib", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(library_relative_path(c.folder, c.path), c.expected) << c.path;
  EXPECT_EQ(library_relative_path("/m", "/m/bad\xff.zip"), "bad\xEF\xBF\xBD.zip");
}

TEST(FileExtension, TheTextAfterTheLastDotLowerCased) {
  struct Case {
    const char* name;
    std::optional<std::string> ext;
  } cases[] = {
      {"a.MP3", "mp3"}, {"a.b.Zip", "zip"}, {".mp3", std::nullopt}, {"..", std::nullopt},
      {"noext", std::nullopt}, {"a.", ""}, {"a.\xff", std::nullopt}, {"a.M\u212AV", "mkv"},
  };
  for (const Case& c : cases) EXPECT_EQ(file_extension(c.name), c.ext) << c.name;
  EXPECT_TRUE(is_song_extension("avi"));
  EXPECT_FALSE(is_song_extension("cdg"));
}

TEST(ScannedSongFromPath, FillsEveryFieldFromTheFile) {
  ScannedSong song = scanned_song_from_path("/lib", "/lib/Pop/SC8001-05 - Queen - Bohemian Rhapsody.mp3", "mp3g",
                                            fs::path("/lib/Pop/SC8001-05 - Queen - Bohemian Rhapsody.cdg"), 1234);
  EXPECT_EQ(song, (ScannedSong{"Queen", "Bohemian Rhapsody", "SC", "8001", "05",
                               "SC8001-05 - Queen - Bohemian Rhapsody.mp3", "Pop/SC8001-05 - Queen - Bohemian Rhapsody.mp3",
                               "mp3g", "Pop/SC8001-05 - Queen - Bohemian Rhapsody.cdg", 1234, std::nullopt}));
  WalkedFile video{"/lib/v/Clip.AVI", 9};
  auto clip = scan_one_file("/lib", video);
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->format, "avi");
  EXPECT_FALSE(scan_one_file("/lib", WalkedFile{"/lib/x.cdg", 1}));
}

}  // namespace
}  // namespace tunevane::catalog
