/*
 * Pulls known signals through a LevelMeter and compares what it publishes with values worked out
 * by hand. Samples flow from an in-memory source, through Int16ToFloat when they start as 16-bit,
 * into the buffer given to read(). The meter shares its results through the cells of the
 * MeterHandles it was built with, so the tests take levels and position from the handles, not from
 * the meter. Nothing moves until read() is called, and levels change when a window fills or the
 * source ends. The last tests check the position arithmetic and the source adapters by themselves.
 */
#include "audio-engine/level_meter.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "audio-engine/source_adapters.hpp"
#include "signal_fixtures.hpp"

namespace tunevane::audio {
namespace {

using testing::VectorDecodedSource;
using testing::VectorSampleSource;

// The plain chain: decoded 16-bit samples, converted, metered.
std::unique_ptr<LevelMeter> plain_chain(std::vector<std::int16_t> samples, std::uint16_t channels, std::uint32_t rate,
                                        MeterHandles& handles) {
  auto decoded = std::make_unique<VectorDecodedSource>(std::move(samples), channels, rate);
  return std::make_unique<LevelMeter>(std::make_unique<Int16ToFloat>(std::move(decoded)), handles);
}

// Each channel holds +level for 50 frames, then -level for 50, and so on. Every sample has the
// same magnitude, so peak and RMS are equal wherever a window is cut. The negation happens in int
// and is cast back; -32768 has no positive 16-bit counterpart, so it cannot serve as a level.
std::vector<std::int16_t> square_wave(std::size_t frames, std::uint16_t channels, std::int16_t level) {
  std::vector<std::int16_t> out(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    for (std::uint16_t c = 0; c < channels; ++c) out[i * channels + c] = (i / 50) % 2 == 0 ? level : static_cast<std::int16_t>(-level);
  }
  return out;
}

TEST(LevelMeter, ReadsHalfScaleOnAHalfScaleSquareWave) {
  MeterHandles handles;
  auto meter = plain_chain(square_wave(4096, 2, 16384), 2, 44100, handles);
  std::vector<float> buf(2048);
  // 2048 samples are 1024 stereo frames and exactly one window, so this single read publishes.
  // 16384 / 32768 is 0.5 without rounding, and 6144 samples remain, so the source is not finished.
  ASSERT_EQ(meter->read(buf.data(), buf.size()), buf.size());
  EXPECT_EQ(buf[0], 0.5f) << "samples pass through unchanged";
  EXPECT_FLOAT_EQ(handles.peak(), 0.5f);
  EXPECT_FLOAT_EQ(handles.rms(), 0.5f);
  EXPECT_EQ(handles.samples_played(), 2048u);
  EXPECT_FALSE(handles.finished());
}

TEST(LevelMeter, PublishesOnlyAtTheEndOfA2048SampleWindow) {
  MeterHandles handles;
  auto meter = plain_chain(square_wave(8192, 1, 16384), 1, 44100, handles);
  std::vector<float> buf(2047);
  meter->read(buf.data(), buf.size());
  EXPECT_EQ(handles.peak(), 0.0f);
  EXPECT_EQ(handles.samples_played(), 2047u);
  // Sample 2048 completes the window begun by the read before: the count carries over between
  // reads, while the position has already moved sample by sample.
  meter->read(buf.data(), 1);
  EXPECT_FLOAT_EQ(handles.peak(), 0.5f);
}

TEST(LevelMeter, OppositeChannelsCancelInTheBandsButNotInTheLevels) {
  // Right is the negated left: the mono mean the bands see is zero.
  const auto tone = testing::sine(1000.0, 8192, 44100);
  std::vector<float> stereo(2 * tone.size());
  for (std::size_t i = 0; i < tone.size(); ++i) {
    stereo[2 * i] = tone[i];
    stereo[2 * i + 1] = -tone[i];
  }
  MeterHandles handles;
  LevelMeter meter(std::make_unique<VectorSampleSource>(stereo, 2, 44100), handles);
  std::vector<float> buf(4096 * 2);
  meter.read(buf.data(), buf.size());
  EXPECT_NEAR(handles.rms(), 0.5 / std::sqrt(2.0), 0.01);
  EXPECT_NEAR(handles.peak(), 0.5f, 0.01f);
  // Exact zero can be demanded because x + (-x) is 0 in floating point, so the bands are fed
  // nothing but zeros.
  for (float band : handles.band_levels()) EXPECT_EQ(band, 0.0f);

  // The same tone on both channels lights the 1 kHz band at the tone's level.
  MeterHandles same;
  LevelMeter in_phase(std::make_unique<VectorSampleSource>(testing::sine(1000.0, 8192, 44100, 2), 2, 44100), same);
  // Four reads of 2048 floats, each ending on a window, cover the same 8192 samples as the single
  // read above.
  for (int i = 0; i < 4; ++i) in_phase.read(buf.data(), buf.size() / 4);
  const auto bands = same.band_levels();
  EXPECT_NEAR(bands[4], 0.5 / std::sqrt(2.0), 0.03);
  EXPECT_LT(bands[0], 0.05f);
  EXPECT_LT(bands[10], 0.05f);
}

TEST(LevelMeter, BandsAboveTheRateMoveBelowIt) {
  // At 22.05 kHz the 11 and 14 kHz bands both sit at 0.45 x 22050 = 9922.5 Hz, so a tone
  // there reads the same, at full level, in both; at 44.1 kHz every band keeps its centre.
  struct Case {
    std::uint32_t rate;
    double tone;
    std::size_t band;
  };
  // At 44.1 kHz the limit is 0.45 x 44100 = 19845 Hz, above the 14 kHz band, so no centre moves
  // there.
  for (const Case c : {Case{22050, 9922.5, 9}, Case{22050, 9922.5, 10}, Case{44100, 14000.0, 10},
                       Case{44100, 11000.0, 9}, Case{44100, 63.0, 0}}) {
    MeterHandles handles;
    LevelMeter meter(std::make_unique<VectorSampleSource>(testing::sine(c.tone, 32768, c.rate), 1, c.rate), handles);
    std::vector<float> buf(32768);
    meter.read(buf.data(), buf.size());
    EXPECT_NEAR(handles.band_levels()[c.band], 0.5 / std::sqrt(2.0), 0.03) << c.rate << " Hz, band " << c.band;
  }
  MeterHandles at44;
  LevelMeter meter(std::make_unique<VectorSampleSource>(testing::sine(14000.0, 32768, 44100), 1, 44100), at44);
  std::vector<float> buf(32768);
  meter.read(buf.data(), buf.size());
  EXPECT_LT(at44.band_levels()[9], 0.6 * at44.band_levels()[10]) << "11 kHz stays apart from 14 kHz at 44.1 kHz";
}

TEST(LevelMeter, SilenceReadsZeroAndTheEndClearsEverything) {
  MeterHandles handles;
  auto meter = plain_chain(std::vector<std::int16_t>(4096, 0), 1, 44100, handles);
  std::vector<float> buf(2048);
  meter->read(buf.data(), buf.size());
  EXPECT_EQ(handles.cells->levels.load(), 0u);
  for (float band : handles.band_levels()) EXPECT_EQ(band, 0.0f);

  MeterHandles loud;
  auto ending = plain_chain(square_wave(3000, 1, 16384), 1, 44100, loud);
  // The first 2048 of 3000 samples fill a window and publish. The next read gets the remaining
  // 952, too few for a window, so the zeros after it come from the end of the source and not from
  // a new measurement.
  EXPECT_EQ(ending->read(buf.data(), 2048), 2048u);
  EXPECT_GT(loud.peak(), 0.0f);
  EXPECT_EQ(ending->read(buf.data(), 2048), 952u);
  EXPECT_TRUE(loud.finished());
  EXPECT_EQ(loud.cells->levels.load(), 0u);
  for (float band : loud.band_levels()) EXPECT_EQ(band, 0.0f);
  EXPECT_EQ(ending->read(buf.data(), 2048), 0u);
  EXPECT_EQ(loud.samples_played(), 3000u);
}

TEST(LevelMeter, NewHandlesReplaceTheOldOnesInThePlace) {
  MeterHandles place;
  auto first = plain_chain(square_wave(4096, 1, 16384), 1, 44100, place);
  // Holding the old cells keeps them alive after the second meter puts new ones in the same
  // handles. Neither chain has been read yet, so any position in the old cells would have to come
  // from the second.
  const auto old_cells = place.cells;
  auto second = plain_chain(square_wave(4096, 1, 16384), 1, 22050, place);
  EXPECT_NE(place.cells, old_cells);
  EXPECT_EQ(place.sample_rate, 22050u);
  std::vector<float> buf(2048);
  second->read(buf.data(), buf.size());
  EXPECT_EQ(old_cells->position.load(), 0u) << "the old chain's holder sees no update";
}

TEST(MeterHandles, PositionAdvancesByThePlayedTempo) {
  MeterHandles handles;
  handles.cells = std::make_shared<MeterCells>();
  handles.sample_rate = 48000;
  handles.channels = 2;
  handles.cells->position = 48000 * 2 * 10;  // ten seconds of stereo samples
  handles.played_tempo = 1.0f;
  // 960000 samples / (48000 x 2) is 10 s, times tempo 1, plus the 5 s offset.
  EXPECT_DOUBLE_EQ(handles.position_seconds(5.0), 15.0);
  handles.played_tempo = 128.0f / 116.0f;  // asked for 1.1, played 1.1034
  EXPECT_NEAR(handles.position_seconds(0.0), 11.0345, 1e-4);
  handles.sample_rate = 0;
  handles.channels = 0;
  handles.played_tempo = 1.0f;
  EXPECT_DOUBLE_EQ(handles.position_seconds(0.0), 960000.0) << "a zero rate or channel count counts as one";
}

TEST(SourceAdapters, SkipDropsWholeFramesAndShortensTheDuration) {
  std::vector<std::int16_t> samples(44100 * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i % 30000);
  const auto total = std::chrono::seconds(1);
  SkippedSource skipped(std::make_unique<VectorDecodedSource>(samples, 2, 44100, total), std::chrono::milliseconds(500));
  std::int16_t first[2];
  ASSERT_EQ(skipped.read(first, 2), 2u);
  // 500 ms is 22050 frames, or 44100 interleaved samples, so the first value read is 44100 % 30000
  // = 14100. The modulo keeps the ramp within 16 bits.
  EXPECT_EQ(first[0], samples[22050 * 2]);
  EXPECT_EQ(skipped.total_duration(), std::chrono::milliseconds(500));

  // Skipping 3 s of a 1 s source leaves an empty source whose duration stops at zero instead of
  // becoming -2 s.
  SkippedSource past(std::make_unique<VectorDecodedSource>(samples, 2, 44100, total), std::chrono::seconds(3));
  EXPECT_EQ(past.read(first, 2), 0u);
  EXPECT_EQ(past.total_duration(), Duration::zero());
  EXPECT_EQ(samples_before(std::chrono::milliseconds(10), 44100, 2), 882u);
}

TEST(SourceAdapters, SixteenBitSamplesBecomeFloatsOverTwoToTheFifteen) {
  Int16ToFloat convert(std::make_unique<VectorDecodedSource>(std::vector<std::int16_t>{-32768, -16384, 0, 1, 32767}, 1, 8000));
  float out[6] = {};
  // Asking for six from a source of five gives a short count, which is how the end shows. Dividing
  // by a power of two is exact in float, so the values are compared without tolerance.
  ASSERT_EQ(convert.read(out, 6), 5u);
  EXPECT_EQ(out[0], -1.0f);
  EXPECT_EQ(out[1], -0.5f);
  EXPECT_EQ(out[2], 0.0f);
  EXPECT_EQ(out[3], 1.0f / 32768.0f);
  EXPECT_EQ(out[4], 32767.0f / 32768.0f);
}

}  // namespace
}  // namespace tunevane::audio
