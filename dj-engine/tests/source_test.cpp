// Whole-file decoding of real files written by the test, and their analysis beside the decode.
#include "dj-engine/source.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "common/temp_dir.hpp"
#include "synthetic_music.hpp"
#include "wav_writer.hpp"

namespace tunevane::dj {
namespace {

using testing::tone;
using testing::write_float_wav;
using testing::write_u8_silence_wav;

struct SourceTest : ::testing::Test {
  TempDir dir{"tunevane-dj-source"};
  std::string path(const std::string& name) const { return (dir / name).string(); }
  std::shared_ptr<DecodedTrack> decode_ok(const std::string& p) {
    auto r = decode_track(p);
    if (auto* e = std::get_if<SourceError>(&r)) {
      ADD_FAILURE() << e->text();
      return nullptr;
    }
    return std::get<0>(r);
  }
};

TEST_F(SourceTest, MonoBecomesTwoEqualChannels) {
  write_float_wav(path("mono.wav"), tone(440, 0.5, 44100), 1, 44100);
  auto t = decode_ok(path("mono.wav"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->sample_rate, 44100u);
  EXPECT_EQ(t->frames(), 22050u);
  for (std::size_t i = 0; i < t->frames(); ++i) ASSERT_EQ(t->samples[2 * i], t->samples[2 * i + 1]);
}

TEST_F(SourceTest, ChannelsBeyondTwoAreFoldedIntoBothSides) {
  struct Case {
    std::uint16_t channels;
    std::vector<float> frame;
    float left, right;
  };
  const float k = 0.70710677f;
  for (const Case& c : {Case{6, {0.1f, 0.2f, 0.3f, 0.4f, 0.05f, 0.15f}, 0.1f + (0.3f + 0.4f + 0.05f + 0.15f) * k / 4,
                                 0.2f + (0.3f + 0.4f + 0.05f + 0.15f) * k / 4},
                        Case{3, {0.1f, 0.2f, 0.4f}, 0.1f + 0.4f * k, 0.2f + 0.4f * k}}) {
    std::vector<float> samples;
    for (int i = 0; i < 1000; ++i) samples.insert(samples.end(), c.frame.begin(), c.frame.end());
    const auto p = path("multi" + std::to_string(c.channels) + ".wav");
    write_float_wav(p, samples, c.channels, 48000);
    auto t = decode_ok(p);
    ASSERT_TRUE(t);
    EXPECT_NEAR(t->samples[0], c.left, 1e-6) << c.channels;
    EXPECT_NEAR(t->samples[1], c.right, 1e-6) << c.channels;
  }
}

TEST_F(SourceTest, SamplesThatAreNotFiniteAreBridgedWithoutAStep) {
  auto samples = tone(440, 0.1, 48000, 2);
  const std::size_t last = samples.size() - 2;  // the last left sample
  for (std::size_t i : {std::size_t{0}, std::size_t{100}, std::size_t{201}, std::size_t{600}, std::size_t{602},
                        std::size_t{604}, last})
    samples[i] = i == 201 ? -INFINITY : (i == 600 ? INFINITY : NAN);
  write_float_wav(path("nan.wav"), samples, 2, 48000);
  auto t = decode_ok(path("nan.wav"));
  ASSERT_TRUE(t);
  ASSERT_EQ(t->samples.size(), samples.size());
  EXPECT_FLOAT_EQ(t->samples[100], (samples[98] + samples[102]) / 2);  // one bad sample: its neighbours' mean
  EXPECT_FLOAT_EQ(t->samples[201], (samples[199] + samples[203]) / 2);
  EXPECT_FLOAT_EQ(t->samples[0], samples[2]);
  EXPECT_FLOAT_EQ(t->samples[last], samples[last - 2]);
  EXPECT_EQ(t->samples[102], samples[102]);
  // No step from one sample to the next in a channel is steeper than the tone's own.
  const float own = static_cast<float>(2 * 3.14159265 * 440 * 0.5 / 48000) * 1.001f;
  for (std::size_t i = 2; i < t->samples.size(); ++i) {
    ASSERT_TRUE(std::isfinite(t->samples[i])) << i;
    ASSERT_LE(std::fabs(t->samples[i] - t->samples[i - 2]), own) << i;
  }
}

// Float files may hold any value: near the largest float, a line between two samples of
// opposite sign or a fold of channels overflows to infinity unless it is done with room.
TEST_F(SourceTest, SamplesNearTheLargestFloatStayFiniteWhenBridgedOrFolded) {
  struct Case {
    const char* name;
    std::uint16_t channels;
    std::vector<float> frames;  // repeated through the file
    std::optional<float> bridged_left;  // the left sample of the second frame, once bridged
  };
  const float big = 3e38f;
  for (const Case& c : {Case{"a bad sample between opposite extremes", 2, {-big, 0.5f, NAN, 0.5f, big, 0.5f}, 0.0f},
                        Case{"three channels that overflow when folded", 3,
                             {0.1f, 0.2f, 0.3f, big, big, big, 0.1f, 0.2f, 0.3f}, 0.1f + 0.3f * 0.70710677f},
                        Case{"six channels that overflow when folded", 6, {big, -big, big, big, big, big}, std::nullopt}}) {
    std::vector<float> samples;
    for (int i = 0; i < 200; ++i) samples.insert(samples.end(), c.frames.begin(), c.frames.end());
    const auto p = path(std::string("extreme") + std::to_string(c.channels) + ".wav");
    write_float_wav(p, samples, c.channels, 48000);
    auto t = decode_ok(p);
    ASSERT_TRUE(t) << c.name;
    for (std::size_t i = 0; i < t->samples.size(); ++i) {
      ASSERT_TRUE(std::isfinite(t->samples[i])) << c.name << " at " << i;
    }
    if (c.bridged_left) {
      EXPECT_NEAR(t->samples[2], *c.bridged_left, 1e-6) << c.name;
    }
  }
}

TEST_F(SourceTest, BadFilesAreRefusedWithTheirText) {
  std::ofstream(path("notes.txt")) << "just some words, not audio at all\n";
  std::ofstream(path("empty.mp3"));
  write_u8_silence_wav(path("long.wav"), 8000u * 60u * 25u, 8000);
  ASSERT_EQ(::mkfifo(path("pipe.mp3").c_str(), 0600), 0);
  struct Case {
    std::string file;
    std::string starts;
  };
  for (const Case& c : {Case{"notes.txt", "unsupported or unrecognized format: "},
                        Case{"empty.mp3", "unsupported or unrecognized format: "},
                        Case{"long.wav", "track is longer than 20 minutes \u2014 too long to load onto a deck          (decks hold the whole track in memory)"},
                        Case{"pipe.mp3", "io: not a regular file"},
                        Case{"missing.wav", "io: No such file or directory"}}) {
    auto r = decode_track(path(c.file));
    ASSERT_TRUE(std::holds_alternative<SourceError>(r)) << c.file;
    EXPECT_EQ(std::get<SourceError>(r).text().substr(0, c.starts.size()), c.starts) << c.file;
    auto analysed = analyze_file(path(c.file));
    ASSERT_TRUE(std::holds_alternative<SourceError>(analysed)) << c.file;
    EXPECT_EQ(std::get<SourceError>(analysed).text(), std::get<SourceError>(r).text()) << c.file;
  }
}

void expect_same_figures(const TrackAnalysisResult& got, const TrackAnalysisResult& whole) {
  EXPECT_EQ(got.duration_secs, whole.duration_secs);
  EXPECT_EQ(got.waveform, whole.waveform);
  ASSERT_EQ(got.tempo.has_value(), whole.tempo.has_value());
  if (got.tempo) {
    EXPECT_EQ(got.tempo->bpm, whole.tempo->bpm);
    EXPECT_EQ(got.tempo->bpm_confidence, whole.tempo->bpm_confidence);
    EXPECT_EQ(got.tempo->beat_anchor_secs, whole.tempo->beat_anchor_secs);
    EXPECT_EQ(got.tempo->beat_interval_secs, whole.tempo->beat_interval_secs);
  }
  ASSERT_EQ(got.key.has_value(), whole.key.has_value());
  if (got.key) {
    EXPECT_EQ(got.key->key_camelot, whole.key->key_camelot);
    EXPECT_EQ(got.key->key_confidence, whole.key->key_confidence);
  }
}

// The DJ library analyses a file as it decodes it, on a second thread, and must find what
// an analysis of the whole decoded track finds: float and planar decoders, one channel
// and six, a rate that 50 does not divide, and samples that are not finite (bridged from
// good ones that may come much later, so such a file is analysed whole).
TEST_F(SourceTest, AnalysisBesideTheDecodeFindsTheFiguresOfTheWholeTrack) {
  std::vector<float> groove = testing::four_on_the_floor_128().stereo;
  for (std::size_t i = 1; i < groove.size(); i += 2) groove[i] *= 0.75f;
  write_float_wav(path("groove.wav"), groove, 2, 44101);
  const std::string encode = "ffmpeg -nostdin -y -loglevel error -i '" + path("groove.wav") + "' -c:a libmp3lame '" +
                             path("groove.mp3") + "'";
  ASSERT_EQ(std::system(encode.c_str()), 0);
  std::vector<float> mono(groove.size() / 2);
  for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = groove[2 * i];
  write_float_wav(path("mono.wav"), mono, 1, 48000);
  std::vector<float> six;
  for (std::size_t i = 0; i < mono.size() / 2; ++i)
    for (int ch = 0; ch < 6; ++ch) six.push_back(mono[i] * (0.3f + 0.1f * static_cast<float>(ch)));
  write_float_wav(path("six.wav"), six, 6, 44100);
  std::vector<float> damaged = groove;
  for (std::size_t i = 40000; i < 120000; i += 2) damaged[i] = NAN;  // left only, across several blocks
  damaged[300001] = INFINITY;
  write_float_wav(path("damaged.wav"), damaged, 2, 44100);

  for (const char* file : {"groove.wav", "groove.mp3", "mono.wav", "six.wav", "damaged.wav"}) {
    SCOPED_TRACE(file);
    auto whole = decode_ok(path(file));
    ASSERT_TRUE(whole);
    const TrackAnalysisResult expected = analyze_track(whole->samples, whole->sample_rate);
    auto r = analyze_file(path(file));
    auto* error = std::get_if<SourceError>(&r);
    ASSERT_FALSE(error) << error->text();
    expect_same_figures(std::get<TrackAnalysisResult>(r), expected);
  }
}

// A tone made by the ffmpeg program; with `stated_frames`, its MP3 length tag claims that
// many MPEG frames of 1,152 samples, as a damaged or crafted file may.
void write_mp3(const std::string& path, double secs, std::uint32_t stated_frames = 0) {
  const std::string cmd = "ffmpeg -nostdin -y -loglevel error -f lavfi -i sine=f=440:d=" + std::to_string(secs) +
                          ":r=44100 -ac 2 -c:a libmp3lame '" + path + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  if (stated_frames == 0) return;
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  std::string head(4096, '\0');
  f.read(head.data(), static_cast<std::streamsize>(head.size()));
  const auto tag = head.find("Info");
  ASSERT_NE(tag, std::string::npos);
  const char be[4] = {static_cast<char>(stated_frames >> 24), static_cast<char>(stated_frames >> 16),
                      static_cast<char>(stated_frames >> 8), static_cast<char>(stated_frames)};
  f.clear();
  f.seekp(static_cast<std::streamoff>(tag + 8));
  f.write(be, 4);
}

// The memory a decode may take stands in for what the system can give: a buffer beyond
// it fails as an allocation would, and a track decoded within it needed no more.
TEST_F(SourceTest, SamplesTakeNoMoreMemoryThanTheTrackHolds) {
  constexpr std::size_t kMiB = 1024 * 1024;
  write_float_wav(path("ten-seconds.wav"), tone(440, 10, 44100), 1, 44100);
  write_mp3(path("liar.mp3"), 1, 45900);  // one second that claims nineteen minutes and more
  write_mp3(path("long.mp3"), 25);
  struct Case {
    std::string file;
    std::size_t budget;
    double frames;  // to within one MPEG frame; 0: refused as out of memory
  };
  // 25 s of stereo floats are 8.4 MiB: a buffer grown by doubling, or one reserved from a
  // short guess and grown, would pass 10 MiB on its way there.
  for (const Case& c : {Case{"ten-seconds.wav", 1 * kMiB, 0}, Case{"liar.mp3", 16 * kMiB, 44100},
                        Case{"long.mp3", 10 * kMiB, 25 * 44100}}) {
    auto r = decode_track(path(c.file), c.budget);
    if (c.frames == 0) {
      ASSERT_TRUE(std::holds_alternative<SourceError>(r)) << c.file;
      EXPECT_EQ(std::get<SourceError>(r).text(), "decode failed: out of memory") << c.file;
      continue;
    }
    auto* error = std::get_if<SourceError>(&r);
    ASSERT_FALSE(error) << c.file << ": " << error->text();
    const auto& track = *std::get<0>(r);
    EXPECT_NEAR(static_cast<double>(track.frames()), c.frames, 1152) << c.file;
    auto unbounded = decode_ok(path(c.file));
    ASSERT_TRUE(unbounded);
    EXPECT_EQ(track.samples, unbounded->samples) << c.file;
  }
}

TEST_F(SourceTest, StatedExactlyTwentyMinutesIsRefusedEarly) {
  write_u8_silence_wav(path("edge.wav"), 8000u * 1200u, 8000);
  auto r = decode_track(path("edge.wav"));
  ASSERT_TRUE(std::holds_alternative<SourceError>(r));
  EXPECT_EQ(std::get<SourceError>(r).kind, SourceError::Kind::TooLong);
}

}  // namespace
}  // namespace tunevane::dj
