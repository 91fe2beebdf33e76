// The karaoke audio thread on real ALSA outputs of the test's own, whose devices write what
// they play to files: what the room would hear across a crossfade, and what the thread
// does when its output fails. Commands are handled tick by tick at a clock the test moves;
// the output itself runs in real time on its own thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "alsa_file_devices.hpp"
#include "signal_fixtures.hpp"
#include "common/temp_dir.hpp"
#include "host-app/playback/audio_thread.hpp"

namespace tunevane::app {
namespace {

namespace fs = std::filesystem;
using audio::testing::AlsaFileDevices;
using audio::testing::eventually;
using namespace std::chrono_literals;

constexpr uint32_t kRate = 48000;  // the file devices' rate
constexpr size_t kWindow = 480;    // 10 ms: 4 cycles of 400 Hz, 10 of 1000 Hz

fs::path tone_song(const TempDir& dir, const std::string& name, double frequency, double seconds) {
  const fs::path path = dir / (name + ".mp3");
  const std::string cmd = "ffmpeg -nostdin -y -loglevel error -f lavfi -i sine=f=" + std::to_string(frequency) +
                          ":d=" + std::to_string(seconds) + ":r=48000 -ac 1 -c:a libmp3lame -b:a 128k '" +
                          path.string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return path;
}

// The amplitude of `frequency` in each 10 ms window of `mono`. Both test tones fill a
// window with whole cycles, so neither leaks into the other's measure.
std::vector<double> envelope(const std::vector<float>& mono, double frequency) {
  std::vector<double> out;
  for (size_t w = 0; w + kWindow <= mono.size(); w += kWindow) {
    std::complex<double> sum = 0.0;
    for (size_t i = 0; i < kWindow; ++i) {
      sum += static_cast<double>(mono[w + i]) * std::polar(1.0, -2.0 * std::numbers::pi * frequency * double(i) / kRate);
    }
    out.push_back(2.0 * std::abs(sum) / kWindow);
  }
  return out;
}

double max_of(const std::vector<double>& v) {
  double m = 0.0;
  for (double x : v) m = std::max(m, x);
  return m;
}

std::vector<double> normalised(std::vector<double> v) {
  const double full = max_of(v);
  for (double& x : v) x = full > 0 ? x / full : 0.0;
  return v;
}

AudioCommand::Play play_of(const fs::path& song, double crossfade_secs = 0.0, float pitch = 0.0f) {
  AudioCommand::Play play;
  play.path = song.string();
  play.crossfade_secs = crossfade_secs;
  play.pitch = pitch;
  return play;
}

double largest_step(const std::vector<float>& s, size_t from, size_t to) {
  double most = 0.0;
  for (size_t i = std::max<size_t>(from, 1); i < std::min(to, s.size()); ++i)
    most = std::max(most, std::fabs(double(s[i]) - s[i - 1]));
  return most;
}

// The quietest 5 ms of a stretch, as RMS: a stretch where one chain has faded out before
// the next one sounds has a hole far below the tone's level.
double quietest(const std::vector<float>& s, size_t from, size_t to) {
  constexpr size_t kHole = kRate / 200;
  double least = 1e9;
  for (size_t w = from; w + kHole <= std::min(to, s.size()); w += kHole / 4)
    least = std::min(least, audio::testing::rms(s.data() + w, kHole));
  return least;
}

class AudioOutputTest : public ::testing::Test {
 protected:
  void start(const std::vector<std::string>& devices = {"default"}) {
    alsa_ = std::make_unique<AlsaFileDevices>(devices);
    auto [tx, rx] = make_bounded_channel<AudioCommand>(kAudioCommandCapacity);
    commands_ = std::move(tx);
    AudioThreadClock clock{[this] { return now_; }, [](std::chrono::milliseconds) {}, [] { return UtcTime{}; }};
    OutputOpener opener = [this](const std::optional<std::string>& name) {
      opened_at_.push_back(now_ms());
      return audio::open_karaoke_player(name, audio::OutputOptions{0.0, stalling_clock()});
    };
    thread_ = KaraokeAudioThread::open({std::move(rx), cells_, (dir_ / "db").string(), show_, slot_, opener, clock});
  }

  // The default device writes to `file` from the next open on; "/dev/full" refuses
  // every write, as a full disk does.
  void default_writes_to(const std::string& file) {
    std::ofstream(alsa_->dir() / "asound.conf") << "pcm.!default { type file slave.pcm \"null\" format \"raw\" file \""
                                                << file << "\" }\npcm.null { type null }\n";
    alsa_->use();
  }

  // The system's clock, from which the outputs' threads find `stood_still_` gone by
  // without them: what they see after the machine stood still for that long.
  audio::OutputClock stalling_clock() const {
    return {[lost = stood_still_] { return std::chrono::steady_clock::now() + std::chrono::nanoseconds(lost->load()); },
            [lost = stood_still_](std::chrono::steady_clock::time_point t) {
              std::this_thread::sleep_until(t - std::chrono::nanoseconds(lost->load()));
            }};
  }

  void send(AudioCommand command) { ASSERT_EQ(commands_.send(std::move(command)), SendStatus::Sent); }
  // Frames the default device has written (stereo).
  size_t frames() const { return alsa_->played("default").size() / 2; }
  void until_frames(size_t at_least) {
    ASSERT_TRUE(eventually([&] { return frames() >= at_least; })) << frames() << " of " << at_least;
  }
  long now_ms() const { return std::chrono::duration_cast<std::chrono::milliseconds>(now_.time_since_epoch()).count(); }
  void tick() {
    now_ += kAudioTick;
    thread_->tick();
  }
  // Ends the thread, which closes the output and leaves its file complete.
  std::vector<float> played_left(const std::string& device) {
    thread_.reset();
    return audio::testing::channel_of(alsa_->played(device), 2, 0);
  }

  TempDir dir_;
  std::unique_ptr<AlsaFileDevices> alsa_;
  std::shared_ptr<AudioStatusCells> cells_ = std::make_shared<AudioStatusCells>();
  std::shared_ptr<LineShowState> show_ = std::make_shared<LineShowState>();
  std::shared_ptr<AppHandleSlot> slot_ = std::make_shared<AppHandleSlot>();
  Sender<AudioCommand> commands_;
  std::chrono::steady_clock::time_point now_{};
  std::vector<long> opened_at_;  // the clock's milliseconds at each open of an output
  std::shared_ptr<std::atomic<int64_t>> stood_still_ = std::make_shared<std::atomic<int64_t>>(0);
  std::unique_ptr<KaraokeAudioThread> thread_;
};

// An equal-power crossfade keeps the two songs' summed power at the level of one. A new
// song that sounds at full level beside the old one, even for a moment, doubles it.
TEST_F(AudioOutputTest, ACrossfadeBringsTheNewSongUpFromSilenceWhateverIsSetMeanwhile) {
  struct Case {
    const char* name;
    std::optional<AudioCommand> meanwhile;
  };
  const fs::path old_song = tone_song(dir_, "old", 400.0, 4.0);
  const fs::path new_song = tone_song(dir_, "new", 1000.0, 3.0);
  for (const Case& c : {Case{"the play alone", std::nullopt}, Case{"a volume change", AudioCommand::SetVolume{0.5f}},
                        Case{"a stem change", AudioCommand::SetVocalsVolume{0.3f}}}) {
    SCOPED_TRACE(c.name);
    start();
    ASSERT_NE(thread_, nullptr);
    send(AudioCommand::Play{old_song.string(), std::nullopt, 0.0, 0.0f, 1.0f, false, 1.0f, std::nullopt, std::nullopt});
    tick();
    ASSERT_TRUE(eventually([&] { return alsa_->played("default").size() > 2 * kRate / 2; }));
    send(AudioCommand::Play{new_song.string(), std::nullopt, 1.0, 0.0f, 1.0f, false, 1.0f, std::nullopt, std::nullopt});
    tick();
    ASSERT_EQ(cells_->last_error.get(), std::nullopt);
    if (c.meanwhile) {
      send(*c.meanwhile);
      tick();
    }
    const size_t at_play = alsa_->played("default").size();
    ASSERT_TRUE(eventually([&] { return alsa_->played("default").size() > at_play + 2 * 2 * kRate; }));
    const std::vector<float> heard = played_left("default");

    const std::vector<double> old_level = envelope(heard, 400.0), new_level = envelope(heard, 1000.0);
    const double old_full = max_of(old_level), new_full = max_of(new_level);
    ASSERT_GT(old_full, 0.05);
    ASSERT_GT(new_full, 0.02);
    bool crossed = false;
    for (size_t w = 0; w < old_level.size(); ++w) {
      const double a = old_level[w] / old_full, b = new_level[w] / new_full;
      EXPECT_LE(a * a + b * b, 1.3) << "window " << w << ": old at " << a << ", new at " << b;
      if (a > 0.3 && a < 0.95 && b > 0.3 && b < 0.95) crossed = true;
    }
    EXPECT_TRUE(crossed) << "the two songs overlap on the way";
    // The end of what was heard (the output closes on silence).
    size_t last = old_level.size() - 1;
    while (last > 0 && old_level[last] + new_level[last] < 0.01) --last;
    EXPECT_LT(old_level[last] / old_full, 0.05) << "the old song is gone at the end";
    EXPECT_GT(new_level[last] / new_full, 0.9);
  }
}

// A song's vocal stems are part of it: across a crossfade the old song's stems go down
// with its backing and the new song's come up with its own, each at its song's level.
TEST_F(AudioOutputTest, ACrossfadeTakesEachSongsStemsAlongOnItsCurve) {
  const fs::path old_song = tone_song(dir_, "old", 400.0, 4.0);
  tone_song(dir_, "old_vocals", 600.0, 4.0);
  const fs::path new_song = tone_song(dir_, "new", 1000.0, 3.0);
  tone_song(dir_, "new_vocals", 1400.0, 3.0);
  start();
  ASSERT_NE(thread_, nullptr);
  send(AudioCommand::SetVocalsVolume{1.0f});
  send(play_of(old_song));
  tick();
  ASSERT_TRUE(cells_->has_vocals.load());
  until_frames(kRate / 2);
  send(play_of(new_song, 1.0));
  tick();
  until_frames(frames() + 2 * kRate);
  const std::vector<float> heard = played_left("default");

  const std::vector<double> old_main = normalised(envelope(heard, 400.0)), old_stem = normalised(envelope(heard, 600.0));
  const std::vector<double> new_main = normalised(envelope(heard, 1000.0)), new_stem = normalised(envelope(heard, 1400.0));
  bool crossed = false;
  for (size_t w = 0; w < old_main.size(); ++w) {
    EXPECT_NEAR(old_stem[w], old_main[w], 0.15) << "window " << w << ": the old song's stem leaves with it";
    EXPECT_NEAR(new_stem[w], new_main[w], 0.15) << "window " << w << ": the new song's stem comes in with it";
    if (old_stem[w] > 0.3 && old_stem[w] < 0.95 && new_stem[w] > 0.3 && new_stem[w] < 0.95) crossed = true;
  }
  EXPECT_TRUE(crossed) << "the two songs' stems overlap on the way";
}

// A seek while the new song is still coming in does not cut the old one off: it glides
// out over a short fade while the new song comes up at the place sought.
TEST_F(AudioOutputTest, ASeekEarlyInACrossfadeCompletesItWithAShortFade) {
  const fs::path old_song = tone_song(dir_, "old", 400.0, 8.0);
  const fs::path new_song = tone_song(dir_, "new", 1000.0, 8.0);
  start();
  ASSERT_NE(thread_, nullptr);
  send(play_of(old_song));
  tick();
  until_frames(kRate / 2);
  send(play_of(new_song, 3.0));
  tick();
  until_frames(frames() + kRate / 2);
  send(AudioCommand::Seek{2.0});
  tick();
  EXPECT_NEAR(thread_->player().start_offset, 2.0, 1e-6);
  until_frames(frames() + kRate);
  const std::vector<float> heard = played_left("default");

  const std::vector<double> old_level = normalised(envelope(heard, 400.0)), new_level = normalised(envelope(heard, 1000.0));
  for (size_t w = 1; w < old_level.size(); ++w) {
    EXPECT_GT(old_level[w], old_level[w - 1] - 0.25) << "window " << w << ": the old song drops at once";
    EXPECT_LT(new_level[w], new_level[w - 1] + 0.25) << "window " << w << ": the new song jumps up";
  }
  size_t last = old_level.size() - 1;
  while (last > 0 && old_level[last] + new_level[last] < 0.01) --last;
  EXPECT_LT(old_level[last], 0.05) << "the old song is gone";
  EXPECT_GT(new_level[last], 0.9) << "the new song plays at its level";
}

// A new key, a new speed or a seek rebuilds the chains of a playing song. The new chains
// come in as the old ones go, with no hole between them and no step larger than the
// tone's own slope allows; with a key or speed already set, the stage's delay would once
// leave a hole and then start the new chain with a step.
TEST_F(AudioOutputTest, AKeySpeedOrSeekChangeCrossesOverWithNoHoleAndNoStep) {
  struct Case {
    const char* name;
    float pitch_before;
    AudioCommand change;
  };
  const fs::path song = tone_song(dir_, "tone", 400.0, 6.0);
  const Case cases[] = {{"a key change", 0.0f, AudioCommand::SetPitch{1.0f}},
                        {"a second key change", 1.0f, AudioCommand::SetPitch{2.0f}},
                        {"back to the song's key", 1.0f, AudioCommand::SetPitch{0.0f}},
                        {"a speed change", 0.0f, AudioCommand::SetTempo{1.25f}},
                        {"a seek", 0.0f, AudioCommand::Seek{3.0}},
                        {"a seek with a key set", 1.0f, AudioCommand::Seek{3.0}}};
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    start();
    ASSERT_NE(thread_, nullptr);
    send(play_of(song, 0.0, c.pitch_before));
    tick();
    until_frames(kRate);
    const size_t at_change = frames();
    send(c.change);
    // The re-render of a key or speed waits for more changes a moment first.
    for (int i = 0; i < 10; ++i) tick();
    until_frames(frames() + kRate);
    const std::vector<float> heard = played_left("default");

    // Where the switch lands: after the command, within what the output had queued and
    // the rebuild's own time.
    const size_t from = at_change - kRate / 10, to = at_change + kRate / 2;
    const double own = std::max(largest_step(heard, kRate / 4, from), largest_step(heard, to, to + kRate / 4));
    const double level = audio::testing::rms(heard.data() + kRate / 4, kRate / 4);
    const double step = largest_step(heard, from, to), hole = quietest(heard, from, to);
    EXPECT_LE(step, 2.0 * own) << "the tone's own step is " << own;
    EXPECT_GT(hole, 0.2 * level) << "the tone's level is " << level;
    RecordProperty("step_to_own_" + std::to_string(k), std::to_string(step / own));
  }
}

// The stretches of `s` from `from` on that are silent for longer than `longest` samples:
// a song that plays on after a hole shows one.
size_t longest_silence(const std::vector<float>& s, size_t from, size_t to) {
  size_t longest = 0, run = 0;
  for (size_t i = from; i < std::min(to, s.size()); ++i) {
    run = std::fabs(s[i]) < 1e-4f ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

size_t first_sound(const std::vector<float>& s) {
  for (size_t i = 0; i < s.size(); ++i)
    if (std::fabs(s[i]) > 0.01f) return i;
  return s.size();
}

// The first song a thread plays is heard whole: no hole after its first moment, also when
// the output's thread stood still for a while just as it began (the machine busy, the
// program's pages read back from disk at the night's first song): the device's file
// takes the song up where it stopped.
TEST_F(AudioOutputTest, TheFirstSongOfTheNightPlaysWithoutAHole) {
  struct Case {
    const char* name;
    std::chrono::milliseconds stood_still;
  };
  const fs::path song = tone_song(dir_, "first", 400.0, 6.0);
  for (const Case& c : {Case{"as it comes", 0ms}, Case{"after the output stood still at its start", 2200ms}}) {
    SCOPED_TRACE(c.name);
    stood_still_->store(0);
    start();
    ASSERT_NE(thread_, nullptr);
    send(play_of(song));
    tick();
    ASSERT_TRUE(eventually([&] { return first_sound(audio::testing::channel_of(alsa_->played("default"), 2, 0)) < frames(); }));
    stood_still_->store(std::chrono::nanoseconds(c.stood_still).count());
    until_frames(frames() + 3 * kRate);
    for (int i = 0; i < 20; ++i) tick();
    const std::vector<float> heard = played_left("default");
    const size_t from = first_sound(heard);
    ASSERT_LT(from, heard.size()) << "nothing was heard";
    // A 400 Hz tone crosses zero every 60 samples; a hole is far longer.
    EXPECT_LT(longest_silence(heard, from, from + 3 * kRate), size_t(kRate / 100))
        << "a hole in the first song, " << from << " samples after the start of the output";
  }
}

// A host who picks an output that cannot play and then the one that could hears the
// songs at their level again, however the failing one failed. The level is read where the
// device's file ends while the song plays: after a refused switch the default device was
// still open, and opening it a second time began its file again under the stream that
// still wrote it, whose last write left the file's end in silence.
TEST_F(AudioOutputTest, AfterAFailingOutputAndBackSongsPlayAtTheLevelTheyHadBefore) {
  struct Case {
    const char* name;
    std::string failing;
  };
  const Case cases[] = {{"an output that cannot open", "missing"}, {"an output whose writes fail", "full"}};
  const fs::path song = tone_song(dir_, "level", 400.0, 20.0);
  // The last half second the default device's file holds, less what is on its way.
  const auto level_at_the_end = [&] {
    const std::vector<float> left = audio::testing::channel_of(alsa_->played("default"), 2, 0);
    return left.size() < kRate * 6 / 10 ? 0.0 : audio::testing::rms(left.data() + left.size() - kRate * 6 / 10, kRate / 2);
  };
  const auto play_a_second = [&] {
    send(play_of(song));
    tick();
    ASSERT_TRUE(eventually([&] {
      tick();
      return cells_->position.get() >= 1.0;
    }));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    ASSERT_NE(thread_, nullptr);
    default_writes_to(alsa_->file_of("default"));
    std::ofstream(alsa_->dir() / "asound.conf", std::ios::app) << "pcm.full { type file slave.pcm \"null\" format \"raw\" file \"/dev/full\" }\n";
    alsa_->use();
    send(AudioCommand::SetOutputDevice{std::nullopt});
    play_a_second();
    const double before = level_at_the_end();
    ASSERT_GT(before, 0.01);

    send(AudioCommand::SetOutputDevice{c.failing});
    play_a_second();
    // Back by the name the list offers it under, though ALSA gives no hint for it.
    send(AudioCommand::SetOutputDevice{"default"});
    play_a_second();
    const double after = level_at_the_end();
    EXPECT_NEAR(20.0 * std::log10(std::max(after, 1e-9) / before), 0.0, 0.5) << "before " << before << ", after " << after;
    EXPECT_EQ(cells_->last_error.get(), std::nullopt) << "the switch back was refused";
    thread_.reset();
  }
}

TEST_F(AudioOutputTest, AnOutputMissingAtStartIsTriedAgainEverLessOftenUntilItOpens) {
  start({});
  ASSERT_NE(thread_, nullptr) << "the thread runs on without an output";
  EXPECT_EQ(cells_->last_error.get(), "Audio device unavailable \u2014 no sound output. (Playback error: NoDevice)");
  const fs::path song = tone_song(dir_, "song", 400.0, 20.0);
  send(AudioCommand::Play{song.string(), std::nullopt, 0.0, 0.0f, 1.0f, false, 1.0f, std::nullopt, std::nullopt});
  tick();
  EXPECT_EQ(cells_->last_error.get(), "Could not play \"" + song.string() + "\": Playback error: NoDevice");
  EXPECT_EQ(cells_->play_state.get(), PlayState::Stopped);

  while (now_ < std::chrono::steady_clock::time_point(24s)) tick();
  EXPECT_EQ(opened_at_, (std::vector<long>{0, 1000, 3000, 7000, 15000, 23000}));
  EXPECT_EQ(cells_->last_error.get(), "Audio device unavailable \u2014 no sound output. (Playback error: NoDevice)");

  default_writes_to(alsa_->file_of("default"));
  while (opened_at_.size() < 7) tick();
  EXPECT_EQ(opened_at_.back(), 31000);
  send(AudioCommand::Play{song.string(), std::nullopt, 0.0, 0.0f, 1.0f, false, 1.0f, std::nullopt, std::nullopt});
  tick();
  EXPECT_EQ(cells_->play_state.get(), PlayState::Playing);
  ASSERT_TRUE(eventually([&] {
    tick();
    return !cells_->last_error.get().has_value();
  })) << "the error goes once the output has played a while";
  ASSERT_TRUE(eventually([&] { return audio::testing::rms(alsa_->played("default")) > 0.01; }));
}

TEST_F(AudioOutputTest, AnOutputThatFailsMidSongIsToldOfAndOpenedAgainAndTheSongGoesOnThere) {
  start();
  default_writes_to("/dev/full");
  // The output open at start goes away as a disk fills: the next open is of the full one.
  const fs::path song = tone_song(dir_, "song", 400.0, 30.0);
  send(AudioCommand::SetOutputDevice{std::nullopt});
  send(AudioCommand::Play{song.string(), std::nullopt, 0.0, 0.0f, 1.0f, false, 1.0f, std::nullopt, std::nullopt});
  tick();
  if (!cells_->last_error.get()) {
    ASSERT_TRUE(eventually([&] { return thread_->player().output->failure().has_value(); }));
    tick();
  }
  const long failed_at = now_ms();
  ASSERT_TRUE(cells_->last_error.get().has_value());
  EXPECT_TRUE(cells_->last_error.get()->starts_with("Audio output failed \u2014 no sound output. (default: "))
      << *cells_->last_error.get();
  EXPECT_EQ(cells_->play_state.get(), PlayState::Playing) << "the song plays on, unheard";

  // Opened again a second later, and still failing: the next wait is longer.
  const size_t opens = opened_at_.size();
  while (opened_at_.size() == opens) tick();
  EXPECT_EQ(opened_at_.back(), failed_at + 1000);
  ASSERT_TRUE(eventually([&] { return thread_->player().output->failure().has_value(); }));
  tick();
  const long failed_again_at = now_ms();

  default_writes_to(alsa_->file_of("default"));
  ASSERT_TRUE(eventually([&] { return thread_->player().position() > 0.5; })) << "the song goes on unheard";
  while (opened_at_.size() == opens + 1) tick();
  EXPECT_EQ(opened_at_.back(), failed_again_at + 2000);
  EXPECT_GT(thread_->player().start_offset, 0.5) << "taken along at its place, not from the start";
  ASSERT_TRUE(eventually([&] {
    tick();
    return !cells_->last_error.get().has_value();
  }));
  EXPECT_EQ(cells_->play_state.get(), PlayState::Playing);
  const std::vector<float> heard = played_left("default");
  ASSERT_GT(heard.size(), kRate / 4);
  EXPECT_GT(audio::testing::rms(heard), 0.05) << "the song sounds on the device opened again";
}

}  // namespace
}  // namespace tunevane::app
