// The karaoke player through the real tunevane-harness program, whose default output is
// an ALSA device of the test's own that writes what it plays to a file: catalog songs
// started with audio_play_file are heard in that file as they were decoded, a key change
// moves the tone, a speed change shortens what follows by the speed the stage plays at,
// and a pause holds the song where it was.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "catalog_test_files.hpp"
#include "common/temp_dir.hpp"
#include "harness_client.hpp"
#include "signal_fixtures.hpp"

namespace tunevane::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HarnessClient;

constexpr uint32_t kRate = 48000;   // the file device's rate: nothing is resampled
constexpr size_t kPeriod = 480;     // the output's period, 10 ms
constexpr float kHeard = 1e-4f;     // a sample above this is the song, not silence

// A song's sound as the test makes it: one channel, copied to both of the stereo file's.
using Mono = std::vector<float>;

void write_mp3(const fs::path& path, const Mono& mono) {
  fs::create_directories(path.parent_path());
  const fs::path raw = path.string() + ".raw";
  {
    std::ofstream out(raw, std::ios::binary);
    for (float v : mono) {
      out.write(reinterpret_cast<const char*>(&v), sizeof v);
      out.write(reinterpret_cast<const char*>(&v), sizeof v);
    }
  }
  const std::string cmd = "ffmpeg -nostdin -y -loglevel error -f f32le -ar 48000 -ac 2 -i '" + raw.string() +
                          "' -c:a libmp3lame -b:a 192k '" + path.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  fs::remove(raw);
}

// The left channel of the file as ffmpeg decodes it, independently of the program.
Mono decoded(const fs::path& mp3) {
  const fs::path raw = mp3.string() + ".decoded";
  const std::string cmd = "ffmpeg -nostdin -y -loglevel error -i '" + mp3.string() + "' -f f32le -ac 2 -ar 48000 '" +
                          raw.string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream in(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> stereo(bytes.size() / sizeof(float));
  std::memcpy(stereo.data(), bytes.data(), stereo.size() * sizeof(float));
  return audio::testing::channel_of(stereo, 2, 0);
}

// A 440 Hz tone whose loudness swells, so that no stretch of it repeats another.
Mono swelling_tone(double seconds) {
  Mono out(static_cast<size_t>(seconds * kRate));
  for (size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / kRate;
    out[i] = static_cast<float>(0.5 * (0.6 + 0.4 * std::sin(2 * std::numbers::pi * 1.3 * t)) *
                                std::sin(2 * std::numbers::pi * 440.0 * t));
  }
  return out;
}

// A steady 440 Hz tone, silent for 100 ms at the start of every whole second after the
// first: the gaps mark the song's own time in what the device plays.
Mono marked_tone(double seconds) {
  Mono out(static_cast<size_t>(seconds * kRate));
  for (size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / kRate;
    const bool gap = t >= 1.0 && std::fmod(t, 1.0) < 0.1;
    out[i] = gap ? 0.0f : static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440.0 * t));
  }
  return out;
}

// From the first sample heard to the last.
Mono heard_part(const Mono& s) {
  size_t first = 0, last = s.size();
  while (first < s.size() && std::fabs(s[first]) <= kHeard) ++first;
  while (last > first && std::fabs(s[last - 1]) <= kHeard) --last;
  return Mono(s.begin() + static_cast<std::ptrdiff_t>(first), s.begin() + static_cast<std::ptrdiff_t>(last));
}

// Without the runs of exact silence a paused sink leaves (no song has 50 ms of zeros).
Mono without_pauses(const Mono& s, size_t* removed) {
  Mono out;
  *removed = 0;
  for (size_t i = 0; i < s.size();) {
    size_t run = 0;
    while (i + run < s.size() && s[i + run] == 0.0f) ++run;
    if (run >= kRate / 20) *removed += run;
    else out.insert(out.end(), s.begin() + static_cast<std::ptrdiff_t>(i), s.begin() + static_cast<std::ptrdiff_t>(i + run));
    i += run;
    if (i < s.size()) out.push_back(s[i++]);
  }
  return out;
}

double correlation(const Mono& a, const Mono& b) {
  const size_t n = std::min(a.size(), b.size());
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < n; ++i) {
    ab += static_cast<double>(a[i]) * b[i];
    aa += static_cast<double>(a[i]) * a[i];
    bb += static_cast<double>(b[i]) * b[i];
  }
  return ab / std::sqrt(aa * bb);
}

// The centres of the quiet stretches of 40 ms or more, where a 5 ms RMS taken every half
// millisecond falls below a tenth of the tone's level; shorter dips, such as where a
// rebuilt chain starts, are no gaps.
std::vector<double> gap_centres(const Mono& s) {
  constexpr size_t kWindow = kRate / 200, kStep = kRate / 2000;
  std::vector<double> centres;
  std::optional<size_t> start;
  for (size_t w = 0; w + kWindow <= s.size(); w += kStep) {
    const bool quiet = audio::testing::rms(s.data() + w, kWindow) < 0.035;
    if (quiet && !start) start = w;
    if (!quiet && start) {
      if (w - *start >= kRate / 25) centres.push_back((static_cast<double>(*start) + static_cast<double>(w) + kWindow) / 2.0);
      start.reset();
    }
  }
  return centres;
}

class PlaybackHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program opens its default device as it starts, so the configuration is in the
    // environment it inherits. The default is listed second on purpose.
    std::ofstream(dir_ / "asound.conf") << "pcm.second { type file slave.pcm \"null\" format \"raw\" file \""
                                        << (dir_ / "second.raw").string()
                                        << "\" hint { show on description \"Second\" } }\n"
                                        << "pcm.!default { type file slave.pcm \"null\" format \"raw\" file \""
                                        << raw_.string() << "\" hint { show on description \"Default\" } }\n"
                                        << "pcm.null { type null }\n";
    setenv("ALSA_CONFIG_PATH", (dir_ / "asound.conf").c_str(), 1);
    harness_ = std::make_unique<HarnessClient>(dir_ / "data");
  }

  void TearDown() override {
    if (harness_) {
      EXPECT_EQ(harness_->finish(), 0);
    }
    unsetenv("ALSA_CONFIG_PATH");
  }

  // Scans the library and answers each song's absolute path as the catalog holds it.
  std::string catalog_path(const std::string& query) {
    json found = harness_->call("search_songs_cmd", {{"query", query}, {"page", 1}, {"pageSize", 10}});
    EXPECT_EQ(found["total_count"], 1) << query;
    if (found["songs"].empty()) return {};
    return (lib_ / found["songs"][0]["filepath"].get<std::string>()).string();
  }

  // The left channel of what the device wrote from frame `from` on.
  Mono played_since(size_t from) const {
    std::ifstream in(raw_, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t frames = bytes.size() / (2 * sizeof(float));
    Mono out;
    for (size_t i = from; i < frames; ++i) {
      float v;
      std::memcpy(&v, bytes.data() + i * 2 * sizeof(float), sizeof v);
      out.push_back(v);
    }
    return out;
  }
  size_t frames_played() const {
    std::error_code ec;
    const auto size = fs::file_size(raw_, ec);
    return ec ? 0 : static_cast<size_t>(size) / (2 * sizeof(float));
  }

  // Ends the program and starts it again on the same data folder, with `conf` as its ALSA
  // configuration when one is given.
  void restart(const std::string& conf = {}) {
    EXPECT_EQ(harness_->finish(), 0);
    if (!conf.empty()) std::ofstream(dir_ / "asound.conf") << conf;
    harness_ = std::make_unique<HarnessClient>(dir_ / "data");
  }

  json info() { return harness_->call("audio_get_info"); }
  double position() { return info()["position"].get<double>(); }

  template <typename F>
  bool until(F done, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // Plays the song to its end and answers what the device played of it. The song is over
  // once the player says so and half a second of silence followed it.
  Mono play_to_end(const std::string& path, const std::function<void()>& meanwhile = {}) {
    const size_t from = frames_played();
    EXPECT_EQ(harness_->call("audio_play_file", {{"filePath", path}}), nullptr);
    if (!until([&] { return info()["state"] == "playing"; }, std::chrono::seconds(20))) {
      ADD_FAILURE() << path << " did not play: " << info()["last_error"];
      return {};
    }
    if (meanwhile) meanwhile();
    EXPECT_TRUE(until([&] { return info()["state"] == "stopped"; })) << path;
    EXPECT_TRUE(until([&] {
      const Mono all = played_since(from);
      size_t tail = 0;
      while (tail < all.size() && all[all.size() - 1 - tail] == 0.0f) ++tail;
      return tail > kRate / 2 && tail < all.size();
    }));
    return heard_part(played_since(from));
  }

  TempDir dir_{"tunevane-playback"};
  fs::path raw_ = dir_ / "default.raw";
  fs::path lib_ = dir_ / "Karaoke";
  std::unique_ptr<HarnessClient> harness_;
};

TEST_F(PlaybackHarness, CatalogSongsPlayAsDecodedAndAPauseHoldsTheSong) {
  const Mono tone = swelling_tone(3.0);
  write_mp3(lib_ / "Test Band - Paired Tone.mp3", tone);
  testing::write_file(lib_ / "Test Band - Paired Tone.cdg", std::string(3 * 7200, '\0'));
  write_mp3(dir_ / "song.mp3", tone);
  std::ifstream mp3(dir_ / "song.mp3", std::ios::binary);
  const std::string mp3_bytes((std::istreambuf_iterator<char>(mp3)), std::istreambuf_iterator<char>());
  testing::write_zip(lib_ / "Test Band - Zipped Tone.zip", {{"song.mp3", mp3_bytes}, {"song.cdg", std::string(3 * 7200, '\0')}});
  const Mono expected = heard_part(decoded(dir_ / "song.mp3"));
  ASSERT_GT(expected.size(), 2 * kRate);

  EXPECT_EQ(harness_->call("audio_list_output_devices"), (json{"default", "second"}));
  ASSERT_EQ(harness_->call("scan_library_cmd", {{"libraryPath", lib_.string()}})["songs_imported"], 2);

  size_t paused_frames = 0;
  size_t heard_at_pause = 0;
  const Mono paired = play_to_end(catalog_path("paired"), [&] {
    ASSERT_TRUE(until([&] { return position() > 1.0; }));
    EXPECT_EQ(harness_->call("audio_pause"), nullptr);
    ASSERT_TRUE(until([&] { return info()["state"] == "paused"; }));
    const double held = position();
    // What the output had queued before the pause reaches the file first.
    const size_t at_pause = frames_played();
    ASSERT_TRUE(until([&] { return frames_played() > at_pause + kRate / 4; }));
    heard_at_pause = heard_part(played_since(0)).size();
    const size_t settled = frames_played();
    ASSERT_TRUE(until([&] { return frames_played() > settled + kRate; }));
    EXPECT_EQ(heard_part(played_since(0)).size(), heard_at_pause) << "a second of output while paused adds no song";
    EXPECT_EQ(position(), held);
    EXPECT_EQ(harness_->call("audio_resume"), nullptr);
  });
  const Mono resumed = without_pauses(paired, &paused_frames);
  EXPECT_GT(paused_frames, kRate) << "the pause shows as silence in the middle of the song";
  EXPECT_LE(std::abs(static_cast<long>(resumed.size()) - static_cast<long>(expected.size())), static_cast<long>(kPeriod))
      << "heard " << resumed.size() << " frames, decoded " << expected.size();
  EXPECT_GT(correlation(resumed, expected), 0.99) << "resumed where it paused, nothing lost or repeated";
  EXPECT_TRUE(info()["has_cdg"].get<bool>());
  // The output's thread asked for real-time scheduling, and what it reports is what it has.
  EXPECT_TRUE(testing::scheduling_matches(*harness_, info()["scheduling"], "karaoke-output"));

  const Mono zipped = play_to_end(catalog_path("zipped"));
  EXPECT_LE(std::abs(static_cast<long>(zipped.size()) - static_cast<long>(expected.size())), static_cast<long>(kPeriod))
      << "heard " << zipped.size() << " frames, decoded " << expected.size();
  EXPECT_GT(correlation(zipped, expected), 0.99);
  RecordProperty("paired_frames", std::to_string(resumed.size()));
  RecordProperty("zipped_frames", std::to_string(zipped.size()));
  RecordProperty("decoded_frames", std::to_string(expected.size()));
  RecordProperty("paired_correlation", std::to_string(correlation(resumed, expected)));
  RecordProperty("zipped_correlation", std::to_string(correlation(zipped, expected)));
}

TEST_F(PlaybackHarness, AKeyChangeDuringPlayMovesTheToneAfterTheReRender) {
  Mono tone(static_cast<size_t>(4.0 * kRate));
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440.0 * i / kRate));
  write_mp3(lib_ / "Test Band - Steady Tone.mp3", tone);
  ASSERT_EQ(harness_->call("scan_library_cmd", {{"libraryPath", lib_.string()}})["songs_imported"], 1);

  const Mono heard = play_to_end(catalog_path("steady"), [&] {
    ASSERT_TRUE(until([&] { return position() > 0.5; }));
    EXPECT_EQ(harness_->call("audio_set_pitch", {{"semitones", 2}}), nullptr);
  });
  ASSERT_GT(heard.size(), 3 * kRate);
  const Mono before(heard.begin() + kRate / 10, heard.begin() + kRate / 2);
  const Mono after(heard.end() - 3 * kRate / 2, heard.end() - kRate / 4);
  const double low = audio::testing::dominant_frequency(before, kRate);
  const double high = audio::testing::dominant_frequency(after, kRate);
  EXPECT_NEAR(low, 440.0, 1.0);
  EXPECT_NEAR(high, 440.0 * std::pow(2.0, 2.0 / 12.0), 1.0);
  EXPECT_EQ(info()["pitch"], 2.0);
  RecordProperty("tone_before_hz", std::to_string(low));
  RecordProperty("tone_after_hz", std::to_string(high));
}

TEST_F(PlaybackHarness, ASpeedChangeShortensWhatFollowsByTheSpeedTheStagePlaysAt) {
  write_mp3(lib_ / "Test Band - Marked Tone.mp3", marked_tone(6.0));
  ASSERT_EQ(harness_->call("scan_library_cmd", {{"libraryPath", lib_.string()}})["songs_imported"], 1);

  const Mono heard = play_to_end(catalog_path("marked"), [&] {
    ASSERT_TRUE(until([&] { return position() > 1.15; }));
    EXPECT_EQ(harness_->call("audio_set_tempo", {{"tempo", 1.25}}), nullptr);
  });
  // Gaps at 1, 2, 3, 4 and 5 s of the song; the first is heard at the old speed.
  const std::vector<double> gaps = gap_centres(heard);
  ASSERT_EQ(gaps.size(), 5u) << "heard " << heard.size() << " frames";
  EXPECT_NEAR(gaps[0], 1.05 * kRate, kPeriod) << "the song's first second plays at its own speed";
  // 128 / round(128 / 1.25) = 128 / 102: three seconds of the song in 102/128 of the time.
  const double played = (gaps[4] - gaps[1]) / (3.0 * kRate);
  EXPECT_NEAR(played, 102.0 / 128.0, 0.001) << "speed " << 1.0 / played;
  const double last_second = (static_cast<double>(heard.size()) - gaps[4]) / kRate;
  EXPECT_NEAR(last_second, 0.95 * 102.0 / 128.0, 0.03) << "the song's last 0.95 s, faster";
  RecordProperty("after_tempo_ratio", std::to_string(played));
  RecordProperty("last_part_secs", std::to_string(last_second));
}

// A device can be a pipe into another program; when that program quits, the write fails
// with a broken pipe, which must not end the whole program.
TEST_F(PlaybackHarness, AnOutputWhosePipeReaderQuitsFailsAndTheProgramPlaysOn) {
  ::signal(SIGPIPE, SIG_IGN);  // this test's own writes, should the program end after all
  restart("pcm.!default { type file slave.pcm \"null\" format \"raw\" file \"|head -c 96000 >/dev/null\" }\n"
          "pcm.null { type null }\n");
  write_mp3(dir_ / "song.mp3", swelling_tone(4.0));
  EXPECT_EQ(harness_->call("audio_play_file", {{"filePath", (dir_ / "song.mp3").string()}}), nullptr);
  const json failed = harness_->event("playback-info", [](const json& p) {
    return p["last_error"].is_string() && p["last_error"].get<std::string>().starts_with("Audio output failed");
  }, std::chrono::seconds(30));
  ASSERT_TRUE(failed.is_object());
  EXPECT_TRUE(failed["last_error"].get<std::string>().find("default") != std::string::npos) << failed;
  EXPECT_EQ(info()["state"], "playing") << "the program answers, and the song goes on";
}

TEST_F(PlaybackHarness, TheOutputChosenLastIsTheOneOpenedAfterARestart) {
  EXPECT_EQ(harness_->call("audio_set_output_device", {{"device", "second"}}), nullptr);
  restart();
  const size_t default_frames = frames_played();
  write_mp3(dir_ / "song.mp3", swelling_tone(2.0));
  EXPECT_EQ(harness_->call("audio_play_file", {{"filePath", (dir_ / "song.mp3").string()}}), nullptr);
  ASSERT_TRUE(until([&] { return info()["state"] == "playing"; }));
  const fs::path second = dir_ / "second.raw";
  ASSERT_TRUE(until([&] {
    std::ifstream in(second, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return audio::testing::rms(samples) > 0.05;
  })) << "the song is heard on the chosen device";
  EXPECT_EQ(frames_played(), default_frames) << "the default device was not opened again";
  EXPECT_EQ(info()["last_error"], nullptr);
}

// Positions far past a song's end, from a script or an edited session file, were once
// beyond what the player's start could hold; the song now ends there, as any seek past
// its end does, and the program plays on.
TEST_F(PlaybackHarness, ASeekOrAResumeFarPastTheSongsEndEndsTheSong) {
  write_mp3(lib_ / "Test Band - Resume Tone.mp3", swelling_tone(20.0));
  ASSERT_EQ(harness_->call("scan_library_cmd", {{"libraryPath", lib_.string()}})["songs_imported"], 1);
  const std::string path = catalog_path("resume");
  for (const double far : {1e10, 1e300}) {
    SCOPED_TRACE(far);
    EXPECT_EQ(harness_->call("audio_play_file", {{"filePath", path}}), nullptr);
    ASSERT_TRUE(until([&] { return info()["state"] == "playing"; }));
    EXPECT_EQ(harness_->call("audio_seek", {{"position", far}}), nullptr);
    ASSERT_TRUE(until([&] { return info()["state"] == "stopped"; }));
    EXPECT_LE(position(), 20.5);
  }

  harness_->call("add_singer", {{"name", "Ann"}});
  harness_->call("add_song_request", {{"songFilepath", "Test Band - Resume Tone.mp3"}, {"songTitle", "Resume Tone"},
                                      {"songArtist", "Test Band"}, {"singerName", "Ann"}});
  harness_->call("start_playing");
  ASSERT_TRUE(until([&] { return info()["state"] == "playing"; }));
  const fs::path session = dir_ / "data" / "session_state.json";
  auto saved = [&] {
    std::ifstream in(session);
    const json j = json::parse(in, nullptr, false);
    return j.is_object() && j.contains("resumable_turn") && j["resumable_turn"].is_object() ? j : json();
  };
  ASSERT_TRUE(until([&] { return !saved().is_null(); })) << "the turn in progress is kept in the session file";
  EXPECT_EQ(harness_->finish(), 0);
  json edited = saved();
  ASSERT_TRUE(edited.is_object());
  edited["resumable_turn"]["position_secs"] = 1e10;
  std::ofstream(session) << edited.dump();
  harness_ = std::make_unique<HarnessClient>(dir_ / "data");
  EXPECT_EQ(harness_->call("resume_turn")["song_title"], "Resume Tone");
  ASSERT_TRUE(harness_->event("song-completed", {}, std::chrono::seconds(30)).is_object())
      << "the resumed song ends at once, its turn done";
  EXPECT_EQ(info()["state"], "stopped");
  EXPECT_LE(position(), 20.5);
}

}  // namespace
}  // namespace tunevane::app
