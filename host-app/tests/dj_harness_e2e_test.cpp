// The DJ engine in the real program: tunevane-harness plays into ALSA file devices of the
// test's own, and the test reads back what the devices were given.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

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
#include "signal_fixtures.hpp"
#include "wav_writer.hpp"

namespace tunevane::app {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::HarnessClient;

// Each test gives the harness JSON commands, follows the deck through snapshots or events, and,
// where sound matters, measures the samples that reached the ALSA file devices. The usual path is
// a generated tone loaded on deck 0, the deck settings, play_to_end, and then played and heard to
// fetch the audible part for checks of length, correlation or dominant frequency. Settings have to
// be made before play_to_end, which returns after the tone has run out. A device's file keeps
// growing through a test, so a second playback is found by its offset.
constexpr std::uint32_t kRate = 48000;

class DjHarness : public testing::DjHarnessFixture {
 protected:
  DjHarness() : DjHarnessFixture("tunevane-dj-harness") {}

  std::string write_tone(const std::string& name, double hz, double secs) {
    const std::string p = (dir_ / name).string();
    dj::testing::write_float_wav(p, dj::testing::tone(hz, secs, kRate), 1, kRate);
    return p;
  }
  // The left channel of what a device (the DJ output unless named) was given.
  std::vector<float> played(const std::string& device = "djout") const {
    std::ifstream in(dir_ / (device + ".raw"), std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A frame is two 32-bit floats, 8 bytes. A file of 20 bytes gives two samples, from bytes 0
    // and 8, and the incomplete frame at the end is dropped.
    std::vector<float> left(bytes.size() / 8);
    for (std::size_t i = 0; i < left.size(); ++i) std::memcpy(&left[i], bytes.data() + 8 * i, 4);
    return left;
  }
  // The part that is not silence.
  static std::vector<float> heard(const std::vector<float>& s) {
    // The range is half open and shrinks from both ends, so quiet samples inside the sound stay.
    // Pure silence or an empty input gives an empty vector.
    std::size_t a = 0, b = s.size();
    while (a < b && std::fabs(s[a]) < 1e-4f) ++a;
    while (b > a && std::fabs(s[b - 1]) < 1e-4f) --b;
    return {s.begin() + static_cast<std::ptrdiff_t>(a), s.begin() + static_cast<std::ptrdiff_t>(b)};
  }
  json snapshot() { return harness_->call("dj_get_snapshot"); }
  // Polls every 20 ms and reports a timeout by returning false, leaving the failure to the caller.
  // The condition is tested before the deadline, so one that already holds succeeds at once.
  template <typename F>
  bool until(F done, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  void play_to_end(int deck) {
    EXPECT_EQ(harness_->call("dj_play", {{"deck", deck}}), nullptr);
    // The deck may still be "stopped" from an earlier playback, so waiting for "stopped" alone
    // could end before this one starts. The tone must last well beyond the 20 ms between polls, or
    // the playing state could be missed.
    EXPECT_TRUE(until([&] { return snapshot()["decks"][deck]["state"] == "playing"; }));
    EXPECT_TRUE(until([&] { return snapshot()["decks"][deck]["state"] == "stopped"; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last periods reach the file
  }

};

// Slides b along a and returns the highest normalised correlation, from 0 to 1. Dividing by both
// energies makes the volume irrelevant, and lags with a silent window are skipped because they
// would divide by zero.
double best_correlation(const std::vector<float>& a, const std::vector<float>& b, int max_lag) {
  double best = 0;
  for (int lag = 0; lag <= max_lag; ++lag) {
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i + static_cast<std::size_t>(lag) < a.size() && i < b.size(); ++i) {
      const double x = a[i + static_cast<std::size_t>(lag)], y = b[i];
      ab += x * y, aa += x * x, bb += y * y;
    }
    if (aa > 0 && bb > 0) best = std::max(best, ab / std::sqrt(aa * bb));
  }
  return best;
}

TEST_F(DjHarness, ALoadedTonePlaysIntoTheDevice) {
  const auto path = write_tone("Some_Band - Some_Song.wav", 440, 1.0);
  const json loaded = harness_->call("dj_load_track", {{"deck", 0}, {"filepath", path}});
  EXPECT_EQ(loaded["artist"], "Some Band");
  EXPECT_EQ(loaded["title"], "Some Song");
  EXPECT_NEAR(loaded["duration_secs"].get<double>(), 1.0, 1e-9);
  EXPECT_EQ(harness_->call("dj_set_crossfader", {{"value", 0.0}}), nullptr);
  play_to_end(0);
  const auto out = heard(played());
  // At least 43200 samples must be there before the slice below, which ends at sample 36000.
  ASSERT_GT(out.size(), kRate * 9 / 10);
  const auto ref = dj::testing::tone(440, 0.5, kRate);
  const std::vector<float> middle(out.begin() + kRate / 4, out.begin() + kRate / 4 + kRate / 2);
  // One period of 440 Hz is 109.09 samples. Lags from 0 to 111 cover all of it, so the device may
  // start at any phase of the tone.
  EXPECT_GT(best_correlation(middle, ref, kRate / 440 + 2), 0.99);
  // The output callback's thread asked for real-time scheduling; the snapshot says what it has.
  EXPECT_TRUE(testing::scheduling_matches(*harness_, snapshot()["scheduling"], "dj-output"));
}

TEST_F(DjHarness, KeyLockKeepsThePitchAndMasterPitchMovesIt) {
  const auto path = write_tone("tone.wav", 440, 2.0);
  harness_->call("dj_load_track", {{"deck", 0}, {"filepath", path}});
  harness_->call("dj_set_crossfader", {{"value", 0.0}});
  harness_->call("dj_set_keylock", {{"deck", 0}, {"on", true}});
  harness_->call("dj_set_rate", {{"deck", 0}, {"rate", 1.1}});
  play_to_end(0);
  auto locked = heard(played());
  // Playing 2.0 s at 1.1 times the speed takes about 1.82 s. The length shows that the rate took
  // effect, and the frequency below shows that the pitch did not follow it to 484 Hz.
  EXPECT_NEAR(static_cast<double>(locked.size()) / kRate, 2.0 / 1.1, 0.12);
  const std::vector<float> mid(locked.begin() + kRate / 4, locked.end() - kRate / 4);
  EXPECT_NEAR(audio::testing::dominant_frequency(mid, kRate), 440.0, 2.0);

  // The device's file already holds the first playback. Its length marks where the second one
  // begins, so the two are not measured together.
  const std::size_t before = played().size();
  harness_->call("dj_set_rate", {{"deck", 0}, {"rate", 1.0}});
  // The deck's rate is back at 1.0, which leaves the master pitch as the one change: two semitones
  // up is 440 * 2^(2/12), about 493.9 Hz.
  harness_->call("dj_set_master_transform", {{"rate", 1.0}, {"pitch", 2.0}});
  harness_->call("dj_seek", {{"deck", 0}, {"positionSecs", 0.0}});
  play_to_end(0);
  const auto all = played();
  const auto shifted = heard(std::vector<float>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()));
  ASSERT_GT(shifted.size(), kRate);
  const std::vector<float> mid2(shifted.begin() + kRate / 4, shifted.end() - kRate / 4);
  EXPECT_NEAR(audio::testing::dominant_frequency(mid2, kRate), 493.9, 2.0);
}

TEST_F(DjHarness, StateEventsComeOftenWhilePlayingAndRarelyWhenIdle) {
  const auto path = write_tone("tone.wav", 440, 3.0);
  harness_->call("dj_load_track", {{"deck", 0}, {"filepath", path}});
  harness_->call("dj_play", {{"deck", 0}});
  // The tone lasts 3 s and the pause comes after 2, so it meets a deck that is still playing.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  harness_->call("dj_pause", {{"deck", 0}});
  std::this_thread::sleep_for(std::chrono::milliseconds(1700));
  harness_->call("dj_get_snapshot");
  int playing = 0, paused = 0;
  for (const json& e : harness_->events("dj-state")) {
    if (e["decks"][0]["state"] == "playing") ++playing;
    if (e["decks"][0]["state"] == "paused") ++paused;
  }
  // Two seconds of play at about 30 a second, with room for a loaded machine.
  EXPECT_GT(playing, 30);
  // About 60 events are expected. The upper bound catches a sender that runs faster than its
  // schedule.
  EXPECT_LT(playing, 75);
  EXPECT_GE(paused, 1);
  EXPECT_LE(paused, 5);  // at most two a second in 1.7 s, and the one the pause caught
}

TEST_F(DjHarness, BadInputGetsAClearTextAndChangesNothing) {
  const auto tone = write_tone("tone.wav", 440, 0.5);
  // Deck 0 holds a good track first, so that a refused load has something it could wrongly
  // replace.
  harness_->call("dj_load_track", {{"deck", 0}, {"filepath", tone}});
  std::ofstream(dir_ / "notes.txt") << "not audio\n";
  std::ofstream(dir_ / "empty.mp3");
  // This is 25 minutes of 8-bit samples at 8 kHz, 12,000,000 of them, which passes the 20 minute
  // limit with a fairly small file.
  dj::testing::write_u8_silence_wav((dir_ / "long.wav").string(), 8000u * 60u * 25u, 8000);
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here. The load
  // has to refuse it by its file type.
  ASSERT_EQ(::mkfifo((dir_ / "pipe.mp3").c_str(), 0600), 0);
  const json before = snapshot();
  struct Case {
    std::string cmd;
    json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"dj_play", {{"deck", 2}}, "invalid deck index: 2 (must be 0 or 1)"},
      {"dj_set_eq", {{"deck", 0}, {"band", "Low"}, {"gainDb", 3.0}}, "unknown EQ band: Low"},
      {"dj_set_crossfader_curve", {{"curve", "Sharp"}}, "unknown crossfader curve: Sharp"},
      // The dispatcher refuses a number beyond the 32-bit range before the body runs.
      {"dj_set_master_transform", {{"rate", 1e39}, {"pitch", 0.0}}, "invalid args `rate` for command `dj_set_master_transform`"},
      {"dj_load_track", {{"deck", 0}, {"filepath", (dir_ / "notes.txt").string()}}, "unsupported or unrecognized format: "},
      {"dj_load_track", {{"deck", 0}, {"filepath", (dir_ / "empty.mp3").string()}}, "unsupported or unrecognized format: "},
      {"dj_load_track", {{"deck", 0}, {"filepath", (dir_ / "long.wav").string()}}, "track is longer than 20 minutes"},
      {"dj_load_track", {{"deck", 0}, {"filepath", (dir_ / "pipe.mp3").string()}}, "io: not a regular file"},
  };
  for (const Case& c : cases) {
    const std::string err = harness_->call_error(c.cmd, c.args);
    // Just the beginning is compared, because some of the messages go on after the part given in
    // the table.
    EXPECT_EQ(err.substr(0, c.error.size()), c.error) << c.cmd << " " << c.args;
  }
  const json after = snapshot();
  EXPECT_EQ(after["decks"][0]["track"]["source_key"], tone);
  EXPECT_EQ(after["master_rate"], before["master_rate"]);
  EXPECT_EQ(after["crossfader_curve"], before["crossfader_curve"]);
}

// The DJ output on a device held to 44.1 kHz, the headphone cue on one at 48 kHz: the cue
// takes 0.91875 of a master frame for each of its own.
class DjHarnessTwoRates : public DjHarness {
 protected:
  // SetUp writes the ALSA configuration and starts the harness, and it runs after construction, so
  // these members have to be filled here.
  DjHarnessTwoRates() {
    djout_slave_ = "held44";
    more_devices_ = {"djcue"};
    more_conf_ = std::string("pcm_type.heldrate { lib \"") + TUNEVANE_HELD_RATE_PCM_PLUGIN +
                 "\" }\npcm.held44 { type heldrate rate 44100 }\n";
  }
};

TEST_F(DjHarnessTwoRates, ACueAt48kHzBesideAnOutputAt44_1kHzKeepsThePitch) {
  EXPECT_EQ(harness_->call("dj_set_cue_device", {{"device", "djcue"}}), nullptr);
  const auto path = write_tone("tone.wav", 440, 2.0);
  harness_->call("dj_load_track", {{"deck", 0}, {"filepath", path}});
  const json snap = snapshot();
  EXPECT_EQ(snap["sample_rate"], 44100);
  EXPECT_EQ(snap["cue"]["sample_rate"], 48000);
  EXPECT_EQ(harness_->call("dj_set_crossfader", {{"value", 0.0}}), nullptr);
  EXPECT_EQ(harness_->call("dj_set_cue_enabled", {{"deck", 0}, {"on", true}}), nullptr);
  EXPECT_EQ(harness_->call("dj_set_cue_blend", {{"value", 0.0}}), nullptr);
  play_to_end(0);

  const auto out = heard(played());
  EXPECT_NEAR(static_cast<double>(out.size()) / 44100, 2.0, 0.1);
  // More than one second must be left, so that cutting 11025 frames from each end keeps at least
  // half a second to measure.
  ASSERT_GT(out.size(), 44100u);
  EXPECT_NEAR(audio::testing::dominant_frequency({out.begin() + 11025, out.end() - 11025}, 44100), 440.0, 2.0);
  // A cue read at the wrong step would sound at 479 or 404 Hz.
  const auto cue = heard(played("djcue"));
  // The length catches a wrong step too: 88200 master frames read one for one would last 1.84 s at
  // 48 kHz, outside the tolerance.
  EXPECT_NEAR(static_cast<double>(cue.size()) / kRate, 2.0, 0.1);
  ASSERT_GT(cue.size(), kRate);
  EXPECT_NEAR(audio::testing::dominant_frequency({cue.begin() + 12000, cue.end() - 12000}, kRate), 440.0, 2.0);
}

}  // namespace
}  // namespace tunevane::app
