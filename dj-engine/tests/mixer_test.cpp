// The output and cue callbacks driven offline, period by period.
#include "dj-engine/mixer.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "offline_engine.hpp"

namespace tunevane::dj {
namespace {

using testing::constant_track;
using testing::info_for;
using testing::OfflineEngine;

// Nothing sets the crossfader here, so the test relies on its initial 0.5. With only deck 0
// playing, output over the track's 0.25 is the curve's gain: sqrt(0.5) for constant power, 0.5 for
// linear. The value 7 is no named curve and must act, and be named, as linear.
TEST(MixerTest, CrossfaderAtHalfGivesEachCurveItsGain) {
  struct Case {
    CrossfaderCurve curve;
    float gain;
  };
  for (const Case& c : {Case{CrossfaderCurve::constant_power, 0.70710677f}, Case{CrossfaderCurve::sharp, 1.0f},
                        Case{CrossfaderCurve::linear, 0.5f}, Case{static_cast<CrossfaderCurve>(7), 0.5f}}) {
    SCOPED_TRACE(static_cast<int>(c.curve));
    OfflineEngine e;
    e.send(engine_cmd::SetCrossfaderCurve{c.curve});
    e.load_and_play(0, constant_track(0.25f, 48000 * 4, 48000));
    // The track lasts 4 s, so the deck is still playing when the block after this second is
    // measured.
    e.run_for(1.0);  // the ramp, the EQ and the glides settle
    const auto out = e.run(256);
    EXPECT_NEAR(out[0] / 0.25f, c.gain, 2e-4);
    EXPECT_FLOAT_EQ(out[0], out[1]);
    EXPECT_STREQ(crossfader_curve_name(e.snapshot().crossfader_curve),
                 c.curve == CrossfaderCurve::constant_power ? "constant_power"
                 : c.curve == CrossfaderCurve::sharp        ? "sharp"
                                                            : "linear");
  }
}

TEST(MixerTest, MixerCommandsClampTheirValuesAndApplyInOrder) {
  OfflineEngine e;
  e.send(engine_cmd::SetCrossfader{0.2f});
  // Both crossfader commands wait for the same run. The snapshot has to show the later one, 1.7
  // held to 1.0, and not 0.2.
  e.send(engine_cmd::SetCrossfader{1.7f});
  e.send(engine_cmd::SetMasterGain{2.0f});
  e.send(engine_cmd::SetMasterTransform{3.0f, -20.0f});
  e.run(256);
  auto s = e.snapshot();
  EXPECT_FLOAT_EQ(s.crossfader, 1.0f);
  EXPECT_FLOAT_EQ(s.master_gain, 1.5f);
  EXPECT_FLOAT_EQ(s.master_rate, 2.0f);
  EXPECT_FLOAT_EQ(s.master_pitch, -12.0f);
  e.send(engine_cmd::SetMasterGain{-0.3f});
  // A pitch that isn't finite drops the whole command: the rate of 1.0 sent with it is valid, yet
  // the 2.0 and -12 from before must stay.
  e.send(engine_cmd::SetMasterTransform{1.0f, INFINITY});
  e.run(256);
  s = e.snapshot();
  EXPECT_FLOAT_EQ(s.master_gain, 0.0f);
  EXPECT_FLOAT_EQ(s.master_rate, 2.0f);
  EXPECT_FLOAT_EQ(s.master_pitch, -12.0f);
}

TEST(MixerTest, FirstSnapshotShowsTheInitialMixer) {
  OfflineEngine e;
  // Taken before any block has run, so a snapshot must already be there without the callback's
  // help.
  const auto s = e.snapshot();
  EXPECT_FLOAT_EQ(s.crossfader, 0.5f);
  EXPECT_FLOAT_EQ(s.master_gain, 1.0f);
  EXPECT_FLOAT_EQ(s.limiter_gain_reduction_db, 0.0f);
  EXPECT_EQ(s.decks[0].state, DeckPlayState::empty);
  EXPECT_EQ(s.decks[1].state, DeckPlayState::empty);
  EXPECT_EQ(s.sample_rate, 48000u);
  EXPECT_FALSE(s.cue.active);
  EXPECT_EQ(s.cue.sample_rate, 0u);
}

// Aux audio makes the chunks' contents exact, so the limiter's law can be read off.
TEST(MixerTest, LimiterScalesAnOverChunkFromItsFirstFrame) {
  OfflineEngine e;
  // A peak of 1.7825018 needs a gain of 0.5 to meet the ceiling, and 20 * log10(2) gives the
  // 6.0206 dB expected below. The gain must already hold at frame 0, with no attack time letting
  // the first samples through.
  const std::vector<float> loud(8192, 1.7825018f);
  ASSERT_EQ(e.rings.aux_master.push_run(loud.data(), loud.size()), loud.size());
  const auto out = e.run(256);
  EXPECT_NEAR(out[0], 1.7825018f * 0.5f, 1e-6);
  for (float v : out) EXPECT_LE(std::fabs(v), kLimiterCeiling);
  EXPECT_NEAR(e.snapshot().limiter_gain_reduction_db, 6.0206f, 1e-3);
  // The next quiet chunk recovers towards 1 without passing what its own peak allows.
  e.rings.aux_master.discard(e.rings.aux_master.size());
  const std::vector<float> quiet(4096, 0.5f);
  e.rings.aux_master.push_run(quiet.data(), quiet.size());
  const auto after = e.run(256);
  // The gain starts from the loud chunk's 0.5, so by the second frame it must have risen, but a
  // release that jumped straight back to 1 would fail the next check.
  EXPECT_GT(after[2] / 0.5f, 0.5f);
  EXPECT_LT(after[2] / 0.5f, 1.0f);
}

TEST(MixerTest, ChunkAtTheCeilingPassesUntouched) {
  OfflineEngine e;
  // The limit is inclusive: a peak equal to the ceiling must not count as over it, so no reduction
  // is reported.
  const std::vector<float> edge(4096, kLimiterCeiling);
  e.rings.aux_master.push_run(edge.data(), edge.size());
  const auto out = e.run(256);
  EXPECT_FLOAT_EQ(out[0], kLimiterCeiling);
  EXPECT_FLOAT_EQ(e.snapshot().limiter_gain_reduction_db, 0.0f);
}

TEST(MixerTest, LongDeviceBufferRunsAsTwoChunks) {
  OfflineEngine e;
  std::vector<float> aux(10000, 0.1f);
  // The loud part starts at sample 8192, which is frame 4096, where the second chunk begins. The
  // 5000 frames asked for thus split into 4096 quiet and 904 loud ones.
  std::fill(aux.begin() + 8192, aux.end(), 1.7825018f);
  e.rings.aux_master.push_run(aux.data(), aux.size());
  const auto out = e.run(5000);
  EXPECT_FLOAT_EQ(out[8191], 0.1f);  // the first chunk is not touched by the second's peak
  EXPECT_NEAR(out[8192], 1.7825018f * 0.5f, 1e-6);
  EXPECT_NEAR(e.snapshot().limiter_gain_reduction_db, 6.0206f, 1e-3);
}

TEST(MixerTest, AuxWaitsUntilPrimedAndCutsABacklog) {
  OfflineEngine e;
  // 3000 samples are too few to start, so the run gives silence and must leave them queued: only
  // with the 1096 pushed next do they reach 4096, at which playback starts.
  const std::vector<float> burst(3000, 0.25f);
  e.rings.aux_master.push_run(burst.data(), burst.size());
  EXPECT_FLOAT_EQ(e.run(256)[0], 0.0f);
  const std::vector<float> more(1096, 0.25f);
  e.rings.aux_master.push_run(more.data(), more.size());
  EXPECT_FLOAT_EQ(e.run(256)[0], 0.25f);

  OfflineEngine backlog;
  std::vector<float> lots(20000);
  // Each sample encodes its own index, so the first output value tells where reading began: index
  // 15904 after the cut. The 256 frames then take 512 samples, leaving 3584.
  for (std::size_t i = 0; i < lots.size(); ++i) lots[i] = static_cast<float>(i) / 100000.0f;
  backlog.rings.aux_master.push_run(lots.data(), lots.size());
  const auto out = backlog.run(256);
  EXPECT_FLOAT_EQ(out[0], lots[20000 - 4096]);  // the newest 4,096 samples remain
  EXPECT_EQ(backlog.rings.aux_master.size(), 4096u - 512u);
}

TEST(MixerTest, CueCallbackResamplesAtTheRateRatio) {
  SpscRing<float> ring(kCueRingCapacity);
  CueCallback cue(ring, 44100, 48000);
  EXPECT_DOUBLE_EQ(cue.step(), 0.91875);
  std::vector<float> src(16000);
  // Integer division gives both channels of a frame the frame's index, so an output value reads
  // directly as a source position. Output frame 100 should be 100 * 0.91875 = 91.875, between
  // source frames 91 and 92.
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<float>(i / 2);
  ring.push_run(src.data(), src.size());
  std::vector<float> out(2 * 4800);
  cue(out.data(), out.size());
  // Ring size is in samples, hence the halving. 4800 output frames should use about 4410 of the
  // 8000 source frames; the tolerance allows some 9 frames either way for what the resampler reads
  // ahead.
  const double consumed = 8000.0 - static_cast<double>(ring.size()) / 2;
  EXPECT_NEAR(consumed / 4800.0, 0.91875, 0.002);
  EXPECT_NEAR(out[2 * 100], 100 * 0.91875, 1e-3);  // linear between neighbouring source frames
  // A stalled master: the cue becomes silence.
  std::vector<float> empty_out(2 * 4800, 1.0f);
  while (ring.size() > 0) {
    float x;
    ring.pop(x);
  }
  cue(empty_out.data(), empty_out.size());
  for (float v : empty_out) ASSERT_EQ(v, 0.0f);
}

TEST(MixerTest, CueAtTheOutputRateCopiesAndPads) {
  SpscRing<float> ring(kCueRingCapacity);
  CueCallback cue(ring, 48000, 48000);
  const std::vector<float> src = {1, 2, 3, 4};
  ring.push_run(src.data(), src.size());
  // Filled with 9 so that any sample the callback failed to write would show. Four samples are
  // copied unchanged and the remaining three must become zero.
  std::vector<float> out(7, 9.0f);
  cue(out.data(), out.size());
  EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 4, 0, 0, 0}));
}

TEST(MixerTest, CueBlendChoosesBetweenSendsAndMaster) {
  for (float blend : {0.0f, 1.0f}) {
    SCOPED_TRACE(blend);
    OfflineEngine e;
    SpscRing<float> cue_ring(kCueRingCapacity);
    e.mixer.attach_cue(&cue_ring, std::make_shared<std::atomic<bool>>(true), nullptr, 48000);
    // Deck 0 now reaches the cue only through its send and deck 1 only through the master, so the
    // levels 0.2 and 0.4 tell which source the blend picked.
    e.send(engine_cmd::SetCrossfader{1.0f});  // the master hears only deck 1
    e.send(engine_cmd::SetCueEnabled{0, true});
    e.send(engine_cmd::SetCueBlend{blend});
    e.load_and_play(0, constant_track(0.2f, 48000 * 2, 48000));
    e.load_and_play(1, constant_track(0.4f, 48000 * 2, 48000, "/t/b.wav"));
    e.run_for(0.5);
    while (cue_ring.size() > 0) cue_ring.discard(cue_ring.size());
    // The ring was just emptied, so its oldest sample now comes from this block, rendered after
    // the ramps settled, and not from the start of playback.
    e.run(256);
    EXPECT_NEAR(cue_ring.peek(0), blend == 0.0f ? 0.2f : 0.4f, 2e-3);
    EXPECT_TRUE(e.snapshot().cue.active);
    EXPECT_EQ(e.snapshot().cue.sample_rate, 48000u);
  }
}

}  // namespace
}  // namespace tunevane::dj
