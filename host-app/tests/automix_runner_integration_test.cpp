// The automix runner, its controls and the break-music commands through the dispatcher of
// a set-up program on a real catalog file, with the DJ engine on an audio layer of the
// test's own (the test runs the output callback period by period) and a clock that lets
// each automix tick and each fade step through one at a time.
#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "catalog/dj_library_store.hpp"
#include "catalog/schema.hpp"
#include "common/temp_dir.hpp"
#include "fake_audio_layer.hpp"
#include "host-app/app.hpp"
#include "host-app/automix/break_music.hpp"
#include "host-app/automix/runner.hpp"
#include "host-app/dj/track_loading.hpp"
#include "host-app/secret_store.hpp"
#include "host-app/setup.hpp"
#include "host-app/states.hpp"
#include "test_support.hpp"
#include "wav_writer.hpp"

namespace tunevane::app {
namespace {

using json = nlohmann::json;
using testing::call;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Sleeps wait for the test: the automix thread's ticks and everyone else's sleeps (the
// fade steps) through two separate gates, so a test moves each on exactly.
class GatedClock {
 public:
  DjClock clock() {
    return {[] { return std::chrono::steady_clock::time_point{}; },
            [this](std::chrono::steady_clock::duration d) {
              // The state forwarder's short period passes at once; its time stands still,
              // so it never releases the engine for idleness.
              if (d < 50ms) return std::this_thread::sleep_for(1ms);
              gate(is_runner() ? ticks_ : steps_);
            }};
  }
  // Lets `n` sleeps of that kind end and waits until as many new ones have begun.
  void tick(int n = 1) { pass(ticks_, n); }
  void step(int n = 1) { pass(steps_, n); }
  // Lets `n` fade sleeps end without waiting for more: the fade may end meanwhile.
  void let_steps(int n) {
    std::lock_guard lock(mutex_);
    steps_.permits += n;
    cv_.notify_all();
  }
  // While open, automix sleeps end at once: a stop joins the thread.
  void open_ticks(bool open) {
    std::lock_guard lock(mutex_);
    ticks_.open = open;
    cv_.notify_all();
  }
  void drop_step_permits() {
    std::lock_guard lock(mutex_);
    steps_.permits = 0;
  }
  void let_ticks(int n) {
    std::lock_guard lock(mutex_);
    ticks_.permits += n;
    cv_.notify_all();
  }
  void drop_tick_permits() {
    std::lock_guard lock(mutex_);
    ticks_.permits = 0;
  }
  int steps_begun() {
    std::lock_guard lock(mutex_);
    return steps_.begun;
  }
  bool wait_steps(int n) { return wait(steps_, n); }
  void release_all() {
    std::lock_guard lock(mutex_);
    ticks_.open = steps_.open = true;
    cv_.notify_all();
  }

 private:
  struct Gate {
    int permits = 0, waiting = 0, begun = 0;
    bool open = false;
  };
  static bool is_runner() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::string_view(name) == "dj-automix";
  }
  void gate(Gate& g) {
    std::unique_lock lock(mutex_);
    ++g.begun;
    ++g.waiting;
    cv_.notify_all();
    cv_.wait(lock, [&] { return g.open || g.permits > 0; });
    if (!g.open) --g.permits;
    --g.waiting;
  }
  bool wait(Gate& g, int begun) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 10s, [&] { return g.begun >= begun; });
  }
  void pass(Gate& g, int n) {
    int target = 0;
    {
      std::lock_guard lock(mutex_);
      target = g.begun + n;
      g.permits += n;
      cv_.notify_all();
    }
    ASSERT_TRUE(wait(g, target)) << "no sleep began";
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  Gate ticks_, steps_;
};

// A stereo tone with a click on every beat, so a deck has something to play.
void write_track(const fs::path& path, double secs, double bpm) {
  const std::uint32_t rate = 48000;
  const auto frames = static_cast<std::size_t>(secs * rate);
  std::vector<float> s(2 * frames);
  const double beat = 60.0 / bpm;
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double in_beat = std::fmod(t, beat);
    const float v = static_cast<float>(0.2 * std::sin(2 * M_PI * 220 * t) + (in_beat < 0.01 ? 0.5 : 0.0));
    s[2 * i] = s[2 * i + 1] = v;
  }
  dj::testing::write_float_wav(path.string(), s, 2, rate);
}

class AutomixRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = App::create({events_, make_memory_secret_store()});
    ASSERT_TRUE(setup(*app_, SetupOptions{dir_ / "data"}).ok());
    dj_ = app_->states().get<DjHostState>();
    dj_->audio_layer = layer_;
    dj_->clock = clock_.clock();
    db_path_ = (dir_ / "data" / "karaoke_catalog.db").string();
  }
  void TearDown() override {
    clock_.release_all();
    call(*app_, "automix_stop");
    call(*app_, "dj_stop");
  }
  void periods(int n) {
    for (int i = 0; i < n; ++i) layer_->period("default", 480);
  }
  fs::path track(const std::string& name, double secs = 4.0, double bpm = 120) {
    fs::path p = dir_ / name;
    write_track(p, secs, bpm);
    return p;
  }
  void set_break_playlist(const std::vector<fs::path>& paths) {
    auto conn = catalog::open_catalog_db(db_path_);
    ASSERT_TRUE(conn.ok()) << conn.error();
    std::vector<catalog::DeckTrack> tracks;
    for (const fs::path& p : paths) tracks.push_back({p.string(), "", p.stem().string(), "wav"});
    ASSERT_TRUE(catalog::edit_deck_playlist(*conn, 0, [&](std::vector<catalog::DeckTrack>) {
                  return Result<std::vector<catalog::DeckTrack>>(tracks);
                }).ok());
  }
  // A current analysis row, so the set plans with this tempo and length at once.
  void cache_analysis(const fs::path& p, double secs, std::optional<double> bpm) {
    auto conn = catalog::open_catalog_db(db_path_);
    ASSERT_TRUE(conn.ok()) << conn.error();
    auto stamp = catalog::stat_file_stamp(p.string());
    ASSERT_TRUE(stamp.ok());
    catalog::TrackAnalysis row;
    row.filepath = p.string();
    row.file_size = static_cast<int64_t>(stamp->file_size);
    row.mtime = stamp->mtime;
    row.analysis_version = catalog::kCurrentAnalysisVersion;
    row.duration_secs = secs;
    if (bpm) {
      row.bpm = *bpm;
      row.bpm_confidence = 0.9;
      row.beat_anchor_secs = 0.0;
      row.beat_interval_secs = 60.0 / *bpm;
    }
    row.waveform_blob = {2, 0, 0, 0, 0};
    ASSERT_TRUE(catalog::save_track_analysis(*conn, row).ok());
  }
  // Break tracks of `secs` with cached analyses, as the playlist in this order.
  std::vector<fs::path> break_tracks(const std::vector<std::string>& names, double secs,
                                     std::optional<double> bpm = std::nullopt) {
    std::vector<fs::path> paths;
    for (const std::string& n : names) {
      paths.push_back(track(n, secs, bpm.value_or(120)));
      cache_analysis(paths.back(), secs, bpm);
    }
    set_break_playlist(paths);
    return paths;
  }
  // Lets the runner tick and the engine play until `done` holds.
  template <typename F>
  bool run_until(F done, int engine_periods = 2) {
    for (int i = 0; i < 4000; ++i) {
      clock_.tick();
      periods(engine_periods);
      if (done()) return true;
      if (i % 8 == 7) std::this_thread::sleep_for(1ms);  // a load thread's turn
    }
    return false;
  }
  json last_state() {
    const auto states = automix_states();
    return states.empty() ? json() : states.back();
  }
  bool deck_plays(std::uint8_t deck, const fs::path& p) {
    const dj::EngineSnapshot s = snap();
    return s.decks[deck].state == dj::DeckPlayState::playing && s.decks[deck].track &&
           s.decks[deck].track->source_key == p.string();
  }
  void start_set(json args = json::object()) {
    testing::Answer a = call(*app_, "automix_start", std::move(args));
    ASSERT_TRUE(a.ok) << a.json_text;
  }
  // A command that ends the runner, which waits for the thread's sleep to end.
  testing::Answer stopping(const std::string& cmd) {
    clock_.open_ticks(true);
    testing::Answer a = call(*app_, cmd);
    clock_.open_ticks(false);
    return a;
  }
  // A command that ends the runner and then drives the decks itself: time goes on a tick
  // at a time, with the engine's periods, until it answers. (Open ticks would let the
  // runner fill the engine's command ring before it sees its stop.)
  testing::Answer ending(const std::string& cmd) {
    auto answer = std::async(std::launch::async, [&] { return call(*app_, cmd); });
    while (answer.wait_for(1ms) != std::future_status::ready) {
      clock_.let_ticks(1);
      periods(1);
    }
    clock_.drop_tick_permits();
    return answer.get();
  }
  std::vector<std::string> stored_resume_point() {
    std::lock_guard lock(dj_->automix_resume_mutex);
    return dj_->automix_resume.value_or(std::vector<std::string>{});
  }

  std::vector<std::string> break_playlist() {
    auto conn = catalog::open_catalog_db(db_path_);
    auto list = catalog::get_deck_playlist(*conn, 0);
    std::vector<std::string> out;
    if (!list.ok()) return out;
    std::vector<catalog::DeckTrack> tracks = std::move(list).value();
    for (const auto& t : tracks) out.push_back(t.filepath);
    return out;
  }
  // Puts a track on a deck and starts it, as the host would by hand.
  void play_by_hand(std::uint8_t deck, const fs::path& p) {
    ASSERT_TRUE(call(*app_, "dj_load_track", json{{"deck", deck}, {"filepath", p.string()}}).ok) << "call failed";
    ASSERT_TRUE(call(*app_, "dj_play", json{{"deck", deck}}).ok) << "call failed";
    periods(4);
  }
  dj::EngineSnapshot snap() {
    std::lock_guard lock(dj_->engine_mutex);
    return dj_->engine->snapshot();
  }
  std::vector<json> automix_states() {
    std::vector<json> out;
    for (const auto& e : events_->events())
      if (e.name == "automix-state") out.push_back(json::parse(e.payload_json));
    return out;
  }
  void store_resume_point(std::vector<std::string> paths) {
    std::lock_guard lock(dj_->automix_resume_mutex);
    dj_->automix_resume = std::move(paths);
  }

  TempDir dir_;
  std::shared_ptr<testing::RecordingEventSink> events_ = std::make_shared<testing::RecordingEventSink>();
  std::shared_ptr<App> app_;
  std::shared_ptr<DjHostState> dj_;
  GatedClock clock_;
  std::shared_ptr<dj::testing::FakeAudioLayer> layer_ =
      std::make_shared<dj::testing::FakeAudioLayer>(std::map<std::string, std::uint32_t>{{"default", 48000}});
  std::string db_path_;
};

TEST_F(AutomixRunnerTest, WithoutARunnerTheControlsSaySoAndTheStopReportsTheResumePoint) {
  struct Case {
    std::string cmd;
    json args;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"automix_skip_next", json::object(), "Automix is not running"},
           {"automix_panic", json::object(), "Automix is not running"},
           {"automix_set_next", {{"filepath", "/x.wav"}}, "Automix is not running"},
           {"automix_resume", json::object(), "Nothing to resume \u2014 start a set first"},
           {"flowgap_skip", json::object(), "The break playlist is empty \u2014 choose a break-music folder on the DJ tab and make it the break playlist"},
           {"flowgap_play", json::object(), "The break playlist is empty \u2014 choose a break-music folder on the DJ tab and make it the break playlist"},
           {"automix_start", json::object(), "No playable tracks in the playlist"},
       }) {
    EXPECT_EQ(call(*app_, c.cmd, c.args).error(), c.error) << c.cmd;
  }
  EXPECT_EQ(call(*app_, "automix_can_undo").json_text, "false");
  EXPECT_EQ(call(*app_, "flowgap_stop").value(), "No break music is playing");

  ASSERT_EQ(call(*app_, "automix_stop").json_text, "null");
  store_resume_point({"/a.wav"});
  ASSERT_EQ(call(*app_, "automix_stop").json_text, "null");
  const std::vector<json> states = automix_states();
  ASSERT_EQ(states.size(), 2u);
  const std::string idle =
      R"({"running":false,"phase":"idle","current_deck":null,"current_filepath":null,"next_filepath":null,)"
      R"("transition_start_secs":null,"transition_duration_secs":null,"transition":null,"upcoming":[],)"
      R"("error":null,"resumable":)";
  EXPECT_EQ(states[0].dump(), json::parse(idle + "false}").dump());
  EXPECT_EQ(states[1].dump(), json::parse(idle + "true}").dump());
}

TEST_F(AutomixRunnerTest, AFailedStartLeavesNoMarkSoTheNextStartIsNotRefused) {
  // Nothing playable: each start fails on its own account, never as "already running".
  set_break_playlist({dir_ / "missing.wav"});
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(call(*app_, "automix_start").error(), "No playable tracks in the playlist") << i;
}

TEST_F(AutomixRunnerTest, ALoadNoLongerWantedSendsNothingToTheDeckAndStartsNoEngine) {
  const fs::path a = track("a.wav", 1.0);
  // As the load of a set that a stop ended while the file was decoding.
  EXPECT_EQ(load_track_into_deck(*app_, dj_, 1, a.string(), [] { return false; }).error(), "load no longer wanted");
  {
    std::lock_guard lock(dj_->engine_mutex);
    EXPECT_FALSE(dj_->engine) << "the stopped engine was started again";
  }
  EXPECT_FALSE(dj_->engine_wanted.load());
  ASSERT_TRUE(call(*app_, "dj_start").ok) << "call failed";
  auto loaded = load_track_into_deck(*app_, dj_, 1, a.string(), [] { return false; });
  EXPECT_EQ(loaded.error(), "load no longer wanted");
  periods(2);
  EXPECT_FALSE(snap().decks[1].track);
  std::lock_guard lock(dj_->deck_paths_mutex);
  EXPECT_FALSE(dj_->deck_paths[1]);
}

TEST_F(AutomixRunnerTest, ASetPlaysItsTracksInTurnAndAStopLeavesItsResumePoint) {
  const auto t = break_tracks({"a.wav", "b.wav", "c.wav"}, 3.0);
  start_set();
  ASSERT_TRUE(run_until([&] { return deck_plays(0, t[0]); })) << last_state();
  // Three-second tracks fade from the start; the outgoing one runs out and hands over.
  ASSERT_TRUE(run_until([&] { return deck_plays(1, t[1]) && last_state()["current_filepath"] == t[1].string(); }, 20))
      << last_state();
  EXPECT_EQ(last_state()["current_deck"], 1);
  EXPECT_EQ(last_state()["next_filepath"], t[2].string());
  EXPECT_EQ(call(*app_, "automix_start").error(), "Automix is already running");

  ASSERT_EQ(stopping("automix_stop").json_text, "null");
  EXPECT_EQ(last_state()["phase"], "idle");
  EXPECT_EQ(last_state()["resumable"], true);
  EXPECT_EQ(stored_resume_point(), (std::vector<std::string>{t[1].string(), t[2].string()}));
  {
    std::lock_guard lock(dj_->automix_tracks_mutex);
    EXPECT_EQ(dj_->automix_tracks, std::vector<std::string>{t[0].string()});
  }
  EXPECT_TRUE(deck_plays(1, t[1])) << "a stop leaves the music playing";
  EXPECT_EQ(call(*app_, "automix_stop").json_text, "null");

  // The resumed set begins with the interrupted track, still playing on deck 1.
  testing::Answer resumed = call(*app_, "automix_resume");
  ASSERT_TRUE(resumed.ok) << resumed.json_text;
  EXPECT_EQ(resumed.value()["tracks"].size(), 2u);
  EXPECT_EQ(resumed.value()["tracks"][0]["filepath"], t[1].string());
  EXPECT_TRUE(stored_resume_point().empty());
  ASSERT_TRUE(run_until([&] { return last_state()["running"] == true; }));
  EXPECT_EQ(last_state()["current_filepath"], t[1].string());
  EXPECT_EQ(last_state()["current_deck"], 1);
}

TEST_F(AutomixRunnerTest, SetNextMovesAListedTrackAfterTheCurrentOneAndRefusesOneNotListed) {
  const auto t = break_tracks({"a.wav", "b.wav", "c.wav", "d.wav"}, 24.0);
  start_set();
  ASSERT_TRUE(run_until([&] { return last_state()["phase"] == "cued"; })) << last_state();
  const std::vector<std::string> before = break_playlist();

  EXPECT_EQ(call(*app_, "automix_set_next", json{{"filepath", (dir_ / "other.wav").string()}}).error(),
            "Track is not on the break playlist");
  EXPECT_EQ(break_playlist(), before);
  EXPECT_EQ(last_state()["next_filepath"], t[1].string());

  ASSERT_EQ(call(*app_, "automix_set_next", json{{"filepath", t[3].string()}}).json_text, "null");
  EXPECT_EQ(break_playlist(),
            (std::vector<std::string>{t[0].string(), t[3].string(), t[1].string(), t[2].string()}));
  EXPECT_EQ(last_state()["next_filepath"], t[3].string());
  EXPECT_EQ(last_state()["phase"], "loading_next") << "the cue of the old next track is dropped";
  ASSERT_TRUE(run_until([&] { return last_state()["phase"] == "cued"; }));
  EXPECT_EQ(snap().decks[1].track->source_key, t[3].string());
}

TEST_F(AutomixRunnerTest, ASetNextDuringAnotherEditOfThePlaylistKeepsThatEditsTrack) {
  const auto t = break_tracks({"a.wav", "b.wav", "c.wav"}, 24.0);
  start_set();
  ASSERT_TRUE(run_until([&] { return last_state()["phase"] == "cued"; })) << last_state();
  const std::string added = (dir_ / "d.wav").string();
  std::future<testing::Answer> set_next;
  auto conn = catalog::open_catalog_db(db_path_);
  ASSERT_TRUE(conn.ok()) << conn.error();
  const Status edit = catalog::edit_deck_playlist(*conn, 0, [&](std::vector<catalog::DeckTrack> list) {
    set_next = std::async(std::launch::async, [&] { return call(*app_, "automix_set_next", json{{"filepath", t[2].string()}}); });
    // Without the serialised edit it reads the old list now and writes it after us.
    EXPECT_EQ(set_next.wait_for(300ms), std::future_status::timeout) << "the set-next waits for the edit";
    list.push_back(catalog::DeckTrack{added, "", "d", "wav"});
    return Result<std::vector<catalog::DeckTrack>>(std::move(list));
  });
  ASSERT_TRUE(edit.ok()) << edit.error();
  ASSERT_EQ(set_next.get().json_text, "null");
  EXPECT_EQ(break_playlist(), (std::vector<std::string>{t[0].string(), t[2].string(), t[1].string(), added}));
  EXPECT_EQ(last_state()["next_filepath"], t[2].string());
}

TEST_F(AutomixRunnerTest, PlaylistEditsRebuildTheUpcomingTracksAndKeepWhatIsPlayingAndMixingIn) {
  // 24 s tracks fade from 12 s on, so the set stays "cued" until the test seeks there.
  const auto t = break_tracks({"a.wav", "b.wav", "c.wav"}, 24.0);
  start_set();
  ASSERT_TRUE(run_until([&] { return last_state()["phase"] == "cued"; })) << last_state();
  auto remove_first = [&](const fs::path& p) {
    const auto list = break_playlist();
    const auto at = std::find(list.begin(), list.end(), p.string()) - list.begin();
    ASSERT_TRUE(call(*app_, "dj_remove_deck_track", json{{"deck", 0}, {"index", at}}).ok);
  };

  // The current track leaves the playlist: it plays on, the rest follows in playlist order.
  remove_first(t[0]);
  EXPECT_EQ(last_state()["current_filepath"], t[0].string());
  EXPECT_EQ(last_state()["next_filepath"], t[1].string());
  EXPECT_EQ(last_state()["phase"], "cued") << "the next track did not change";

  // While it is being mixed in, the incoming track stays next even when removed.
  ASSERT_TRUE(call(*app_, "dj_seek", json{{"deck", 0}, {"positionSecs", 11.95}}).ok);
  ASSERT_TRUE(run_until([&] { return last_state()["phase"] == "transitioning"; })) << last_state();
  remove_first(t[1]);
  EXPECT_EQ(last_state()["next_filepath"], t[1].string());
  EXPECT_EQ(last_state()["phase"], "transitioning");
  EXPECT_EQ(last_state()["upcoming"].size(), 1u);
  EXPECT_EQ(last_state()["upcoming"][0]["filepath"], t[2].string());
}

TEST_F(AutomixRunnerTest, AnAnalysisThatEndsWhileTheSetRunsReachesItsTrackUnderItsPlaylistNames) {
  std::vector<fs::path> t;
  for (const char* name : {"a.wav", "b.wav"}) {
    t.push_back(track(name, 24.0));
    cache_analysis(t.back(), 24.0, 120.0);
  }
  t.push_back(track("c.wav", 6.0));  // no analysis yet: the worker makes one once the set runs
  set_break_playlist(t);
  {
    auto conn = catalog::open_catalog_db(db_path_);
    ASSERT_TRUE(catalog::edit_deck_playlist(*conn, 0, [](std::vector<catalog::DeckTrack> tracks) {
                  tracks[2].artist = "Delta";
                  tracks[2].title = "Gamma";
                  return Result<std::vector<catalog::DeckTrack>>(std::move(tracks));
                }).ok());
  }
  start_set();
  const json bare = last_state()["upcoming"];
  ASSERT_EQ(bare.size(), 1u) << last_state();
  EXPECT_TRUE(bare[0]["bpm"].is_null());
  EXPECT_EQ(bare[0]["title"], "Gamma");

  const auto deadline = std::chrono::steady_clock::now() + 60s;
  json upcoming;
  while (std::chrono::steady_clock::now() < deadline) {
    clock_.tick();
    periods(2);
    upcoming = last_state()["upcoming"];
    if (upcoming.size() == 1 && !upcoming[0]["bpm"].is_null()) break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(upcoming.size(), 1u);
  EXPECT_FALSE(upcoming[0]["bpm"].is_null()) << "the analysis never reached the set";
  EXPECT_NEAR(upcoming[0]["duration_secs"].get<double>(), 6.0, 0.1);
  EXPECT_EQ(upcoming[0]["title"], "Gamma");
  EXPECT_EQ(upcoming[0]["artist"], "Delta");
}

TEST_F(AutomixRunnerTest, ASkipWhileCuedMixesToTheNextTrackLongBeforeItsPlannedStart) {
  struct Case {
    std::string cmd;
    std::string answer;
  };
  for (const Case& c : std::vector<Case>{{"automix_skip_next", "null"},
                                         {"flowgap_skip", "\"Skipping to the next break track\""}}) {
    SCOPED_TRACE(c.cmd);
    // 24 s tracks at 120 BPM mix from 12 s on as planned.
    const auto t = break_tracks({"a.wav", "b.wav", "c.wav"}, 24.0, 120.0);
    start_set();
    ASSERT_TRUE(run_until([&] { return last_state()["phase"] == "cued"; })) << last_state();
    const double at_skip = snap().decks[0].position_secs;
    ASSERT_LT(at_skip, 10.0) << "the set reached its planned mix before the test could skip";
    EXPECT_EQ(call(*app_, c.cmd).json_text, c.answer);
    ASSERT_TRUE(run_until([&] { return last_state()["phase"] == "transitioning"; })) << last_state();
    // On the next beat (0.5 s at 120 BPM), give or take a tick.
    EXPECT_LT(snap().decks[0].position_secs, at_skip + 1.0) << "the mix waited for its planned point";
    ASSERT_TRUE(run_until([&] { return last_state()["current_filepath"] == t[1].string(); })) << last_state();
    EXPECT_EQ(last_state()["next_filepath"], t[2].string());
    ASSERT_EQ(stopping("automix_stop").json_text, "null");
    ASSERT_EQ(call(*app_, "dj_stop").json_text, "null");
  }
}

TEST_F(AutomixRunnerTest, AFlowgapSkipWithoutASetStartsOneAtTheTrackAfterThePlayingOne) {
  const auto t = break_tracks({"a.wav", "b.wav", "c.wav"}, 24.0, 120.0);
  play_by_hand(0, t[0]);
  const testing::Answer a = call(*app_, "flowgap_skip");
  ASSERT_EQ(a.json_text, "\"Break music started at the next track\"");
  ASSERT_TRUE(run_until([&] { return last_state()["running"] == true; })) << last_state();
  EXPECT_EQ(last_state()["current_filepath"], t[1].string());
  ASSERT_TRUE(run_until([&] { return deck_plays(0, t[1]) || deck_plays(1, t[1]); })) << last_state();
}

TEST_F(AutomixRunnerTest, APanicDuringAMixKeepsTheLouderDeckAloneAndEndsTheSetResumably) {
  const auto t = break_tracks({"a.wav", "b.wav", "c.wav"}, 24.0, 120.0);
  start_set();
  ASSERT_TRUE(run_until([&] { return last_state()["phase"] == "cued"; })) << last_state();
  ASSERT_TRUE(call(*app_, "dj_seek", json{{"deck", 0}, {"positionSecs", 11.95}}).ok);
  ASSERT_TRUE(run_until([&] { return last_state()["phase"] == "transitioning" && deck_plays(1, t[1]); }))
      << last_state();
  ASSERT_LT(snap().crossfader, 0.5f) << "the mix has only begun: deck A is still the louder";

  ASSERT_EQ(ending("automix_panic").json_text, "null");
  periods(2);
  EXPECT_TRUE(deck_plays(0, t[0]));
  EXPECT_EQ(snap().decks[1].state, dj::DeckPlayState::paused);
  EXPECT_FLOAT_EQ(snap().crossfader, 0.0f);
  EXPECT_EQ(last_state()["phase"], "idle");
  EXPECT_EQ(last_state()["resumable"], true);
  EXPECT_EQ(call(*app_, "automix_panic").error(), "Automix is not running");
  EXPECT_EQ(call(*app_, "automix_skip_next").error(), "Automix is not running");
}

// A turn that starts past the middle of a mix cuts off the incoming track, the one the
// room hears: that one goes on when the set resumes, from where it stopped, and the
// outgoing one counts as played, in the resumed set too.
TEST_F(AutomixRunnerTest, AStopPastTheMiddleOfAMixResumesTheIncomingTrackFromWhereItStopped) {
  const auto t = break_tracks({"a.wav", "b.wav", "c.wav"}, 24.0, 120.0);
  start_set();
  ASSERT_TRUE(run_until([&] { return last_state()["phase"] == "cued"; })) << last_state();
  ASSERT_TRUE(call(*app_, "dj_seek", json{{"deck", 0}, {"positionSecs", 11.95}}).ok);
  ASSERT_TRUE(run_until([&] { return last_state()["phase"] == "transitioning" && snap().crossfader > 0.6f; }))
      << last_state();
  ASSERT_EQ(last_state()["current_filepath"], t[0].string()) << "the mix is still under way";

  ASSERT_EQ(stopping("automix_stop").json_text, "null");
  EXPECT_EQ(stored_resume_point(), (std::vector<std::string>{t[1].string(), t[2].string()}));
  {
    std::lock_guard lock(dj_->automix_tracks_mutex);
    EXPECT_EQ(dj_->automix_tracks, std::vector<std::string>{t[0].string()});
  }
  // The fade-out's end, by hand: both decks pause where they are.
  periods(4);
  const testing::Answer paused = call(*app_, "dj_pause", json{{"deck", 1}});
  ASSERT_TRUE(paused.ok) << paused.json_text;
  (void)call(*app_, "dj_pause", json{{"deck", 0}});
  periods(2);
  ASSERT_EQ(snap().decks[1].state, dj::DeckPlayState::paused);
  const double stopped_at = snap().decks[1].position_secs;
  ASSERT_GT(stopped_at, 1.0);

  ASSERT_EQ(call(*app_, "flowgap_play").value(), "Break music resumed (2 tracks)");
  ASSERT_TRUE(run_until([&] { return deck_plays(1, t[1]); })) << last_state();
  EXPECT_GE(snap().decks[1].position_secs, stopped_at) << "it went on from where it stopped";
  EXPECT_LT(snap().decks[1].position_secs, stopped_at + 1.0);
  EXPECT_FLOAT_EQ(snap().crossfader, 1.0f);

  ASSERT_EQ(stopping("automix_stop").json_text, "null");
  std::lock_guard lock(dj_->automix_tracks_mutex);
  EXPECT_EQ(dj_->automix_tracks, std::vector<std::string>{t[0].string()}) << "what the first set played stays played";
}

TEST_F(AutomixRunnerTest, ATrackAddedAfterTheLastOneBecomesNext) {
  const auto t = break_tracks({"a.wav"}, 24.0);
  start_set();
  ASSERT_TRUE(run_until([&] { return deck_plays(0, t[0]); })) << last_state();
  EXPECT_EQ(last_state()["phase"], "end_of_set");
  const fs::path added = track("b.wav", 24.0);
  cache_analysis(added, 24.0, std::nullopt);
  ASSERT_TRUE(call(*app_, "dj_add_deck_track",
                   json{{"deck", 0}, {"track", {{"filepath", added.string()}, {"artist", ""}, {"title", "b"}, {"format", "wav"}}}})
                  .ok);
  EXPECT_EQ(last_state()["next_filepath"], added.string());
  EXPECT_EQ(last_state()["phase"], "loading_next");
  ASSERT_TRUE(run_until([&] { return last_state()["phase"] == "cued"; })) << last_state();
}

// An output whose stream opens only when the test says so: the engine start waits.
class HeldAudioLayer : public dj::testing::FakeAudioLayer {
 public:
  HeldAudioLayer() : FakeAudioLayer({{"default", 48000}}) {}
  Result<std::unique_ptr<dj::AudioStream>> build_stream(const std::string& name, const dj::StreamSpec& spec,
                                                        dj::DataCallback data, dj::ErrorCallback error) override {
    {
      std::unique_lock lock(mutex_);
      reached_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    }
    return FakeAudioLayer::build_stream(name, spec, std::move(data), std::move(error));
  }
  bool wait_reached() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 20s, [&] { return reached_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool reached_ = false, released_ = false;
};

TEST_F(AutomixRunnerTest, ASecondStartWhileTheFirstIsUnderWayIsRefusedBeforeItTouchesAnything) {
  auto held = std::make_shared<HeldAudioLayer>();
  dj_->audio_layer = held;
  layer_ = held;
  break_tracks({"a.wav", "b.wav"}, 3.0);
  testing::PendingCall first = testing::start_call(*app_, "automix_start", json::object());
  ASSERT_TRUE(held->wait_reached()) << "the first start reaches the engine";
  EXPECT_EQ(testing::start_call(*app_, "automix_start", json::object()).wait(20s).error(),
            "Automix is already running");
  held->release();
  testing::Answer started = first.wait();
  ASSERT_TRUE(started.ok) << started.json_text;
  EXPECT_EQ(started.value()["tracks"].size(), 2u);
}

// The break music on deck 0 at a master gain of 0.8, then a stop with a 3 s fade (30
// steps of 0.1 s, one sleep each).
class BreakFade : public AutomixRunnerTest {
 protected:
  void SetUp() override {
    AutomixRunnerTest::SetUp();
    play_by_hand(0, track("a.wav", 6.0));
    ASSERT_TRUE(call(*app_, "dj_set_master_gain", json{{"gain", 0.8}}).ok) << "call failed";
    periods(2);
    auto completion = app_->states().get<CompletionSettings>();
    std::lock_guard lock(completion->mutex);
    completion->crossfade_secs = 3.0;
  }
  void start_fade() {
    const int begun = clock_.steps_begun();
    ASSERT_EQ(call(*app_, "flowgap_stop").value(), "Break music stopped (fading out)");
    ASSERT_TRUE(clock_.wait_steps(begun + 1));
  }
  void steps(int n) {
    clock_.step(n);
    periods(2);
  }
  // Lets the fades run out and waits until deck 0 is in `state` at `gain`.
  void finish(dj::DeckPlayState state, float gain) {
    clock_.let_steps(100);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      periods(1);
      if (snap().decks[0].state == state && snap().master_gain == gain) break;
      std::this_thread::sleep_for(1ms);
    }
    // Every fade has ended or gives up at its next step; wait for them, so that a fade
    // slow to wake cannot take a step the next case lets through for its own fade.
    dj_->fade_threads.join_all();
    periods(2);
    clock_.drop_step_permits();
    EXPECT_EQ(snap().decks[0].state, state);
    EXPECT_FLOAT_EQ(snap().master_gain, gain);
  }
};

TEST_F(BreakFade, AFadeRunsItsStepsThenPausesAndPutsTheGainBack) {
  start_fade();
  steps(10);
  EXPECT_LT(snap().master_gain, 0.8f * 0.8f);
  EXPECT_EQ(snap().decks[0].state, dj::DeckPlayState::playing);
  finish(dj::DeckPlayState::paused, 0.8f);
}

TEST_F(BreakFade, AFadeStartedOverAnotherPutsBackTheFirstOnesGain) {
  start_fade();
  steps(15);
  ASSERT_LT(snap().master_gain, 0.5f);
  // A second stop (a second turn) while the first fade runs.
  start_fade();
  finish(dj::DeckPlayState::paused, 0.8f);
}

TEST_F(BreakFade, MusicStartedDuringAFadeIsNeitherPausedNorLeftQuiet) {
  struct Case {
    std::string what;
    std::function<void()> start;
  };
  const std::vector<Case> cases = {
      {"dj_play", [&] { ASSERT_TRUE(call(*app_, "dj_play", json{{"deck", 0}}).ok) << "call failed"; }},
      {"flowgap_play", [&] { EXPECT_EQ(call(*app_, "flowgap_play").value(), "Break music is already playing"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start_fade();
    steps(10);
    c.start();
    periods(2);
    EXPECT_FLOAT_EQ(snap().master_gain, 0.8f);
    // The fade's own remaining sleeps: it gives up without pausing.
    clock_.let_steps(25);
    finish(dj::DeckPlayState::playing, 0.8f);
  }
}

TEST_F(BreakFade, AManualGainEndsTheFadeAndNothingPutsTheOldGainBackLater) {
  start_fade();
  steps(5);
  ASSERT_TRUE(call(*app_, "dj_set_master_gain", json{{"gain", 0.3}}).ok) << "call failed";
  ASSERT_TRUE(call(*app_, "dj_play", json{{"deck", 0}}).ok) << "call failed";
  finish(dj::DeckPlayState::playing, 0.3f);
}

}  // namespace
}  // namespace tunevane::app
