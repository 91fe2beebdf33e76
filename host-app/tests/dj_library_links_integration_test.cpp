// The DJ library and the DJ engine joined by setup: a set-up program whose engine runs
// on the test's own audio layer, driven period by period, with the real analysis.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <thread>

#include "common/temp_dir.hpp"
#include "fake_audio_layer.hpp"
#include "host-app/app.hpp"
#include "host-app/dj/dj_host.hpp"
#include "host-app/dj/library/dj_settings.hpp"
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

constexpr std::uint32_t kRate = 48000;
constexpr int kFrames = 256;

// Mono clicks at `bpm`, the first at 0.25 s.
std::vector<float> clicks(double bpm, double seconds) {
  std::vector<float> out(static_cast<std::size_t>(seconds * kRate), 0.0f);
  for (double t = 0.25; t < seconds; t += 60.0 / bpm) {
    const auto start = static_cast<std::size_t>(t * kRate);
    for (std::size_t i = 0; i < 480 && start + i < out.size(); ++i)
      out[start + i] = static_cast<float>(0.8 * std::exp(-static_cast<double>(i) / 80.0) *
                                          std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / kRate));
  }
  return out;
}

class DjLibraryJoined : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = App::create({events_, make_memory_secret_store()});
    ASSERT_TRUE(setup(*app_, SetupOptions{dir_ / "data"}).ok());
    dj_ = app_->states().get<DjHostState>();
    dj_->audio_layer = layer_;
    dj_->library->now = [this] { return std::chrono::steady_clock::time_point{} + tap_clock_; };
  }
  void TearDown() override { call(*app_, "dj_stop"); }
  void play_for(double seconds) {
    for (int i = 0; i < static_cast<int>(seconds * kRate / kFrames); ++i) layer_->period("default", kFrames);
  }
  json deck(int d) {
    layer_->period("default", kFrames);  // the engine takes its commands in a period
    return call(*app_, "dj_get_snapshot").value()["decks"][d];
  }
  bool analysis_ready(const std::string& path) {
    for (int i = 0; i < 3000; ++i) {
      for (const auto& e : events_->events())
        if (e.name == "dj-analysis-ready" && json::parse(e.payload_json)["filepath"] == path) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  TempDir dir_;
  std::shared_ptr<testing::RecordingEventSink> events_ = std::make_shared<testing::RecordingEventSink>();
  std::shared_ptr<App> app_;
  std::shared_ptr<DjHostState> dj_;
  std::shared_ptr<dj::testing::FakeAudioLayer> layer_ =
      std::make_shared<dj::testing::FakeAudioLayer>(std::map<std::string, std::uint32_t>{{"default", kRate}});
  std::chrono::steady_clock::duration tap_clock_{};
};

TEST_F(DjLibraryJoined, AnalysisTapsAndCuesReachTheDecks) {
  const std::string track = (dir_ / "Clicker - Steady.wav").string();
  dj::testing::write_float_wav(track, clicks(120, 12), 1, kRate);

  // A first load finds nothing stored and asks for the analysis, which reaches the deck.
  json loaded = call(*app_, "dj_load_track", json{{"deck", 0}, {"filepath", track}}).value();
  EXPECT_TRUE(loaded["bpm"].is_null());
  ASSERT_TRUE(analysis_ready(track));
  json info = deck(0)["track"];
  ASSERT_TRUE(info["bpm"].is_number()) << info;
  EXPECT_NEAR(info["bpm"].get<double>(), 120.0, 1.0);
  EXPECT_FALSE(info["grid_manual"].get<bool>());

  // A second load of the file takes the stored analysis at once.
  loaded = call(*app_, "dj_load_track", json{{"deck", 1}, {"filepath", track}}).value();
  ASSERT_TRUE(loaded["bpm"].is_number()) << loaded;
  EXPECT_NEAR(loaded["bpm"].get<double>(), 120.0, 1.0);

  // Taps every 0.4 s of playback put a hand-set grid on both decks holding the file.
  ASSERT_EQ(call(*app_, "dj_play", json{{"deck", 0}}).error(), "");
  for (int tap = 0; tap < 5; ++tap) {
    play_for(0.4);
    tap_clock_ += 400ms;
    ASSERT_EQ(call(*app_, "dj_tap_beatgrid", json{{"deck", 0}}).error(), "");
  }
  for (int d : {0, 1}) {
    info = deck(d)["track"];
    EXPECT_TRUE(info["grid_manual"].get<bool>()) << d << " " << info;
    EXPECT_NEAR(info["bpm"].get<double>(), 150.0, 2.0) << d;
    EXPECT_EQ(info["title"], "Steady") << d;
  }

  // A cue set here is where a jump takes the deck back to.
  const double cue = call(*app_, "dj_set_cue", json{{"deck", 0}, {"slot", 1}}).value()["position_secs"].get<double>();
  play_for(1.0);
  ASSERT_GT(deck(0)["position_secs"].get<double>(), cue + 0.9);
  ASSERT_EQ(call(*app_, "dj_jump_cue", json{{"deck", 0}, {"slot", 1}}).error(), "");
  EXPECT_NEAR(deck(0)["position_secs"].get<double>(), cue, 0.05);
  EXPECT_EQ(call(*app_, "dj_jump_cue", json{{"deck", 0}, {"slot", 2}}).error(), "Cue slot is empty");
}

// A cue device set while the engine runs takes effect at once: the engine is stopped
// and started again from the stored settings.
TEST_F(DjLibraryJoined, ACueDeviceSetWhileTheEngineRunsRestartsIt) {
  auto layer = std::make_shared<dj::testing::FakeAudioLayer>(
      std::map<std::string, std::uint32_t>{{"default", kRate}, {"Phones", 44100}});
  dj_->audio_layer = layer;
  const auto engine = [&] {
    std::lock_guard lock(dj_->engine_mutex);
    return dj_->engine;
  };
  ASSERT_EQ(call(*app_, "dj_set_cue_device", json{{"device", "Phones"}}).json_text, "null");
  EXPECT_FALSE(engine()) << "a stopped engine stays stopped";

  ASSERT_EQ(call(*app_, "dj_set_cue_device", json{{"device", nullptr}}).json_text, "null");
  ASSERT_EQ(call(*app_, "dj_start").json_text, "null");
  const std::string track = (dir_ / "Tone - One.wav").string();
  dj::testing::write_float_wav(track, dj::testing::tone(440, 1, kRate), 1, kRate);
  ASSERT_EQ(call(*app_, "dj_load_track", json{{"deck", 0}, {"filepath", track}}).error(), "");
  const auto first = engine();
  ASSERT_EQ(call(*app_, "dj_set_cue_device", json{{"device", "Phones"}}).json_text, "null");
  ASSERT_TRUE(engine());
  EXPECT_NE(engine().get(), first.get()) << "a new engine";
  layer->period("default", kFrames);
  const json snapshot = call(*app_, "dj_get_snapshot").value();
  EXPECT_EQ(snapshot["cue"]["configured"], true) << snapshot;
  EXPECT_EQ(snapshot["cue"]["device_name"], "Phones");
  EXPECT_EQ(snapshot["cue"]["sample_rate"], 44100);
  EXPECT_EQ(snapshot["cue"]["error"], nullptr);
  EXPECT_EQ(snapshot["decks"][0]["state"], "empty") << "the new engine starts without the old tracks";

  // The output device named in the settings has gone: the cue device is kept, the
  // engine stays stopped, and the window hears why.
  ASSERT_TRUE(upsert_app_setting(catalog_db_path(*app_), "dj_output_device", "Gone").ok());
  EXPECT_EQ(call(*app_, "dj_set_cue_device", json{{"device", "Phones"}}).error(),
            "Saved, but the DJ engine could not start with that cue device: output device not found: Gone");
  EXPECT_FALSE(engine());
  EXPECT_EQ(call(*app_, "dj_get_cue_device").json_text, "\"Phones\"");
  const auto events = events_->events();
  const auto told = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.name == "dj-engine-error"; });
  ASSERT_NE(told, events.end());
  EXPECT_EQ(json::parse(told->payload_json), (json{{"message", "output device not found: Gone"}}));
}

}  // namespace
}  // namespace tunevane::app
