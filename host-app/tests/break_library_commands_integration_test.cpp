// The break-music library's commands through the dispatcher, with the states setup
// registers, on a break folder and a catalog file made here.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "catalog/dj_library_store.hpp"
#include "catalog/library_settings.hpp"
#include "catalog/schema.hpp"
#include "common/temp_dir.hpp"
#include "host-app/secret_store.hpp"
#include "host-app/setup.hpp"
#include "test_support.hpp"

namespace tunevane::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Sends the break-music search and listing commands through a fully set up application and checks
// their answers against files made on disk. The fixture puts a break folder and a karaoke folder
// side by side under one parent, which gives the tests a valid library, an overlapping one and
// places outside it. Tests write track files, and where needed analysis rows or the karaoke path
// into the same catalog the application uses, before they call a command. The answers show tempo
// and key joined to files by path.
class BreakLibraryCommands : public ::testing::Test {
 protected:
  // setup comes first because it prepares the data folder and the states the commands need. No
  // event sink is given, as these tests watch no events.
  void SetUp() override {
    app_ = App::create({nullptr, make_memory_secret_store()});
    ASSERT_TRUE(setup(*app_, SetupOptions{dir_ / "data"}).ok());
    fs::create_directories(breaks_);
    fs::create_directories(karaoke_);
  }
  // One byte is enough: artist, title and format in the answers come from the file's name, not
  // from its sound.
  void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
  }
  // A second connection to the application's own catalog. What is saved through it is there for
  // the commands to read.
  catalog::Connection catalog_file() {
    auto conn = catalog::open_catalog_db((dir_ / "data/karaoke_catalog.db").string());
    EXPECT_TRUE(conn.ok()) << conn.error();
    return std::move(conn).value();
  }
  // The row is found again by its path text, so path must be spelled as the listing spells it. It
  // carries the current analysis version, so it counts as up to date.
  void save_tempo(const fs::path& path, double bpm, std::optional<std::string> key) {
    catalog::TrackAnalysis row;
    row.filepath = path.string();
    row.analysis_version = catalog::kCurrentAnalysisVersion;
    row.duration_secs = 60;
    row.bpm = bpm;
    row.key_camelot = std::move(key);
    row.waveform_blob = {2, 1, 0, 0, 0, 9, 4};
    catalog::Connection conn = catalog_file();
    ASSERT_TRUE(catalog::save_track_analysis(conn, row).ok());
  }
  // The two commands share libraryPath and differ in the other argument, "query" for the search
  // and "dirPath" for the listing, so its name is passed in.
  json args(const std::string& library, std::string key, std::string value) {
    return json{{"libraryPath", library}, {std::move(key), std::move(value)}};
  }

  TempDir dir_;
  // Canonical, so that the listing's paths are those the analysis is kept under.
  fs::path music_ = fs::canonical(dir_.path()) / "music";
  // Built from music_, so the order of these members matters: dir_, then music_, then the two
  // folders. Their common parent holds the karaoke folder as well, which makes it a library that
  // overlaps.
  fs::path breaks_ = music_ / "breaks";
  fs::path karaoke_ = music_ / "karaoke";
  std::shared_ptr<App> app_;
};

TEST_F(BreakLibraryCommands, SearchAndListingRunOffTheCallersThreadWithCachedTempoAndKey) {
  touch(breaks_ / "Chill - Sunset.mp3");
  touch(breaks_ / "lounge/Chill - Moonrise.flac");
  // Just one of the two tracks gets an analysis; the other must come back with null tempo and key
  // instead of being left out.
  save_tempo(breaks_ / "Chill - Sunset.mp3", 96, "8A");
  const std::string folder = breaks_.string();

  // The query has blanks around it and a small c, yet finds "Chill" in both folders. Moonrise
  // comes before Sunset by title, although it lies deeper.
  testing::Answer found = testing::start_call(*app_, "search_break_track_library_cmd", args(folder, "query", " chill ")).wait();
  ASSERT_TRUE(found.ok) << found.json_text;
  // The file walk and the catalog read must not hold up the thread that sent the command.
  EXPECT_NE(found.thread, std::this_thread::get_id());
  EXPECT_EQ(found.value(), json::parse(fmt::format(
                               R"([{{"filepath":"{0}/lounge/Chill - Moonrise.flac","artist":"Chill","title":"Moonrise",
                                    "format":"FLAC","bpm":null,"key_camelot":null}},
                                   {{"filepath":"{0}/Chill - Sunset.mp3","artist":"Chill","title":"Sunset",
                                    "format":"MP3","bpm":96.0,"key_camelot":"8A"}}])",
                               folder)));

  const std::string root = fs::canonical(breaks_).string();
  // A dirPath of blanks means the library's top folder.
  testing::Answer listed = testing::start_call(*app_, "list_break_track_dir_cmd", args(folder, "dirPath", "  ")).wait();
  ASSERT_TRUE(listed.ok) << listed.json_text;
  EXPECT_NE(listed.thread, std::this_thread::get_id());
  const json listing = listed.value();
  EXPECT_EQ(listing["current"], root);
  // The top folder has no parent to go up to, so a user cannot browse out of the library from
  // here.
  EXPECT_EQ(listing["parent"], nullptr);
  EXPECT_EQ(listing["folders"], json::parse(fmt::format(R"([{{"name":"lounge","filepath":"{}/lounge"}}])", root)));
  // A listing shows one level: the track in lounge is missing here, while the search above went
  // down to it.
  ASSERT_EQ(listing["tracks"].size(), 1u);
  EXPECT_EQ(listing["tracks"][0]["title"], "Sunset");
  EXPECT_EQ(listing["tracks"][0]["bpm"], 96.0);

  const json below = testing::call_ok(*app_, "list_break_track_dir_cmd", args(folder, "dirPath", root + "/lounge"));
  EXPECT_EQ(below["parent"], root);
  EXPECT_EQ(below["tracks"][0]["filepath"], root + "/lounge/Chill - Moonrise.flac");
}

TEST_F(BreakLibraryCommands, TwentySixMatchesGiveTheFirstTwentyFive) {
  // Numbered with two digits, 00 to 25, so that the order by name is also the order by number.
  for (int i = 0; i < 26; ++i) touch(breaks_ / fmt::format("Band {:02} - Song.ogg", i));
  const json found = testing::call_ok(*app_, "search_break_track_library_cmd", args(breaks_.string(), "query", "song"));
  ASSERT_EQ(found.size(), 25u);
  // Counting from Band 00, the 25th is Band 24; Band 25 is the one cut off.
  EXPECT_EQ(found.back()["artist"], "Band 24");
}

TEST_F(BreakLibraryCommands, FoldersThatOverlapTheKaraokeLibraryOrLeadOutOfTheBreakFolderAreRefused) {
  touch(karaoke_ / "Queen - Bohemian Rhapsody.mp3");
  touch(breaks_ / "sub/a.mp3");
  // A link that lies inside the break folder but leads into the karaoke library. A check of the
  // path's text alone would let it through.
  fs::create_symlink(karaoke_, breaks_ / "to-karaoke");
  {
    catalog::Connection conn = catalog_file();
    ASSERT_TRUE(catalog::save_library_path(conn, karaoke_.string()).ok());
  }
  // Names the folder chosen first and the karaoke library second. music_ overlaps because it
  // contains the karaoke folder, though it is not the same folder.
  const std::string overlap = fmt::format(
      "\"{}\" overlaps your karaoke library (\"{}\"). Break music must live in its own folder — karaoke tracks are "
      "not filler tracks.",
      music_.string(), karaoke_.string());
  const std::string outside = "I/O error: Folder is outside the break-music library";
  const std::string music = music_.string(), folder = breaks_.string();

  struct Case {
    const char* command;
    json args;
    std::string error;
  };
  // The three listings refused as outside leave the folder in different ways: by "..", through the
  // link, and by an absolute path that never was in it. The last case omits dirPath, which is an
  // error, unlike an empty dirPath.
  const Case cases[] = {
      {"search_break_track_library_cmd", args(music, "query", ""), overlap},
      {"list_break_track_dir_cmd", args(music, "dirPath", ""), overlap},
      {"list_break_track_dir_cmd", args(folder, "dirPath", folder + "/.."), outside},
      {"list_break_track_dir_cmd", args(folder, "dirPath", folder + "/to-karaoke"), outside},
      {"list_break_track_dir_cmd", args(folder, "dirPath", karaoke_.string()), outside},
      {"list_break_track_dir_cmd", json{{"libraryPath", folder}},
       "invalid args `dirPath` for command `list_break_track_dir_cmd`: command list_break_track_dir_cmd missing "
       "required key dirPath"},
  };
  for (const Case& c : cases) EXPECT_EQ(testing::call_error(*app_, c.command, c.args), c.error) << c.args.dump();

  // The break folder beside the karaoke library is its own; the link into the karaoke
  // library is no track and no folder of it.
  const json found = testing::call_ok(*app_, "search_break_track_library_cmd", args(folder, "query", ""));
  // An empty query matches every track, so the one result shows that the search did not follow the
  // link to the Queen song.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["filepath"], folder + "/sub/a.mp3");
  const json listing = testing::call_ok(*app_, "list_break_track_dir_cmd", args(folder, "dirPath", ""));
  // Just "sub"; the link is not offered as a folder to open.
  EXPECT_EQ(listing["folders"].size(), 1u);
  catalog::Connection conn = catalog_file();
  // The refused calls and the searches leave the saved karaoke path as it was. A failed read
  // counts as no path here and would fail the comparison.
  EXPECT_EQ(catalog::get_library_path(conn).value_or(std::nullopt), karaoke_.string());
}

}  // namespace
}  // namespace tunevane::app
