// The song catalog through the real tunevane-harness program: a scan of a folder made
// here, queries, the library watcher following copies, moves and deletions, and the
// notice that a saved library folder has gone.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "catalog_test_files.hpp"
#include "common/temp_dir.hpp"
#include "harness_client.hpp"

namespace tunevane::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using Harness = testing::HarnessClient;

auto filepath_is(const std::string& path) {
  return [path](const json& payload) { return payload.value("filepath", "") == path; };
}

TEST(CatalogHarness, ScanQueryAndWatchALibraryFolder) {
  TempDir dir;
  const fs::path lib = dir / "Karaoke";
  for (const char* name : {"Queen - Bohemian Rhapsody.zip", "ABBA - Waterloo.zip", "Rock/AC-DC - Thunderstruck.zip",
                           "Rock/Europe - The Final Countdown.zip"})
    testing::write_song_zip(lib / name);
  testing::write_file(lib / "Pop/Madonna - Vogue.mp3", "audio");
  testing::write_file(lib / "Pop/Madonna - Vogue.cdg", "graphics");
  testing::write_file(lib / "Pop/Prince - Kiss.mp4", "video");
  testing::write_song_zip(dir / "incoming/Toto - Africa.zip");

  Harness h(dir / "data");
  EXPECT_EQ(h.call("scan_library_cmd", {{"libraryPath", lib.string()}}),
            (json{{"songs_imported", 6}, {"total_songs", 6}, {"warning", nullptr}}));
  ASSERT_FALSE(h.events("scan-progress").empty());
  EXPECT_EQ(h.events("scan-progress").back(), (json{{"phase", "done"}, {"done", 6}, {"total", 6}}));
  json found = h.call("search_songs_cmd", {{"query", "queen"}, {"page", 1}, {"pageSize", 10}});
  EXPECT_EQ(found["total_count"], 1);
  ASSERT_EQ(found["songs"].size(), 1u);
  EXPECT_EQ(found["songs"][0]["filepath"], "Queen - Bohemian Rhapsody.zip");
  EXPECT_EQ(found["songs"][0]["artist"], "Queen");
  EXPECT_EQ(found["has_more"], false);
  EXPECT_EQ(h.call("get_song_count_cmd"), 6);
  EXPECT_EQ(h.call("get_library_path_cmd"), lib.string());

  EXPECT_EQ(h.call("start_library_watcher", {{"libraryPath", lib.string()}}), nullptr);
  EXPECT_EQ(h.call("get_library_watcher_status"), (json{{"running", true}, {"library_path", lib.string()}}));

  fs::copy_file(dir / "incoming/Toto - Africa.zip", lib / "Toto - Africa.zip");
  EXPECT_EQ(h.event("library-file-added", filepath_is("Toto - Africa.zip")),
            (json{{"filepath", "Toto - Africa.zip"}, {"artist", "Toto"}, {"title", "Africa"}, {"format", "mp3g"},
                  {"total_songs", 7}}));
  EXPECT_EQ(h.call("get_song_count_cmd"), 7);

  fs::create_directories(lib / "Live");
  fs::rename(lib / "ABBA - Waterloo.zip", lib / "Live/ABBA - Waterloo.zip");
  EXPECT_EQ(h.event("library-file-removed", filepath_is("ABBA - Waterloo.zip")),
            (json{{"filepath", "ABBA - Waterloo.zip"}, {"removed", 1}}));
  EXPECT_EQ(h.event("library-file-added", filepath_is("Live/ABBA - Waterloo.zip"))["total_songs"], 7);
  json moved = h.call("search_songs_cmd", {{"query", "waterloo"}, {"page", 1}, {"pageSize", 10}});
  ASSERT_EQ(moved["songs"].size(), 1u);
  EXPECT_EQ(moved["songs"][0]["filepath"], "Live/ABBA - Waterloo.zip");

  fs::remove_all(lib / "Rock");
  EXPECT_EQ(h.event("library-file-removed", filepath_is("Rock")), (json{{"filepath", "Rock"}, {"removed", 2}}));
  EXPECT_EQ(h.call("get_song_count_cmd"), 5);
  EXPECT_EQ(h.call("search_songs_cmd", {{"query", "thunderstruck"}, {"page", 1}, {"pageSize", 10}})["total_count"], 0);
  EXPECT_TRUE(h.events("library-watcher-error").empty());
  EXPECT_EQ(h.finish(), 0);
}

TEST(CatalogHarness, TheSavedFolderIsWatchedAtStartAndMissedWhenGone) {
  TempDir dir;
  const fs::path lib = dir / "Karaoke";
  fs::create_directories(lib);
  {
    Harness first(dir / "data");
    EXPECT_EQ(first.call("start_library_watcher", {{"libraryPath", lib.string()}}), nullptr);
    EXPECT_EQ(first.finish(), 0);
  }
  {
    Harness again(dir / "data");
    EXPECT_EQ(again.call("get_library_watcher_status"), (json{{"running", true}, {"library_path", lib.string()}}));
    testing::write_song_zip(lib / "Toto - Africa.zip");
    EXPECT_EQ(again.event("library-file-added")["filepath"], "Toto - Africa.zip");
    EXPECT_EQ(again.finish(), 0);
  }
  fs::remove_all(lib);
  Harness after(dir / "data");
  EXPECT_EQ(after.call("get_library_watcher_status"), (json{{"running", false}, {"library_path", lib.string()}}));
  EXPECT_EQ(after.call("get_library_path_cmd"), lib.string());
  EXPECT_EQ(after.event("library-root-missing"), lib.string());
  EXPECT_EQ(after.finish(), 0);
}

}  // namespace
}  // namespace tunevane::app
