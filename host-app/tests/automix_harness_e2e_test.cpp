// Break music in the real program: tunevane-harness plays an automix set into an ALSA file
// device of the test's own, a singer's turn fades it out, and the one-touch play picks
// the set up again at the track the turn interrupted.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.hpp"
#include "dj_harness_fixture.hpp"
#include "harness_client.hpp"
#include "wav_writer.hpp"

namespace tunevane::app {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::HarnessClient;

constexpr std::uint32_t kRate = 48000;

// A tone with a click on every beat.
std::vector<float> beat_track(double secs, double bpm, double hz) {
  const auto frames = static_cast<std::size_t>(secs * kRate);
  std::vector<float> s(2 * frames);
  const double beat = 60.0 / bpm;
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const float v = static_cast<float>(0.2 * std::sin(2 * M_PI * hz * t) + (std::fmod(t, beat) < 0.01 ? 0.6 : 0.0));
    s[2 * i] = s[2 * i + 1] = v;
  }
  return s;
}

class AutomixHarness : public testing::DjHarnessFixture {
 protected:
  AutomixHarness() : DjHarnessFixture("tunevane-automix-harness") {}
  std::string add_break_track(const std::string& name, double bpm, double hz) {
    const std::string p = (dir_ / name).string();
    dj::testing::write_float_wav(p, beat_track(8.0, bpm, hz), 2, kRate);
    EXPECT_EQ(harness_->call("dj_add_deck_track",
                             {{"deck", 0}, {"track", {{"filepath", p}, {"artist", ""}, {"title", name}, {"format", "wav"}}}}),
              nullptr);
    return p;
  }
  json snapshot() { return harness_->call("dj_get_snapshot"); }
  bool deck_playing() {
    const json s = snapshot();
    return s.is_object() && (s["decks"][0]["state"] == "playing" || s["decks"][1]["state"] == "playing");
  }
  template <typename F>
  bool until(F done, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  double loudness(const fs::path& raw) const {
    std::ifstream in(raw, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    double sum = 0;
    const std::size_t n = bytes.size() / 4;
    for (std::size_t i = 0; i < n; ++i) {
      float v;
      std::memcpy(&v, bytes.data() + 4 * i, 4);
      sum += static_cast<double>(v) * v;
    }
    return n ? std::sqrt(sum / static_cast<double>(n)) : 0.0;
  }
  void add_karaoke_song() {
    const fs::path lib = dir_ / "Karaoke";
    fs::create_directories(lib);
    const std::string mp3 = (lib / "Test Band - Turn Song.mp3").string();
    const std::string cmd = "ffmpeg -nostdin -y -loglevel error -f lavfi -i 'sine=frequency=330:duration=6' -ar 48000 "
                            "-ac 2 -c:a libmp3lame -b:a 128k '" + mp3 + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    ASSERT_EQ(harness_->call("scan_library_cmd", {{"libraryPath", lib.string()}})["songs_imported"], 1);
    harness_->call("add_singer", {{"name", "Ann"}});
    harness_->call("add_song_request", {{"songFilepath", "Test Band - Turn Song.mp3"}, {"songTitle", "Turn Song"},
                                        {"songArtist", "Test Band"}, {"singerName", "Ann"}});
  }

};

TEST_F(AutomixHarness, ASetPlaysIntoTheDeviceATurnFadesItAndPlayResumesAtTheInterruptedTrack) {
  const std::string a = add_break_track("a.wav", 120, 220);
  add_break_track("b.wav", 124, 330);
  add_break_track("c.wav", 90, 440);
  ASSERT_EQ(harness_->call("set_crossfade_secs", {{"secs", 1.0}}), nullptr);
  add_karaoke_song();

  const json plan = harness_->call("automix_start");
  ASSERT_TRUE(plan.is_object()) << plan;
  EXPECT_EQ(plan["tracks"].size(), 3u);
  EXPECT_EQ(plan["tracks"][0]["filepath"], a);
  harness_->event("automix-state", [&](const json& s) { return s["current_filepath"] == a && s["running"] == true; });
  ASSERT_TRUE(until([&] { return deck_playing(); })) << snapshot();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // some of it reaches the file
  EXPECT_GT(loudness(dir_ / "djout.raw"), 0.01) << "the set is heard on the DJ device";

  // A singer's turn: the set stops, the decks fade out over the crossfade length.
  harness_->call("start_playing");
  const json idle = harness_->event("automix-state", [](const json& s) { return s["phase"] == "idle"; });
  EXPECT_EQ(idle["resumable"], true);
  ASSERT_TRUE(until([&] { return !deck_playing(); }, std::chrono::seconds(10))) << snapshot();
  EXPECT_FLOAT_EQ(snapshot()["master_gain"].get<float>(), 1.0f) << snapshot();

  // The one-touch play resumes the set at the track the turn interrupted.
  const json resumed = harness_->call("flowgap_play");
  EXPECT_EQ(resumed, "Break music resumed (3 tracks)");
  harness_->event("automix-state", [&](const json& s) { return s["running"] == true && s["current_filepath"] == a; });
  ASSERT_TRUE(until([&] { return deck_playing(); })) << snapshot();

  // The turn again, with a longer fade, and a set started while that fade runs: the music
  // goes on at the gain it had, and the fade's end pauses nothing.
  ASSERT_EQ(harness_->call("set_crossfade_secs", {{"secs", 3.0}}), nullptr);
  harness_->call("start_playing");
  harness_->event("automix-state", [](const json& s) { return s["phase"] == "idle"; });
  const json restarted = harness_->call("automix_start");
  ASSERT_TRUE(restarted.is_object()) << restarted;
  std::this_thread::sleep_for(std::chrono::seconds(5));  // well past the fade's 3 s
  EXPECT_TRUE(deck_playing()) << snapshot();
  EXPECT_FLOAT_EQ(snapshot()["master_gain"].get<float>(), 1.0f) << snapshot();
  EXPECT_EQ(harness_->call("flowgap_stop"), "Break music stopped (fading out)");
}

TEST_F(AutomixHarness, AnalysedTracksHandOverBeatLockedWhereTheirTemposAreCloseAndFadeWhereNot) {
  const std::string a = add_break_track("a.wav", 120, 220);
  const std::string b = add_break_track("b.wav", 124, 330);
  const std::string c = add_break_track("c.wav", 90, 440);
  // Adding a track asks the worker for its analysis, so the plan has the grids.
  for (const std::string& p : {a, b, c})
    harness_->event("dj-analysis-ready", [&](const json& e) { return e["filepath"] == p; }, std::chrono::seconds(60));

  ASSERT_TRUE(harness_->call("automix_start").is_object());
  const auto planned = [](const std::string& from, const std::string& to) {
    return [from, to](const json& s) {
      return s["current_filepath"] == from && s["next_filepath"] == to && !s["transition"].is_null();
    };
  };
  const json first = harness_->event("automix-state", planned(a, b), std::chrono::seconds(30));
  EXPECT_EQ(first["transition"], "beatlocked") << "120 and 124 BPM mix on the beat: " << first;
  const json second = harness_->event("automix-state", planned(b, c), std::chrono::seconds(60));
  EXPECT_EQ(second["transition"], "plain_fade") << "124 and 90 BPM are too far apart: " << second;
  EXPECT_GT(loudness(dir_ / "djout.raw"), 0.01) << "the set is heard on the DJ device";
  EXPECT_EQ(harness_->call("automix_stop"), nullptr);
}

}  // namespace
}  // namespace tunevane::app
