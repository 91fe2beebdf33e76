// The version, duplicate and whole-library commands answered through the dispatcher,
// with the states setup registers, on a library folder and a catalog file made here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "catalog/sqlite.hpp"
#include "catalog_test_files.hpp"
#include "common/temp_dir.hpp"
#include "common/text.hpp"
#include "host-app/secret_store.hpp"
#include "host-app/setup.hpp"
#include "host-app/states.hpp"
#include "host-app/versions/version_commands.hpp"
#include "test_support.hpp"

namespace tunevane::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::call;
using testing::write_song_zip;

// Each test starts from a fresh app whose catalog was filled by the real scan command. The seven
// files are picked to give two versions of one song, two spellings of one artist, two nearly equal
// titles and a song that stands alone.
class VersionCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = App::create({events_, make_memory_secret_store()});
    ASSERT_TRUE(setup(*app_, SetupOptions{dir_ / "data"}).ok());
    for (const char* name : {"SC1001-01 - Queen - Bohemian Rhapsody.zip", "ZM2002-03 - Queen - Bohemian Rhapsody.zip",
                             "CB3003-04 - Café Trio - Tune.zip", "Pop/Cafe Trio - Tune.zip", "Enya - Angel.zip",
                             "Enya - Angels.zip", "ABBA - Waterloo.zip"})
      write_song_zip(library_ / name, 1);
    ok("scan_library_cmd", {{"libraryPath", library_.string()}});
  }
  json ok(const std::string& command, json args = json::object()) {
    return testing::call_ok(*app_, command, std::move(args));
  }
  std::string error(const std::string& command, json args = json::object()) {
    return testing::call_error(*app_, command, std::move(args));
  }
  // Opens a connection of the test's own beside the app's, to read rows and to plant triggers that
  // make the app's writes fail.
  catalog::Connection db() { return std::move(catalog::Connection::open(db_path()).value()); }
  std::string db_path() { return (dir_ / "data/karaoke_catalog.db").string(); }
  // The catalog stores paths relative to the library folder, with the subfolder included, as in
  // "Pop/Cafe Trio - Tune.zip". An unknown path gives -1.
  int64_t id_of(const std::string& filepath) {
    catalog::Connection conn = db();
    auto stmt = conn.prepare("SELECT id FROM songs WHERE filepath = ?");
    stmt->bind(1, filepath);
    return stmt->step().value() ? stmt->column_int64(0) : -1;
  }
  // Returns a list and not one id, so that a group with two defaults or with none fails the
  // comparison. The lower-case names also check that the lookup ignores case.
  std::vector<int64_t> default_ids() {
    std::vector<int64_t> out;
    for (const json& s : ok("get_versions_for_title_cmd", {{"artist", "queen"}, {"title", "bohemian rhapsody"}}))
      if (s["is_default_version"]) out.push_back(s["id"]);
    return out;
  }
  json watcher_status() { return ok("get_library_watcher_status"); }
  // [[code, order], ...] as the front end sends the ranking.
  static json ranking(std::initializer_list<std::pair<const char*, int>> pairs) {
    // The pairs come as a list and not as a map, so a ranking can hold the same code twice and
    // keeps its order, which the tests below depend on.
    json out = json::array();
    for (const auto& [code, order] : pairs) out.push_back(json::array({code, order}));
    return out;
  }

  // The order of these members matters: library_ is built from dir_, and app_, declared last, is
  // released first, while the folder still exists.
  TempDir dir_;
  fs::path library_ = dir_ / "Karaoke";
  std::shared_ptr<testing::RecordingEventSink> events_ = std::make_shared<testing::RecordingEventSink>();
  std::shared_ptr<App> app_;
};

TEST_F(VersionCommands, ThePreferenceListPicksDefaultsAndADuplicateCodeChangesNothing) {
  const int64_t sc = id_of("SC1001-01 - Queen - Bohemian Rhapsody.zip");
  const int64_t zm = id_of("ZM2002-03 - Queen - Bohemian Rhapsody.zip");
  // Three codes appear in the file names, SC, ZM and CB; files without a code add none.
  ASSERT_EQ(ok("get_manufacturer_prefs_cmd").size(), 3u);

  EXPECT_EQ(ok("set_manufacturer_prefs_cmd", {{"prefs", ranking({{"ZM", 0}, {"SC", 1}})}}), nullptr);
  EXPECT_EQ(default_ids(), std::vector<int64_t>{zm});
  // With both orders at 5 the place in the array decides, so SC, listed first, takes the default
  // from ZM.
  EXPECT_EQ(ok("set_manufacturer_prefs_cmd", {{"prefs", ranking({{"SC", 5}, {"ZM", 5}})}}), nullptr);
  EXPECT_EQ(default_ids(), std::vector<int64_t>{sc}) << "equal orders keep the array's order";

  EXPECT_EQ(error("set_manufacturer_prefs_cmd", {{"prefs", ranking({{"ZM", 0}, {"ZM", 1}})}}),
            "Database error: UNIQUE constraint failed: manufacturer_pref.manufacturer_code");
  // The refused ranking began with a valid ZM at 0. Finding SC at 5 still in front shows that
  // neither the old rows were deleted nor the new one kept.
  json prefs = ok("get_manufacturer_prefs_cmd");
  EXPECT_EQ(prefs[0]["manufacturer_code"], "SC");
  EXPECT_EQ(prefs[0]["preference_order"], 5);
  EXPECT_EQ(default_ids(), std::vector<int64_t>{sc}) << "the failed save rolled back";

  EXPECT_EQ(ok("set_version_default_cmd", {{"songId", zm}}), nullptr);
  EXPECT_EQ(default_ids(), std::vector<int64_t>{zm});
  // An empty ranking is accepted. No brand is preferred any more, yet the default chosen by hand
  // stays where it was.
  EXPECT_EQ(ok("set_manufacturer_prefs_cmd", {{"prefs", json::array()}}), nullptr);
  EXPECT_EQ(default_ids(), std::vector<int64_t>{zm}) << "the manual default wins";
  EXPECT_EQ(error("set_version_default_cmd", {{"songId", 999}}), "Database error: Query returned no rows");
}

TEST_F(VersionCommands, AnOverrideRepointsTheIndexByGroupKeyOnlyWhenTheFileIsThere) {
  const int64_t cafe = id_of("CB3003-04 - Café Trio - Tune.zip");
  const int64_t plain = id_of("Pop/Cafe Trio - Tune.zip");
  {
    auto files = app_->states().get<SongFilesState>();
    std::lock_guard lock(files->mutex);
    // The index is seeded with made-up paths under both spellings of the artist and under an
    // unrelated song, so that each entry the command changes can be told from one it left alone.
    files->files[song_key("Café Trio", "Tune")] = {"/old/a.zip", "Tune", "Café Trio"};
    files->files[song_key("Cafe Trio", "Tune")] = {"/old/b.zip", "Tune", "Cafe Trio"};
    files->files[song_key("ABBA", "Waterloo")] = {"/old/c.zip", "Waterloo", "ABBA"};
  }
  // The braces above release the lock before this command, which changes the same map.
  EXPECT_EQ(ok("override_song_version_cmd", {{"songId", plain}}), nullptr);
  {
    auto files = app_->states().get<SongFilesState>();
    std::lock_guard lock(files->mutex);
    // The entry holds the full path, where the catalog holds a relative one. The key spelled with
    // é receives the chosen file's own artist too, "Cafe Trio".
    const SongFileInfo chosen{(library_ / "Pop/Cafe Trio - Tune.zip").string(), "Tune", "Cafe Trio"};
    EXPECT_EQ(files->files[song_key("Café Trio", "Tune")], chosen);
    EXPECT_EQ(files->files[song_key("Cafe Trio", "Tune")], chosen);
    EXPECT_EQ(files->files[song_key("ABBA", "Waterloo")].filepath, "/old/c.zip");
  }
  json versions = ok("get_versions_for_song_cmd", {{"songId", cafe}});
  ASSERT_EQ(versions.size(), 2u);
  // The chosen version is listed first, which is how the later checks read the stored choice.
  EXPECT_EQ(versions[0]["id"], plain);

  // The other version's file is gone: the choice is not stored and the index stays.
  fs::remove(library_ / "CB3003-04 - Café Trio - Tune.zip");
  // The file is looked for before anything is stored: the message names the full path, and the
  // earlier choice is still first in the list.
  EXPECT_EQ(error("override_song_version_cmd", {{"songId", cafe}}),
            "Song file not found: " + (library_ / "CB3003-04 - Café Trio - Tune.zip").string() +
                ". Browse/scan the exact karaoke library folder that contains this file.");
  EXPECT_EQ(ok("get_versions_for_song_cmd", {{"songId", cafe}})[0]["id"], plain);
  EXPECT_EQ(error("override_song_version_cmd", {{"songId", 4242}}), "Database error: Query returned no rows");
}

TEST_F(VersionCommands, VersionListsAndCounts) {
  const int64_t sc = id_of("SC1001-01 - Queen - Bohemian Rhapsody.zip");
  json group = ok("get_versions_for_song_cmd", {{"songId", sc}});
  const int64_t group_id = group[0]["version_group_id"];
  // A group asked for twice is answered once. The ids 0 and -2 are left out of the answer, while
  // 9999, a possible id without songs, is reported with 0.
  json counts = ok("get_version_counts_cmd", {{"versionGroupIds", {group_id, group_id, 0, -2, 9999}}});
  EXPECT_EQ(counts, (json{{std::to_string(group_id), 2}, {"9999", 0}}));
  EXPECT_EQ(ok("get_song_versions_cmd", {{"versionGroupId", group_id}}), group);
  EXPECT_EQ(error("get_versions_for_song_cmd", {{"songId", -5}}), "Song not found: -5");
  EXPECT_EQ(ok("get_versions_for_title_cmd", {{"artist", "beyoncé"}, {"title", "x"}}), json::array());
  // The two groups are the Queen song and the Trio song, whose spellings with and without the
  // accent fall into one group.
  EXPECT_EQ(ok("get_duplicate_groups_cmd").size(), 2u);
  EXPECT_EQ(ok("get_exact_duplicates_cmd"), (json{{"total_clusters", 0}, {"total_extra_copies", 0}, {"clusters", json::array()}}));
  EXPECT_EQ(ok("get_redundant_extra_paths_cmd"), json::array());
}

TEST_F(VersionCommands, NearDuplicatesAreDismissedOrMergedWithTheirFilesRenamed) {
  json report = ok("get_near_duplicates_cmd");
  ASSERT_EQ(report["total"], 1);
  EXPECT_EQ(report["pairs"][0]["title_a"], "Angel");
  // The blank title is refused whatever the ids are, so the 1 here need not belong to the pair.
  EXPECT_EQ(error("merge_near_duplicate_cmd", {{"songIds", {1}}, {"artist", "Enya"}, {"title", " "}}),
            "Artist and title are both required");
  json merged = ok("merge_near_duplicate_cmd",
                   {{"songIds", report["pairs"][0]["ids_b"]}, {"artist", "Enya"}, {"title", "Angel"}});
  // "Enya - Angels.zip" would have to become "Enya - Angel.zip", which is there already. The title
  // in the catalog changes all the same, the file keeps its name, and the clash is reported in
  // rename_errors instead of failing the command.
  EXPECT_EQ(merged, (json{{"retitled", 1}, {"renamed", 0}, {"rename_errors", {"I/O error: A file named \"Enya - Angel.zip\" already exists in that folder"}}}));
  EXPECT_EQ(ok("get_near_duplicates_cmd")["total"], 0);
  // A dismissal names the pair by artist and titles, not by ids, and is accepted although the
  // merge has already ended the pair.
  EXPECT_EQ(ok("dismiss_near_duplicate_cmd", {{"artist", "Enya"}, {"titleA", "Angel"}, {"titleB", "Angels"}}), nullptr);

  json variants = ok("get_artist_variants_cmd");
  ASSERT_EQ(variants["total"], 1);
  // Parsed from text because a braced list of pairs that begin with a string would turn into a
  // JSON object instead of an array of arrays.
  EXPECT_EQ(variants["clusters"][0]["variants"], json::parse(R"([["Cafe Trio",1],["Café Trio",1]])"));
  json renamed = ok("rename_artist_cmd", {{"fromArtist", "Café Trio"}, {"toArtist", "Cafe Trio"}});
  // Only the song spelled with é is touched. Its file is renamed as well and keeps the disc number
  // in front, as the next check shows.
  EXPECT_EQ(renamed, (json{{"retitled", 1}, {"renamed", 1}, {"rename_errors", json::array()}}));
  EXPECT_TRUE(fs::exists(library_ / "CB3003-04 - Cafe Trio - Tune.zip"));
  EXPECT_EQ(error("rename_artist_cmd", {{"fromArtist", "x"}, {"toArtist", "\t"}}), "Canonical artist name is required");
}

TEST_F(VersionCommands, SuggestionsAndEditsThroughTheDispatcher) {
  const int64_t abba = id_of("ABBA - Waterloo.zip");
  // The suggestion is not the stored name: "ABBA" comes back as "Abba", so taking it over would
  // change the artist.
  EXPECT_EQ(ok("suggest_song_metadata_cmd", {{"songId", abba}}),
            (json{{"artist", "Abba"}, {"title", "Waterloo"}, {"manufacturer_code", ""}, {"source", "parsed"}}));
  EXPECT_EQ(error("update_song_metadata_cmd", {{"songId", abba}, {"artist", " "}, {"title", "x"}, {"manufacturerCode", ""}}),
            "Artist and title are both required");
  EXPECT_EQ(ok("update_song_metadata_cmd",
               {{"songId", abba}, {"artist", "ABBA"}, {"title", "Waterloo (Live)"}, {"manufacturerCode", " sc "}}),
            nullptr);
  json song = ok("get_versions_for_song_cmd", {{"songId", abba}})[0];
  EXPECT_EQ(song["title"], "Waterloo (Live)");
  // The code was sent as " sc "; it is stored trimmed and in capitals.
  EXPECT_EQ(song["manufacturer_code"], "SC");
}

TEST_F(VersionCommands, SongbookStatisticsAndClearing) {
  const fs::path book = dir_ / "book.csv";
  // Seven files make five lines: the second Queen file and the second Trio file add none.
  EXPECT_EQ(ok("export_songbook_cmd", {{"path", book.string()}}), 5) << "two songs have a second version";
  std::ifstream in(book);
  std::string header;
  std::getline(in, header);
  EXPECT_EQ(header, "Artist,Title");

  json stats = ok("get_library_stats_cmd");
  // The artists are counted by spelling, so Café Trio and Cafe Trio are two of the five, although
  // their songs share a version group.
  EXPECT_EQ(stats, json::parse(R"({"total_songs":7,"unparsed":0,"duplicate_groups":2,"distinct_artists":5,)"
                               R"("brands":[["CB",1],["SC",1],["ZM",1]]})"));
  ok("start_library_watcher", {{"libraryPath", library_.string()}});
  ASSERT_EQ(watcher_status()["running"], true);

  // A clearing that fails half-way (here a guard the test put on the table) is rolled
  // back, and the library folder is watched again.
  catalog::Connection conn = db();
  // The trigger makes the first delete on songs abort, which stands in for a catalog that fails in
  // the middle of the clearing.
  ASSERT_TRUE(conn.exec("CREATE TRIGGER guard BEFORE DELETE ON songs BEGIN SELECT RAISE(ABORT, 'kept'); END").ok());
  EXPECT_EQ(error("clear_song_library_cmd"), "Database error: kept");
  // The guard has to go before the second clearing, which is meant to succeed.
  ASSERT_TRUE(conn.exec("DROP TRIGGER guard").ok());
  EXPECT_EQ(watcher_status()["running"], true);
  EXPECT_EQ(ok("get_library_stats_cmd")["total_songs"], 7);

  EXPECT_EQ(ok("clear_song_library_cmd"), (json{{"songs_removed", 7}, {"versions_removed", 4}}));
  // After a clearing that succeeds the watcher stays stopped, but the status still names the
  // folder it watched.
  EXPECT_EQ(watcher_status(), (json{{"running", false}, {"library_path", library_.string()}}));
  EXPECT_EQ(ok("get_library_stats_cmd")["total_songs"], 0);
  EXPECT_EQ(ok("search_songs_cmd", {{"query", "queen"}, {"page", 0}, {"pageSize", 10}})["songs"], json::array());
}

// A clearing that failed stopped the watcher; starting it again meets what made the
// clearing fail (another writer holding the catalog, here a guard on the settings the
// start writes). The attempts wait between them; when the catalog stays held the
// windows are told that the folder is not watched.
TEST_F(VersionCommands, AClearingThatFailedWatchesTheFolderAgainOrSaysItCannot) {
  struct Case {
    const char* what;
    int freed_at_pause;  // the pause after which the guard goes; 0: never
    bool watching;
    std::vector<int64_t> pauses_ms;
  };
  // Three attempts have at most two pauses between them. When the guard goes during the first
  // pause, the second attempt succeeds and one pause is recorded; when it stays, both pauses are.
  for (const Case& c : {Case{"the catalog is free again after a pause", 1, true, {1500}},
                        Case{"the catalog stays held", 0, false, {1500, 1500}}}) {
    SCOPED_TRACE(c.what);
    std::vector<int64_t> pauses;
    // The function given here takes the place of real waiting: it notes the pause and returns at
    // once. It refers to this turn's pauses, and the next turn installs its own before it clears.
    WatcherRestart restart{3, std::chrono::milliseconds(1500), [&](std::chrono::milliseconds pause) {
                             pauses.push_back(pause.count());
                             // The count is at least 1 when compared, so a freed_at_pause of 0
                             // matches no pause.
                             if (static_cast<int>(pauses.size()) == c.freed_at_pause) {
                               ASSERT_TRUE(db().exec("DROP TRIGGER held_insert; DROP TRIGGER held_update").ok());
                             }
                           }};
    // Registers the commands again, so that the clearing below uses this restart policy and not
    // the one from setup.
    install_version_commands(app_->commands(), nullptr, restart);
    // The watcher must start before the triggers are planted, because its start writes the
    // settings they block.
    ok("start_library_watcher", {{"libraryPath", library_.string()}});
    catalog::Connection conn = db();
    // The guard on songs makes the clearing fail; the two on app_settings make the restart that
    // follows fail, whether it inserts the setting or updates it.
    ASSERT_TRUE(conn.exec("CREATE TRIGGER guard BEFORE DELETE ON songs BEGIN SELECT RAISE(ABORT, 'locked'); END;"
                          "CREATE TRIGGER held_insert BEFORE INSERT ON app_settings BEGIN SELECT RAISE(ABORT, 'locked'); END;"
                          "CREATE TRIGGER held_update BEFORE UPDATE ON app_settings BEGIN SELECT RAISE(ABORT, 'locked'); END")
                    .ok());
    const size_t events_before = events_->events().size();
    EXPECT_EQ(error("clear_song_library_cmd"), "Database error: locked");
    // In the first case the pause has already dropped the two held triggers, hence IF EXISTS. All
    // three must be gone before the next turn creates them again.
    ASSERT_TRUE(conn.exec("DROP TRIGGER guard; DROP TRIGGER IF EXISTS held_insert; DROP TRIGGER IF EXISTS held_update").ok());
    EXPECT_EQ(pauses, c.pauses_ms);
    EXPECT_EQ(watcher_status(), (json{{"running", c.watching}, {"library_path", library_.string()}}));
    // The watcher's own rescan may report too; only the word about the restart counts.
    const std::string restart_failed = "The library watcher could not start again on " + library_.string() + ": ";
    std::vector<std::string> told;
    // A copy, so the loop runs over a fixed list even if the watcher reports something meanwhile.
    // Starting at events_before leaves out what the previous turn told.
    const auto events = events_->events();
    for (size_t i = events_before; i < events.size(); ++i) {
      if (events[i].name != "library-watcher-error") continue;
      const std::string text = json::parse(events[i].payload_json).value("error", "");
      if (text.starts_with(restart_failed)) told.push_back(text);
    }
    if (c.watching) {
      // The message is built only when the check fails, and then told[0] exists.
      EXPECT_TRUE(told.empty()) << told[0];
    } else {
      // Three attempts failed, but the windows are told once, with the cause in the text.
      ASSERT_EQ(told.size(), 1u);
      EXPECT_NE(told[0].find("locked"), std::string::npos) << told[0];
    }
    EXPECT_EQ(ok("get_library_stats_cmd")["total_songs"], 7);
  }
}

}  // namespace
}  // namespace tunevane::app
