// The catalog commands answered through the dispatcher, with the states setup registers,
// on a library folder and a catalog file made here.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "catalog/schema.hpp"
#include "catalog/song_writes.hpp"
#include "catalog_test_files.hpp"
#include "common/temp_dir.hpp"
#include "common/text.hpp"
#include "host-app/async_runtime.hpp"
#include "host-app/catalog_commands.hpp"
#include "host-app/event_names.hpp"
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

// Eleven song files; the two Bohemian Rhapsody discs form one version group.
const char* const kLibrary[] = {
    "SC1001-01 - Queen - Bohemian Rhapsody.zip",
    "ZM2002-03 - Queen - Bohemian Rhapsody.zip",
    "ABBA - Waterloo.zip",
    "Toto - Africa.zip",
    "Adele - Hello.zip",
    "Blur - Song 2.zip",
    "Pop/Madonna - Vogue.mp3",
    "Pop/Prince - Kiss.mp4",
    "Rock/AC-DC - Thunderstruck.zip",
    "Rock/Queen - Under Pressure.zip",
    "Rock/Deep/Europe - The Final Countdown.mkv",
};

// Drives the catalog commands as the front end would, by name and JSON arguments, on an
// application that setup has prepared. The library files exist from the start, but nothing is
// scanned until a test calls scan(), since some tests check the state before the first scan.
// Answers are mostly compared as parsed JSON; where the order of keys matters, tests look at the
// raw text, because parsing sorts the keys.
class CatalogCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = App::create({events_, make_memory_secret_store()});
    ASSERT_TRUE(setup(*app_, SetupOptions{dir_ / "data"}).ok());
    // The zips are written by write_song_zip, the other files hold placeholder text. The 200 given
    // for the zips is the length in seconds that the line view test finds again.
    for (const char* name : kLibrary) {
      const fs::path path = library_ / name;
      if (path.extension() == ".zip")
        write_song_zip(path, 200);
      else
        testing::write_file(path, "media");
    }
    // Lies beside the mp3 of the same name and is no song of its own: a scan still counts 11, the
    // number of names in kLibrary.
    testing::write_file(library_ / "Pop/Madonna - Vogue.cdg", "graphics");
  }

  json ok(const std::string& command, json args = json::object()) {
    return testing::call_ok(*app_, command, std::move(args));
  }
  std::string error(const std::string& command, json args = json::object()) {
    return testing::call_error(*app_, command, std::move(args));
  }
  // Scans the fixture's folder. It also saves the library path and sets the watcher's folder, so
  // tests of those states must mind when they call it.
  json scan() { return ok("scan_library_cmd", {{"libraryPath", library_.string()}}); }
  json search(const std::string& query, int64_t page, int64_t page_size) {
    return ok("search_songs_cmd", {{"query", query}, {"page", page}, {"pageSize", page_size}});
  }
  // The payloads of one event name, in the order the sink recorded them.
  std::vector<std::string> events(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& e : events_->events())
      if (e.name == name) out.push_back(e.payload_json);
    return out;
  }

  TempDir dir_;
  fs::path library_ = dir_ / "Karaoke";
  std::shared_ptr<testing::RecordingEventSink> events_ = std::make_shared<testing::RecordingEventSink>();
  std::shared_ptr<App> app_;
};

TEST_F(CatalogCommands, AScannedFolderIsCountedSearchedAndBatched) {
  // The total is what the catalog holds after the scan; on this first one it equals the number
  // imported.
  EXPECT_EQ(scan(), (json{{"songs_imported", 11}, {"total_songs", 11}, {"warning", nullptr}}));
  std::vector<std::string> progress = events("scan-progress");
  ASSERT_FALSE(progress.empty());
  // The last report must be the finished one, with done equal to total, or a progress display
  // would stay short of its end.
  EXPECT_EQ(progress.back(), R"({"phase":"done","done":11,"total":11})");

  // Every row counts; browsing and its batches show one version of the group.
  EXPECT_EQ(ok("get_song_count_cmd"), 11);
  // 11 rows less one, as the two Bohemian Rhapsody discs show as a single song.
  EXPECT_EQ(search("", 1, 100)["total_count"], 10);
  json batch = ok("get_songs_batch_for_sync", {{"limit", 100}, {"offset", 0}});
  ASSERT_EQ(batch.size(), 10u);
  // The raw text is needed here: it shows the id in quotes and the order of the keys. A 64-bit id
  // sent as a number could lose digits in JavaScript.
  const std::string batch_text = call(*app_, "get_songs_batch_for_sync", {{"limit", 1}, {"offset", 0}}).json_text;
  EXPECT_TRUE(batch_text.starts_with(R"([{"id":")")) << "ids are decimal text: " << batch_text;
  EXPECT_TRUE(batch_text.ends_with(R"(","artist":"ABBA","title":"Waterloo"}])")) << batch_text;
  EXPECT_EQ(batch[0]["artist"], "ABBA");
  EXPECT_EQ(batch[0]["title"], "Waterloo");

  json queen = search("queen", 1, 10);
  // Three files name Queen, but two of them are discs of the same song, so the count is 2.
  EXPECT_EQ(queen["total_count"], 2);
  ASSERT_EQ(queen["songs"].size(), 2u);
  // The SC disc stands for the group, and its path is relative to the library folder.
  EXPECT_EQ(queen["songs"][0]["filepath"], "SC1001-01 - Queen - Bohemian Rhapsody.zip");
  EXPECT_EQ(queen["songs"][1]["filepath"], "Rock/Queen - Under Pressure.zip");
  EXPECT_TRUE(call(*app_, "search_songs_cmd", {{"query", "queen"}, {"page", 1}, {"pageSize", 1}})
                  .json_text.starts_with(R"({"songs":[{"id":)"));
  EXPECT_EQ(ok("get_library_path_cmd"), library_.string());
}

TEST_F(CatalogCommands, PagesAndBatchesAreClampedToTheirBounds) {
  scan();
  // What is asked for, then the page and size the answer must report once they are brought into
  // bounds.
  struct PageCase {
    int64_t page, page_size;
    int64_t want_page, want_size;
    size_t songs;
    bool has_more;
  };
  // With ten songs, page 3 of size 4 holds the 9th and 10th. Page 2 of size 5 ends exactly at the
  // last song, so has_more is false although the page is full. Pages below 1 become 1, and
  // 2'000'000 becomes 1'000'000. Size 0 becomes 1 and 500 becomes 100.
  const PageCase pages[] = {
      {0, 4, 1, 4, 4, true},         {-5, 4, 1, 4, 4, true},       {3, 4, 3, 4, 2, false},
      {2, 5, 2, 5, 5, false},        {3, 5, 3, 5, 0, false},       {2'000'000, 4, 1'000'000, 4, 0, false},
      {1, 0, 1, 1, 1, true},         {1, 500, 1, 100, 10, false},
  };
  for (const PageCase& c : pages) {
    json page = search("", c.page, c.page_size);
    EXPECT_EQ(page["page"], c.want_page) << c.page << "/" << c.page_size;
    EXPECT_EQ(page["page_size"], c.want_size) << c.page << "/" << c.page_size;
    EXPECT_EQ(page["songs"].size(), c.songs) << c.page << "/" << c.page_size;
    EXPECT_EQ(page["has_more"], c.has_more) << c.page << "/" << c.page_size;
    EXPECT_EQ(page["total_count"], 10) << "all pages' matches, past the end too";
  }
  // The five keys in their order.
  const std::string text =
      call(*app_, "search_songs_cmd", {{"query", "zzz"}, {"page", 1}, {"pageSize", 3}}).json_text;
  EXPECT_EQ(text, R"({"songs":[],"total_count":0,"page":1,"page_size":3,"has_more":false})");

  struct BatchCase {
    int64_t limit, offset;
    size_t size;
  };
  // A limit below 1 becomes 1, a negative offset becomes 0. Offset 9 leaves the tenth song alone;
  // offset 10 is past the end and gives an empty batch, not an error.
  const BatchCase batches[] = {{0, 0, 1}, {-3, 0, 1}, {10'000, 0, 10}, {3, -4, 3}, {3, 9, 1}, {3, 10, 0}};
  for (const BatchCase& c : batches)
    EXPECT_EQ(ok("get_songs_batch_for_sync", {{"limit", c.limit}, {"offset", c.offset}}).size(), c.size)
        << c.limit << "@" << c.offset;
  // The negative offset starts at the first song and does not count from the end.
  EXPECT_EQ(ok("get_songs_batch_for_sync", {{"limit", 3}, {"offset", -4}})[0]["artist"], "ABBA");
}

TEST_F(CatalogCommands, ArgumentsOfTheWrongKindAreRefusedBeforeTheCommandRuns) {
  // Neither a fraction nor a number written as text is converted: 1.5 is not cut to 1, and "5" is
  // not read as 5.
  EXPECT_TRUE(error("search_songs_cmd", {{"query", "x"}, {"page", 1.5}, {"pageSize", 5}})
                  .starts_with("invalid args `page` for command `search_songs_cmd`: "));
  EXPECT_TRUE(error("search_songs_cmd", {{"query", "x"}, {"page", 1}, {"pageSize", "5"}})
                  .starts_with("invalid args `pageSize` for command `search_songs_cmd`: "));
  // A missing key is refused by name and gets no default.
  EXPECT_EQ(error("get_songs_batch_for_sync", {{"limit", 5}}),
            "invalid args `offset` for command `get_songs_batch_for_sync`: command get_songs_batch_for_sync missing "
            "required key offset");
}

TEST(CatalogCommandsOnABareFile, AFileWithoutTheSchemaAnswersTheMissingTable) {
  TempDir dir;
  auto app = App::create({nullptr, make_memory_secret_store()});
  // setup is not called here, as it would prepare a catalog. The test registers the one state it
  // needs itself, with a path where no file exists yet.
  app->states().manage(std::make_shared<DbState>((dir / "nothing-here.db").string()));
  install_catalog_commands(app->commands(), nullptr);
  testing::Answer a = call(*app, "get_song_count_cmd");
  // Reading does not create the schema, so SQLite's own message comes through with the command's
  // prefix.
  EXPECT_EQ(a.error(), "Database error: no such table: songs");
  a = call(*app, "search_songs_cmd", {{"query", ""}, {"page", 1}, {"pageSize", 5}});
  EXPECT_EQ(a.error(), "Database error: no such table: songs");
}

TEST_F(CatalogCommands, SongInfoComesFromTheShowsIndex) {
  auto files = app_->states().get<SongFilesState>();
  // The index is keyed by the song id's text and filled by hand, without a scan: the answer needs
  // no catalog row.
  files->files["4c0b6c4e-0000-5000-8000-000000000001"] = SongFileInfo{"Toto - Africa.zip", "Africa", "Toto"};
  // One id is given twice and one is unknown. The answer is an object keyed by id, so the repeated
  // one appears once and the unknown one is left out without an error.
  json found = ok("get_song_info_batch", {{"songIds", {"4c0b6c4e-0000-5000-8000-000000000001", "missing",
                                                       "4c0b6c4e-0000-5000-8000-000000000001"}}});
  EXPECT_EQ(found, (json{{"4c0b6c4e-0000-5000-8000-000000000001",
                          {{"filepath", "Toto - Africa.zip"}, {"title", "Africa"}, {"artist", "Toto"}}}}));
  // json::array() is spelled out because empty braces would make a null, not an empty list.
  EXPECT_EQ(ok("get_song_info_batch", {{"songIds", json::array()}}), json::object());
}

TEST_F(CatalogCommands, ARequestResolvesToItsFileAndCatalogSong) {
  scan();
  auto show = app_->states().get<LineShowState>();
  auto files = app_->states().get<SongFilesState>();
  // Keeps each path with the song queued for it, so the checks below can pick a request by its
  // place: 0 relative, 1 absolute inside the library, 2 elsewhere, 3 empty.
  struct Queued {
    std::string filepath;
    rotation::LineSong song;
  };
  std::vector<Queued> queued;
  const rotation::SingerId ann = show->show.add_singer("Ann").singer;
  for (std::string filepath : {std::string("Toto - Africa.zip"), (library_ / "Rock/AC-DC - Thunderstruck.zip").string(),
                               std::string("/elsewhere/Toto - Africa.zip"), std::string("")}) {
    rotation::LineSong song{rotation::RequestId::random(), rotation::SongId::random(), filepath};
    ASSERT_TRUE(show->show.line.queue_song(ann, song).ok());
    // The index links the song to its file; the request id alone does not lead there.
    files->files[song.song_id.to_string()] = SongFileInfo{filepath, "Title", "Artist"};
    queued.push_back({filepath, song});
  }
  // Queued in the line but never entered in the index, so the request exists and its file is
  // unknown.
  const rotation::LineSong unindexed{rotation::RequestId::random(), rotation::SongId::random(), "no file"};
  ASSERT_TRUE(show->show.line.queue_song(ann, unindexed).ok());

  auto request = [&](const std::string& id) { return ok("get_request_song", {{"requestId", id}}); };
  json africa = request(queued[0].song.request_id.to_string());
  // The catalog id depends on the scan, so it is taken from the answer itself to compare the other
  // fields. That proves nothing about the id, which is why the next check is there.
  EXPECT_EQ(africa, (json{{"song_id", queued[0].song.song_id.to_string()},
                          {"title", "Title"},
                          {"artist", "Artist"},
                          {"filepath", "Toto - Africa.zip"},
                          {"filename", "Toto - Africa.zip"},
                          {"catalog_id", africa["catalog_id"]}}));
  EXPECT_TRUE(africa["catalog_id"].is_number_integer());
  // An absolute path inside the library finds the row stored library-relative.
  json thunder = request(queued[1].song.request_id.to_string());
  EXPECT_EQ(thunder["filename"], "AC-DC - Thunderstruck.zip");
  EXPECT_TRUE(thunder["catalog_id"].is_number_integer());
  // Two files must lead to two rows; a lookup that fell back to some fixed row would show here.
  EXPECT_NE(thunder["catalog_id"], africa["catalog_id"]);
  // The same file name in a folder outside the library is not the library's song. Matching by name
  // alone would wrongly give Africa's id.
  EXPECT_EQ(request(queued[2].song.request_id.to_string())["catalog_id"], nullptr);
  json empty = request(queued[3].song.request_id.to_string());
  EXPECT_EQ(empty["filename"], "");
  EXPECT_EQ(empty["catalog_id"], nullptr);

  // Every written form of the id finds the same request.
  std::string upper = to_upper(queued[0].song.request_id.to_string());
  EXPECT_EQ(request("{" + upper + "}"), africa);
  EXPECT_EQ(request("urn:uuid:" + queued[0].song.request_id.to_string()), africa);
  // A well-formed id that belongs to no request gives null, as does a request whose song is not
  // indexed. Text that is no id at all is an error.
  EXPECT_EQ(request(rotation::RequestId::random().to_string()), nullptr);
  EXPECT_EQ(request(unindexed.request_id.to_string()), nullptr);
  EXPECT_TRUE(error("get_request_song", {{"requestId", "not-a-uuid"}}).starts_with("Invalid request_id: "));
}

// The folder is kept as one absolute, normalised path however it was written, so the
// watcher, the scan and the stored setting agree on it.
TEST_F(CatalogCommands, TheLibraryFolderIsStoredAbsoluteAndNormalised) {
  fs::create_directories(library_);
  // The current folder belongs to the whole process, so it is put back further down; the first two
  // forms are relative and need it to be dir_.
  const fs::path before = fs::current_path();
  fs::current_path(dir_.path());
  // A bare name, one with "./" and a trailing slash, one that leaves the folder and comes back,
  // and one that goes through a subfolder: the four name the same place.
  const std::string forms[] = {"Karaoke", "./Karaoke/", library_.string() + "/../Karaoke//.",
                               (dir_ / "Karaoke" / "Pop" / "..").string()};
  for (const std::string& given : forms) {
    SCOPED_TRACE(given);
    for (const char* command : {"scan_library_cmd", "start_library_watcher"}) {
      ok(command, {{"libraryPath", given}});
      // Both commands set the watcher's folder, a scan too, even though it leaves the watcher
      // stopped.
      EXPECT_EQ(ok("get_library_watcher_status")["library_path"], library_.string()) << command;
      EXPECT_EQ(ok("get_library_path_cmd"), library_.string()) << command;
    }
  }
  fs::current_path(before);
  // An empty path is refused and not taken as the current folder.
  EXPECT_EQ(error("scan_library_cmd", {{"libraryPath", ""}}), "Library path is empty");
  EXPECT_EQ(error("start_library_watcher", {{"libraryPath", ""}}), "Library path is empty");
}

TEST_F(CatalogCommands, TheWatcherCommandsFollowTheFolderInForce) {
  // Before the first scan or start there is neither a saved folder nor a watched one.
  EXPECT_EQ(ok("get_library_path_cmd"), nullptr);
  EXPECT_EQ(ok("get_library_watcher_status"), (json{{"running", false}, {"library_path", nullptr}}));
  fs::create_directories(library_);
  EXPECT_EQ(ok("start_library_watcher", {{"libraryPath", library_.string()}}), nullptr);
  EXPECT_EQ(ok("get_library_watcher_status"), (json{{"running", true}, {"library_path", library_.string()}}));

  // A refused start leaves the running watcher as it was.
  const std::string missing = (dir_ / "gone").string();
  // Both commands check the folder before they touch the watcher, as the unchanged status below
  // shows.
  EXPECT_EQ(error("start_library_watcher", {{"libraryPath", missing}}), "Library path is not a directory: " + missing);
  EXPECT_EQ(error("scan_library_cmd", {{"libraryPath", missing}}), "Library path is not a directory: " + missing);
  EXPECT_EQ(ok("get_library_watcher_status"), (json{{"running", true}, {"library_path", library_.string()}}));

  // A scan stops the watcher and keeps its folder; stopping forgets the folder, while
  // the saved setting still names it.
  scan();
  EXPECT_EQ(ok("get_library_watcher_status"), (json{{"running", false}, {"library_path", library_.string()}}));
  // Started again first, so that the stop has a running watcher to end.
  EXPECT_EQ(ok("start_library_watcher", {{"libraryPath", library_.string()}}), nullptr);
  EXPECT_EQ(ok("stop_library_watcher"), nullptr);
  EXPECT_EQ(ok("get_library_watcher_status"), (json{{"running", false}, {"library_path", nullptr}}));
  EXPECT_EQ(ok("get_library_path_cmd"), library_.string());
}

TEST_F(CatalogCommands, AScanOfAFolderThatLooksWrongLeavesTheLibraryWhereItWas) {
  scan();
  // Exists but holds no songs, so it passes the folder check and fails to look like the library of
  // eleven songs scanned before.
  const fs::path elsewhere = dir_ / "Elsewhere";
  fs::create_directories(elsewhere);
  json answer = ok("scan_library_cmd", {{"libraryPath", elsewhere.string()}});
  EXPECT_EQ(answer["songs_imported"], 0);
  // The old rows stay: finding nothing in a folder is no reason to empty the catalog. This guards
  // against a wrong choice or a drive that is not mounted.
  EXPECT_EQ(answer["total_songs"], 11);
  // The command succeeds and says what is wrong in the warning, so a caller has to look at that
  // field and not just for an error.
  EXPECT_TRUE(answer["warning"].is_string());
  EXPECT_EQ(ok("get_library_path_cmd"), library_.string());
  EXPECT_EQ(ok("get_library_watcher_status"), (json{{"running", false}, {"library_path", library_.string()}}));
}

TEST_F(CatalogCommands, ABurstOfSearchesSharesAFewThreadsAndConnections) {
  scan();
  // Taken after the scan, so threads the scan needed are already in the number and are not blamed
  // on the searches.
  const size_t shared_before = app_->runtime().blocking().thread_count();
  std::vector<testing::PendingCall> calls;
  // The calls are started before the first is waited for, so that they pile up. Odd ones look for
  // "queen", even ones for something no song matches.
  for (int i = 0; i < 300; ++i)
    calls.push_back(testing::start_call(*app_, "search_songs_cmd",
                                        json{{"query", i % 2 ? "queen" : "zzzz"}, {"page", 1}, {"pageSize", 10}}));
  for (size_t i = 0; i < calls.size(); ++i) {
    testing::Answer a = calls[i].wait();
    ASSERT_TRUE(a.ok) << a.json_text;
    // Queen gives 2 and the other 0, so an answer handed to the wrong call would be noticed.
    EXPECT_EQ(a.value()["total_count"], i % 2 ? 2 : 0) << i;
  }
  // The reads have threads of their own with a fixed upper number; 300 searches may not start 300
  // threads. The shared pool may grow by one at most.
  EXPECT_LE(app_->runtime().catalog_reads().thread_count(), AsyncRuntime::kCatalogReadThreads);
  EXPECT_LE(app_->runtime().blocking().thread_count(), shared_before + 1);
  // With the calls answered, their connections are back in the pool. At least one is kept for
  // reuse, and there are no more than there are reading threads.
  const size_t idle = app_->states().get<DbState>()->readers().idle_count();
  EXPECT_GE(idle, 1u);
  EXPECT_LE(idle, AsyncRuntime::kCatalogReadThreads);
}

TEST_F(CatalogCommands, TheManufacturerRankingTakesInNewCodesAtTheEnd) {
  // Nothing is scanned in this test, so there are no codes to rank yet.
  EXPECT_EQ(ok("get_manufacturer_prefs_cmd"), json::array());
  {
    auto conn = catalog::open_catalog_db(app_->paths().db_path.string());
    ASSERT_TRUE(conn.ok());
    int n = 0;
    // SC comes three times, CB once, and one song has no code. Five songs must give two entries:
    // repeats are merged and the empty code is not ranked.
    for (const char* code : {"SC", "CB", "SC", "SC", ""}) {
      catalog::ScannedSong song;
      song.artist = "Artist";
      // The running number gives each song its own title, and with it its own path, so no upsert
      // overwrites an earlier song.
      song.title = "Song " + std::to_string(++n);
      song.manufacturer_code = code;
      song.filename = song.title + ".zip";
      song.filepath = song.filename;
      song.format = "mp3g";
      ASSERT_TRUE(catalog::upsert_scanned_song(*conn, song).ok());
    }
  }
  json first = ok("get_manufacturer_prefs_cmd");
  ASSERT_EQ(first.size(), 2u);
  // SC comes before CB, so the first ranking is not alphabetical. The order starts at 0 and has no
  // gaps.
  EXPECT_EQ(first[0]["manufacturer_code"], "SC");
  EXPECT_EQ(first[0]["preference_order"], 0);
  EXPECT_EQ(first[1]["manufacturer_code"], "CB");
  EXPECT_EQ(first[1]["preference_order"], 1);
  EXPECT_TRUE(call(*app_, "get_manufacturer_prefs_cmd").json_text.ends_with(R"(,"manufacturer_code":"CB","preference_order":1}])"));
  EXPECT_EQ(ok("get_manufacturer_prefs_cmd"), first) << "a second call adds nothing";
}

TEST_F(CatalogCommands, TheLineViewLearnsSongLengthsFromTheCatalogFiles) {
  scan();
  auto show = app_->states().get<LineShowState>();
  auto files = app_->states().get<SongFilesState>();
  for (const char* name : {"Ann", "Bob", "Cy"}) {
    rotation::LineSong song{rotation::RequestId::random(), rotation::SongId::random(), name};
    // Three songs with ids of their own share one file, so measuring that file settles the lengths
    // of them all.
    files->files[song.song_id.to_string()] = SongFileInfo{"Toto - Africa.zip", "Africa", "Toto"};
    ASSERT_TRUE(show->show.line.queue_song(show->show.add_singer(name).singer, song).ok());
  }
  // Asks for a new view on each call and takes the waits from it. Asking is also what sets the
  // measuring going.
  auto waits = [&] {
    json v = ok("get_line_view");
    std::vector<json> out;
    for (const auto& row : v["slots"]) out.push_back(row["wait_secs"]);
    return out;
  };
  // The first singer waits for nobody, the second for one song, the third for two: 0, 240, 2 × 240
  // = 480.
  EXPECT_EQ(waits(), (std::vector<json>{0, 240, 480})) << "unknown lengths count 240 s";
  // The first view handed the songs to the probe thread; a later one sees its result.
  // The bound only ends a wait that would never succeed: a loaded machine may take a
  // while to run the probe.
  std::vector<json> measured;
  // At most 1500 turns of 20 ms, about 30 seconds; it ends early once a length is known.
  for (int i = 0; i < 1500; ++i) {
    measured = waits();
    // The second wait is the first to depend on a song's length. While it is 240, the measured
    // length has not arrived.
    if (measured[1] != 240) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The zip was written with a length of 200 seconds, so the waits become 0, 200 and 2 × 200 =
  // 400.
  EXPECT_EQ(measured, (std::vector<json>{0, 200, 400}));
}

// Holds the first "library-file-added" in its delivery until the test lets it go.
class HeldBackSink final : public EventSink {
 public:
  // Called on the thread that reports the event, which it blocks until release(). The wait gives
  // up the mutex meanwhile, so the test can get in. Other events pass straight through, and once
  // released_ is set, later ones do not stop here either.
  void deliver(std::string_view name, std::string_view) override {
    if (name != kLibraryFileAddedEvent) return;
    std::unique_lock lock(mutex_);
    arrived_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }
  // Returns at once if the event has already come, since arrived_ stays set; no wake-up can be
  // missed.
  void wait_for_arrival() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return arrived_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  // Serves both flags, so a wake-up may be meant for the other side. That is why each wait checks
  // its own flag.
  std::condition_variable changed_;
  bool arrived_ = false;
  bool released_ = false;
};

TEST(CatalogWatcherLifetime, TheApplicationGoingWhileTheWatcherReportsIsNotEndedOnTheWatchersThread) {
  TempDir dir;
  const fs::path library = dir / "Karaoke";
  fs::create_directories(library);
  auto sink = std::make_shared<HeldBackSink>();
  std::shared_ptr<App> app = App::create({sink, make_memory_secret_store()});
  // Ownership forms a chain: the application holds this state, the state holds the watcher's
  // handle. Ending the application therefore ends the watcher.
  auto state = std::make_shared<LibraryWatcherState>();
  Result<std::unique_ptr<LibraryWatcherHandle>> started =
      spawn_app_library_watcher(app, (dir / "catalog.db").string(), library.string(), nullptr);
  ASSERT_TRUE(started.ok()) << started.error();
  state->watcher = std::move(started).value();
  ASSERT_TRUE(app->states().manage(state));
  // Drops the test's own share, so that the watcher's life depends on the application alone. Kept,
  // it would let the watcher outlive the application and the case would not arise.
  state.reset();

  // Written after the watcher has started, so the file is reported as an addition. From the next
  // line on, the watcher is known to be in the middle of its report.
  testing::write_song_zip(library / "ABBA - Waterloo.zip");
  sink->wait_for_arrival();
  // The program lets go of its application while the report is on its way. The
  // application must end on that thread, never on the watcher's, whose end it waits for.
  std::weak_ptr<App> weak = app;
  // The pointer is moved into the thread, so the test keeps no reference and the count can fall.
  std::thread closing([app = std::move(app)]() mutable { app.reset(); });
  while (weak.use_count() > 1) std::this_thread::yield();
  // At this point at most one strong reference is left. Releasing the sink earlier could let the
  // report finish before the program has let go, and the overlap would not be tested.
  sink->release();
  // Joined before the check, so the thread that let go of the application has finished. A hang
  // here would mean that two threads wait for each other.
  closing.join();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace tunevane::app
