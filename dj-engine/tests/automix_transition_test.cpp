// The pairwise transition: mix points found in the waveform levels, beat-locked or
// faded, and the snapping to bars.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "dj-engine/automix/pair_transition.hpp"

namespace tunevane::dj {
namespace {

constexpr std::uint32_t kBps = 50;

// Levels built from (level, seconds) runs at 50 bins per second.
std::vector<std::uint8_t> levels(std::initializer_list<std::pair<int, double>> runs) {
  std::vector<std::uint8_t> out;
  for (auto [level, secs] : runs) out.insert(out.end(), static_cast<std::size_t>(secs * kBps), static_cast<std::uint8_t>(level));
  return out;
}

AutomixCandidate gridded(double duration, float bpm, std::optional<double> anchor = std::nullopt) {
  AutomixCandidate c;
  c.filepath = "/t.mp3";
  c.duration_secs = duration;
  c.bpm = bpm;
  c.beat_interval_secs = 60.0 / bpm;
  c.beat_anchor_secs = anchor;
  c.grid_usable = true;
  return c;
}

TEST(AutomixTransition, WorkedBeatLockedExample) {
  AutomixCandidate from = gridded(200, 120, 0.1);
  from.beat_interval_secs = 0.5;
  const PairTransition t = plan_transition(from, gridded(180, 120));
  EXPECT_EQ(t.kind, TransitionKind::beatlocked);
  EXPECT_EQ(t.duration_beats, 32u);
  EXPECT_DOUBLE_EQ(t.duration_secs, 16);
  EXPECT_NEAR(t.start_at_secs, 168.1, 1e-9);
  EXPECT_TRUE(t.eq_bass_swap);
  EXPECT_FALSE(t.plain_fade);
}

TEST(AutomixTransition, TempoWindowDecidesTheKind) {
  const PairTransition near = plan_transition(gridded(200, 120), gridded(200, 127));
  EXPECT_EQ(near.kind, TransitionKind::beatlocked);
  EXPECT_EQ(near.tempo_ratio, 120.0f / 127.0f);
  EXPECT_NEAR(near.tempo_ratio, 0.9449, 1e-4);
  const PairTransition far = plan_transition(gridded(200, 120), gridded(200, 128));
  EXPECT_EQ(far.kind, TransitionKind::plain_fade);
  EXPECT_EQ(far.tempo_ratio, 1.0f);
  EXPECT_DOUBLE_EQ(far.duration_secs, 8);
  EXPECT_FALSE(far.duration_beats);
  EXPECT_FALSE(far.eq_bass_swap);
  // An unusable grid on either side fades too.
  AutomixCandidate loose = gridded(200, 120);
  loose.grid_usable = false;
  EXPECT_EQ(plan_transition(loose, gridded(200, 120)).kind, TransitionKind::plain_fade);
  EXPECT_EQ(plan_transition(gridded(200, 120), loose).kind, TransitionKind::plain_fade);
}

TEST(AutomixTransition, MixOutPoints) {
  // [lo, hi]: the smoothing window (5 s) lets a quiet part show up to 2.5 s early.
  struct Case { const char* name; double duration; std::vector<std::uint8_t> rms; double lo, hi; };
  const Case cases[] = {
      {"no analysis", 0, {}, 0, 0},
      // d / 2 wins over d - 30, and so short a track's levels are not read.
      {"50 s track", 50, levels({{100, 40}, {0, 10}}), 25, 25},
      {"never quiet", 200, levels({{100, 200}}), 170, 170},
      {"quiet outro", 200, levels({{100, 170}, {30, 30}}), 167.5, 170},
      // A quiet dip at 150 s followed by a loud passage is passed over for the outro at 180 s.
      {"dip then loud", 200, levels({{100, 150}, {20, 10}, {200, 10}, {100, 10}, {10, 20}}), 177.5, 180},
      {"silent", 200, levels({{0, 200}}), 170, 170},
  };
  for (const Case& c : cases) {
    AutomixCandidate t;
    t.duration_secs = c.duration;
    t.rms = c.rms;
    t.waveform_bins_per_sec = c.rms.empty() ? 0 : kBps;
    const double got = find_mix_out_point(t);
    EXPECT_GE(got, c.lo) << c.name;
    EXPECT_LE(got, c.hi) << c.name;
  }
}

TEST(AutomixTransition, MixInPoints) {
  EXPECT_EQ(find_mix_in_point({}, kBps), 0);
  EXPECT_EQ(find_mix_in_point(levels({{100, 10}}), 0), 0);
  EXPECT_EQ(find_mix_in_point(levels({{0, 100}}), kBps), 0);
  // A 20 s near-silent intro: the smoothed level reaches a quarter of the mean 2.5 s early
  // at most.
  const double in = find_mix_in_point(levels({{2, 20}, {160, 160}}), kBps);
  EXPECT_GT(in, 17.0);
  EXPECT_LE(in, 20.0);
}

TEST(AutomixTransition, SmoothingIsACentredAverageCutAtTheEnds) {
  const std::vector<std::uint8_t> v = {0, 10, 20, 30, 40};
  EXPECT_EQ(smooth_levels(v, 2), (std::vector<float>{5, 10, 20, 30, 35}));
  EXPECT_EQ(smooth_levels(v, 0), (std::vector<float>{0, 10, 20, 30, 40}));
}

TEST(AutomixTransition, ShortRoomGivesSixteenBeatsAndSnapsNeverGoBelowZero) {
  // 100 s: mix_out = 70; 32 beats (16 s) + 70 = 86 > 98? no: 86 <= 98 gives 32; at 80 s
  // mix_out = 50 and 66 <= 78 still 32; a slow grid of 1 s beats needs 32 + 50 > 78: 16.
  AutomixCandidate slow = gridded(80, 60);
  const PairTransition t = plan_transition(slow, gridded(80, 60));
  EXPECT_EQ(t.duration_beats, 16u);
  EXPECT_DOUBLE_EQ(t.duration_secs, 16);
  // start = min(50, 80 - 16 - 2 = 62) = 50 snapped to the 4 s bar with anchor 0: 48.
  EXPECT_DOUBLE_EQ(t.start_at_secs, 48);

  // A start that snaps below zero becomes 0 (a missing anchor counts as 0).
  AutomixCandidate tiny = gridded(20, 60, 3.0);
  EXPECT_EQ(plan_transition(tiny, gridded(20, 60)).start_at_secs, 0);
}

TEST(AutomixTransition, EntryIsSnappedToTheIncomingBarOnlyWithAGrid) {
  AutomixCandidate to = gridded(200, 120, 0.25);
  to.rms = levels({{2, 21}, {160, 179}});
  to.waveform_bins_per_sec = kBps;
  const double raw = find_mix_in_point(to.rms, kBps);
  const PairTransition locked = plan_transition(gridded(200, 120), to);
  ASSERT_EQ(locked.kind, TransitionKind::beatlocked);
  EXPECT_LE(locked.entry_secs, raw);
  EXPECT_NEAR(std::fmod(locked.entry_secs - 0.25, 2.0), 0.0, 1e-9);

  AutomixCandidate ungridded = to;
  ungridded.beat_interval_secs.reset();
  EXPECT_EQ(plan_transition(gridded(200, 120), ungridded).entry_secs, raw);
  // A fade never snaps.
  AutomixCandidate far = to;
  far.bpm = 150;
  EXPECT_EQ(plan_transition(gridded(200, 120), far).entry_secs, raw);
}

TEST(AutomixTransition, FadeStartStaysInsideTheTrack) {
  AutomixCandidate bare;  // no analysis
  EXPECT_EQ(plan_transition(bare, bare).start_at_secs, 0);
  AutomixCandidate short_one;
  short_one.duration_secs = 12;  // mix_out 6, d - 10 = 2
  EXPECT_EQ(plan_transition(short_one, bare).start_at_secs, 2);
}

}  // namespace
}  // namespace tunevane::dj
