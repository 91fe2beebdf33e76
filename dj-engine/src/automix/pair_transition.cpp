/*
 * Plans how one track mixes into the next. Loudness levels, smoothed and compared with the track's
 * own middle-half mean, give a point to leave the outgoing track and a point to enter the incoming
 * one. Close tempos on usable grids give a beat-locked mix with a bass swap, snapped to bars;
 * other pairs get an eight-second plain fade. Start times are seconds in the outgoing track, entry
 * times seconds in the incoming one, and no state is kept between calls.
 */
#include "dj-engine/automix/pair_transition.hpp"

#include <algorithm>
#include <cmath>

namespace tunevane::dj {
namespace {

// Below this a level mean is silence (the smallest single-precision subnormal, halved).
constexpr double kSilentMean = 7.006492321624085e-46;
constexpr double kMixWindowSecs = 5;

// The mean of the middle half of the levels, which ignores intros and outros; all bins
// when the track is too short to have a middle half.
double middle_half_mean(std::span<const std::uint8_t> levels) {
  const std::size_t n = levels.size();
  std::size_t lo = n / 4;
  std::size_t hi = 3 * n / 4;
  if (hi <= lo) {
    lo = 0;
    hi = n;
  }
  if (hi == lo) return 0;
  double sum = 0;
  for (std::size_t i = lo; i < hi; ++i) sum += static_cast<double>(levels[i]);
  return sum / static_cast<double>(hi - lo);
}

// A NaN-aware min: when `b` is not a number the first stays.
double min_or_first(double a, double b) { return std::isnan(b) ? a : std::min(a, b); }

// With anchor 0.3 and a bar of 2 seconds, 61.3 is 30.5 bars in and becomes 60.3.
double snap_down_to_bar(double secs, double anchor, double bar) {
  return std::floor((secs - anchor) / bar) * bar + anchor;
}

bool beat_lockable(const AutomixCandidate& from, const AutomixCandidate& to) {
  if (!from.bpm || !to.bpm) return false;
  if (!from.beat_interval_secs || !(*from.beat_interval_secs > 0)) return false;
  if (!(*from.bpm > 0) || !(*to.bpm > 0)) return false;
  if (!from.grid_usable || !to.grid_usable) return false;
  const float ratio = *from.bpm / *to.bpm;
  // A pair at 126 and 120 gives 1.05 and locks; 128 and 120 gives 1.067 and falls back to a plain
  // fade.
  return std::fabs(ratio - 1.0f) <= 0.06f;
}

}  // namespace

const char* transition_kind_name(TransitionKind kind) {
  return kind == TransitionKind::beatlocked ? "beatlocked" : "plain_fade";
}

// A centred moving average over prefix sums, so the cost does not grow with the window. At the
// edges the window shrinks: with a window of 5, the first value averages three levels and the
// third averages five.
std::vector<float> smooth_levels(std::span<const std::uint8_t> levels, std::size_t window) {
  const std::size_t n = levels.size();
  std::vector<std::uint64_t> prefix(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + levels[i];
  const std::size_t half = window / 2;
  std::vector<float> out(n);
  for (std::size_t k = 0; k < n; ++k) {
    // Subtracting the smaller of the two keeps the unsigned index from wrapping below zero.
    const std::size_t lo = k - std::min(k, half);
    const std::size_t hi = std::min(n, k + half + 1);
    out[k] = static_cast<float>(static_cast<double>(prefix[hi] - prefix[lo]) / static_cast<double>(hi - lo));
  }
  return out;
}

double find_mix_in_point(std::span<const std::uint8_t> levels, std::uint32_t bins_per_sec) {
  if (levels.empty() || bins_per_sec == 0) return 0;
  const double mean = middle_half_mean(levels);
  if (mean <= kSilentMean) return 0;
  const std::vector<float> smooth = smooth_levels(levels, static_cast<std::size_t>(kMixWindowSecs) * bins_per_sec);
  // The entry is the first moment whose smoothed level reaches a quarter of the usual one, which
  // passes over a silent or very quiet intro.
  const float threshold = 0.25f * static_cast<float>(mean);
  for (std::size_t k = 0; k < smooth.size(); ++k)
    if (smooth[k] >= threshold) return static_cast<double>(k) / static_cast<double>(bins_per_sec);
  return 0;
}

double find_mix_out_point(const AutomixCandidate& from) {
  const double d = from.duration_secs;
  const double early = d - 30;
  // Thirty seconds before the end, but not before the halfway point: 150 for a track of 180
  // seconds, 20 for one of 40.
  double mix_out = std::isnan(early) ? d / 2 : std::max(early, d / 2);
  const std::uint32_t bps = from.waveform_bins_per_sec;
  if (from.rms.empty() || bps == 0 || d < 60) return mix_out;

  const double mean = middle_half_mean(from.rms);
  if (mean <= kSilentMean) return mix_out;
  const std::vector<float> smooth = smooth_levels(from.rms, static_cast<std::size_t>(kMixWindowSecs) * bps);
  const std::size_t n = smooth.size();
  std::vector<float> tail_max(n);
  float running = 0;
  // Scanned from the end, so each entry holds the loudest smoothed level from there to the end of
  // the track.
  for (std::size_t i = n; i-- > 0;) {
    if (!std::isnan(smooth[i])) running = std::max(running, smooth[i]);
    tail_max[i] = running;
  }
  const float mean32 = static_cast<float>(mean);
  const float quiet = 0.65f * mean32;
  const float loud = 0.8f * mean32;
  // The first moment of the last third after which the music stays below its usual level.
  for (std::size_t j = 2 * n / 3; j < n; ++j) {
    // With a mean of 100 the level must be at most 65 here and must not exceed 80 later, so a
    // breakdown before a last loud section is not taken for the outro.
    if (smooth[j] <= quiet && tail_max[j] <= loud) return static_cast<double>(j) / static_cast<double>(bps);
  }
  return mix_out;
}

PairTransition plan_transition(const AutomixCandidate& from, const AutomixCandidate& to) {
  const double d = from.duration_secs;
  const double mix_out = find_mix_out_point(from);
  PairTransition t;
  if (beat_lockable(from, to)) {
    const double i = *from.beat_interval_secs;
    // Takes 32 beats if they fit before the last two seconds, else 16. At a 0.5 second interval, a
    // 200 second track left at 170 has room, since 170 + 16 is below 198.
    const std::uint32_t beats = (d - 2 >= 32 * i + mix_out) ? 32 : 16;
    const double duration = beats * i;
    double start = min_or_first(mix_out, d - duration - 2);
    const double bar = 4 * i;
    // Snapping goes down, not up, so the mix cannot move closer to the end of the track.
    if (bar > 0) start = snap_down_to_bar(start, from.beat_anchor_secs.value_or(0), bar);
    double entry = find_mix_in_point(to.rms, to.waveform_bins_per_sec);
    if (to.beat_interval_secs && *to.beat_interval_secs > 0) {
      const double in_bar = 4 * *to.beat_interval_secs;
      // An anchor later than the entry can push the snapped bar below zero, hence the floor.
      entry = std::max(snap_down_to_bar(entry, to.beat_anchor_secs.value_or(0), in_bar), 0.0);
    }
    t.kind = TransitionKind::beatlocked;
    t.duration_beats = beats;
    t.start_at_secs = std::max(start, 0.0);
    t.duration_secs = duration;
    t.entry_secs = entry;
    t.tempo_ratio = *from.bpm / *to.bpm;
    t.plain_fade = false;
    t.eq_bass_swap = true;
    return t;
  }
  const double inner = min_or_first(mix_out, d - 10);
  t.kind = TransitionKind::plain_fade;
  // Keeps the start within the track even when it is shorter than the ten-second margin: 6 seconds
  // long gives -4, raised to 0.
  t.start_at_secs = std::min(std::max(d, 0.0), std::max(inner, 0.0));
  t.duration_secs = 8;
  t.entry_secs = find_mix_in_point(to.rms, to.waveform_bins_per_sec);
  t.tempo_ratio = 1.0f;
  t.plain_fade = true;
  t.eq_bass_swap = false;
  return t;
}

}  // namespace tunevane::dj
