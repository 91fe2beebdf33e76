// The session autosave against real files: when it writes and when not, what it makes of
// the turn being sung, how a failed write and a show reset are survived, the thread's
// loop, and the start-up and close of the whole program around it.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.hpp"
#include "host-app/persistence/session_autosave.hpp"
#include "host-app/persistence/session_restore.hpp"
#include "host-app/secret_store.hpp"
#include "host-app/setup.hpp"
#include "host-app/states.hpp"
#include "session_test_support.hpp"
#include "test_support.hpp"

namespace tunevane::app::persistence {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

struct Autosave {
  TempDir dir;
  SessionSources sources{std::make_shared<ShowGeneration>(), std::make_shared<LineShowState>(),
                         std::make_shared<SongFilesState>(),  std::make_shared<PendingRequestsState>(),
                         std::make_shared<DjHostState>(),     std::make_shared<AudioStatusCells>()};
  SessionFileWriter writer{dir / "session_state.json"};
  std::vector<std::string> lines;

  Autosave() {
    writer.set_log([this](std::string_view l) { lines.emplace_back(l); });
  }
  fs::path file() const { return dir / "session_state.json"; }
  SaveOutcome save() { return save_session(sources, writer); }
  void set_kj(const std::string& name) {
    std::lock_guard lock(sources.show->mutex);
    sources.show->show.kj_name = name;
  }
  std::string kj_on_disk() const {
    Result<PersistedShowState> s = decode_session(read_file(file()));
    EXPECT_TRUE(s.ok()) << s.error();
    return s.ok() ? s->show.kj_name : "";
  }
};

TEST(SessionAutosave, WritesTheFirstTimeAndThenOnlyWhenTheShowChanged) {
  Autosave a;
  // The file already holds what the show would write: the first save writes all the same.
  write_file(a.file(), encode_session(PersistedShowState{}));
  const ino_t before = stat_of(a.file()).st_ino;
  EXPECT_EQ(a.save(), SaveOutcome::Written);
  const struct stat first = stat_of(a.file());
  EXPECT_NE(first.st_ino, before) << "replaced by a rename";
  EXPECT_EQ(first.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(a.file()), encode_session(PersistedShowState{}));

  for (int i = 0; i < 3; ++i) EXPECT_EQ(a.save(), SaveOutcome::Unchanged);
  const struct stat still = stat_of(a.file());
  EXPECT_EQ(still.st_ino, first.st_ino);
  EXPECT_EQ(still.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
  EXPECT_EQ(still.st_mtim.tv_sec, first.st_mtim.tv_sec);

  // Every source of the file counts as a change.
  a.set_kj("Kay");
  EXPECT_EQ(a.save(), SaveOutcome::Written);
  { std::lock_guard l(a.sources.song_files->mutex); a.sources.song_files->files["s"] = {"f", "t", "a"}; }
  EXPECT_EQ(a.save(), SaveOutcome::Written);
  { std::lock_guard l(a.sources.pending->mutex); a.sources.pending->requests.push_back(hold_request({{"key", "k"}})); }
  EXPECT_EQ(a.save(), SaveOutcome::Written);
  { std::lock_guard l(a.sources.dj->deck_paths_mutex); a.sources.dj->deck_paths[1] = "/b.mp3"; }
  EXPECT_EQ(a.save(), SaveOutcome::Written);
  EXPECT_EQ(a.save(), SaveOutcome::Unchanged);
  Result<PersistedShowState> on_disk = decode_session(read_file(a.file()));
  ASSERT_TRUE(on_disk.ok()) << on_disk.error();
  EXPECT_EQ(on_disk->show.kj_name, "Kay");
  EXPECT_EQ(on_disk->song_files.at("s").filepath, "f");
  EXPECT_EQ(on_disk->deck_paths[1], "/b.mp3");
  EXPECT_TRUE(a.lines.empty());
}

struct TurnCase {
  std::string name;
  bool turn = true;
  PlayState state = PlayState::Playing;
  bool file_known = true;
  bool performer_gone = false;
  std::optional<ResumableTurn> expect;
};

TEST(SessionAutosave, WorksOutTheTurnThatCanBeResumed) {
  const TurnCase cases[] = {
      {"no turn while the player plays", false, PlayState::Playing, true, false, std::nullopt},
      {"a turn with the player stopped", true, PlayState::Stopped, true, false, std::nullopt},
      {"paused with the file known", true, PlayState::Paused, true, false,
       ResumableTurn{{"Ann", "Bob", "Cy"}, "Waterloo", "ABBA", true, 61.5, -2.0f, 1.25f}},
      {"playing a song the index lacks", true, PlayState::Playing, false, false,
       ResumableTurn{{"Ann", "Bob", "Cy"}, "Song 10", "", false, 61.5, -2.0f, 1.25f}},
      {"a performer who left the line", true, PlayState::Playing, true, true,
       ResumableTurn{{"Ann", "Cy"}, "Waterloo", "ABBA", true, 61.5, -2.0f, 1.25f}},
  };
  for (const TurnCase& c : cases) {
    SCOPED_TRACE(c.name);
    rotation::LineShow show;
    // Ann sits in the line, Bob waits in the pause queue, Cy is idle: all three are found.
    show.line.slots.push_back(rotation::Slot::seat(testing::entry(1, "Ann")));
    if (!c.performer_gone) show.line.pause_queue.push_back(rotation::Slot::seat(testing::entry(2, "Bob")));
    show.line.idle_singers.push_back(rotation::Slot::seat(testing::entry(3, "Cy")));
    if (c.turn)
      show.line.in_progress = rotation::Turn{rotation::TurnKind::group(testing::request_id(10)), testing::line_song(10),
                                             {testing::singer_id(1), testing::singer_id(2), testing::singer_id(3)}};
    std::map<std::string, SongFileInfo> files;
    if (c.file_known) files[testing::song_id(10).to_string()] = {"ABBA/Waterloo.zip", "Waterloo", "ABBA"};
    AudioStatusCells player;
    player.play_state.set(c.state);
    player.position.set(61.5);
    player.pitch.set(-2.0f);
    player.tempo.set(1.25f);
    EXPECT_EQ(work_out_resumable_turn(show, files, &player), c.expect);
  }
}

// A show reset raises the generation first; a save that began before it drops its copy.
TEST(SessionAutosave, ASaveOverlappingAResetWritesNothingAndTheNextOneWritesTheNewShow) {
  Autosave a;
  a.set_kj("old show");
  std::unique_lock pending(a.sources.pending->mutex);
  std::atomic<bool> done{false};
  SaveOutcome outcome{};
  std::thread saver([&] {
    outcome = a.save();
    done = true;
  });
  // The save takes the show's lock after reading the generation and keeps it until it
  // has the held requests, so once the show is locked the generation has been read.
  while (a.sources.show->mutex.try_lock()) {
    a.sources.show->mutex.unlock();
    std::this_thread::yield();
  }
  a.sources.generation->value.fetch_add(1);
  pending.unlock();
  saver.join();
  EXPECT_EQ(outcome, SaveOutcome::Superseded);
  EXPECT_FALSE(fs::exists(a.file()));
  a.set_kj("new show");
  EXPECT_EQ(a.save(), SaveOutcome::Written);
  EXPECT_EQ(a.kj_on_disk(), "new show");
}

// The reset as it runs beside the autosave: raise the generation, then, under the
// persistence lock, replace the show and remove the file. Whatever the interleaving, the
// file never holds an older show than the last reset's once that reset has finished.
TEST(SessionAutosave, AResetAndTheAutosaveNeverLeaveTheOldShowBehind) {
  Autosave a;
  a.set_kj("0");
  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    while (!stop) (void)a.save();
  });
  for (int i = 1; i <= 2000; ++i) {
    a.sources.generation->value.fetch_add(1);
    {
      std::lock_guard persist(a.sources.generation->persist_mutex);
      a.set_kj(std::to_string(i));
      fs::remove(a.file());
    }
    if (fs::exists(a.file())) {
      // A whole file, and of this show or later.
      Result<PersistedShowState> s = decode_session(read_file(a.file()));
      ASSERT_TRUE(s.ok()) << s.error();
      EXPECT_GE(std::stoi(s->show.kj_name), i);
    }
  }
  stop = true;
  ticker.join();
  (void)a.save();
  EXPECT_EQ(a.kj_on_disk(), "2000");
}

// The reset removes the file; the show after it may encode to the very bytes last
// written (a fresh show reset again), and must still be written.
TEST(SessionAutosave, AfterAResetTheSameTextIsWrittenAgain) {
  Autosave a;
  ASSERT_EQ(a.save(), SaveOutcome::Written);
  a.sources.generation->value.fetch_add(1);
  fs::remove(a.file());
  EXPECT_EQ(a.save(), SaveOutcome::Written);
  EXPECT_EQ(read_file(a.file()), encode_session(PersistedShowState{}));
}

TEST(SessionAutosave, AFailedWriteLeavesTheOldFileAndIsRetried) {
  Autosave a;
  a.set_kj("saved");
  ASSERT_EQ(a.save(), SaveOutcome::Written);
  fs::create_directory(a.dir / "session_state.json.tmp");
  a.set_kj("not yet");
  EXPECT_EQ(a.save(), SaveOutcome::Failed);
  EXPECT_EQ(a.save(), SaveOutcome::Failed) << "retried while the show differs from the last write";
  ASSERT_EQ(a.lines.size(), 2u);
  EXPECT_EQ(a.lines[0], "Session autosave failed: Is a directory (os error 21)");
  EXPECT_EQ(a.kj_on_disk(), "saved");
  fs::remove(a.dir / "session_state.json.tmp");
  EXPECT_EQ(a.save(), SaveOutcome::Written);
  EXPECT_EQ(a.kj_on_disk(), "not yet");
}

TEST(SessionAutosave, AnOldTemporaryFileLendsTheSessionFileNeitherItsModeNorItsBytes) {
  Autosave a;
  {
    std::ofstream old(a.dir / "session_state.json.tmp");
    old << std::string(10000, 'x');
  }
  fs::permissions(a.dir / "session_state.json.tmp", fs::perms::all);
  a.set_kj("fresh");
  ASSERT_EQ(a.save(), SaveOutcome::Written);
  struct stat st {};
  ASSERT_EQ(::stat(a.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(a.kj_on_disk(), "fresh");
}

TEST(SessionAutosave, AMissingDataDirectoryIsReportedOnEveryTick) {
  Autosave a;
  SessionFileWriter writer(a.dir / "gone" / "session_state.json");
  std::vector<std::string> lines;
  writer.set_log([&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ(save_session(a.sources, writer), SaveOutcome::Failed);
  EXPECT_EQ(save_session(a.sources, writer), SaveOutcome::Failed);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "Session autosave failed: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(a.dir / "gone"));
}

// A file the restore could neither use nor set aside is never written over.
TEST(SessionAutosave, AnUnusableFileLeftInPlaceIsSetAsideBeforeTheFirstWrite) {
  Autosave a;
  const UtcTime now = testing::at_seconds(testing::kShowStart);
  auto taken = [&](const std::string& suffix) {
    return a.dir / ("session_state.corrupt-20260301-200000" + suffix + ".json");
  };
  write_file(taken(""), "");
  for (int i = 2; i <= 1000; ++i) write_file(taken("-" + std::to_string(i)), "");
  write_file(a.file(), "the user's damaged show");
  a.writer.hold_for_unusable_file([now] { return now; });
  EXPECT_EQ(a.save(), SaveOutcome::Held);
  EXPECT_EQ(read_file(a.file()), "the user's damaged show");
  ASSERT_EQ(a.lines.size(), 1u);
  EXPECT_NE(a.lines[0].find("could not be set aside"), std::string::npos) << a.lines[0];

  fs::remove(taken("-1000"));
  EXPECT_EQ(a.save(), SaveOutcome::Written);
  EXPECT_EQ(read_file(taken("-1000")), "the user's damaged show");
  EXPECT_EQ(a.kj_on_disk(), "");
}

TEST(SessionAutosave, TheLoopTicksAfterEachPeriodAndEndsWithTheApplication) {
  Autosave a;
  auto app = App::create({nullptr, make_memory_secret_store()});
  auto writer = std::make_shared<SessionFileWriter>(a.file());
  std::vector<std::chrono::milliseconds> sleeps;
  AutosaveOptions options{std::chrono::milliseconds(3000), [&](std::chrono::milliseconds period) {
                            sleeps.push_back(period);
                            if (sleeps.size() == 2) a.set_kj("changed after the first tick");
                            return sleeps.size() <= 3;
                          }};
  autosave_loop(app, a.sources, writer, options);
  EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(4, std::chrono::milliseconds(3000)))
      << "the sleep comes before every tick";
  EXPECT_EQ(a.kj_on_disk(), "changed after the first tick");

  // Without the application the loop ends at its next wake and writes nothing more.
  std::weak_ptr<App> gone;
  {
    auto short_lived = App::create({nullptr, make_memory_secret_store()});
    gone = short_lived;
  }
  a.set_kj("never written");
  int wakes = 0;
  autosave_loop(gone, a.sources, writer, AutosaveOptions{std::chrono::milliseconds(1), [&](auto) { return ++wakes < 5; }});
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(a.kj_on_disk(), "changed after the first tick");
}

// ---- The whole program: start-up restore, and the save when it closes ----

std::shared_ptr<App> started(const fs::path& data_dir) {
  auto app = App::create({nullptr, make_memory_secret_store()});
  EXPECT_TRUE(setup(*app, SetupOptions{data_dir}).ok());
  return app;
}

TEST(SessionAutosave, StartUpRestoresTheStatesAndClosingSavesAtOnce) {
  TempDir dir;
  const fs::path data = dir / "data";
  fs::create_directories(data);
  write_file(data / "session_state.json", encode_session(testing::rich_session()));
  {
    auto app = started(data);
    auto& states = app->states();
    EXPECT_EQ(states.get<LineShowState>()->show.kj_name, testing::rich_show().kj_name);
    EXPECT_EQ(states.get<SongFilesState>()->files, testing::rich_session().song_files);
    std::vector<nlohmann::json> held;
    for (const HeldRequest& request : states.get<PendingRequestsState>()->requests) held.push_back(*request);
    EXPECT_EQ(held, testing::rich_session().pending_requests);
    EXPECT_EQ(states.get<ResumeState>()->turn, testing::rich_session().resumable_turn);
    EXPECT_EQ(states.get<DjHostState>()->restored_deck_paths, testing::rich_session().deck_paths);
    EXPECT_EQ(states.get<DjHostState>()->deck_paths, DeckPaths{}) << "nothing is loaded on the decks yet";
    EXPECT_FALSE(states.get<RecoveryNoteState>()->note.has_value());
    auto answer = testing::call(*app, "get_persisted_pending_requests", {});
    EXPECT_EQ(answer.value(), nlohmann::json(testing::rich_session().pending_requests));

    {
      auto show = states.get<LineShowState>();
      std::lock_guard lock(show->mutex);
      show->show.kj_name = "changed just before closing";
    }
    save_show_at_exit(*app);
    Result<PersistedShowState> saved = decode_session(read_file(data / "session_state.json"));
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(saved->show.kj_name, "changed just before closing");
    EXPECT_FALSE(saved->show.line.in_progress.has_value()) << "the restored line has no turn in progress";
  }

  // A damaged file: set aside, a fresh show, and the note once.
  write_file(data / "session_state.json", "{\"schema_version\":3");
  auto app = started(data);
  EXPECT_EQ(app->states().get<LineShowState>()->show, rotation::LineShow{});
  auto note = testing::call(*app, "take_session_recovery_note", {});
  ASSERT_TRUE(note.value().is_string()) << note.json_text;
  EXPECT_EQ(note.value().get<std::string>().find("Your previous session file was unreadable. Your last show could "
                                                 "not be restored \u2014 the old file was saved as " +
                                                 data.string() + "/session_state.corrupt-"),
            0u);
  EXPECT_EQ(testing::call(*app, "take_session_recovery_note", {}).value(), nullptr);
  EXPECT_FALSE(fs::exists(data / "session_state.json"));
}

TEST(SessionAutosave, SyncingRequestsReachesTheLineAndTheHeldList) {
  TempDir dir;
  auto app = started(dir / "data");
  const nlohmann::json requests = nlohmann::json::array(
      {{{"key", "k1"}, {"singer_name", "Ann"}}, {{"rotation_reservation_id", 5}, {"key", "k2"}}, "loose"});
  auto answer = testing::call(*app, "sync_pending_requests", {{"requests", requests}});
  EXPECT_TRUE(answer.ok) << answer.json_text;
  EXPECT_EQ(answer.value(), nullptr);
  EXPECT_EQ(testing::call(*app, "get_persisted_pending_requests", {}).value(), requests);
  auto show = app->states().get<LineShowState>();
  std::lock_guard lock(show->mutex);
  EXPECT_EQ(show->show.line.incoming_reservations.size(), 1u);
  EXPECT_TRUE(show->show.line.incoming_reservations.contains("k1"));
}

// A held request is kept as it came, but only as deep as the session file can be read
// back: one nested deeper would make the next start set the whole show aside.
TEST(SessionAutosave, SyncingARequestTooDeepForTheFileIsRefusedAndKeepsTheShow) {
  TempDir dir;
  auto app = started(dir / "data");
  auto nested = [](size_t levels) {
    nlohmann::json v = "leaf";
    for (size_t i = 0; i < levels; ++i) v = nlohmann::json::array({std::move(v)});
    return v;
  };
  // The file's object and its list of requests take two of the reader's levels.
  const size_t deepest = kJsonTreeMaxDepth - 2;
  const nlohmann::json kept = nlohmann::json::array({{{"key", "k1"}, {"singer_name", "Ann"}}, nested(deepest)});
  ASSERT_TRUE(testing::call(*app, "sync_pending_requests", {{"requests", kept}}).ok);

  auto refused = testing::call(*app, "sync_pending_requests",
                               {{"requests", nlohmann::json::array({"loose", nested(deepest + 1)})}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value(), "pending request 1 nests deeper than the session file keeps (at most " +
                                 std::to_string(deepest) + " levels)");
  EXPECT_EQ(testing::call(*app, "get_persisted_pending_requests", {}).value(), kept) << "nothing of it is taken";

  ASSERT_EQ(save_session_now(*app), SaveOutcome::Written);
  Result<PersistedShowState> back = decode_session(read_file(dir / "data" / "session_state.json"));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->pending_requests, std::vector<nlohmann::json>(kept.begin(), kept.end()));
}

}  // namespace
}  // namespace tunevane::app::persistence
