// The maintenance commands answered through the dispatcher, with the states setup
// registers, on a library folder and a catalog file made here.
#include <chrono>
#include <thread>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "catalog/library_paths.hpp"
#include "catalog/sqlite.hpp"
#include "catalog_test_files.hpp"
#include "common/temp_dir.hpp"
#include "common/text.hpp"
#include "host-app/secret_store.hpp"
#include "host-app/setup.hpp"
#include "host-app/states.hpp"
#include "test_support.hpp"

namespace tunevane::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::call;
using testing::write_song_zip;

// Sends maintenance commands to a real App by name with JSON arguments, then checks the answer
// together with the files on disk, the catalog database and the in-memory song index. SetUp starts
// the app on a temporary data folder, and make_library adds three zips and scans them, which gives
// the later commands their library folder. The index and the queued requests' files live in
// SongFilesState behind its mutex, so the helpers lock it before they read or write. Catalog rows
// are looked up through a separate database connection.
constexpr const char* kNoRoot = "No karaoke library folder is set";
// The commands that work on the whole folder or on given paths answer with this text; those that
// take a single song id answer with kNoRoot.
constexpr const char* kNoRootScanFirst = "No karaoke library folder is set — scan the library first";

class MaintenanceCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = App::create({events_, make_memory_secret_store()});
    // Setup registers the states that the helpers fetch later, so it has to succeed before any
    // command is sent.
    ASSERT_TRUE(setup(*app_, SetupOptions{dir_ / "data"}).ok());
  }
  void make_library() {
    // Two zips carry the same artist and title under different codes and so are versions of one
    // song. The third lies in a subfolder, so relative paths with a folder part are covered too.
    for (const char* name : {"SC1001-01 - Queen - Bohemian Rhapsody.zip", "ZM2002-03 - Queen - Bohemian Rhapsody.zip",
                             "Pop/ABBA - Waterloo.zip"})
      write_song_zip(library_ / name, 1);
    ok("scan_library_cmd", {{"libraryPath", library_.string()}});
  }
  json ok(const std::string& command, json args = json::object()) {
    return testing::call_ok(*app_, command, std::move(args));
  }
  std::string error(const std::string& command, json args = json::object()) {
    return testing::call_error(*app_, command, std::move(args));
  }
  // Takes the path relative to the library folder, as the catalog stores it. It returns -1 when no
  // row matches or the query fails, so comparing with -1 also tells whether a song is still in the
  // catalog.
  int64_t song_id(const std::string& filepath) {
    auto conn = catalog::Connection::open((dir_ / "data/karaoke_catalog.db").string());
    auto id = conn->query_int64("SELECT id FROM songs WHERE filepath = '" + filepath + "'");
    return id.ok() && *id ? **id : -1;
  }
  // Returns a copy made while the lock is held, so a test can look through it without blocking the
  // app or seeing it change.
  std::map<std::string, SongFileInfo> index() {
    auto files = app_->states().get<SongFilesState>();
    std::lock_guard lock(files->mutex);
    return files->files;
  }
  // Writes the entry directly, replacing one with the same key, so that a test knows which file
  // the index points at before the command runs.
  void set_index(const std::string& key, SongFileInfo info) {
    auto files = app_->states().get<SongFilesState>();
    std::lock_guard lock(files->mutex);
    files->files[key] = std::move(info);
  }

  // Declared first because library_ is built from it. Members are destroyed in reverse order, so
  // the fixture lets go of app_ before the temporary folder goes.
  TempDir dir_;
  fs::path library_ = dir_ / "Karaoke";
  std::shared_ptr<testing::RecordingEventSink> events_ = std::make_shared<testing::RecordingEventSink>();
  std::shared_ptr<App> app_;
};

TEST_F(MaintenanceCommands, WithoutALibraryFolderNothingActsOnTheWorkingFolder) {
  // The reason is judged first, before the folder is looked for.
  for (const char* reason : {"Corrupt", "corrupt ", "host-quarantined"})
    EXPECT_EQ(error("quarantine_files_cmd", {{"relPaths", json::array()}, {"reason", reason}}),
              std::string("Unknown quarantine reason: ") + reason);
  // With an accepted reason the check moves on to the missing folder, which shows the order of the
  // two checks.
  EXPECT_EQ(error("quarantine_files_cmd", {{"relPaths", {"a.zip"}}, {"reason", "corrupt"}}), kNoRootScanFirst);
  EXPECT_EQ(error("audit_library_cmd"), kNoRootScanFirst);
  EXPECT_EQ(error("cleanup_loose_files_cmd", {{"dryRun", true}}), kNoRootScanFirst);
  EXPECT_EQ(error("quarantine_song_cmd", {{"songId", 1}}), kNoRoot);
  EXPECT_EQ(error("rename_song_file_cmd", {{"songId", 1}}), kNoRoot);
  EXPECT_EQ(error("rename_song_file_to_cmd", {{"songId", 1}, {"newName", "x"}}), kNoRoot);
  // Listing missing files without a library folder, or removing an empty list of songs, gives an
  // empty result and no error.
  EXPECT_EQ(ok("get_missing_files_cmd"), json::array());
  EXPECT_EQ(ok("remove_songs_from_catalog_cmd", {{"songIds", json::array()}}), 0);
}

TEST_F(MaintenanceCommands, AnUnreachableLibraryIsReportedAsSuchNotAsMissingSongs) {
  make_library();
  EXPECT_EQ(ok("get_missing_files_cmd"), json::array());
  fs::remove(library_ / "Pop/ABBA - Waterloo.zip");
  json missing = ok("get_missing_files_cmd");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0]["filepath"], "Pop/ABBA - Waterloo.zip");
  // The same id is passed twice and the answer is 1: the count is of songs removed, not of ids
  // received.
  EXPECT_EQ(ok("remove_songs_from_catalog_cmd", {{"songIds", {missing[0]["id"], missing[0]["id"]}}}), 1);

  // The two remaining songs are now out of reach as well, but the command must fail and not list
  // them, or a caller could go on to remove them from the catalog.
  fs::rename(library_, dir_ / "Unplugged");
  EXPECT_EQ(error("get_missing_files_cmd"), "The karaoke library folder can't be reached: " + library_.string() +
                                                " — connect its drive, or relink the library if it moved");
}

TEST_F(MaintenanceCommands, QuarantiningASongPointsTheIndexAtTheVersionLeft) {
  make_library();
  const std::string key = song_key("Queen", "Bohemian Rhapsody");
  const std::string first = "SC1001-01 - Queen - Bohemian Rhapsody.zip";
  const std::string second = "ZM2002-03 - Queen - Bohemian Rhapsody.zip";
  // The index is set to the version about to be moved, so the switch to the other one can be seen.
  set_index(key, {first, "Bohemian Rhapsody", "Queen"});

  json moved = ok("quarantine_song_cmd", {{"songId", song_id(first)}});
  // The quarantine folder lies beside the library and not inside it, with a subfolder for the
  // reason; the file keeps its name.
  EXPECT_EQ(moved, (dir_ / "Karaoke - Quarantine/host-quarantined" / first).string());
  EXPECT_FALSE(fs::exists(library_ / first));
  // Only the file path changes; title and artist stay as they were.
  EXPECT_EQ(index().at(key), (SongFileInfo{second, "Bohemian Rhapsody", "Queen"}));
  EXPECT_EQ(song_id(first), -1);

  ok("quarantine_song_cmd", {{"songId", song_id(second)}});
  // No version is left to point at, so the entry itself is removed.
  EXPECT_EQ(index().count(key), 0u);
  EXPECT_EQ(error("quarantine_song_cmd", {{"songId", 4242}}), "Song not found");

  // A file already gone leaves the catalog as it was.
  const int64_t abba = song_id("Pop/ABBA - Waterloo.zip");
  fs::remove(library_ / "Pop/ABBA - Waterloo.zip");
  EXPECT_EQ(error("quarantine_song_cmd", {{"songId", abba}}), "Quarantine failed: no longer on disk");
  // The row keeps its old id, so it was not deleted and added again either.
  EXPECT_EQ(song_id("Pop/ABBA - Waterloo.zip"), abba);
}

TEST_F(MaintenanceCommands, ATypedRenameMovesTheIndexEntryEvenWhenRegroupingFails) {
  make_library();
  const std::string old_path = "Pop/ABBA - Waterloo.zip";
  const std::string key = song_key("ABBA", "Waterloo");
  set_index(key, {old_path, "Waterloo", "ABBA"});
  {
    // The inner block closes this connection before the command runs. The trigger is stored in the
    // database file, so it also applies to the app's own connections.
    auto conn = catalog::Connection::open((dir_ / "data/karaoke_catalog.db").string());
    ASSERT_TRUE(conn->exec("CREATE TRIGGER no_versions BEFORE INSERT ON song_versions "
                           "BEGIN SELECT RAISE(ABORT, 'versions locked'); END;")
                    .ok());
  }
  // The new name joins the Queen group, whose rebuild the trigger refuses: the rename
  // stands, and the answer carries the warning beside the new name.
  json renamed = ok("rename_song_file_to_cmd", {{"songId", song_id(old_path)}, {"newName", "Queen - Bohemian Rhapsody"}});
  ASSERT_TRUE(renamed.is_object()) << renamed;
  // The new name is typed without an extension and gets .zip; the file stays in its Pop folder.
  EXPECT_EQ(renamed["file_name"], "Queen - Bohemian Rhapsody.zip");
  const std::string warning = renamed["warning"];
  EXPECT_TRUE(warning.starts_with("Renamed to Queen - Bohemian Rhapsody.zip, but its version groups could not be "
                                  "rebuilt (")) << warning;
  EXPECT_NE(warning.find("versions locked"), std::string::npos) << warning;
  EXPECT_TRUE(fs::exists(library_ / "Pop/Queen - Bohemian Rhapsody.zip"));
  // The entry keeps its old key, title and artist although the file now names another song; only
  // its path follows the rename.
  EXPECT_EQ(index().at(key), (SongFileInfo{"Pop/Queen - Bohemian Rhapsody.zip", "Waterloo", "ABBA"}));
  // Here the file already has the name this command would give it, and the answer is a plain
  // string, not an object with a warning.
  EXPECT_EQ(ok("rename_song_file_cmd", {{"songId", song_id("Pop/Queen - Bohemian Rhapsody.zip")}}),
            "Queen - Bohemian Rhapsody.zip");
}

// What each queued request plays: its request id's file, whole.
std::map<std::string, std::string> request_files_of(App& app) {
  auto files = app.states().get<SongFilesState>();
  std::lock_guard lock(files->mutex);
  std::map<std::string, std::string> out;
  // Keyed by title and artist so that a test need not know the request ids. Two requests for the
  // same song would fall into one entry, the later one overwriting the earlier.
  for (const auto& [request, info] : files->request_files) out[info.title + " / " + info.artist] = info.filepath;
  return out;
}

// A song queued before the host edits its file plays the file the host now expects;
// another queued song keeps its own.
TEST_F(MaintenanceCommands, QueuedRequestsFollowEveryEditOfTheirSongsFile) {
  const std::string sc = "SC1001-01 - Queen - Bohemian Rhapsody.zip", zm = "ZM2002-03 - Queen - Bohemian Rhapsody.zip";
  struct Case {
    const char* edit;
    // Run later on purpose: song_id has to look the row up after the loop has built and scanned
    // the library. While the table is being filled there are no songs, and the id would be -1.
    std::function<void()> run;
    std::string expected;  // below the library folder, or below the moved one
  };
  const fs::path moved = dir_ / "Other Drive/Karaoke";
  const std::vector<Case> cases = {
      {"typed rename", [&] { ok("rename_song_file_to_cmd", {{"songId", song_id(sc)}, {"newName", "Bo Rhap"}}); },
       "Bo Rhap.zip"},
      {"convention rename",
       [&] {
         // The convention name is built from the stored fields, so the code is cleared first; the
         // rename then yields "Queen - Bohemian Rhapsody.zip" without SC1001-01.
         ok("update_song_metadata_cmd",
            {{"songId", song_id(sc)}, {"artist", "Queen"}, {"title", "Bohemian Rhapsody"}, {"manufacturerCode", ""}});
         ok("rename_song_file_cmd", {{"songId", song_id(sc)}});
       },
       "Queen - Bohemian Rhapsody.zip"},
      {"quarantine", [&] { ok("quarantine_song_cmd", {{"songId", song_id(sc)}}); }, zm},
      {"version override", [&] { ok("override_song_version_cmd", {{"songId", song_id(zm)}}); }, zm},
      {"relink",
       [&] {
         // A copy: the old folder's watcher would otherwise see every song go.
         fs::create_directories(moved.parent_path());
         fs::copy(library_, moved, fs::copy_options::recursive);
         ok("relink_library_root", {{"newRoot", moved.string()}});
       },
       "moved:" + sc},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.edit);
    // A row can leave behind a renamed file, a quarantine folder or a copied library, any of which
    // would mislead the next one, so all three folders go before the library is written again.
    fs::remove_all(library_);
    fs::remove_all(moved);
    fs::remove_all(dir_ / "Karaoke - Quarantine");
    ok("reset_session");
    make_library();
    ok("add_singer", {{"name", "Ann"}});
    ok("add_singer", {{"name", "Bob"}});
    // Requests are added with a path relative to the library folder, but the file kept for them is
    // compared below as a full path.
    ok("add_song_request", {{"singerName", "Ann"}, {"songFilepath", sc}, {"songTitle", "Bohemian Rhapsody"},
                            {"songArtist", "Queen"}});
    ok("add_song_request", {{"singerName", "Bob"}, {"songFilepath", "Pop/ABBA - Waterloo.zip"},
                            {"songTitle", "Waterloo"}, {"songArtist", "ABBA"}});
    c.run();
    // The "moved:" prefix marks a row whose files are expected under the new root; it is six
    // characters long, hence substr(6).
    const bool relinked = c.expected.starts_with("moved:");
    const fs::path root = relinked ? moved : library_;
    const std::map<std::string, std::string> files = request_files_of(*app_);
    EXPECT_EQ(files.at("Bohemian Rhapsody / Queen"), (root / (relinked ? c.expected.substr(6) : c.expected)).string());
    // Bob's song is the control: no edit touches it, so its path changes only when the whole root
    // does.
    EXPECT_EQ(files.at("Waterloo / ABBA"), (root / "Pop/ABBA - Waterloo.zip").string());
    EXPECT_TRUE(fs::exists(files.at("Bohemian Rhapsody / Queen")));
  }
}

TEST_F(MaintenanceCommands, RelinkingMovesTheWatcherToTheNewFolder) {
  make_library();
  const fs::path moved = dir_ / "Other Drive/Karaoke";
  fs::create_directories(moved.parent_path());
  // Only the parent folder exists at this point, so the target is refused as unreachable. Once
  // created but still empty, it is refused for holding none of the three catalog files.
  EXPECT_EQ(error("relink_library_root", {{"newRoot", moved.string()}}), "Not a reachable folder: " + moved.string());
  fs::create_directories(moved);
  EXPECT_TRUE(error("relink_library_root", {{"newRoot", moved.string()}})
                  .starts_with("That folder contains none of your catalog's files (3 checked)"));
  write_song_zip(moved / "Pop/ABBA - Waterloo.zip", 1);
  // One match out of the three files checked is enough for the relink to go through.
  EXPECT_EQ(ok("relink_library_root", {{"newRoot", moved.string()}}), (json{{"sampled", 3}, {"matched", 1}}));
  EXPECT_EQ(ok("get_library_watcher_status"), (json{{"running", true}, {"library_path", moved.string()}}));
  // The new root must also be saved in the catalog file, not just used by the running watcher.
  EXPECT_EQ(catalog::load_library_path((dir_ / "data/karaoke_catalog.db").string()), moved.string());
  // The restarted watcher catches up with the new folder first: the two songs it lacks
  // leave the catalog, so nothing is left missing.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The watcher works on its own thread, so the test asks again every 50 ms for up to 20 seconds.
  // The check after the loop is what fails if time runs out.
  while (!ok("get_missing_files_cmd").empty() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(ok("get_missing_files_cmd").empty());
}

TEST_F(MaintenanceCommands, AuditAndCleanupWorkOnTheLibraryFolder) {
  make_library();
  // Plain text under a .zip name is the audit's one finding; the mp3 and cdg pair below is loose
  // and not reported by it.
  testing::write_file(library_ / "Broken.zip", "not a zip");
  testing::write_file(library_ / "Loose/Song.mp3", "audio");
  testing::write_file(library_ / "Loose/Song.cdg", "graphics");
  EXPECT_EQ(ok("audit_library_cmd"),
            (json::array({{{"filepath", "Broken.zip"}, {"reason", "zip unreadable: Unrecognized archive format"}}})));
  // One refused path does not fail the call: the other file is still moved, and the refused one is
  // listed with its reason.
  EXPECT_EQ(ok("quarantine_files_cmd", {{"relPaths", {"Broken.zip", "../escape.zip"}}, {"reason", "corrupt"}}),
            (json{{"moved", {"Broken.zip"}},
                  {"skipped", {"../escape.zip — refused: the path leads out of the library folder"}}}));
  json cleaned = ok("cleanup_loose_files_cmd", {{"dryRun", false}});
  // The pair is reported under its mp3 name, and the resulting zip takes the same stem in the same
  // folder.
  EXPECT_EQ(cleaned["zipped"], json::array({"Loose/Song.mp3"}));
  EXPECT_EQ(cleaned["library_path"], library_.string());
  EXPECT_EQ(cleaned["moved_dir"], (dir_ / "Karaoke - Quarantine/no-cdg").string());
  EXPECT_TRUE(fs::exists(library_ / "Loose/Song.zip"));
  // Broken.zip has left the library and the newly made Song.zip passes, so nothing remains to
  // report.
  EXPECT_EQ(ok("audit_library_cmd"), json::array());
}

}  // namespace
}  // namespace tunevane::app
