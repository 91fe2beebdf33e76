// The DJ commands through the dispatcher of a set-up program whose engine runs on an
// audio layer of the test's own: the test drives the output callback period by period,
// and a clock of its own paces the forwarder and the fades.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "common/temp_dir.hpp"
#include "fake_audio_layer.hpp"
#include "host-app/app.hpp"
#include "host-app/dj/dj_host.hpp"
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

// Fake time: short sleeps (the forwarder's) move it on at once; long ones (the fade
// steps) wait until the test lets one through.
struct TestClock {
  std::mutex mutex;
  std::condition_variable cv;
  std::chrono::steady_clock::duration offset{};
  int permits = 0, gated_waits = 0;
  bool open = false;  // every sleep ends at once: the stop waits for the fade threads

  DjClock clock() {
    return {[this] {
              std::lock_guard lock(mutex);
              return std::chrono::steady_clock::time_point{} + offset;
            },
            [this](std::chrono::steady_clock::duration d) {
              if (d < 100ms) {
                {
                  std::lock_guard lock(mutex);
                  offset += d;
                }
                std::this_thread::sleep_for(1ms);
                return;
              }
              std::unique_lock lock(mutex);
              ++gated_waits;
              cv.notify_all();
              cv.wait(lock, [&] { return open || permits > 0; });
              if (!open) --permits;
            }};
  }
  bool wait_gated(int n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return gated_waits >= n; });
  }
  void permit() {
    std::lock_guard lock(mutex);
    ++permits;
    cv.notify_all();
  }
  void release_all() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
};

class DjCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = App::create({nullptr, make_memory_secret_store()});
    ASSERT_TRUE(setup(*app_, SetupOptions{dir_ / "data"}).ok());
    dj_ = app_->states().get<DjHostState>();
    dj_->audio_layer = layer_;
    dj_->clock = clock_.clock();
  }
  void TearDown() override {
    clock_.release_all();
    call(*app_, "dj_stop");
  }
  void periods(int n) {
    for (int i = 0; i < n; ++i) layer_->period("default", 256);
  }
  json snapshot() { return call(*app_, "dj_get_snapshot").value(); }
  testing::Answer aux(const std::vector<float>& samples, std::vector<InvokeHeader> headers) {
    RawBytes body(samples.size() * 4);
    std::memcpy(body.data(), samples.data(), body.size());
    return testing::start_call(*app_, "dj_aux_push", std::move(body), std::move(headers)).wait();
  }

  TempDir dir_;
  std::shared_ptr<App> app_;
  std::shared_ptr<DjHostState> dj_;
  std::shared_ptr<dj::testing::FakeAudioLayer> layer_ =
      std::make_shared<dj::testing::FakeAudioLayer>(std::map<std::string, std::uint32_t>{{"default", 48000}});
  TestClock clock_;
};

TEST_F(DjCommands, WithoutAnEngineEachCommandSaysSoUnlessItsOwnCheckComesFirst) {
  struct Case {
    std::string cmd;
    json args;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"dj_play", {{"deck", 0}}, "DJ engine is not running"},
           {"dj_play", {{"deck", 5}}, "invalid deck index: 5 (must be 0 or 1)"},
           {"dj_set_eq", {{"deck", 3}, {"band", "treble"}, {"gainDb", 1.0}}, "unknown EQ band: treble"},
           {"dj_set_crossfader_curve", {{"curve", "Sharp"}}, "unknown crossfader curve: Sharp"},
           {"dj_set_master_transform", {{"rate", 1.0}, {"pitch", 0.0}}, "DJ engine is not running"},
           {"dj_set_cue_enabled", {{"deck", 2}, {"on", true}}, "invalid deck index: 2 (must be 0 or 1)"},
           {"dj_set_cue_enabled", {{"deck", 0}, {"on", true}}, "DJ engine is not running"},
           {"dj_sync", {{"deck", 2}}, "invalid deck index: 2 (must be 0 or 1)"},
           {"dj_autofade", {{"fadeSecs", 1.0}}, "DJ engine is not running"},
       }) {
    EXPECT_EQ(call(*app_, c.cmd, c.args).error(), c.error) << c.cmd << " " << c.args;
  }
  EXPECT_EQ(aux({0.1f, 0.1f}, {{"x-aux-rate", "48000"}}).error(), "DJ engine is not running");
  EXPECT_EQ(call(*app_, "dj_get_snapshot").json_text, "null");
  EXPECT_EQ(call(*app_, "dj_release_if_idle").json_text, "true");
}

TEST_F(DjCommands, AuxPushChecksItsHeadersAndSilencesBadSamples) {
  ASSERT_EQ(call(*app_, "dj_start").json_text, "null");
  EXPECT_EQ(call(*app_, "dj_set_cue_enabled", json{{"deck", 0}, {"on", true}}).error(),
            "No cue device configured \u2014 the cue needs its own output, separate from the karaoke and break-music "
            "devices (Settings \u2192 Headphone Cue Output)");
  for (const char* rate : {"48000 ", "-48000", "", "4294967296"}) {
    EXPECT_EQ(aux({0.1f, 0.1f}, {{"x-aux-rate", rate}}).error(), "dj_aux_push: missing x-aux-rate header") << rate;
  }
  EXPECT_EQ(aux({0.1f, 0.1f}, {}).error(), "dj_aux_push: missing x-aux-rate header");
  EXPECT_EQ(aux({0.1f}, {{"x-aux-route", "cue"}, {"x-aux-rate", "48000"}}).error(), "Headphone output is unavailable");
  // Fewer bytes than one sample push nothing.
  EXPECT_EQ(testing::start_call(*app_, "dj_aux_push", RawBytes{1, 2, 3}, {{"x-aux-rate", "48000"}}).wait().json_text,
            "null");
  EXPECT_EQ(layer_->period("default", 256)[0], 0.0f);
  // In capitals the route is the master's; one sample that is not a number is silence.
  std::vector<float> block(8192, 0.25f);
  block[6] = INFINITY;
  block[7] = NAN;
  EXPECT_EQ(aux(block, {{"x-aux-route", "CUE"}, {"x-aux-rate", "48000"}}).json_text, "null");
  const auto out = layer_->period("default", 256);
  EXPECT_FLOAT_EQ(out[0], 0.25f);
  EXPECT_EQ(out[6], 0.0f);
  EXPECT_EQ(out[7], 0.0f);
  // A sender rate of 1 would make a megabyte into gigabytes; what one push adds is kept
  // to what the ring can hold.
  const std::vector<float> big(262144, 0.1f);
  EXPECT_EQ(aux(big, {{"x-aux-rate", "1"}}).json_text, "null");
}

TEST_F(DjCommands, AnInstantAutofadeStopsTheRunningSweep) {
  ASSERT_EQ(call(*app_, "dj_start").json_text, "null");
  EXPECT_EQ(call(*app_, "dj_set_crossfader", json{{"value", 0.49}}).json_text, "null");
  periods(1);
  EXPECT_EQ(call(*app_, "dj_autofade", json{{"fadeSecs", 30.0}}).json_text, "null");  // towards 1
  ASSERT_TRUE(clock_.wait_gated(1)) << "the sweep waits for its first step";
  EXPECT_EQ(call(*app_, "dj_set_crossfader", json{{"value", 0.2}}).json_text, "null");
  periods(1);
  EXPECT_EQ(call(*app_, "dj_autofade", json{{"fadeSecs", 0.0}}).json_text, "null");  // from 0.2: at once to 1
  periods(1);
  EXPECT_FLOAT_EQ(snapshot()["crossfader"].get<float>(), 1.0f);
  clock_.permit();  // the old sweep wakes, sees it was superseded and ends
  EXPECT_FALSE(clock_.wait_gated(2, 500ms)) << "a superseded sweep takes no further step";
  periods(1);
  EXPECT_FLOAT_EQ(snapshot()["crossfader"].get<float>(), 1.0f);
}

TEST_F(DjCommands, AStopWaitsForTheRunningSweepWhichThenEnds) {
  const long holders = dj_.use_count();  // the engine's forwarder holds one more until the stop
  ASSERT_EQ(call(*app_, "dj_start").json_text, "null");
  EXPECT_EQ(call(*app_, "dj_autofade", json{{"fadeSecs", 30.0}}).json_text, "null");
  ASSERT_TRUE(clock_.wait_gated(1)) << "the sweep waits for its first step";
  auto stopped = std::async(std::launch::async, [&] { return call(*app_, "dj_stop").json_text; });
  EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout) << "the stop returned with the sweep still running";
  clock_.permit();
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(stopped.get(), "null");
  // Nothing of the sweep is left: it no longer holds the DJ state or waits on the clock.
  EXPECT_EQ(dj_.use_count(), holders);
  EXPECT_FALSE(clock_.wait_gated(2, 300ms)) << "the stopped sweep took another step";
}

TEST_F(DjCommands, AnIdleEngineIsReleasedAfterThirtySecondsUnlessWanted) {
  ASSERT_EQ(call(*app_, "dj_start").json_text, "null");
  const auto until_gone = [&](std::chrono::seconds real) {
    const auto deadline = std::chrono::steady_clock::now() + real;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(dj_->engine_mutex);
        if (!dj_->engine) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  };
  EXPECT_FALSE(until_gone(1s)) << "dj_start wants the engine";
  dj_->engine_wanted = false;
  EXPECT_TRUE(until_gone(60s));
  EXPECT_EQ(call(*app_, "dj_get_snapshot").json_text, "null");
}

// A one-shot gate: the first thread to reach it waits there until the test opens it.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool armed = true, reached = false, open = false;

  void pass() {
    std::unique_lock lock(mutex);
    if (!armed) return;
    armed = false;
    reached = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  bool wait_reached(std::chrono::seconds timeout = 60s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return reached; });
  }
  void let_through() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
};

// Opening a stream waits at the gate once armed, so a start can be held inside the
// `engine` lock.
struct HeldOpenLayer : dj::testing::FakeAudioLayer {
  HeldOpenLayer() : FakeAudioLayer({{"default", 48000}}) {}
  Result<std::unique_ptr<dj::AudioStream>> build_stream(const std::string& name, const dj::StreamSpec& spec,
                                                        dj::DataCallback data, dj::ErrorCallback error) override {
    if (hold.load()) open_gate.pass();
    return FakeAudioLayer::build_stream(name, spec, std::move(data), std::move(error));
  }
  std::atomic<bool> hold{false};
  Gate open_gate;
};

// The old forwarder's idle release and a new start meet: the forwarder has passed its
// checks at the end of thirty idle seconds and wants `engine`, which the start holds
// while its engine died; the start must not wait for that forwarder under the lock.
TEST_F(DjCommands, AStartDoesNotWaitUnderItsLockForTheForwarderItReplaces) {
  auto layer = std::make_shared<HeldOpenLayer>();
  dj_->audio_layer = layer;
  // Held by the clock itself: the new engine's forwarder reads it until the test ends.
  struct Time {
    std::mutex mutex;
    std::chrono::steady_clock::duration elapsed{};
    bool stopped = false;  // once the race is set up, no engine idles long enough to go
    Gate idle_gate;        // the forwarder's look at the clock that ends its idle period
  };
  auto time = std::make_shared<Time>();
  dj_->clock = {[time] {
                  std::unique_lock lock(time->mutex);
                  const auto now = std::chrono::steady_clock::time_point{} + time->elapsed;
                  lock.unlock();
                  if (now.time_since_epoch() >= 30s) time->idle_gate.pass();
                  return now;
                },
                [time](std::chrono::steady_clock::duration d) {
                  {
                    std::lock_guard lock(time->mutex);
                    if (!time->stopped) time->elapsed += d;
                  }
                  std::this_thread::sleep_for(100us);
                }};
  Gate& idle_gate = time->idle_gate;
  // Started as a load would, without `dj_start`'s wish to keep the engine.
  ASSERT_TRUE(start_dj_engine(*app_, dj_).ok());
  ASSERT_TRUE(idle_gate.wait_reached()) << "the forwarder reaches its idle release";
  layer->fail("default");
  layer->hold = true;
  // A start that leaves `engine_wanted` alone, as the automix's does: with it set, the
  // old forwarder would give up its release before it wants the lock.
  auto start = std::async(std::launch::async, [&] { return start_dj_engine(*app_, dj_); });
  // Should the start wait for the old forwarder under `engine`, both threads are stuck for
  // good and tearing down would hang as well.
  const auto stuck = [](const char* where) {
    ADD_FAILURE() << "the start waits under `engine` for a forwarder that waits for `engine` (" << where << ")";
    std::fflush(nullptr);
    std::_Exit(1);
  };
  if (!layer->open_gate.wait_reached()) stuck("before it opens the new stream");
  {
    std::lock_guard lock(time->mutex);
    time->stopped = true;
  }
  idle_gate.let_through();  // the old forwarder now waits for `engine`
  layer->open_gate.let_through();
  if (start.wait_for(60s) != std::future_status::ready) stuck("after it opened the new stream");
  const auto started = start.get();
  ASSERT_TRUE(started.ok()) << started.error();
  std::shared_ptr<DjEngineHandle> engine;
  {
    std::lock_guard lock(dj_->engine_mutex);
    engine = dj_->engine;
  }
  EXPECT_EQ(engine.get(), started->get()) << "the new engine stays: the old forwarder's release was not for it";
  EXPECT_TRUE(engine && engine->running());
}

TEST_F(DjCommands, TwoLoadsOntoOneDeckLeaveItsPathNamingTheLoadedFile) {
  std::vector<std::string> files;
  for (int i = 0; i < 2; ++i) {
    files.push_back((dir_ / ("t" + std::to_string(i) + ".wav")).string());
    dj::testing::write_float_wav(files.back(), dj::testing::tone(440 + 100 * i, 0.3, 48000), 1, 48000);
  }
  ASSERT_EQ(call(*app_, "dj_start").json_text, "null");
  for (int round = 0; round < 5; ++round) {
    auto a = testing::start_call(*app_, "dj_load_track", json{{"deck", 0}, {"filepath", files[0]}});
    auto b = testing::start_call(*app_, "dj_load_track", json{{"deck", 0}, {"filepath", files[1]}});
    ASSERT_TRUE(a.wait().ok);
    ASSERT_TRUE(b.wait().ok);
    periods(1);
    std::lock_guard lock(dj_->deck_paths_mutex);
    EXPECT_EQ(dj_->deck_paths[0], snapshot()["decks"][0]["track"]["source_key"].get<std::string>());
  }
}

TEST_F(DjCommands, SyncMatchesTheOtherDecksTempoWithinItsLimits) {
  struct Grid {
    double interval;
    double confidence;
  };
  std::map<std::string, Grid> grids;
  std::vector<std::string> requested;
  dj_->analysis.cached = [&](const std::string&, const std::string& path, std::uint64_t,
                             std::int64_t) -> Result<std::optional<StoredAnalysis>> {
    const auto it = grids.find(fs::path(path).filename().string());
    if (it == grids.end()) return std::optional<StoredAnalysis>{};
    StoredAnalysis a;
    a.bpm = 60.0 / it->second.interval;
    a.bpm_confidence = it->second.confidence;
    a.beat_anchor_secs = 0.0;
    a.beat_interval_secs = it->second.interval;
    return std::optional<StoredAnalysis>(a);
  };
  dj_->analysis.request = [&](const std::string&, const std::string& path) { requested.push_back(path); };
  grids = {{"master.wav", {0.5, 0.9}}, {"near.wav", {0.52, 0.9}}, {"far.wav", {0.24, 0.9}}, {"shaky.wav", {0.5, 0.17}}};
  auto file = [&](const std::string& name) {
    const auto p = (dir_ / name).string();
    dj::testing::write_float_wav(p, dj::testing::tone(440, 0.5, 48000), 1, 48000);
    return p;
  };
  ASSERT_EQ(call(*app_, "dj_start").json_text, "null");
  EXPECT_EQ(call(*app_, "dj_sync", json{{"deck", 1}}).error(), "Load both decks to sync");
  const json master = call(*app_, "dj_load_track", json{{"deck", 0}, {"filepath", file("master.wav")}}).value();
  EXPECT_EQ(master["analysis_pending"], false);
  EXPECT_FLOAT_EQ(master["bpm"].get<float>(), 120.0f);
  struct Case {
    std::string other;
    std::string error;
    float rate;
  };
  for (const Case& c : std::vector<Case>{{"near.wav", "", 1.04f},
                                         {"far.wav", "Tempo difference too large to sync", 0},
                                         {"untagged.wav", "This deck has no reliable beatgrid", 0}}) {
    ASSERT_EQ(call(*app_, "dj_load_track", json{{"deck", 1}, {"filepath", file(c.other)}}).error(), "");
    periods(1);
    const auto answer = call(*app_, "dj_sync", json{{"deck", 1}});
    if (c.error.empty()) {
      EXPECT_FLOAT_EQ(answer.value()["new_rate"].get<float>(), c.rate) << c.other;
      EXPECT_EQ(answer.value()["shift_secs"], 0.0) << "neither deck plays: no beat move";
      periods(1);
      EXPECT_FLOAT_EQ(snapshot()["decks"][1]["rate"].get<float>(), c.rate);
    } else {
      EXPECT_EQ(answer.error(), c.error) << c.other;
    }
  }
  EXPECT_EQ(requested, (std::vector<std::string>{(dir_ / "untagged.wav").string()}));
  ASSERT_EQ(call(*app_, "dj_load_track", json{{"deck", 0}, {"filepath", file("shaky.wav")}}).error(), "");
  periods(1);
  EXPECT_EQ(call(*app_, "dj_sync", json{{"deck", 1}}).error(), "Master deck has no reliable beatgrid");
}

// A seek or a sync on a deck that is heard never cuts its wave: the deck fades out, jumps
// and fades in, so no sample step is larger than the tone's own; decks already in phase
// are not moved at all.
TEST_F(DjCommands, SeekAndSyncOnAPlayingDeckNeverClick) {
  std::map<std::string, double> intervals = {{"master.wav", 0.5}, {"same.wav", 0.5}, {"slower.wav", 0.52}};
  dj_->analysis.cached = [&](const std::string&, const std::string& path, std::uint64_t,
                             std::int64_t) -> Result<std::optional<StoredAnalysis>> {
    StoredAnalysis a;
    a.beat_interval_secs = intervals.at(fs::path(path).filename().string());
    a.bpm = 60.0 / *a.beat_interval_secs;
    a.bpm_confidence = 0.9;
    a.beat_anchor_secs = 0.0;
    return std::optional<StoredAnalysis>(a);
  };
  dj_->analysis.request = [](const std::string&, const std::string&) {};
  for (const char* name : {"master.wav", "same.wav", "slower.wav"})
    dj::testing::write_float_wav((dir_ / name).string(), dj::testing::tone(std::string(name) == "master.wav" ? 330 : 440, 4.0, 48000), 1, 48000);
  ASSERT_EQ(call(*app_, "dj_start").json_text, "null");
  ASSERT_EQ(call(*app_, "dj_set_crossfader", json{{"value", 1.0}}).error(), "");  // deck 1 alone is heard
  auto record = [&](int n) {
    std::vector<float> all;
    for (int i = 0; i < n; ++i) {
      const auto b = layer_->period("default", 256);
      for (std::size_t f = 0; f < b.size(); f += 2) all.push_back(b[f]);
    }
    return all;
  };
  auto largest_step = [](const std::vector<float>& x) {
    float step = 0;
    for (std::size_t i = 1; i < x.size(); ++i) step = std::max(step, std::fabs(x[i] - x[i - 1]));
    return step;
  };
  // The longest run of samples far below the tone's level: a fade's dip.
  auto longest_hush = [](const std::vector<float>& x, float level) {
    std::size_t run = 0, longest = 0;
    for (float v : x) longest = std::max(longest, run = std::fabs(v) < 0.05f * level ? run + 1 : 0);
    return longest;
  };
  struct Case {
    const char* what;
    const char* file;
    bool keylock;
    double rate;
    int late_periods;  // deck 1 starts this much after the master
    bool sync;         // else a seek to 2 s
    bool moved;
  };
  for (const Case& c : std::vector<Case>{{"in phase", "same.wav", false, 1.0, 0, true, false},
                                         {"half a beat behind", "same.wav", false, 1.0, 47, true, true},
                                         {"slower and key-locked", "slower.wav", true, 1.0, 13, true, true},
                                         {"seek", "same.wav", false, 1.0, 0, false, true},
                                         {"seek key-locked", "slower.wav", true, 1.04, 0, false, true}}) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(call(*app_, "dj_load_track", json{{"deck", 0}, {"filepath", (dir_ / "master.wav").string()}}).error(), "");
    ASSERT_EQ(call(*app_, "dj_load_track", json{{"deck", 1}, {"filepath", (dir_ / c.file).string()}}).error(), "");
    ASSERT_EQ(call(*app_, "dj_set_rate", json{{"deck", 1}, {"rate", c.rate}}).error(), "");
    ASSERT_EQ(call(*app_, "dj_set_keylock", json{{"deck", 1}, {"on", c.keylock}}).error(), "");
    ASSERT_EQ(call(*app_, "dj_play", json{{"deck", 0}}).error(), "");
    record(c.late_periods);
    ASSERT_EQ(call(*app_, "dj_play", json{{"deck", 1}}).error(), "");
    record(20);
    const auto before = record(60);
    if (c.sync) {
      const json synced = call(*app_, "dj_sync", json{{"deck", 1}}).value();
      EXPECT_EQ(std::fabs(synced["shift_secs"].get<double>()) >= 0.001, c.moved) << synced;
    } else {
      ASSERT_EQ(call(*app_, "dj_seek", json{{"deck", 1}, {"positionSecs", 2.0}}).error(), "");
    }
    auto after = record(60);
    after.insert(after.begin(), before.back());  // a jump at the first period is a step from the last
    const float own = largest_step(before);
    ASSERT_GT(own, 0.0f);
    EXPECT_LE(largest_step(after), 2 * own);
    const float level = *std::max_element(before.begin(), before.end());
    if (!c.moved) {
      EXPECT_LT(longest_hush(after, level), 48u) << "a shift of nothing made no dip";
    }
  }
}

TEST(DjFadeStep, AHugeFadeIsSaturatedBeforeItBecomesAClockDuration) {
  EXPECT_EQ(fade_step(1e300), std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(1000000)));
  EXPECT_EQ(fade_step(0.01), std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::milliseconds(1)));
  EXPECT_EQ(fade_step(3.0), std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::milliseconds(100)));
}

}  // namespace
}  // namespace tunevane::app
