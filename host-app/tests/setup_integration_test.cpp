/*
 * Runs the program's real set-up against temporary data folders and checks what it leaves behind:
 * the registered states with their start values, file modes and paths, and how a saved library
 * path, a queue file or a folder that can't be made change the result. The tests read the state
 * objects straight from the app's registry. Those on the `SetUpApp` fixture also send commands by
 * name through `call` and compare each reply with the shared state behind it. The line show and
 * the upload queue are read under their mutexes, and a lock is let go before the next command is
 * sent.
 */
#include "host-app/setup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <chrono>
#include <mutex>
#include <thread>
#include <typeindex>
#include <utility>

#include "catalog/library_settings.hpp"
#include "catalog/schema.hpp"
#include "common/temp_dir.hpp"
#include "host-app/secret_store.hpp"
#include "host-app/states.hpp"
#include "test_support.hpp"

namespace tunevane::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::call;

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, so a
// comparison with 0700 fails on any extra bit. If `stat` fails the test is marked failed and the
// zeroed struct gives mode 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Passes no startup gate. The check is an EXPECT because GoogleTest's ASSERT macros need a
// function returning void, so the app is handed back even when set-up fails.
std::shared_ptr<App> started(const fs::path& data_dir) {
  auto app = App::create({nullptr, make_memory_secret_store()});
  EXPECT_TRUE(setup(*app, SetupOptions{data_dir}).ok());
  return app;
}

TEST(Setup, FreshStartRegistersEveryStateInOrderWithItsStartValue) {
  TempDir dir;
  // Neither of the two levels exists yet, so set-up has to make the parent folder as well.
  const fs::path data = dir / "new" / "com.tunevane.host";
  auto app = started(data);

  // Compared as a whole vector: a state that is added, dropped or registered in another place
  // fails the test, so a deliberate change to the registration has to be repeated here.
  const std::vector<std::type_index> expected = {
      typeid(ReservedNames),        typeid(ActiveGigState),   typeid(DbState),        typeid(LibraryWatcherState),
      typeid(AudioState),           typeid(PreviewState),     typeid(CompletionSettings), typeid(LocalServerState),
      typeid(LineShowState),        typeid(SongFilesState),   typeid(PendingRequestsState), typeid(ShowGeneration),
      typeid(DjHostState),          typeid(ResumeState),      typeid(RecoveryNoteState),  typeid(IdentifyState),
      typeid(QbQueueState)};
  EXPECT_EQ(app->states().registration_order(), expected);
  // Looks the states up the other way, by kind: each value below `kStateKindCount` must lead to a
  // registered state.
  for (size_t k = 0; k < kStateKindCount; ++k)
    EXPECT_NE(app->states().get_by_kind(static_cast<StateKind>(k)), nullptr) << k;

  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "karaoke_catalog.db"), 0600u);
  EXPECT_EQ(app->paths().db_path, data / "karaoke_catalog.db");
  EXPECT_EQ(app->paths().session_path, data / "session_state.json");

  auto& states = app->states();
  EXPECT_EQ(states.get<LineShowState>()->show, rotation::LineShow{});
  EXPECT_TRUE(states.get<SongFilesState>()->files.empty());
  EXPECT_TRUE(states.get<PendingRequestsState>()->requests.empty());
  EXPECT_FALSE(states.get<ResumeState>()->turn.has_value());
  EXPECT_FALSE(states.get<RecoveryNoteState>()->note.has_value());
  EXPECT_EQ(states.get<ShowGeneration>()->value.load(), 0u);
  EXPECT_FALSE(states.get<ActiveGigState>()->gig.has_value());

  const AudioStatusCells& cells = *states.get<AudioState>()->cells;
  EXPECT_EQ(cells.play_state.get(), PlayState::Stopped);
  EXPECT_TRUE(cells.is_finished.load());
  EXPECT_EQ(cells.volume.get(), 1.0f);
  EXPECT_EQ(cells.tempo.get(), 1.0f);
  EXPECT_EQ(cells.vocals_volume.get(), 0.0f);
  EXPECT_EQ(cells.vocals2_volume.get(), 0.0f);
  EXPECT_EQ(states.get<AudioState>()->commands.capacity(), 256u);
  EXPECT_EQ(states.get<PreviewState>()->commands.capacity(), 16u);

  auto completion = states.get<CompletionSettings>();
  EXPECT_EQ(completion->auto_advance_delay_secs, 10.0);
  EXPECT_EQ(completion->crossfade_secs, 3.0);
  EXPECT_EQ(completion->mode, CompletionMode::Silence);

  auto watcher = states.get<LibraryWatcherState>();
  EXPECT_EQ(watcher->watcher, nullptr);
  EXPECT_FALSE(watcher->library_path.has_value());

  auto dj = states.get<DjHostState>();
  EXPECT_FALSE(dj->engine_wanted.load());
  EXPECT_FALSE(dj->deck_paths[0] || dj->deck_paths[1]);
  EXPECT_FALSE(states.get<IdentifyState>()->running.load() || states.get<IdentifyState>()->cancel.load());

  auto queue = states.get<QbQueueState>();
  {
    // The inner block releases `queue_mutex` before `status_mutex` is taken, so the test never
    // holds both and depends on no lock order between them.
    std::lock_guard lock(queue->queue_mutex);
    EXPECT_TRUE(queue->queue.items.empty());
    EXPECT_EQ(queue->queue.path, data / "qb_upload_queue.json");
  }
  std::lock_guard lock(queue->status_mutex);
  EXPECT_FALSE(queue->status.uploading);
}

TEST(Setup, TheSavedLibraryFolderReachesTheWatcherState) {
  TempDir dir;
  fs::create_directories(dir / "data");
  {
    // The database is written before set-up runs, which is why the data folder is made by hand.
    // The block ends the connection's scope before `started` opens the same folder.
    auto conn = catalog::open_catalog_db((dir / "data" / "karaoke_catalog.db").string());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(catalog::save_library_path(*conn, "/music/karaoke").ok());
  }
  auto app = started(dir / "data");
  auto watcher = app->states().get<LibraryWatcherState>();
  EXPECT_EQ(watcher->library_path, "/music/karaoke");
  // The saved path is kept although no watcher exists: this start has no gate and the test makes
  // no such folder. The next test supplies both and gets a watcher.
  EXPECT_EQ(watcher->watcher, nullptr);
}

// A song put in the library while the program was closed joins the catalog through the
// watcher's first rescan, which waits for the gate the desktop opens once its main
// window is ready.
TEST(Setup, TheWatchersFirstRescanWaitsForTheStartupGate) {
  TempDir dir;
  const fs::path library = dir / "library";
  fs::create_directories(dir / "data");
  fs::create_directories(library);
  // The temporary stream closes at the end of this statement, so the song is complete on disk
  // before set-up runs.
  std::ofstream(library / "Artist - Song.mp4") << "v";
  const std::string db_path = (dir / "data" / "karaoke_catalog.db").string();
  // Opens a fresh connection for each count. A failed open or query gives -1, which can't be
  // mistaken for an empty catalog, and the polling loop below simply tries again. The query result
  // is unwrapped twice: once from the result, once from the optional value inside it.
  auto songs = [&] {
    auto conn = catalog::open_catalog_db(db_path);
    if (!conn.ok()) return int64_t{-1};
    auto n = conn->query_int64("SELECT COUNT(*) FROM songs");
    return n.ok() && *n ? **n : int64_t{-1};
  };
  {
    auto conn = catalog::open_catalog_db(db_path);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(catalog::save_library_path(*conn, library.string()).ok());
  }
  auto gate = std::make_shared<StartupGate>();
  auto app = App::create({nullptr, make_memory_secret_store()});
  ASSERT_TRUE(setup(*app, SetupOptions{dir / "data"}, gate).ok());
  ASSERT_NE(app->states().get<LibraryWatcherState>()->watcher, nullptr);
  // Held: nothing but the gate lets the rescan start.
  EXPECT_EQ(songs(), 0);
  gate->open();
  // The rescan finishes at a time the test can't know, so it polls every 20 ms and leaves as soon
  // as the count is 1. The 60 seconds only bound a failing run; the check after the loop decides.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (songs() != 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(songs(), 1);
}

// A bad item is left out and the file kept aside (the upload queue tests follow that).
TEST(Setup, TheUploadQueueFileIsRead) {
  struct Case {
    const char* name;
    const char* text;  // null: no file
    size_t items;
  };
  // Unknown fields are ignored, field order is free, and `hq`, `harmony` and `title_screen` may be
  // absent. A repeated field, a wrong type or a missing title costs the item, and as each of those
  // cases holds one item the count falls to 0. Text that isn't JSON gives an empty queue too, and
  // `started` still expects set-up to succeed.
  const Case cases[] = {
      {"no file", nullptr, 0},
      {"extra fields", R"({"items":[{"id":"1","path":"/a.mp3","artist":"A","title":"T","extra":1}],"v":2})", 1},
      {"two items", R"({"items":[{"title":"T","id":"1","path":"/a","artist":"A","hq":true},
                                 {"id":"2","path":"/b","artist":"B","title":"U","title_screen":"s"}]})", 2},
      {"no items", R"({"other":1})", 0},
      {"field twice", R"({"items":[{"id":"1","id":"2","path":"/a","artist":"A","title":"T"}]})", 0},
      {"wrong type", R"({"items":[{"id":"1","path":"/a","artist":"A","title":"T","harmony":"yes"}]})", 0},
      {"missing title", R"({"items":[{"id":"1","path":"/a","artist":"A"}]})", 0},
      {"not JSON", "{items:", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps one case's queue file and database from the next. Being
    // declared first, it is destroyed last, after the lock, the queue and the app handle.
    TempDir dir;
    fs::create_directories(dir / "data");
    if (c.text) std::ofstream(dir / "data" / "qb_upload_queue.json") << c.text;
    auto app = started(dir / "data");
    auto queue = app->states().get<QbQueueState>();
    std::lock_guard lock(queue->queue_mutex);
    const auto& items = queue->queue.items;
    EXPECT_EQ(items.size(), c.items);
    // Only the first item names `hq` and neither names `harmony`, so this also checks that an
    // absent flag reads as false.
    if (c.items == 2) {
      EXPECT_TRUE(items[0].hq);
      EXPECT_FALSE(items[0].harmony);
      EXPECT_EQ(items[1].title_screen, "s");
    }
  }
}

// Files quietly kept in the working folder would be lost to the next start from
// elsewhere: a data folder that cannot be made stops the start.
TEST(Setup, ADataFolderThatCannotBeMadeIsAnErrorAndNothingLandsInTheWorkingFolder) {
  TempDir dir;
  std::ofstream(dir / "a-file") << "x";
  fs::path before = fs::current_path();
  // The working folder belongs to the whole process. Moving it into the temporary folder makes a
  // stray relative write show up where the last two checks look. It is put back before the first
  // ASSERT, which could return early and leave later tests in the wrong place.
  fs::current_path(dir.path());
  auto app = App::create({nullptr, make_memory_secret_store()});
  Status s = setup(*app, SetupOptions{dir / "a-file" / "data"});  // cannot be made under a regular file
  fs::current_path(before);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().starts_with("could not create the data folder " + (dir / "a-file" / "data").string()))
      << s.error();
  EXPECT_FALSE(fs::exists(dir / "karaoke_catalog.db"));
  EXPECT_FALSE(fs::exists(dir / "session_state.json"));
}

class SetUpApp : public ::testing::Test {
 protected:
  void SetUp() override { app_ = started(dir_ / "data"); }
  // Declared before `app_` so that it is destroyed after it: the fixture lets go of the app before
  // the folder.
  TempDir dir_;
  std::shared_ptr<App> app_;
};

TEST_F(SetUpApp, TheRecoveryNoteIsTakenOnce) {
  app_->states().get<RecoveryNoteState>()->note = "Your last show could not be restored.";
  EXPECT_EQ(call(*app_, "take_session_recovery_note").value(), "Your last show could not be restored.");
  EXPECT_EQ(call(*app_, "take_session_recovery_note").json_text, "null");
}

TEST_F(SetUpApp, PersistedPendingRequestsAreCopiedNotTaken) {
  auto pending = app_->states().get<PendingRequestsState>();
  EXPECT_EQ(call(*app_, "get_persisted_pending_requests").json_text, "[]");
  pending->requests = {hold_request({{"request_id", "r1"}, {"singer_name", "Ann"}}), hold_request({{"request_id", "r2"}})};
  json expected = json::array({*pending->requests[0], *pending->requests[1]});
  EXPECT_EQ(call(*app_, "get_persisted_pending_requests").value(), expected);
  EXPECT_EQ(call(*app_, "get_persisted_pending_requests", json{{"ignored", 1}}).value(), expected);
  EXPECT_EQ(pending->requests.size(), 2u);
  // A value that cannot be written is an error, not half a list.
  pending->requests.push_back(hold_request({{"singer_name", "\xff"}}));
  // The byte 0xff can't occur in UTF-8, so the list can't be written as JSON. `rfind` from
  // position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(call(*app_, "get_persisted_pending_requests").error().rfind("JSON error: ", 0), 0u);
}

TEST_F(SetUpApp, DjStopAndUnloadTheDeckSlots) {
  auto dj = app_->states().get<DjHostState>();
  dj->engine_wanted = true;
  dj->deck_paths = {std::string("/m/a.mp3"), std::string("/m/b.mp3")};

  // Two different checks refuse a bad deck. 2 fits a u8 and reaches the command's own range check,
  // while 256 and -1 fail as the argument is read. Deck 0 passes both and is refused because no
  // engine runs, even though `engine_wanted` was set by hand.
  EXPECT_EQ(call(*app_, "dj_unload", json{{"deck", 2}}).error(), "invalid deck index: 2 (must be 0 or 1)");
  EXPECT_EQ(call(*app_, "dj_unload", json{{"deck", 256}}).error(),
            "invalid args `deck` for command `dj_unload`: invalid value: integer `256`, expected u8");
  EXPECT_EQ(call(*app_, "dj_unload", json{{"deck", -1}}).error(),
            "invalid args `deck` for command `dj_unload`: invalid value: integer `-1`, expected u8");
  EXPECT_EQ(call(*app_, "dj_unload", json{{"deck", 0}}).error(), "DJ engine is not running");
  EXPECT_EQ(dj->deck_paths[0], "/m/a.mp3") << "a refused unload leaves the slots";

  EXPECT_EQ(call(*app_, "dj_stop").json_text, "null");
  EXPECT_FALSE(dj->engine_wanted.load());
  EXPECT_FALSE(dj->deck_paths[0] || dj->deck_paths[1]);
  EXPECT_EQ(call(*app_, "dj_stop").json_text, "null") << "stopping with nothing playing is fine";
}

TEST_F(SetUpApp, PauseSingerByName) {
  auto show = app_->states().get<LineShowState>();
  rotation::SingerId ann, bob, cy, dee;
  {
    std::lock_guard lock(show->mutex);
    const std::pair<rotation::SingerId*, const char*> singers[] = {{&ann, "Ann"}, {&bob, "Bob"}, {&cy, "Cy"}, {&dee, "Dee"}};
    for (const auto& [id, name] : singers) {
      *id = show->show.add_singer(name).singer;
      rotation::LineSong song{rotation::RequestId::random(), rotation::SongId::random(), std::string(name) + "'s song"};
      ASSERT_TRUE(show->show.line.queue_song(*id, song).ok());
    }
    ASSERT_TRUE(show->show.line.start_turn().ok());  // Ann sings
  }
  // Copies the whole show under the lock and releases it on return, so a command can follow.
  // Comparing full copies shows that a refused pause changed nothing at all.
  auto copy = [&] {
    std::lock_guard lock(show->mutex);
    return show->show;
  };
  const rotation::LineShow before = copy();

  struct Case {
    const char* name;
    const char* error;
  };
  // Names match without regard to case or surrounding spaces, so " ann " finds Ann, but the
  // message repeats the name as sent, hence the doubled spaces.
  const Case refused[] = {
      {"Zed", "Singer not found: Zed"},
      {" ann ", "Can't pause  ann  \u2014 they're singing right now"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(call(*app_, "pause_singer", json{{"singerName", c.name}}).error(), c.error) << c.name;
    EXPECT_EQ(copy(), before) << c.name;
  }
  EXPECT_EQ(call(*app_, "pause_singer", json::object()).error(),
            "invalid args `singerName` for command `pause_singer`: command pause_singer missing required key singerName");

  // Taken before the commands, so each deadline must be at least this time plus the pause length.
  // No upper bound is checked, as the calls take time themselves.
  const UtcTime now = utc_now();
  // Bob is second in line: his slot goes to the pause queue; Dee, further back, keeps hers.
  EXPECT_EQ(call(*app_, "pause_singer", json{{"singerName", "  BOB"}}).json_text, "null");
  EXPECT_EQ(call(*app_, "pause_singer", json{{"singerName", "dee"}}).json_text, "null");
  std::lock_guard lock(show->mutex);
  const auto& line = show->show.line;
  ASSERT_EQ(line.pause_queue.size(), 1u);
  EXPECT_TRUE(line.pause_queue[0].holds(bob));
  EXPECT_TRUE(line.entry(bob)->paused);
  EXPECT_TRUE(line.entry(dee)->paused);
  EXPECT_FALSE(line.entry(cy)->paused);
  // Four singers joined and only Bob's slot moved, leaving 4 - 1 = 3. Dee is marked paused yet
  // holds her slot, so a paused singer isn't necessarily in `pause_queue`.
  EXPECT_EQ(line.slots.size(), 3u) << "Ann, Cy and Dee stay in the line";
  for (const auto& id : {bob, dee}) {
    ASSERT_TRUE(show->show.pause_deadlines.contains(id));
    EXPECT_GE(show->show.pause_deadlines.at(id), now + rotation::kPauseLength);
  }
}

}  // namespace
}  // namespace tunevane::app
