// Songs assembled into chains and played through real ALSA on file devices: the plain chain,
// pitch and tempo, vocal stems, start offsets and the decoder's errors. The MP3 fixtures are
// made by the ffmpeg command-line tool in a temporary folder.
#include "audio-engine/player_assembly.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <fstream>
#include <numbers>

#include "alsa_file_devices.hpp"
#include "audio-engine/output_device.hpp"
#include "audio-engine/pitch_tempo_source.hpp"
#include "signal_fixtures.hpp"

namespace tunevane::audio {
namespace {

using testing::AlsaFileDevices;
using testing::eventually;

SharedBytes read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::make_shared<const std::vector<std::uint8_t>>((std::istreambuf_iterator<char>(in)),
                                                            std::istreambuf_iterator<char>());
}

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// An MP3 of a sine, made by ffmpeg.
SharedBytes mp3_tone(const TempDir& dir, double frequency, double seconds, int rate, int channels) {
  const auto path = dir / ("tone_" + std::to_string(static_cast<int>(frequency)) + "_" + std::to_string(rate) + "_" +
                           std::to_string(channels) + ".mp3");
  const std::string command = "ffmpeg -nostdin -y -f lavfi -i sine=f=" + std::to_string(frequency) +
                              ":d=" + std::to_string(seconds) + ":r=" + std::to_string(rate) + " -ac " +
                              std::to_string(channels) + " -c:a libmp3lame -b:a 192k " + path.string();
  EXPECT_TRUE(run(command)) << command;
  return read_bytes(path);
}

// What ffmpeg itself decodes from an MP3, as 16-bit samples.
std::vector<std::int16_t> ffmpeg_decode(const TempDir& dir, const SharedBytes& mp3) {
  const auto in = dir / "reference.mp3", out = dir / "reference.raw";
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(mp3->data()), static_cast<std::streamsize>(mp3->size()));
  EXPECT_TRUE(run("ffmpeg -nostdin -y -i " + in.string() + " -f s16le -c:a pcm_s16le " + out.string()));
  const auto bytes = read_bytes(out);
  std::vector<std::int16_t> samples(bytes->size() / 2);
  std::memcpy(samples.data(), bytes->data(), samples.size() * 2);
  return samples;
}

// The level of one frequency in a signal (a single-bin DFT).
double tone_level(const std::vector<float>& mono, std::uint32_t rate, double frequency) {
  double re = 0, im = 0;
  for (std::size_t i = 0; i < mono.size(); ++i) {
    const double angle = 2.0 * std::numbers::pi * frequency * static_cast<double>(i) / rate;
    re += mono[i] * std::cos(angle);
    im -= mono[i] * std::sin(angle);
  }
  return 2.0 * std::hypot(re, im) / static_cast<double>(mono.size());
}

// The part of a played file between its first and last non-silent sample.
std::vector<float> audible_part(const std::vector<float>& played, float threshold = 1e-4f) {
  const std::size_t start = testing::first_above(played, threshold);
  std::size_t end = played.size();
  while (end > start && std::fabs(played[end - 1]) <= threshold) --end;
  return {played.begin() + static_cast<std::ptrdiff_t>(start), played.begin() + static_cast<std::ptrdiff_t>(end)};
}

class PlayerAssembly : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixtures_ = new TempDir("tunevane-songs");
    music_ = new SharedBytes(mp3_tone(*fixtures_, 440.0, 2.0, 48000, 2));
    vocals_ = new SharedBytes(mp3_tone(*fixtures_, 1000.0, 2.0, 48000, 2));
    mono44_ = new SharedBytes(mp3_tone(*fixtures_, 440.0, 2.0, 44100, 1));
  }
  static void TearDownTestSuite() {
    delete music_;
    delete vocals_;
    delete mono44_;
    delete fixtures_;
  }

  // Plays whatever `build` attaches to the mixer until every returned sink is empty, and
  // gives back what the device received. Tests that measure lengths or compare samples build
  // their chains with `exact`: decoding inside the pull, so that a decoder running late on a
  // loaded machine cannot leave a gap of silence in what is measured. Whole songs decode
  // ahead, so they play at `pace` times real time, which a decoder keeps ahead of with ease.
  template <typename Build>
  std::vector<float> play(Build&& build, double pace = 10.0) {
    {
      auto stream = open_output_stream(std::nullopt, {.pace = pace});
      EXPECT_TRUE(stream.ok()) << stream.error();
      if (!stream.ok()) return {};
      std::vector<std::shared_ptr<Sink>> sinks = build((*stream)->mixer());
      EXPECT_TRUE(eventually([&] {
        for (const auto& s : sinks) {
          if (s && !s->empty()) return false;
        }
        return true;
      }));
      // An empty sink has been pulled to its end, but its last period may not have reached
      // the device yet; a quarter second of silence after it flushes it into the file.
      const auto at_end = (*stream)->frames_written();
      EXPECT_TRUE(eventually([&] { return (*stream)->frames_written() > at_end + 12000; }));
    }
    return alsa_.played("default");
  }

  static constexpr ChainSettings exact{.decode_ahead = false};
  static constexpr double kSongPace = 2.0;

  AlsaFileDevices alsa_{{"default"}};
  static inline TempDir* fixtures_ = nullptr;
  static inline SharedBytes* music_ = nullptr;
  static inline SharedBytes* vocals_ = nullptr;
  static inline SharedBytes* mono44_ = nullptr;
};

TEST_F(PlayerAssembly, ThePlainChainPlaysExactlyWhatTheDecoderGives) {
  const auto expected = ffmpeg_decode(*fixtures_, *music_);
  ASSERT_GT(expected.size(), 48000u * 2);
  const auto played = play([&](const MixerHandle& mixer) {
    auto sink = build_player(mixer, *open_decoder(*music_), exact);
    EXPECT_TRUE(sink.ok()) << sink.error();
    return std::vector{*sink};
  });
  const std::size_t start = testing::first_above(played, 0.0f);
  const std::size_t first = testing::first_above(std::vector<float>(expected.begin(), expected.end()), 0.0f);
  ASSERT_GE(played.size(), start + expected.size() - first);
  for (std::size_t i = first; i < expected.size(); ++i) {
    ASSERT_EQ(played[start + i - first] * 32768.0f, static_cast<float>(expected[i])) << i;
  }
}

TEST_F(PlayerAssembly, PitchMovesAToneByTheSemitonesOnTheDevice) {
  for (float semitones : {6.0f, -6.0f}) {
    const auto played = play([&](const MixerHandle& mixer) {
      return std::vector{*build_player(mixer, *open_decoder(*music_), {.pitch = semitones, .decode_ahead = false})};
    });
    const auto left = testing::channel_of(audible_part(played), 2, 0);
    const double expected = 440.0 * std::pow(2.0, semitones / 12.0);
    EXPECT_NEAR(testing::dominant_frequency(left, 48000), expected, expected * 0.002) << semitones;
  }
}

TEST_F(PlayerAssembly, TempoChangesTheLengthByTheHopRatio) {
  const auto plain = testing::channel_of(audible_part(play([&](const MixerHandle& mixer) {
                                           return std::vector{*build_player(mixer, *open_decoder(*music_), exact)};
                                         })),
                                         2, 0);
  for (float tempo : {1.25f, 0.8f}) {
    const auto played = testing::channel_of(audible_part(play([&](const MixerHandle& mixer) {
                                              return std::vector{*build_player(mixer, *open_decoder(*music_), {.tempo = tempo, .decode_ahead = false})};
                                            })),
                                            2, 0);
    // The stage drops the last incomplete block and the final 896 frames of its window.
    const double ratio = static_cast<double>(played.size() + 896) / static_cast<double>(plain.size());
    EXPECT_NEAR(ratio, 1.0 / played_tempo(tempo), 0.01) << tempo;
    EXPECT_NEAR(testing::dominant_frequency(played, 48000), 440.0, 1.0) << tempo;
  }
}

TEST_F(PlayerAssembly, AMonoSongAtAnotherRateIsConvertedToTheDevice) {
  const auto played = play([&](const MixerHandle& mixer) {
    return std::vector{*build_player(mixer, *open_decoder(*mono44_), exact)};
  });
  const auto audible = audible_part(played);
  const auto left = testing::channel_of(audible, 2, 0), right = testing::channel_of(audible, 2, 1);
  EXPECT_EQ(left, right);
  EXPECT_NEAR(static_cast<double>(left.size()) / 48000.0, 2.0, 0.06);
  EXPECT_NEAR(testing::dominant_frequency(left, 48000), 440.0, 0.5);
}

TEST_F(PlayerAssembly, AStemIsSilentAtVolumeZeroAndPresentAtOne) {
  KaraokeSource song;
  song.music = *music_;
  song.vocals = *vocals_;
  song.has_vocals = true;
  for (float stem_volume : {0.0f, 1.0f}) {
    const auto played = play([&](const MixerHandle& mixer) {
      auto sinks = build_song(mixer, song, Duration::zero(), 0.0f, 1.0f, {.master = 1.0f, .vocals = stem_volume});
      EXPECT_TRUE(sinks.ok()) << sinks.error();
      EXPECT_TRUE(sinks->vocals);
      EXPECT_FALSE(sinks->vocals2);
      return std::vector{sinks->main, sinks->vocals};
    }, kSongPace);
    // Both fixtures are sines of the same level, so the stem's tone is measured against
    // the accompaniment's.
    const auto left = testing::channel_of(audible_part(played), 2, 0);
    const double accompaniment = tone_level(left, 48000, 440.0);
    EXPECT_GT(accompaniment, 0.05);
    if (stem_volume == 0.0f) {
      EXPECT_LT(tone_level(left, 48000, 1000.0), 1e-3 * accompaniment);
    } else {
      EXPECT_NEAR(tone_level(left, 48000, 1000.0) / accompaniment, 1.0, 0.1);
    }
  }
}

TEST_F(PlayerAssembly, StemsStartWithTheAccompanimentAfterALongSkip) {
  // The accompaniment on the left only and the stem on the right only, the same tone. A
  // start late in the song makes each chain decode most of its file before it can play;
  // the stem must still start on the same sample as the accompaniment, not that long after.
  const TempDir dir("tunevane-stem-sync");
  auto one_sided = [&](const char* name, const char* pan) {
    const auto path = dir / name;
    EXPECT_TRUE(run("ffmpeg -nostdin -y -f lavfi -i sine=f=440:d=30:r=48000 -af \"pan=stereo|" + std::string(pan) +
                    "\" -c:a libmp3lame -b:a 128k " + path.string()));
    return read_bytes(path);
  };
  KaraokeSource song;
  song.music = one_sided("left.mp3", "c0=c0|c1=0*c0");
  song.vocals = one_sided("right.mp3", "c0=0*c0|c1=c0");
  song.has_vocals = true;
  const auto played = play([&](const MixerHandle& mixer) {
    auto sinks = build_song(mixer, song, std::chrono::seconds(28), 0.0f, 1.0f, {.master = 1.0f, .vocals = 1.0f});
    EXPECT_TRUE(sinks.ok()) << sinks.error();
    EXPECT_TRUE(sinks->vocals);
    return std::vector{sinks->main, sinks->vocals};
  }, kSongPace);
  const auto left = testing::channel_of(played, 2, 0);
  const auto right = testing::channel_of(played, 2, 1);
  const std::size_t left_onset = testing::first_above(left, 0.01f);
  const std::size_t right_onset = testing::first_above(right, 0.01f);
  ASSERT_LT(left_onset, left.size());
  ASSERT_LT(right_onset, right.size());
  EXPECT_NEAR(static_cast<double>(right_onset), static_cast<double>(left_onset), 2.0)
      << "the stem starts " << (static_cast<double>(right_onset) - static_cast<double>(left_onset)) / 48.0
      << " ms after the accompaniment";
}

TEST_F(PlayerAssembly, AStemThatIsNotAudioIsLeftOut) {
  KaraokeSource song;
  song.music = *music_;
  song.vocals = std::make_shared<const std::vector<std::uint8_t>>(4096, 0x5a);
  song.has_vocals = true;
  auto stream = open_output_stream(std::nullopt, {.pace = 10.0});
  ASSERT_TRUE(stream.ok());
  auto sinks = build_song((*stream)->mixer(), song, Duration::zero(), 2.0f, 1.0f, {.vocals = 1.0f});
  ASSERT_TRUE(sinks.ok()) << sinks.error();
  EXPECT_TRUE(sinks->main);
  EXPECT_FALSE(sinks->vocals);
}

TEST_F(PlayerAssembly, SongsOpenedFromDiskPlayWithTheirStems) {
  // An MP3 song with a vocal stem beside it, and a video whose audio track is the song.
  const TempDir dir("tunevane-song-files");
  const std::string tone = "-f lavfi -i sine=f=440:d=1.5:r=48000 -ac 2";
  ASSERT_TRUE(run("ffmpeg -nostdin -y " + tone + " -c:a libmp3lame " + (dir / "Song.mp3").string()));
  ASSERT_TRUE(run("ffmpeg -nostdin -y -f lavfi -i sine=f=1000:d=1.5:r=48000 -ac 2 -c:a libmp3lame " +
                  (dir / "Song_vocals.mp3").string()));
  ASSERT_TRUE(run("ffmpeg -nostdin -y -f lavfi -i testsrc=size=64x48:rate=10:d=1.5 " + tone +
                  " -c:v mpeg4 -c:a aac -shortest " + (dir / "Clip.mp4").string()));

  auto mp3_song = open_karaoke_source(dir / "Song.mp3");
  ASSERT_TRUE(mp3_song.ok()) << mp3_song.error();
  ASSERT_TRUE(mp3_song->has_vocals);
  const auto with_stem = play([&](const MixerHandle& mixer) {
    auto sinks = build_song(mixer, *mp3_song, Duration::zero(), 0.0f, 1.0f, {.vocals = 0.5f});
    EXPECT_TRUE(sinks.ok()) << sinks.error();
    EXPECT_TRUE(sinks->vocals);
    return std::vector{sinks->main, sinks->vocals};
  }, kSongPace);
  const auto left = testing::channel_of(audible_part(with_stem), 2, 0);
  EXPECT_NEAR(tone_level(left, 48000, 1000.0) / tone_level(left, 48000, 440.0), 0.5, 0.05);

  auto video = open_karaoke_source(dir / "Clip.mp4");
  ASSERT_TRUE(video.ok()) << video.error();
  const auto from_video = play([&](const MixerHandle& mixer) {
    auto sinks = build_song(mixer, *video, Duration::zero(), 0.0f, 1.0f, {});
    EXPECT_TRUE(sinks.ok()) << sinks.error();
    EXPECT_FALSE(sinks->vocals);
    return std::vector{sinks->main};
  }, kSongPace);
  const auto video_left = testing::channel_of(audible_part(from_video), 2, 0);
  EXPECT_NEAR(static_cast<double>(video_left.size()) / 48000.0, 1.5, 0.1);
  EXPECT_NEAR(testing::dominant_frequency(video_left, 48000), 440.0, 1.0);
}

// Assembly details that need no device: a mixer driven by hand, faster than real time, so
// the chains decode inside the pull.
class ChainShape : public ::testing::Test {
 protected:
  std::vector<float> render_all(const std::shared_ptr<Sink>& sink) {
    std::vector<float> out, block(480 * 2);
    while (!sink->empty() && out.size() < 48000 * 2 * 10) {
      mixer_->render(block.data(), 480);
      out.insert(out.end(), block.begin(), block.end());
    }
    return out;
  }
  std::unique_ptr<DecodedSource> ramp_source(std::size_t frames) {
    std::vector<std::int16_t> samples(frames * 2, 8000);
    return std::make_unique<testing::VectorDecodedSource>(std::move(samples), 2, 48000, std::chrono::seconds(1));
  }
  std::shared_ptr<Mixer> mixer_ = std::make_shared<Mixer>(OutputFormat{48000, 2});
};

TEST_F(ChainShape, SilenceForALateDecoderDoesNotMoveThePositionOn) {
  // The output plays silence while the decoder is late (a loaded machine, a slow disk); the
  // song itself has not moved on meanwhile, so neither may the position that the lyrics
  // follow, or they would run ahead of the music for the rest of the song.
  for (const float tempo : {1.0f, 1.25f}) {
    constexpr std::size_t kSongFrames = 57600;  // 1.2 s
    auto owned = std::make_unique<testing::GatedSource>(std::vector<std::int16_t>(kSongFrames * 2, 8000), 2, 48000, 60000);
    testing::GatedSource& gated = *owned;
    std::optional<MeterHandles> meter;
    auto sink = build_player(mixer_, std::move(owned), {.tempo = tempo}, &meter);
    ASSERT_TRUE(sink.ok()) << sink.error();
    std::vector<float> block(480 * 2);
    for (int i = 0; i < 100; ++i) mixer_->render(block.data(), 480);  // 1 s, past what was decoded
    gated.open();
    ASSERT_TRUE(eventually([&] { return gated.drained(); }));
    for (int i = 0; i < 1000 && !(*sink)->empty(); ++i) mixer_->render(block.data(), 480);
    ASSERT_TRUE((*sink)->empty());
    ASSERT_TRUE(meter->finished());
    const double played = meter->played_tempo * static_cast<double>(meter->samples_played()) / (48000.0 * 2);
    EXPECT_GT(played, 1.2 + 0.3) << "the output did play silence while it waited";
    // The stage drops an incomplete last block, and the silence may have split one; its
    // last window never plays, so the position stops short of the song's end by that.
    const double unplayed = tempo == 1.0f ? 0.0 : stage_output_frames_before(0, tempo) * played_tempo(tempo) / 48000.0;
    EXPECT_NEAR(meter->position_seconds(0.0), 1.2 - unplayed, tempo == 1.0f ? 1e-9 : 128.0 / 48000.0) << tempo;
  }
}

TEST_F(ChainShape, AStageIsBuiltUnlessPitchIsZeroAndTempoIsOne) {
  struct Case {
    float pitch, tempo;
    bool staged;
  };
  for (const Case c : {Case{0.0f, 1.0f, false}, Case{0.5f, 1.0f, true}, Case{0.0f, 1.01f, true},
                       Case{-0.0f, 1.0f, false}, Case{NAN, 1.0f, true}}) {
    std::optional<MeterHandles> meter;
    auto sink = build_player(mixer_, ramp_source(48000), {.pitch = c.pitch, .tempo = c.tempo, .decode_ahead = false}, &meter);
    ASSERT_TRUE(sink.ok());
    const auto out = render_all(*sink);
    ASSERT_TRUE(meter);
    // Both sound at once (the stage's own delay is taken off), but the stage never plays
    // its last window: the plain chain plays every frame of its second.
    if (!std::isnan(c.pitch)) {
      EXPECT_EQ(testing::first_above(out, 0.05f) / 2, 0u) << c.pitch << " " << c.tempo;
    }
    if (c.staged) {
      EXPECT_LT(meter->position_seconds(0.0), 0.99) << c.pitch << " " << c.tempo;
    } else {
      EXPECT_DOUBLE_EQ(meter->position_seconds(0.0), 1.0) << c.pitch << " " << c.tempo;
    }
    EXPECT_FLOAT_EQ(meter->played_tempo, c.staged ? played_tempo(c.tempo) : 1.0f);
  }
}

TEST_F(ChainShape, AStartPastTheEndEndsAtOnceAndTheMeterSaysSo) {
  std::optional<MeterHandles> meter;
  auto sink = build_player(mixer_, ramp_source(48000), {.start = std::chrono::seconds(5), .decode_ahead = false}, &meter);
  ASSERT_TRUE(sink.ok());
  std::vector<float> block(480 * 2);
  mixer_->render(block.data(), 480);
  EXPECT_EQ(testing::rms(block), 0.0);
  EXPECT_TRUE((*sink)->empty());
  EXPECT_TRUE(meter->finished());
  EXPECT_EQ(meter->samples_played(), 0u);
}

TEST_F(ChainShape, AStartOffsetSkipsThatMuchOfTheSongAndThePositionCountsFromIt) {
  std::optional<MeterHandles> meter;
  auto sink = build_player(mixer_, ramp_source(48000), {.start = std::chrono::milliseconds(250), .volume = 0.5f, .decode_ahead = false}, &meter);
  ASSERT_TRUE(sink.ok());
  const auto out = render_all(*sink);
  EXPECT_EQ(meter->samples_played(), 36000u * 2);
  EXPECT_DOUBLE_EQ(meter->position_seconds(0.25), 1.0);
  EXPECT_FLOAT_EQ(out[0], 0.5f * 8000.0f / 32768.0f) << "the sink starts at the volume it was given";
}

TEST_F(ChainShape, ASecondMeteredChainReplacesTheHandles) {
  std::optional<MeterHandles> meter;
  auto first = build_player(mixer_, ramp_source(48000), {}, &meter);
  const auto old_cells = meter->cells;
  auto second = build_player(mixer_, ramp_source(48000), {}, &meter);
  EXPECT_NE(meter->cells, old_cells);
}

TEST_F(ChainShape, AnMp3ThatChangesItsFormatMidwayPlaysEveryPartAtItsOwnPitch) {
  // Three MP3s joined end to end, as some song files are: stereo at 44.1 kHz, then mono,
  // then stereo at 22.05 kHz. The decoder keeps one output format and converts each part
  // to it; a part read in the format of the one before plays at the wrong speed or not at all.
  TempDir dir("tunevane-joined");
  struct Part {
    double frequency;
    int rate, channels;
  };
  const Part parts[] = {{440.0, 44100, 2}, {880.0, 44100, 1}, {660.0, 22050, 2}};
  auto joined = std::make_shared<std::vector<std::uint8_t>>();
  for (const Part& p : parts) {
    const SharedBytes bytes = mp3_tone(dir, p.frequency, 1.0, p.rate, p.channels);
    joined->insert(joined->end(), bytes->begin(), bytes->end());
  }
  auto decoder = open_decoder(joined);
  ASSERT_TRUE(decoder.ok()) << decoder.error();
  DecodedSource& source = **decoder;
  const std::uint32_t rate = source.sample_rate();
  const std::uint16_t channels = source.channels();
  ASSERT_EQ(channels, 2u);
  std::vector<std::int16_t> samples;
  std::vector<std::int16_t> block(4096);
  while (const std::size_t n = source.read(block.data(), block.size()))
    samples.insert(samples.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
  const double seconds = static_cast<double>(samples.size() / channels) / rate;
  EXPECT_NEAR(seconds, 3.0, 0.2);
  for (std::size_t i = 0; i < std::size(parts); ++i) {
    for (std::uint16_t c = 0; c < channels; ++c) {
      // The middle of the part, clear of each file's encoder delay and padding.
      std::vector<float> middle;
      for (std::size_t f = static_cast<std::size_t>((i + 0.3) * rate); f < static_cast<std::size_t>((i + 0.7) * rate); ++f)
        middle.push_back(samples.at(f * channels + c) / 32768.0f);
      EXPECT_GT(tone_level(middle, rate, parts[i].frequency), 0.08) << "part " << i << " channel " << c;
    }
  }
}

TEST_F(ChainShape, ADamagedStretchInAnMp3LeavesAGapAndTheSongPlaysOn) {
  // Bytes overwritten in the middle of a song file, as a bad copy leaves them: the frames
  // there cannot be decoded, but the song must go on after them rather than end (which
  // would end the turn halfway through the song).
  TempDir dir("tunevane-damaged");
  const SharedBytes clean = mp3_tone(dir, 440.0, 3.0, 48000, 2);
  auto damaged = std::make_shared<std::vector<std::uint8_t>>(*clean);
  std::uint32_t noise = 12345;
  for (std::size_t i = damaged->size() / 2; i < damaged->size() / 2 + 3000; ++i) {
    noise = noise * 1103515245u + 12345u;
    (*damaged)[i] = static_cast<std::uint8_t>(noise >> 16);
  }
  const auto reference = ffmpeg_decode(dir, damaged);
  auto decoder = open_decoder(damaged);
  ASSERT_TRUE(decoder.ok()) << decoder.error();
  std::vector<std::int16_t> samples;
  std::vector<std::int16_t> block(4096);
  while (const std::size_t n = (*decoder)->read(block.data(), block.size()))
    samples.insert(samples.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
  // Within a few frames of what ffmpeg decodes, and the last half second still sounds.
  EXPECT_NEAR(static_cast<double>(samples.size()), static_cast<double>(reference.size()), 2.0 * 1152 * 2);
  ASSERT_GT(samples.size(), 48000u * 2);
  std::vector<float> tail_left;
  for (std::size_t f = samples.size() / 2 - 36000; f < samples.size() / 2 - 12000; ++f)
    tail_left.push_back(samples[f * 2] / 32768.0f);
  EXPECT_GT(tone_level(tail_left, 48000, 440.0), 0.08);
}

TEST_F(ChainShape, DecoderErrorsAreTheDecodersOwnTexts) {
  const auto garbage = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{'n', 'o', 't', ' ', 'a', 'u', 'd', 'i', 'o'});
  const auto refused = open_decoder(garbage);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Playback error: Unrecognized format");
  const auto empty = open_decoder(std::make_shared<const std::vector<std::uint8_t>>());
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "Playback error: Unrecognized format");

  const MixerHandle gone;
  const auto no_device = build_player(gone, ramp_source(10), {});
  ASSERT_FALSE(no_device.ok());
  EXPECT_EQ(no_device.error(), "Playback error: NoDevice");
}

}  // namespace
}  // namespace tunevane::audio
