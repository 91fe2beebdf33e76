// A song that starts while a fade runs, through the real program on ALSA file devices:
// the host's Stop fading a song out, a song sung now waiting for the one before it to
// fade, or a turn's song fading in over break music, and then a turn start, a resumed
// turn, a song sung now or a file played. Whatever the fade had left to do must not land
// on the song that started: 4 s later that song plays at its full level. The night's first
// turn over break music is heard whole, and songs after an output that failed keep its
// level. Each song is a tone of its own, so what the device plays names the song.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "dj_harness_fixture.hpp"
#include "harness_client.hpp"
#include "wav_writer.hpp"

namespace tunevane::app {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kMeasured = kRate / 5;  // 200 ms: whole cycles of every tone below

enum class Fade { Stop, SingNow, BreakMusic };
enum class Start { Turn, Resume, PlayNow, PlayFile };

struct Song {
  const char* file;
  const char* title;
  double hz;
  const char* singer = nullptr;  // who has it queued
};
const Song kOld{"Test Band - Old Song.mp3", "Old Song", 330.0};
const Song kAnn{"Test Band - Ann Song.mp3", "Ann Song", 440.0, "Ann"};
const Song kBob{"Test Band - Bob Song.mp3", "Bob Song", 550.0, "Bob"};
const Song kCy{"Test Band - Cy Song.mp3", "Cy Song", 660.0, "Cy"};
const Song kFile{"Test Band - File Song.mp3", "File Song", 770.0};
const Song* const kSongs[] = {&kOld, &kAnn, &kBob, &kCy, &kFile};

// The amplitude of `hz` over the samples.
double tone_level(const std::vector<float>& mono, double hz) {
  std::complex<double> sum = 0.0;
  for (std::size_t i = 0; i < mono.size(); ++i)
    sum += static_cast<double>(mono[i]) * std::polar(1.0, -2.0 * std::numbers::pi * hz * double(i) / kRate);
  return mono.empty() ? 0.0 : 2.0 * std::abs(sum) / static_cast<double>(mono.size());
}

struct Case {
  Fade fade;
  Start start;
  const Song* heard;  // the song playing at full level 4 s after the start
  // How far into that song it is by then at least: a song that started at once has played
  // about 4 s, one that waited for a fade to end about 1 s; less, and it began again.
  double played_secs;
  const char* refused = nullptr;  // the start's error, where the show refuses it
};

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  static const std::map<Fade, std::string> fades{{Fade::Stop, "StopFade"}, {Fade::SingNow, "SingNowFade"},
                                                 {Fade::BreakMusic, "BreakMusicFade"}};
  static const std::map<Start, std::string> starts{{Start::Turn, "StartTurn"}, {Start::Resume, "Resume"},
                                                   {Start::PlayNow, "PlayNow"}, {Start::PlayFile, "PlayFile"}};
  return fades.at(info.param.fade) + "_" + starts.at(info.param.start);
}

class SongStartDuringAFade : public testing::DjHarnessFixture, public ::testing::WithParamInterface<Case> {
 protected:
  SongStartDuringAFade() : DjHarnessFixture("tunevane-start-fades") {}

  void SetUp() override {
    DjHarnessFixture::SetUp();
    fs::create_directories(lib_);
    for (const Song* song : kSongs) {
      const std::string cmd = "ffmpeg -nostdin -y -loglevel error -f lavfi -i sine=f=" + std::to_string(song->hz) +
                              ":d=20:r=48000 -ac 2 -c:a libmp3lame -b:a 192k '" + (lib_ / song->file).string() + "'";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    ASSERT_EQ(harness_->call("scan_library_cmd", {{"libraryPath", lib_.string()}})["songs_imported"], 5);
    for (const Song* song : {&kAnn, &kBob, &kCy}) {
      harness_->call("add_singer", {{"name", song->singer}});
      harness_->call("add_song_request", {{"songFilepath", song->file}, {"songTitle", song->title},
                                          {"songArtist", "Test Band"}, {"singerName", song->singer}});
    }
    ASSERT_EQ(harness_->call("set_crossfade_secs", {{"secs", 3.0}}), nullptr);
    full_level_ = decoded_level(kAnn);
    ASSERT_GT(full_level_, 0.05);
  }

  // A song's tone as ffmpeg decodes it, away from its ends: its level at full volume.
  double decoded_level(const Song& song) const {
    const fs::path raw = dir_ / "decoded.raw";
    const std::string cmd = "ffmpeg -nostdin -y -loglevel error -i '" + (lib_ / song.file).string() +
                            "' -ss 5 -t 0.2 -f f32le -ac 2 -ar 48000 '" + raw.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream in(raw, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> left(bytes.size() / (2 * sizeof(float)));
    for (std::size_t i = 0; i < left.size(); ++i) std::memcpy(&left[i], bytes.data() + 2 * i * sizeof(float), sizeof(float));
    return tone_level(left, song.hz);
  }

  template <typename F>
  bool until(F done, std::chrono::seconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  json info() { return harness_->call("audio_get_info"); }
  // Waits while reading what the program writes: a program whose events nobody reads
  // would stall once its pipe is full.
  void wait(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
      (void)info();
      std::this_thread::sleep_for(20ms);
    }
  }
  void until_playing() {
    ASSERT_TRUE(until([&] { return info()["state"] == "playing"; })) << info();
    wait(1s);
  }
  std::string request_of(const std::string& singer) {
    const json view = harness_->call("get_line_view");
    for (const json& slot : view["slots"])
      if (slot["names"] == json::array({singer})) return slot["request_id"].get<std::string>();
    ADD_FAILURE() << singer << " has no request in the line";
    return {};
  }
  // The left channel of the last `frames` frames the default device wrote.
  std::vector<float> last_heard(std::size_t frames) const {
    std::ifstream in(dir_ / "default.raw", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t total = bytes.size() / (2 * sizeof(float));
    std::vector<float> out;
    for (std::size_t i = total > frames ? total - frames : 0; i < total; ++i) {
      float v;
      std::memcpy(&v, bytes.data() + i * 2 * sizeof(float), sizeof v);
      out.push_back(v);
    }
    return out;
  }

  // Ann's turn, interrupted by the program's end: the show comes back with it to resume.
  void leave_a_turn_to_resume() {
    harness_->call("start_playing");
    until_playing();
    const fs::path session = dir_ / "data" / "session_state.json";
    ASSERT_TRUE(until([&] {
      (void)info();
      std::ifstream in(session);
      const json saved = json::parse(in, nullptr, false);
      return saved.is_object() && saved.contains("resumable_turn") && saved["resumable_turn"].is_object();
    }));
    harness_->kill();
    harness_ = std::make_unique<testing::HarnessClient>(dir_ / "data");
    ASSERT_TRUE(harness_->call("get_resumable_turn").is_object());
  }

  void start_break_music() {
    const std::string track = (dir_ / "break.wav").string();
    std::vector<float> tone(2 * 20 * kRate);
    for (std::size_t i = 0; i < tone.size(); ++i)
      tone[i] = static_cast<float>(0.2 * std::sin(2 * std::numbers::pi * 220.0 * double(i / 2) / kRate));
    dj::testing::write_float_wav(track, tone, 2, kRate);
    harness_->call("dj_add_deck_track",
                   {{"deck", 0}, {"track", {{"filepath", track}, {"artist", ""}, {"title", "Break"}, {"format", "wav"}}}});
    ASSERT_TRUE(harness_->call("automix_start").is_object());
    ASSERT_TRUE(until([&] {
      const json s = harness_->call("dj_get_snapshot");
      return s.is_object() && (s["decks"][0]["state"] == "playing" || s["decks"][1]["state"] == "playing");
    }));
  }

  void begin(Fade fade) {
    switch (fade) {
      case Fade::Stop:
        harness_->call("audio_play_file", {{"filePath", (lib_ / kOld.file).string()}});
        until_playing();
        harness_->call("audio_stop");
        break;
      case Fade::SingNow:
        harness_->call("audio_play_file", {{"filePath", (lib_ / kOld.file).string()}});
        until_playing();
        harness_->call("play_request_now", {{"requestId", request_of("Bob")}});
        break;
      case Fade::BreakMusic:
        start_break_music();
        harness_->call("start_playing");  // Ann's turn fades in as the break music fades out
        break;
    }
  }

  // Answers the start's error text, or the empty text.
  std::string start(Start how, Fade during) {
    auto answer = [&](const std::string& cmd, json args = json::object()) {
      const json line = harness_->answer_of(harness_->send(cmd, std::move(args)));
      return line.contains("err") ? line["err"].get<std::string>() : std::string();
    };
    switch (how) {
      case Start::Turn: return answer("start_playing");
      case Start::Resume: return answer("resume_turn");
      case Start::PlayNow: return answer("play_request_now", {{"requestId", request_of(sung_now(during)->singer)}});
      case Start::PlayFile: return answer("audio_play_file", {{"filePath", (lib_ / kFile.file).string()}});
    }
    return {};
  }

  // Whose song is sung now during each fade: one still waiting in the line.
  static const Song* sung_now(Fade during) {
    return during == Fade::Stop ? &kAnn : during == Fade::SingNow ? &kCy : &kBob;
  }

  fs::path lib_ = dir_ / "Karaoke";
  double full_level_ = 0.0;
};

TEST_P(SongStartDuringAFade, TheSongThatStartedPlaysAtFullLevelFourSecondsLater) {
  const Case& c = GetParam();
  if (c.start == Start::Resume) leave_a_turn_to_resume();
  begin(c.fade);
  wait(500ms);
  EXPECT_EQ(start(c.start, c.fade), c.refused ? c.refused : "");
  wait(4s);

  const std::vector<float> heard = last_heard(kMeasured);
  ASSERT_EQ(heard.size(), kMeasured);
  for (const Song* song : kSongs) {
    const double level = tone_level(heard, song->hz) / full_level_;
    if (song == c.heard) {
      EXPECT_NEAR(level, 1.0, 0.1) << song->title << " plays at " << level << " of its level";
    } else {
      EXPECT_LT(level, 0.05) << song->title << " is still heard";
    }
  }
  const json now = info();
  EXPECT_EQ(now["state"], "playing") << now;
  EXPECT_GE(now["position"].get<double>(), c.played_secs) << "the song started over";
  EXPECT_EQ(now["volume"], 1.0) << "the host's volume is where it was";
  if (c.fade == Fade::SingNow && c.start == Start::PlayNow) {
    // Bob's song never sounded: his turn went back to him, his song waits in his place.
    const json view = harness_->call("get_line_view");
    for (const json& slot : view["slots"])
      if (slot["names"] == json::array({"Bob"})) {
        EXPECT_EQ(slot["song_title"], kBob.title);
      }
  }
}

constexpr const char* kNothingToResume = "Nothing to resume";

INSTANTIATE_TEST_SUITE_P(
    EveryStartDuringEveryFade, SongStartDuringAFade,
    ::testing::Values(Case{Fade::Stop, Start::Turn, &kAnn, 3.5}, Case{Fade::Stop, Start::Resume, &kAnn, 3.5},
                      Case{Fade::Stop, Start::PlayNow, &kAnn, 0.5}, Case{Fade::Stop, Start::PlayFile, &kFile, 3.5},
                      // The song sung now has its turn: a start replays it, and a resume is
                      // refused, as it is after any song sung now; the fade's song follows.
                      Case{Fade::SingNow, Start::Turn, &kBob, 3.5},
                      Case{Fade::SingNow, Start::Resume, &kBob, 0.5, kNothingToResume},
                      Case{Fade::SingNow, Start::PlayNow, &kCy, 0.5}, Case{Fade::SingNow, Start::PlayFile, &kFile, 3.5},
                      Case{Fade::BreakMusic, Start::Turn, &kAnn, 3.5},
                      Case{Fade::BreakMusic, Start::Resume, &kAnn, 3.5, kNothingToResume},
                      Case{Fade::BreakMusic, Start::PlayNow, &kBob, 0.5},
                      Case{Fade::BreakMusic, Start::PlayFile, &kFile, 3.5}),
    case_name);

// The night as a host runs it: break music on the DJ output, then the first turn, and the
// room hears that song whole from where it came in; after a try of an output that cannot
// play and a switch back, the next song plays at the level of the first.
class FirstSongOverBreakMusic : public SongStartDuringAFade {
 protected:
  void SetUp() override {
    // An output whose writes fail, as a full disk behind a file device does.
    more_conf_ = "pcm.full { type file slave.pcm \"null\" format \"raw\" file \"/dev/full\" }\n";
    SongStartDuringAFade::SetUp();
    // Most songs are made at 44.1 kHz: the first one is resampled on its way out.
    const std::string cmd = "ffmpeg -nostdin -y -loglevel error -f lavfi -i sine=f=" + std::to_string(kAnn.hz) +
                            ":d=20:r=44100 -ac 2 -c:a libmp3lame -b:a 192k '" + (lib_ / kAnn.file).string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // The left channel of all the default device's file holds.
  std::vector<float> everything_heard() const { return last_heard(std::numeric_limits<std::size_t>::max() / 4); }
  std::size_t frames_heard() const { return fs::file_size(dir_ / "default.raw") / (2 * sizeof(float)); }
  // The loudest `hz` over 200 ms anywhere in the file, against the songs' full level: an
  // output opened anew begins its file again, so a song is looked for all through it.
  double loudest(double hz) const {
    const std::vector<float> all = everything_heard();
    double most = 0.0;
    for (std::size_t w = 0; w + kMeasured <= all.size(); w += kMeasured / 4)
      most = std::max(most, tone_level(std::vector<float>(all.begin() + w, all.begin() + w + kMeasured), hz));
    return most / full_level_;
  }
};

TEST_F(FirstSongOverBreakMusic, IsHeardWholeAndLaterSongsKeepItsLevel) {
  start_break_music();
  wait(1s);
  const std::size_t before = frames_heard();
  ASSERT_EQ(start(Start::Turn, Fade::BreakMusic), "");
  wait(5s);
  const std::vector<float> all = everything_heard();
  std::size_t at = before;
  while (at < all.size() && std::fabs(all[at]) < 1e-3f) ++at;
  ASSERT_LT(at, all.size()) << "the first song was not heard";
  std::size_t run = 0, longest = 0, longest_at = 0;
  for (std::size_t f = at; f < all.size(); ++f) {
    run = std::fabs(all[f]) < 1e-4f ? run + 1 : 0;
    if (run > longest) longest = run, longest_at = f - run + 1;
  }
  EXPECT_LT(longest, kRate / 100) << "silent for " << double(longest) / kRate << " s from "
                                  << double(longest_at - at) / kRate << " s into the first song";
  const double first = tone_level(last_heard(kMeasured), kAnn.hz) / full_level_;
  EXPECT_NEAR(first, 1.0, 0.1) << "the first song plays at " << first << " of its level";

  struct Case {
    const char* failing;
    const Song* next;
  };
  for (const Case& c : {Case{"missing", &kFile}, Case{"full", &kOld}}) {
    SCOPED_TRACE(c.failing);
    ASSERT_EQ(harness_->call("audio_set_output_device", {{"device", c.failing}}), nullptr);
    harness_->call("audio_play_file", {{"filePath", (lib_ / kCy.file).string()}});
    wait(1s);
    ASSERT_EQ(harness_->call("audio_set_output_device", {{"device", nullptr}}), nullptr);
    harness_->call("audio_play_file", {{"filePath", (lib_ / c.next->file).string()}});
    until_playing();
    wait(2s);
    const double later = loudest(c.next->hz);
    EXPECT_NEAR(later, 1.0, 0.1) << "after the switch back a song plays at " << later << " of its level";
    EXPECT_EQ(info()["volume"], 1.0);
  }
}

}  // namespace
}  // namespace tunevane::app
