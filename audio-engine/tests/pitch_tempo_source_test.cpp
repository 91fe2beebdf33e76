/*
 * Checks the pitch and tempo stage from its parameters to its sound. The first tests pin the pure
 * functions that turn tempo into a hop and semitones into a ratio, and the two windows. The rest
 * wrap 16-bit samples in a decoded source, put a PitchTempoSource over it and drain it, then look
 * at the length, level and dominant frequency of what comes out. Lengths follow from the hop: each
 * complete block of 128 input frames yields one hop of output frames.
 */
#include "audio-engine/pitch_tempo_source.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "signal_fixtures.hpp"

namespace tunevane::audio {
namespace {

using testing::VectorDecodedSource;

// Takes a read shorter than the buffer as the end, so the source must fill each request until it
// runs out. If the total is an exact multiple of the block, one further read of 0 ends the loop.
// The default of 777 is odd and no multiple of 128, so reads cut across blocks and stereo pairs.
std::vector<float> drain(SampleSource& source, std::size_t block = 777) {
  std::vector<float> out;
  std::vector<float> buf(block);
  for (;;) {
    const std::size_t n = source.read(buf.data(), buf.size());
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    if (n < buf.size()) break;
  }
  return out;
}

// The stage owns the source it is given, so a test keeps just the stage.
std::unique_ptr<PitchTempoSource> stage_over(std::vector<std::int16_t> samples, std::uint16_t channels,
                                             std::uint32_t rate, float semitones, float tempo) {
  return std::make_unique<PitchTempoSource>(std::make_unique<VectorDecodedSource>(std::move(samples), channels, rate),
                                            semitones, tempo);
}

TEST(SynthesisHop, FollowsTheTempoWithinItsLimits) {
  struct Case {
    float tempo;
    std::uint32_t hop;
  };
  // The hop is 128 / tempo held between 64 and 1000: 128 / 1.1 = 116.4 gives 116, 128 / 3 = 42.7
  // is raised to 64, and 128 / 0.1 = 1280 is cut to 1000. Zero tempo takes the longest hop;
  // negative and NaN tempos take the shortest.
  const Case cases[] = {{1.0f, 128}, {2.0f, 64}, {0.5f, 256}, {1.1f, 116}, {0.9f, 142},
                        {3.0f, 64},  {0.1f, 1000}, {-1.0f, 64}, {NAN, 64}, {0.0f, 1000}};
  for (const auto& c : cases) EXPECT_EQ(synthesis_hop(c.tempo), c.hop) << c.tempo;
}

// The hop is a whole number, so the speed heard differs slightly from the one asked for: 1.1 plays
// at 128 / 116 = 1.1034. Anything that follows the song's position needs this value.
TEST(PlayedTempo, IsTheHopRatioNotTheRequestedTempo) {
  EXPECT_FLOAT_EQ(played_tempo(1.0f), 1.0f);
  EXPECT_FLOAT_EQ(played_tempo(1.1f), 128.0f / 116.0f);
  EXPECT_FLOAT_EQ(played_tempo(0.9f), 128.0f / 142.0f);
  // The stage limits the tempo before it computes the hop.
  EXPECT_FLOAT_EQ(played_tempo(3.0f), 2.0f);
  // Limiting the hop alone would not be enough here: 0.25 gives hop 512, which is below 1000, and
  // would play at a quarter speed.
  EXPECT_FLOAT_EQ(played_tempo(0.25f), 0.5f);
}

TEST(PitchRatio, IsAFrequencyMultiplier) {
  EXPECT_FLOAT_EQ(pitch_ratio(12.0f), 2.0f);
  EXPECT_FLOAT_EQ(pitch_ratio(-12.0f), 0.5f);
  EXPECT_NEAR(pitch_ratio(6.0f), std::sqrt(2.0f), 1e-6f);
}

TEST(StageWindows, FollowTheirFormulas) {
  const auto& w = analysis_window();
  EXPECT_EQ(w[0], 0.0f);
  EXPECT_NEAR(w[1023], 0.0f, 1e-6f);
  for (int n = 0; n < 512; ++n) EXPECT_NEAR(w[n], w[1023 - n], 1e-6f) << n;
  EXPECT_NEAR(std::accumulate(w.begin(), w.end(), 0.0), 511.5, 0.01);
  float sum_of_squares = 0.0f;
  for (float v : w) sum_of_squares += v * v;
  EXPECT_NEAR(sum_of_squares, 383.71008f, 0.01f);
  const auto& ws = synthesis_window();
  // The synthesis window is the analysis window divided by its sum of squares, which is what lets
  // the overlap below come to one.
  for (int n = 0; n < 1024; n += 97) EXPECT_FLOAT_EQ(ws[n], w[n] / sum_of_squares);
  // Eight overlapping frames weighted by w x ws x H add up to about one whatever the hop.
  for (std::uint32_t hop : {64u, 128u, 256u}) {
    for (int n = 300; n < 700; n += 50) {
      double sum = 0;
      // Walks the window positions that land on one output sample: 16 at hop 64, 8 at hop 128, 4
      // at hop 256. Their squares add up to about the full sum of squares divided by the hop, so
      // multiplying by the hop restores unit gain.
      for (int k = n % static_cast<int>(hop); k < 1024; k += static_cast<int>(hop)) sum += w[k] * ws[k] * hop;
      EXPECT_NEAR(sum, 1.0, 0.03) << hop << " " << n;
    }
  }
}

TEST(PitchTempoStage, OutputLengthCountsCompleteBlocksOnly) {
  struct Case {
    std::size_t frames;
    std::uint16_t channels;
    float semitones, tempo;
    std::size_t expected_frames;
  };
  const Case cases[] = {
      {1000, 1, 1.0f, 1.0f, 896},        // 7 blocks of 128; the last 104 frames are dropped
      {1000, 2, 1.0f, 1.0f, 896},        // the same, interleaved
      {127, 1, 3.0f, 1.0f, 0},           // shorter than one block: nothing at all
      {128 * 40, 1, 0.0f, 2.0f, 40 * 64},
      {128 * 40, 1, 0.0f, 0.5f, 40 * 256},
      {128 * 40, 2, 0.0f, 1.1f, 40 * 116},
      {128 * 40, 1, 0.0f, 3.0f, 40 * 64},  // 3.0 is used as 2.0
      {128 * 40, 1, 0.0f, 0.25f, 40 * 256},
  };
  for (const auto& c : cases) {
    const auto tone = testing::to_int16(testing::sine(440.0, c.frames, 44100, c.channels));
    auto stage = stage_over(tone, c.channels, 44100, c.semitones, c.tempo);
    const auto out = drain(*stage);
    // The count is in samples, so frames are multiplied by channels: 5120 stereo frames at tempo
    // 1.1 are 40 blocks of 116 frames, or 9280 samples.
    EXPECT_EQ(out.size(), c.expected_frames * c.channels) << c.frames << " frames at tempo " << c.tempo;
    float sample = 0;
    EXPECT_EQ(stage->read(&sample, 1), 0u) << "the end repeats";
    EXPECT_EQ(stage->read(&sample, 1), 0u);
  }
}

TEST(PitchTempoStage, ReportsItsFormatButNoLength) {
  struct Case {
    std::uint16_t in_channels, channels;
  };
  // The channel count is held between 1 and 32, so a source that reports 0 still gives a usable
  // format.
  for (const Case c : {Case{0, 1}, Case{1, 1}, Case{2, 2}, Case{40, 32}}) {
    auto stage = stage_over({}, c.in_channels, 22050, 1.0f, 1.3f);
    EXPECT_EQ(stage->channels(), c.channels);
    EXPECT_EQ(stage->sample_rate(), 22050u);
    EXPECT_FALSE(stage->frame_length());
    EXPECT_FALSE(stage->total_duration());
  }
  // Tempo is reported after limiting, whereas semitones are kept as given.
  EXPECT_EQ(stage_over({}, 1, 44100, 1.0f, 7.0f)->tempo(), 2.0f);
  EXPECT_EQ(stage_over({}, 1, 44100, 30.0f, 1.0f)->semitones(), 30.0f);
}

TEST(PitchTempoStage, ReadsMoreChannelsThanItKeepsAsInterleavedGroups) {
  // A 40-channel source is read as 32 interleaved channels: the stage groups 32 samples per
  // frame, so it takes 32 x 128 samples for each block.
  const std::size_t samples = 32 * 128 * 5;
  auto stage = stage_over(std::vector<std::int16_t>(samples, 1000), 40, 44100, 0.0f, 2.0f);
  // The 20480 samples are five blocks when grouped by 32 but just four when grouped by 40, so the
  // length shows which grouping was used.
  EXPECT_EQ(drain(*stage).size(), 32u * 64 * 5);
}

// The accumulator holds a frame for 896 output samples per channel after its block.
constexpr std::size_t kStageDelay = 896;

TEST(PitchTempoStage, WithoutShiftItReproducesTheInputAfterItsDelay) {
  const std::uint32_t rate = 44100;
  const auto input = testing::sine(1000.0, rate, rate, 1, 0.5);
  auto stage = std::make_unique<PitchTempoSource>(
      std::make_unique<VectorDecodedSource>(testing::to_int16(input), 1, rate), 0.0f, 1.0f);
  const auto out = drain(*stage);
  // Integer division drops the incomplete block: 44100 frames leave 344 * 128 = 44032.
  ASSERT_EQ(out.size(), rate / 128 * 128);
  double worst = 0;
  // The first 2048 samples are passed over because the output is still building up there, with
  // fewer frames overlapping than later on. The delay is added to the index, not subtracted from
  // the size, so a short output cannot wrap the unsigned bound.
  for (std::size_t i = 2048; i + kStageDelay < out.size(); ++i) {
    worst = std::max(worst, std::fabs(static_cast<double>(out[i + kStageDelay]) - input[i]));
  }
  EXPECT_LT(worst, 0.01);
}

TEST(PitchTempoStage, ShiftsAToneByTheSemitones) {
  const std::uint32_t rate = 48000;
  for (float semitones : {6.0f, -6.0f, 12.0f, 1.0f}) {
    const auto input = testing::sine(440.0, 2 * rate, rate, 2, 0.4);
    auto stage = stage_over(testing::to_int16(input), 2, rate, semitones, 1.0f);
    const auto out = drain(*stage);
    const auto left = testing::channel_of(out, 2, 0);
    const auto right = testing::channel_of(out, 2, 1);
    const double expected = 440.0 * std::pow(2.0, semitones / 12.0);
    // The tolerance is relative, since a semitone is a ratio: six semitones up from 440 Hz is
    // 622.25 Hz, give or take 1.24.
    EXPECT_NEAR(testing::dominant_frequency(left, rate), expected, expected * 0.002) << semitones;
    EXPECT_NEAR(testing::dominant_frequency(right, rate), expected, expected * 0.002) << semitones;
    // The level of a steady tone survives the shift within 3 dB (lowering the key squeezes
    // a tone's bins together, so it loses a little).
    const std::vector<float> steady(left.begin() + 4096, left.end() - 4096);
    // A sine's RMS is its amplitude over the square root of two, so the ratio is 1 when the level
    // is unchanged.
    EXPECT_GT(testing::rms(steady) / (0.4 / std::sqrt(2.0)), 0.7) << semitones;
    EXPECT_LT(testing::rms(steady) / (0.4 / std::sqrt(2.0)), 1.3) << semitones;
  }
}

TEST(PitchTempoStage, TempoChangesTheLengthButNotThePitch) {
  const std::uint32_t rate = 44100;
  for (float tempo : {0.8f, 1.25f}) {
    const auto input = testing::sine(523.25, 2 * rate, rate, 1, 0.4);
    auto stage = stage_over(testing::to_int16(input), 1, rate, 0.0f, tempo);
    const auto out = drain(*stage);
    const std::size_t blocks = input.size() / 128;
    EXPECT_EQ(out.size(), blocks * synthesis_hop(tempo));
    // Compared with the played tempo, not the requested one: at 1.25 the hop is 102, so the output
    // is 102 / 128 = 0.797 of the input, not 0.8.
    EXPECT_NEAR(static_cast<double>(out.size()) / input.size(), 1.0 / played_tempo(tempo), 0.01) << tempo;
    EXPECT_NEAR(testing::dominant_frequency(out, rate), 523.25, 1.0) << tempo;
  }
}

TEST(PitchTempoStage, KeepsStereoChannelsApart) {
  // Left carries 300 Hz and right 2000 Hz; after a shift each channel still has its own tone.
  const std::uint32_t rate = 44100;
  const auto left = testing::sine(300.0, rate, rate), right = testing::sine(2000.0, rate, rate);
  std::vector<float> stereo(2 * left.size());
  for (std::size_t i = 0; i < left.size(); ++i) {
    stereo[2 * i] = left[i];
    stereo[2 * i + 1] = right[i];
  }
  auto stage = stage_over(testing::to_int16(stereo), 2, rate, -3.0f, 1.0f);
  const auto out = drain(*stage);
  const double ratio = std::pow(2.0, -3.0 / 12.0);
  // Three semitones down moves the tones to about 252 and 1682 Hz, far enough apart that swapped
  // channels would miss both limits.
  EXPECT_NEAR(testing::dominant_frequency(testing::channel_of(out, 2, 0), rate), 300.0 * ratio, 1.0);
  EXPECT_NEAR(testing::dominant_frequency(testing::channel_of(out, 2, 1), rate), 2000.0 * ratio, 3.0);
}

}  // namespace
}  // namespace tunevane::audio
