// The song catalog through the real tunevane-harness program: a scan of a folder made
// here, queries, the library watcher following copies, moves and deletions, the notice
// that a saved library folder has gone, and renames cut short by a kill.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "catalog/sqlite.hpp"
#include "catalog_test_files.hpp"
#include "common/temp_dir.hpp"
#include "harness_client.hpp"

namespace tunevane::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using Harness = testing::HarnessClient;

// A file that can't be opened reads as an empty string instead of throwing, so a song file that
// has gone missing shows up as a failed content comparison in the caller.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds a predicate for picking out one file's event among several. The path is captured by
// value, so the predicate stays valid after the argument is gone. A payload without a filepath
// compares as an empty string and so doesn't match a real path.
auto filepath_is(const std::string& path) {
  return [path](const json& payload) { return payload.value("filepath", "") == path; };
}

// The library starts with six songs: four zips, the Vogue mp3 and cdg that count together as one,
// and the mp4. The Toto zip lies in a folder beside the library, so the scan doesn't count it and
// it can be copied in later.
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
  // Asserted, not merely expected, because calling back() on an empty list in the next check would
  // be undefined.
  ASSERT_FALSE(h.events("scan-progress").empty());
  EXPECT_EQ(h.events("scan-progress").back(), (json{{"phase", "done"}, {"done", 6}, {"total", 6}}));
  json found = h.call("search_songs_cmd", {{"query", "queen"}, {"page", 1}, {"pageSize", 10}});
  EXPECT_EQ(found["total_count"], 1);
  ASSERT_EQ(found["songs"].size(), 1u);
  // Catalog paths are relative to the library folder, which is why the zip is named here without
  // its directory.
  EXPECT_EQ(found["songs"][0]["filepath"], "Queen - Bohemian Rhapsody.zip");
  EXPECT_EQ(found["songs"][0]["artist"], "Queen");
  EXPECT_EQ(found["has_more"], false);
  EXPECT_EQ(h.call("get_song_count_cmd"), 6);
  EXPECT_EQ(h.call("get_library_path_cmd"), lib.string());

  EXPECT_EQ(h.call("start_library_watcher", {{"libraryPath", lib.string()}}), nullptr);
  EXPECT_EQ(h.call("get_library_watcher_status"), (json{{"running", true}, {"library_path", lib.string()}}));

  // The seventh song. Both members of the zip are called "song", so Toto and Africa in the event
  // below have to come from the archive's own file name.
  fs::copy_file(dir / "incoming/Toto - Africa.zip", lib / "Toto - Africa.zip");
  EXPECT_EQ(h.event("library-file-added", filepath_is("Toto - Africa.zip")),
            (json{{"filepath", "Toto - Africa.zip"}, {"artist", "Toto"}, {"title", "Africa"}, {"format", "mp3g"},
                  {"total_songs", 7}}));
  EXPECT_EQ(h.call("get_song_count_cmd"), 7);

  // A move inside the library is reported as a removal under the old path and an addition under
  // the new one. The total is 7 again afterwards, and the search must find the song once, under
  // its new path.
  fs::create_directories(lib / "Live");
  fs::rename(lib / "ABBA - Waterloo.zip", lib / "Live/ABBA - Waterloo.zip");
  EXPECT_EQ(h.event("library-file-removed", filepath_is("ABBA - Waterloo.zip")),
            (json{{"filepath", "ABBA - Waterloo.zip"}, {"removed", 1}}));
  EXPECT_EQ(h.event("library-file-added", filepath_is("Live/ABBA - Waterloo.zip"))["total_songs"], 7);
  json moved = h.call("search_songs_cmd", {{"query", "waterloo"}, {"page", 1}, {"pageSize", 10}});
  ASSERT_EQ(moved["songs"].size(), 1u);
  EXPECT_EQ(moved["songs"][0]["filepath"], "Live/ABBA - Waterloo.zip");

  // Deleting a folder gives one removal event that carries the folder's path, with the number of
  // songs that went with it. Rock held two, so 7 - 2 leaves 5.
  fs::remove_all(lib / "Rock");
  EXPECT_EQ(h.event("library-file-removed", filepath_is("Rock")), (json{{"filepath", "Rock"}, {"removed", 2}}));
  EXPECT_EQ(h.call("get_song_count_cmd"), 5);
  EXPECT_EQ(h.call("search_songs_cmd", {{"query", "thunderstruck"}, {"page", 1}, {"pageSize", 10}})["total_count"], 0);
  EXPECT_TRUE(h.events("library-watcher-error").empty());
  EXPECT_EQ(h.finish(), 0);
}

// Three runs share one data folder. The first only starts the watcher, the second must find it
// running without asking for it, and the third starts after the library folder has been deleted.
TEST(CatalogHarness, TheSavedFolderIsWatchedAtStartAndMissedWhenGone) {
  TempDir dir;
  const fs::path lib = dir / "Karaoke";
  fs::create_directories(lib);
  {
    // The inner block ends this client before the next one is started on the same data folder.
    Harness first(dir / "data");
    EXPECT_EQ(first.call("start_library_watcher", {{"libraryPath", lib.string()}}), nullptr);
    EXPECT_EQ(first.finish(), 0);
  }
  {
    Harness again(dir / "data");
    EXPECT_EQ(again.call("get_library_watcher_status"), (json{{"running", true}, {"library_path", lib.string()}}));
    // No scan is run here, so the added event can only come from the watcher that was resumed at
    // the start. It's the one file in the library, which is why the event needs no predicate.
    testing::write_song_zip(lib / "Toto - Africa.zip");
    EXPECT_EQ(again.event("library-file-added")["filepath"], "Toto - Africa.zip");
    EXPECT_EQ(again.finish(), 0);
  }
  fs::remove_all(lib);
  Harness after(dir / "data");
  // The watcher isn't running, yet the saved path is still reported and kept as the library path.
  // The user is told which folder is missing instead of losing the setting.
  EXPECT_EQ(after.call("get_library_watcher_status"), (json{{"running", false}, {"library_path", lib.string()}}));
  EXPECT_EQ(after.call("get_library_path_cmd"), lib.string());
  EXPECT_EQ(after.event("library-root-missing"), lib.string());
  EXPECT_EQ(after.finish(), 0);
}

// The library folder is renamed away and back under a running watcher. The catalog must keep its
// rows meanwhile, and watching must resume without another start command.
TEST(CatalogHarness, TheWatcherFollowsItsFolderAwayAndBack) {
  TempDir dir;
  const fs::path lib = dir / "Karaoke";
  const fs::path away = dir / "Unplugged";
  testing::write_song_zip(lib / "Queen - Bohemian Rhapsody.zip");
  Harness h(dir / "data");
  h.call("scan_library_cmd", {{"libraryPath", lib.string()}});
  EXPECT_EQ(h.call("start_library_watcher", {{"libraryPath", lib.string()}}), nullptr);

  fs::rename(lib, away);
  const json stopped{{"running", false}, {"library_path", lib.string()}};
  EXPECT_EQ(h.event("library-watcher-status"), stopped);
  EXPECT_EQ(h.call("get_library_watcher_status"), stopped);
  // With the whole folder out of reach, the command answers with an error instead of listing every
  // song as missing. The count below shows that the row is still there.
  EXPECT_EQ(h.call_error("get_missing_files_cmd"),
            "The karaoke library folder can't be reached: " + lib.string() +
                " \u2014 connect its drive, or relink the library if it moved");
  EXPECT_EQ(h.call("get_song_count_cmd"), 1);

  // Written while the folder is away under its other name, so it appears in the library only
  // through the rename back. It's part of the total of 3 below: Queen from the scan, this song,
  // and the ABBA zip added afterwards.
  testing::write_song_zip(away / "Toto - Africa.zip");
  fs::rename(away, lib);
  const json watching{{"running", true}, {"library_path", lib.string()}};
  EXPECT_EQ(h.event("library-watcher-status"), watching);
  EXPECT_EQ(h.call("get_library_watcher_status"), watching);
  testing::write_song_zip(lib / "ABBA - Waterloo.zip");
  EXPECT_EQ(h.event("library-file-added", filepath_is("ABBA - Waterloo.zip"))["total_songs"], 3);
  EXPECT_EQ(h.call("get_missing_files_cmd"), json::array());
  EXPECT_EQ(h.finish(), 0);
}

// The program killed at random moments while it renames MP3 and CD+G pairs, to the
// naming convention and to typed names, and started again each time: after the start
// and a rescan every song still has its id, the host's artist and title, and both of
// its files, named alike, and the folder holds no file that no song names.
TEST(CatalogHarness, RenamesCutShortByAKillLoseNoSong) {
  ::signal(SIGPIPE, SIG_IGN);
  TempDir dir;
  const fs::path lib = dir / "Karaoke";
  const fs::path data = dir / "data";
  constexpr int kSongs = 8;
  for (int i = 0; i < kSongs; ++i) {
    // The song's number is written into both files, so check() can tell whose audio and graphics
    // they are whatever the files are called by then.
    testing::write_file(lib / fmt::format("track{:02}.mp3", i), fmt::format("audio {}", i));
    testing::write_file(lib / fmt::format("track{:02}.cdg", i), fmt::format("graphics {}", i));
  }
  // Filled once, before the first kill, and used by check() as the list of ids that may exist. A
  // song that was lost and imported again would turn up under an id not in this map.
  std::map<int64_t, int> song_of;  // id -> song number
  {
    Harness h(data);
    h.call("scan_library_cmd", {{"libraryPath", lib.string()}});
    catalog::Connection conn = std::move(catalog::Connection::open((data / "karaoke_catalog.db").string()).value());
    for (int i = 0; i < kSongs; ++i) {
      auto stmt = conn.prepare("SELECT id FROM songs WHERE filepath = ?");
      stmt->bind(1, fmt::format("track{:02}.mp3", i));
      ASSERT_TRUE(stmt->step().value());
      const int64_t id = stmt->column_int64(0);
      song_of[id] = i;
      // Gives each song a typed artist and title, since "track00" holds neither. check() expects
      // these texts to survive, with the manual flag set to 1.
      h.call("update_song_metadata_cmd", {{"songId", id},
                                          {"artist", fmt::format("Singer {}", i)},
                                          {"title", fmt::format("Song {}", i)},
                                          {"manufacturerCode", ""}});
    }
    EXPECT_EQ(h.finish(), 0);
  }

  // Compares catalog and folder in both directions. It must run after a start and a rescan. A
  // failed ASSERT leaves only this lambda, so the loop below looks for failures itself.
  auto check = [&](int round) {
    SCOPED_TRACE(fmt::format("after round {}", round));
    catalog::Connection conn = std::move(catalog::Connection::open((data / "karaoke_catalog.db").string()).value());
    // ifnull turns a NULL graphics path into empty text, so the assertion on graphics below
    // catches a song that has lost its second file.
    auto stmt = conn.prepare("SELECT id, artist, title, is_manual_meta, filepath, ifnull(cdg_path, '') FROM songs");
    std::set<std::string> named;
    int rows = 0;
    while (stmt->step().value()) {
      ++rows;
      const int64_t id = stmt->column_int64(0);
      // This must come before the lookup on the next line, because operator[] would insert an
      // unknown id as song 0.
      ASSERT_TRUE(song_of.count(id)) << "song " << id << " is new: " << stmt->column_text(4);
      const int i = song_of[id];
      EXPECT_EQ(stmt->column_text(1), fmt::format("Singer {}", i));
      EXPECT_EQ(stmt->column_text(2), fmt::format("Song {}", i));
      EXPECT_EQ(stmt->column_int64(3), 1);
      const std::string audio = stmt->column_text(4);
      const std::string graphics = stmt->column_text(5);
      ASSERT_FALSE(graphics.empty()) << audio << " lost its graphics";
      EXPECT_EQ(fs::path(audio).stem(), fs::path(graphics).stem());
      EXPECT_EQ(read_file(lib / audio), fmt::format("audio {}", i));
      EXPECT_EQ(read_file(lib / graphics), fmt::format("graphics {}", i));
      named.insert(audio);
      named.insert(graphics);
    }
    EXPECT_EQ(rows, kSongs);
    std::set<std::string> on_disk;
    for (const auto& entry : fs::recursive_directory_iterator(lib))
      if (entry.is_regular_file()) on_disk.insert(fs::relative(entry.path(), lib).string());
    // Set equality finds both faults: a file on disk that no row names, and a row that names a
    // file not on disk.
    EXPECT_EQ(on_disk, named);
    // By the time of the check no record of unfinished renames may be left behind in the data
    // folder.
    EXPECT_FALSE(fs::exists(data / "pending_renames.json"));
  };

  // The fixed seed repeats the same sequence of delays with a given standard library. Where the
  // kill lands within a rename still varies with the machine's timing.
  std::mt19937 random(20261216);
  for (int round = 0; round < 16; ++round) {
    Harness h(data);
    // The start settled what the last kill cut short; a full rescan now would take any
    // file its row does not name for a new song.
    h.call("scan_library_cmd", {{"libraryPath", lib.string()}});
    check(round);
    if (::testing::Test::HasFailure()) return;
    // Even rounds use typed names that include the round, so song 5 becomes take2_song5 in round 2
    // and each such rename is a real change. Odd rounds go back to the naming convention. Answers
    // aren't awaited, which leaves renames in progress when the kill comes.
    for (const auto& [id, i] : song_of) {
      if (round % 2 == 0)
        h.send("rename_song_file_to_cmd", {{"songId", id}, {"newName", fmt::format("take{}_song{}", round, i)}});
      else
        h.send("rename_song_file_cmd", {{"songId", id}});
    }
    // Between 0 and 80 ms, both included, so a kill may come before the first rename, among them,
    // or after the last.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 80)(random)));
    h.kill();
  }
  // The loop checks before it kills, so the sixteenth kill still needs one more start, rescan and
  // check. Its label, 16, follows rounds 0 to 15.
  Harness last(data);
  last.call("scan_library_cmd", {{"libraryPath", lib.string()}});
  check(16);
  EXPECT_EQ(last.finish(), 0);
}

}  // namespace
}  // namespace tunevane::app
