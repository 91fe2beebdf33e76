// The host's turn controls and the end of a show, through the dispatcher on the program's
// real states: what the line, the phones (a LAN link the test reads) and the windows get
// when a turn is completed by hand, when the applause is reset, and when the show is
// reset while the autosave is at work.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "host-app/persistence/session_autosave.hpp"
#include "requests_test_support.hpp"

namespace tunevane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class ShowOperations : public testing::RequestShow {
 protected:
  ShowOperations() { autosave_period_ = 1h; }

  // The line's next turn, as the audio side would have it started.
  std::string start_turn() {
    std::lock_guard lock(show_->mutex);
    auto started = show_->show.line.start_turn();
    EXPECT_TRUE(started.ok() && started->turn);
    return started.ok() && started->turn ? started->turn->song.label : std::string();
  }
  void set_applause(uint32_t count) {
    std::lock_guard lock(show_->mutex);
    show_->show.current_applause = count;
  }
  fs::path session_file() const { return dir_ / "data" / "session_state.json"; }
  std::string session_text() const {
    std::ifstream in(session_file(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

TEST_F(ShowOperations, CompletingByHandTellsThePhonesAndNamesWhoIsNext) {
  add_singer("Ann");
  add_singer("Bob");
  add_singer("Cy");
  ok("add_song_request", with(song("ABBA - Waterloo.zip", "ABBA", "Waterloo"), {{"singerName", "Ann"}}));
  ok("add_group_song_request_by_names",
     with(song("Adele - Hello.zip", "Adele", "Hello"), {{"singerNames", {"Bob", "Cy"}}, {"bandName", "The Bees"}}));
  link_lan();
  ASSERT_EQ(start_turn(), "ABBA - Waterloo");
  set_applause(7);

  EXPECT_EQ(ok("complete_current"), "Song completed. Next up: Bob + Cy");
  std::vector<std::string> messages = sent();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], R"({"type":"song_completed","singer_names":["Ann"],"artist":"ABBA","title":"Waterloo",)"
                         R"("applause":7,"was_band":false})");
  EXPECT_EQ(messages[1], R"({"type":"applause_total","count":0})");
  EXPECT_TRUE(messages[2].starts_with(R"({"type":"rotation_update")"));
  EXPECT_EQ(events("applause-count"), std::vector<std::string>{"0"});
  {
    std::lock_guard lock(show_->mutex);
    ASSERT_EQ(show_->show.performed_log.entries.size(), 1u);
    EXPECT_EQ(show_->show.performed_log.entries[0].applause, 7u);
    EXPECT_EQ(show_->show.current_applause, 0u);
  }
  // The manual completion is no natural end: nothing enters the history and no
  // "song-completed" reaches the windows.
  EXPECT_EQ(ok("history_for_singer", {{"name", "Ann"}}), json::array());
  EXPECT_TRUE(events("song-completed").empty());

  // A song the index no longer knows is told with blank artist and title.
  ASSERT_EQ(start_turn(), "Adele - Hello");
  {
    std::lock_guard lock(files_->mutex);
    files_->files.clear();
    files_->request_files.clear();
  }
  EXPECT_EQ(ok("complete_current"), "Song completed. No more singers in the rotation.");
  messages = sent();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0], R"({"type":"song_completed","singer_names":["Bob","Cy"],"artist":"","title":"",)"
                         R"("applause":0,"was_band":true})");

  EXPECT_EQ(error("complete_current"), "no turn is in progress");
  EXPECT_TRUE(sent().empty());
  std::lock_guard lock(show_->mutex);
  EXPECT_EQ(show_->show.performed_log.entries.size(), 2u);
}

TEST_F(ShowOperations, TheInterruptedTurnIsShownUntilDismissed) {
  EXPECT_EQ(ok("get_resumable_turn"), nullptr);
  {
    auto resume = app_->states().get<ResumeState>();
    std::lock_guard lock(resume->mutex);
    resume->turn = ResumableTurn{{"Ann", "Bob"}, "Hello", "Adele", true, 61.5, -2.0f, 1.25f};
  }
  const testing::Answer first = testing::call(*app_, "get_resumable_turn");
  EXPECT_EQ(first.json_text, R"({"singer_names":["Ann","Bob"],"song_title":"Hello","song_artist":"Adele",)"
                             R"("has_file":true,"position_secs":61.5,"pitch":-2.0,"tempo":1.25})");
  EXPECT_EQ(testing::call(*app_, "get_resumable_turn").json_text, first.json_text);
  EXPECT_EQ(ok("dismiss_resumable_turn"), nullptr);
  EXPECT_EQ(ok("get_resumable_turn"), nullptr);
}

// Only what the windows and phones show starts over; the turn's own count goes on.
TEST_F(ShowOperations, ResettingTheApplauseLeavesTheTurnsCount) {
  add_singer("Ann");
  ok("add_song_request", with(song("ABBA - Waterloo.zip", "ABBA", "Waterloo"), {{"singerName", "Ann"}}));
  start_turn();
  set_applause(3);
  link_lan();
  EXPECT_EQ(ok("reset_applause"), nullptr);
  EXPECT_EQ(sent(), std::vector<std::string>{R"({"type":"applause_total","count":0})"});
  EXPECT_EQ(events("applause-count"), std::vector<std::string>{"0"});
  std::lock_guard lock(show_->mutex);
  EXPECT_EQ(show_->show.current_applause, 3u);
}

// The four rotation rules come through held to what their setters store; everything
// else of the show, its song files, the held requests and the interrupted turn go.
TEST_F(ShowOperations, AResetStartsAFreshShowKeepingTheRotationRules) {
  struct Case {
    uint8_t tax, ratio, kept_tax, kept_ratio;
  };
  for (const Case& c : {Case{0, 0, 1, 1}, Case{150, 9, 100, 4}, Case{40, 3, 40, 3}}) {
    SCOPED_TRACE(std::to_string(c.tax) + " " + std::to_string(c.ratio));
    add_singer("Ann");
    ok("add_song_request", with(song("ABBA - Waterloo.zip", "ABBA", "Waterloo"), {{"singerName", "Ann"}}));
    {
      std::lock_guard lock(show_->mutex);
      rotation::LineShow& s = show_->show;
      s.line.guest_tax = c.tax;
      s.line.join_policy = rotation::JoinPolicy::AlternateNewReturning;
      s.line.alternation = {c.ratio, false};
      s.line.auto_remove_empty = true;
      s.duplicate_policy = rotation::DuplicatePolicy::off();
      s.kj_name = "Kay";
      s.max_singers = 2;
      s.banned_singers.push_back({"Zed", std::nullopt, std::nullopt});
    }
    {
      auto pending = app_->states().get<PendingRequestsState>();
      std::lock_guard lock(pending->mutex);
      pending->requests.push_back(hold_request({{"key", "k1"}}));
    }
    {
      auto resume = app_->states().get<ResumeState>();
      std::lock_guard lock(resume->mutex);
      resume->turn = ResumableTurn{{"Ann"}, "Waterloo", "ABBA", true, 3, 0, 1};
    }
    testing::write_file(session_file(), "{}");
    link_lan();

    EXPECT_EQ(ok("reset_session"), nullptr);
    rotation::LineShow expected;
    expected.line.guest_tax = c.kept_tax;
    expected.line.join_policy = rotation::JoinPolicy::AlternateNewReturning;
    expected.line.alternation = {c.kept_ratio, false};
    {
      std::lock_guard lock(show_->mutex);
      EXPECT_EQ(show_->show, expected);
    }
    EXPECT_TRUE(files_->files.empty());
    EXPECT_TRUE(files_->request_files.empty());
    EXPECT_EQ(ok("get_persisted_pending_requests"), json::array());
    EXPECT_EQ(ok("get_resumable_turn"), nullptr);
    EXPECT_EQ(ok("get_show_config")["max_singers"], 4);
    EXPECT_FALSE(fs::exists(session_file()));
    EXPECT_EQ(events("session-reset").back(), "null");
    const std::vector<std::string> messages = sent();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_TRUE(messages[0].starts_with(R"({"type":"rotation_update","line":[],"pause_queue":[])")) << messages[0];
    EXPECT_EQ(messages[1], R"({"type":"set_banned_singers","banned":[]})");
  }
}

// A save that read the generation before the reset raised it copies the old show; it
// must drop that copy, and the save after the reset writes the fresh show.
TEST_F(ShowOperations, ASaveCaughtByTheResetIsDroppedAndTheNextWritesTheFreshShow) {
  add_singer("Ann");
  const persistence::SessionSources sources = persistence::session_sources(*app_);
  auto writer = persistence::SessionFileWriter::for_path(session_file());
  auto generation = app_->states().get<ShowGeneration>();
  const uint64_t before = generation->value.load();

  // The save holds the show while it waits for the held requests, which the test holds:
  // once the show is taken the generation has been read.
  auto pending = app_->states().get<PendingRequestsState>();
  std::unique_lock hold(pending->mutex);
  persistence::SaveOutcome outcome{};
  std::thread saver([&] { outcome = persistence::save_session(sources, *writer); });
  while (show_->mutex.try_lock()) {
    show_->mutex.unlock();
    std::this_thread::yield();
  }
  std::thread resetter([&] { EXPECT_EQ(ok("reset_session"), nullptr); });
  while (generation->value.load() == before) std::this_thread::yield();
  hold.unlock();
  saver.join();
  resetter.join();

  EXPECT_EQ(outcome, persistence::SaveOutcome::Superseded);
  EXPECT_FALSE(fs::exists(session_file()));
  EXPECT_EQ(persistence::save_session(sources, *writer), persistence::SaveOutcome::Written);
  EXPECT_EQ(session_text().find("Ann"), std::string::npos);
}

}  // namespace
}  // namespace tunevane::app
