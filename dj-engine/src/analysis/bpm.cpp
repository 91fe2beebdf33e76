#include "dj-engine/analysis/bpm.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

namespace tunevane::dj {
namespace {

constexpr size_t kFrameLength = 1024;
constexpr size_t kHop = 512;
// Fewer samples than this give too few frames for an onset curve.
constexpr size_t kLeastSamples = 1536;
constexpr double kLogFloor = 1e-10;
constexpr double kFoldLow = 70.0;
constexpr double kFoldHigh = 180.0;
constexpr double kDuplicateDistance = 0.1;
constexpr double kPeakShare = 0.4;
constexpr double kAgreement = 0.05;
constexpr double kCurvatureFloor = 1e-12;
constexpr double kConfidenceGain = 1.25;
constexpr double kAnchorOffset = 1.5;

// IEEE 754 totalOrder as an integer key: negatives reversed below positives, NaNs at
// the ends by sign.
int64_t total_order_key(double v) {
  int64_t bits = std::bit_cast<int64_t>(v);
  return bits < 0 ? bits ^ std::numeric_limits<int64_t>::max() : bits;
}

bool total_less(double a, double b) { return total_order_key(a) < total_order_key(b); }

double interpolate(std::span<const double> y, double t) {
  if (t < 0) return 0;
  const double f = std::floor(t);
  const size_t i = static_cast<size_t>(f);
  if (i + 1 >= y.size()) return 0;
  const double frac = t - f;
  return (1 - frac) * y[i] + frac * y[i + 1];
}

double candidate_score(std::span<const double> a, double fps, double bpm) {
  const double lag = fps * 60.0 / bpm;
  const double m = static_cast<double>(a.size());
  if (lag + 1 >= m) return 0;
  double total = interpolate(a, lag);
  int count = 1;
  for (int k = 2; k <= 4; ++k) {
    if (k * lag + 1 >= m) break;
    total += interpolate(a, k * lag);
    count = k;
  }
  return total / count;
}

// The lag refined by parabola fits of the peaks at its first four multiples.
double refine_lag(std::span<const double> a, double lag0) {
  const int64_t m = static_cast<int64_t>(a.size());
  struct Peak {
    int k;
    int64_t index;
  };
  std::vector<Peak> peaks;
  for (int k = 1; k <= 4; ++k) {
    const int64_t lk = static_cast<int64_t>(std::round(k * lag0));
    if (lk < 2 || lk + 1 >= m) break;
    const int64_t lo = std::max<int64_t>(lk - 2, 1), hi = std::min<int64_t>(lk + 2, m - 2);
    int64_t best = lo;
    for (int64_t i = lo; i <= hi; ++i)
      if (!total_less(a[i], a[best])) best = i;
    peaks.push_back({k, best});
  }
  double top = -std::numeric_limits<double>::infinity();
  for (const Peak& p : peaks)
    if (!std::isnan(a[p.index]) && a[p.index] > top) top = a[p.index];
  if (peaks.empty() || !(top > 0)) return lag0;
  double weight = 0, sum = 0;
  for (const Peak& p : peaks) {
    if (!(a[p.index] >= kPeakShare * top)) continue;
    const double y1 = a[p.index - 1], y2 = a[p.index], y3 = a[p.index + 1];
    const double d = (y1 - 2 * y2) + y3;
    const double offset = std::fabs(d) > kCurvatureFloor ? std::clamp(0.5 * (y1 - y3) / d, -0.5, 0.5) : 0.0;
    const double e = (static_cast<double>(p.index) + offset) / p.k;
    if (std::fabs(e - lag0) / lag0 < kAgreement) {
      weight += p.k;
      sum += e * p.k;
    }
  }
  return weight > 0 ? sum / weight : lag0;
}

double comb_sum(std::span<const double> s, double start, double period) {
  double total = 0;
  const double n = static_cast<double>(s.size());
  for (size_t k = 0;; ++k) {
    const double t = start + static_cast<double>(k) * period;
    if (t >= n) break;
    total += interpolate(s, t);
  }
  return total;
}

// The fractional onset frame of the beats for a beat period of `period` frames.
double beat_phase(std::span<const double> s, double period) {
  if (s.size() < 2 || !(period > 1)) return 0;
  const int64_t phases = static_cast<int64_t>(std::ceil(period));
  int64_t best = 0;
  double best_sum = -std::numeric_limits<double>::infinity();
  for (int64_t phi = 0; phi < phases; ++phi) {
    const double t = comb_sum(s, static_cast<double>(phi), period);
    if (phi == 0 || t > best_sum) {
      best = phi;
      best_sum = t;
    }
  }
  const double left = comb_sum(s, static_cast<double>(best - 1), period);
  const double right = comb_sum(s, static_cast<double>(best + 1), period);
  const double d = left - 2 * best_sum + right;
  if (std::fabs(d) > kCurvatureFloor) return best + std::clamp(0.5 * (left - right) / d, -0.5, 0.5);
  return static_cast<double>(best);
}

// ---- the octave of the tempo ----
//
// The autocorrelation's choice is often the right pulse at the wrong level: eighths for a
// swung groove, half notes for a fast backbeat, dotted quarters for straight fast eighths.
// Its double, half, three halves and two thirds (and those of the next strongest
// autocorrelation peaks) are held against the onsets themselves, and the one whose grid
// explains them clearly better replaces it.

// How far below 70 or above 180 BPM a tempo may read and still be taken as the edge: a 70
// BPM groove refines to 69.98 as often as to 70.02.
constexpr double kEdgeTolerance = 0.0025;
// Onset peaks nearer a beat of the grid than this count as on the beat.
constexpr double kOnBeatSecs = 0.03;
// Another reading replaces the autocorrelation's only when it explains the onsets better
// than that by this much, both in how much of them it catches and in how strong its beats
// are; and a rival that comes within twice this of the reading taken makes its octave
// doubtful.
constexpr double kFitMargin = 0.05;
// The autocorrelation's choice and the next strongest peaks of the autocorrelation.
constexpr size_t kBaseTempos = 3;
// Readings closer than this share of their tempo are one reading.
constexpr double kSameReading = 0.01;

// A tempo in 70..180, a reading just outside taken as the edge itself.
double fold_with_edges(double bpm) {
  if (bpm >= kFoldLow * (1 - kEdgeTolerance) && bpm < kFoldLow) return kFoldLow;
  if (bpm > kFoldHigh && bpm <= kFoldHigh * (1 + kEdgeTolerance)) return kFoldHigh;
  return fold_tempo(bpm);
}

// The clear rises of the onset curve: its local maxima more than one standard deviation
// above its mean, each weighted by how far it stands above that level.
struct OnsetPeaks {
  std::vector<size_t> frames;
  std::vector<double> weights;
  double total = 0;
};

OnsetPeaks onset_peaks(std::span<const double> s, double mean, double deviation) {
  OnsetPeaks peaks;
  const double level = mean + deviation;
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    if (s[i] > level && s[i] > s[i - 1] && s[i] >= s[i + 1]) {
      peaks.frames.push_back(i);
      peaks.weights.push_back(s[i] - level);
      peaks.total += s[i] - level;
    }
  }
  return peaks;
}

// What a grid of beats every `period` frames from `phase` catches of the onsets.
struct GridCatch {
  double on_beat_share = 0;  // of the peak weight, the share that falls on its beats
  double beats_hit = 0;      // of its beats, the share with a peak near them
  double beat_weight = 0;    // the mean weight of the strongest peak near a beat (0 for none)
};

GridCatch catch_onsets(const OnsetPeaks& peaks, size_t frames, double period, double phase, double tolerance) {
  GridCatch out;
  if (peaks.frames.empty() || !(period > 0) || !(peaks.total > 0)) return out;
  double on_beat = 0;
  for (size_t k = 0; k < peaks.frames.size(); ++k) {
    const double t = static_cast<double>(peaks.frames[k]);
    if (std::fabs(t - (phase + std::round((t - phase) / period) * period)) <= tolerance) on_beat += peaks.weights[k];
  }
  size_t beats = 0, hit = 0, next = 0;
  double found = 0;
  for (double t = phase; t < static_cast<double>(frames); t += period) {
    ++beats;
    while (next < peaks.frames.size() && static_cast<double>(peaks.frames[next]) + tolerance < t) ++next;
    double strongest = 0;
    for (size_t k = next; k < peaks.frames.size() && static_cast<double>(peaks.frames[k]) <= t + tolerance; ++k)
      strongest = std::max(strongest, peaks.weights[k]);
    found += strongest;
    if (strongest > 0) ++hit;
  }
  if (beats == 0) return out;
  out.on_beat_share = on_beat / peaks.total;
  out.beats_hit = static_cast<double>(hit) / static_cast<double>(beats);
  out.beat_weight = found / static_cast<double>(beats);
  return out;
}

double harmonic_mean(double x, double y) { return x + y > 0 ? 2 * x * y / (x + y) : 0; }

// One reading of the tempo and how well its grid explains the onsets: `cover`, of the
// onsets caught and beats hit (a grid at half the tempo leaves strong onsets between its
// beats); `strength`, of the onsets caught and the weight on its beats against the
// strongest of any reading (a grid at double the tempo puts half its beats on weak, empty
// or swung off-beats).
struct TempoReading {
  double bpm = 0;  // before refinement
  double lag = 0;  // refined beat period in onset frames
  double cover = 0;
  double strength = 0;
};

// The autocorrelation's choice first, then the double, half, three halves and two thirds
// of it and of the next strongest autocorrelation peaks, each reading once.
std::vector<double> tempo_candidates(std::span<const double> a, size_t min_lag, size_t max_lag, double fpm,
                                     double chosen) {
  std::vector<double> bases = {fpm / refine_lag(a, fpm / chosen)};
  std::vector<size_t> peaks;
  for (size_t l = std::max<size_t>(min_lag, 1); l <= max_lag && l + 1 < a.size(); ++l)
    if (a[l] > a[l - 1] && a[l] >= a[l + 1] && a[l] > 0) peaks.push_back(l);
  std::sort(peaks.begin(), peaks.end(), [&](size_t x, size_t y) { return a[x] > a[y]; });
  for (size_t k = 0; k < peaks.size() && bases.size() < kBaseTempos; ++k)
    bases.push_back(fpm / refine_lag(a, static_cast<double>(peaks[k])));
  std::vector<double> out = {chosen};
  for (double base : bases) {
    for (double factor : {1.0, 2.0, 0.5, 1.5, 2.0 / 3.0}) {
      const double b = fold_with_edges(base * factor);
      const bool seen = std::any_of(out.begin(), out.end(), [&](double o) { return std::fabs(o / b - 1) < kSameReading; });
      if (!seen) out.push_back(b);
    }
  }
  return out;
}

std::vector<TempoReading> read_candidates(std::span<const double> a, std::span<const double> s,
                                          const OnsetPeaks& peaks, double fps, std::span<const double> candidates) {
  std::vector<TempoReading> readings;
  std::vector<GridCatch> caught;
  double strongest = 0;
  for (double b : candidates) {
    const double lag = refine_lag(a, 60.0 * fps / b);
    caught.push_back(catch_onsets(peaks, s.size(), lag, beat_phase(s, lag), kOnBeatSecs * fps));
    strongest = std::max(strongest, caught.back().beat_weight);
    readings.push_back({b, lag, 0, 0});
  }
  for (size_t i = 0; i < readings.size(); ++i) {
    const GridCatch& g = caught[i];
    readings[i].cover = harmonic_mean(g.on_beat_share, g.beats_hit);
    readings[i].strength = harmonic_mean(g.on_beat_share, strongest > 0 ? g.beat_weight / strongest : 0);
  }
  return readings;
}

// The reading taken and how sure its octave is (0..1).
struct OctaveChoice {
  TempoReading reading;
  double clarity = 1;
};

// The first reading (the autocorrelation's) unless another explains the onsets clearly
// better on both counts; the clarity falls to 0 as the best rival comes level with it.
OctaveChoice choose_octave(std::span<const TempoReading> readings) {
  size_t best = 0;
  for (size_t i = 1; i < readings.size(); ++i) {
    const TempoReading& r = readings[i];
    const bool better = r.cover > readings[0].cover + kFitMargin && r.strength > readings[0].strength + kFitMargin;
    if (better && (best == 0 || r.cover + r.strength > readings[best].cover + readings[best].strength)) best = i;
  }
  const TempoReading& taken = readings[best];
  double rival = -std::numeric_limits<double>::infinity();
  for (const TempoReading& r : readings)
    if (std::fabs(r.lag / taken.lag - 1) > 2 * kSameReading)
      rival = std::max(rival, std::min(r.cover - taken.cover, r.strength - taken.strength));
  return {taken, std::clamp(-rival / (2 * kFitMargin), 0.0, 1.0)};
}

// The energy of each of `n` frames of kFrameLength samples, kHop apart, from `mono` on. A
// frame's sum is one chain of dependent additions; summing kLanes frames side by side keeps
// each frame's order of additions (so the same sum) while the chains overlap.
void frame_energies(const float* mono, size_t n, double* energy) {
  constexpr size_t kLanes = 8;
  size_t h = 0;
  for (; h + kLanes <= n; h += kLanes) {
    double sum[kLanes] = {};
    const float* x = mono + kHop * h;
    for (size_t i = 0; i < kFrameLength; ++i)
      for (size_t k = 0; k < kLanes; ++k) {
        const double v = x[kHop * k + i];
        sum[k] += v * v;
      }
    std::copy(sum, sum + kLanes, energy + h);
  }
  for (; h < n; ++h) {
    double sum = 0;
    for (size_t i = 0; i < kFrameLength; ++i) {
      const double x = mono[kHop * h + i];
      sum += x * x;
    }
    energy[h] = sum;
  }
}

// Frames of a mono mix of `length` samples (at least kFrameLength).
size_t frame_count(size_t length) { return (length - kFrameLength) / kHop + 1; }

std::optional<TempoEstimate> tempo_from_energies(std::span<const double> energy, uint32_t sample_rate);

}  // namespace

double fold_tempo(double bpm) {
  if (!std::isfinite(bpm) || !(bpm > 0)) return kFoldLow;
  while (bpm < kFoldLow) bpm *= 2;
  while (bpm > kFoldHigh) bpm /= 2;
  return bpm;
}

double median_of(std::span<const double> values) {
  std::vector<double> sorted(values.begin(), values.end());
  std::sort(sorted.begin(), sorted.end(), total_less);
  const size_t n = sorted.size();
  if (n % 2 == 1) return sorted[n / 2];
  return (sorted[n / 2 - 1] + sorted[n / 2]) * 0.5;
}

std::vector<double> onset_autocorrelation(std::span<const double> c, double v, size_t max_lag) {
  const size_t n = c.size();
  std::vector<double> a(max_lag + 1);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, max_lag + 1), [&](const tbb::blocked_range<size_t>& range) {
    for (size_t lag = range.begin(); lag < range.end(); ++lag) {
      double sum = 0;
      for (size_t j = 0; j + lag < n; ++j) sum += c[j] * c[j + lag];
      a[lag] = sum / static_cast<double>(n - lag) / v;
    }
  });
  return a;
}

std::optional<TempoEstimate> detect_tempo(std::span<const float> mono, uint32_t sample_rate) {
  if (mono.size() < kLeastSamples || sample_rate == 0) return std::nullopt;
  std::vector<double> energy(frame_count(mono.size()));
  frame_energies(mono.data(), energy.size(), energy.data());
  return tempo_from_energies(energy, sample_rate);
}

void TempoBuilder::add(std::span<const float> mono) {
  length_ += mono.size();
  window_.insert(window_.end(), mono.begin(), mono.end());
  if (window_.size() < kFrameLength) return;
  // The window always starts where the next frame does.
  const size_t n = frame_count(window_.size());
  const size_t at = energy_.size();
  energy_.resize(at + n);
  frame_energies(window_.data(), n, energy_.data() + at);
  window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(n * kHop));
}

std::optional<TempoEstimate> TempoBuilder::finish() {
  if (length_ < kLeastSamples || rate_ == 0) return std::nullopt;
  return tempo_from_energies(energy_, rate_);
}

namespace {

std::optional<TempoEstimate> tempo_from_energies(std::span<const double> energy, uint32_t sample_rate) {
  const double rate = sample_rate;
  const double fps = rate * 0.001953125;
  const double fpm = 60.0 * fps;

  const size_t n = energy.size();
  std::vector<double> onset(n, 0.0);
  for (size_t m = 1; m < n; ++m) {
    const double rise = std::log(energy[m] + kLogFloor) - std::log(energy[m - 1] + kLogFloor);
    onset[m] = rise > 0 ? rise : 0.0;  // a NaN difference counts as no rise
  }
  std::vector<double> s(n);
  for (size_t i = 0; i < n; ++i)
    s[i] = (0.5 * onset[i] + 0.25 * onset[i == 0 ? 0 : i - 1]) + 0.25 * onset[std::min(i + 1, n - 1)];

  const size_t min_lag = std::max<size_t>(static_cast<size_t>(std::floor(fpm / 200.0)), 2);
  const size_t max_lag = static_cast<size_t>(std::ceil(fpm / 60.0));
  if (n < 2 * max_lag) return std::nullopt;
  const size_t ac_max = std::min(n - 1, 4 * max_lag);

  double mean = 0;
  for (double v : s) mean += v;
  mean /= static_cast<double>(n);
  std::vector<double> c(n);
  double variance = 0;
  for (size_t i = 0; i < n; ++i) {
    c[i] = s[i] - mean;
    variance += c[i] * c[i];
  }
  variance /= static_cast<double>(n);
  if (!std::isfinite(variance) || !(variance > 0)) return std::nullopt;

  const std::vector<double> a = onset_autocorrelation(c, variance, ac_max);
  const size_t hi = std::min(ac_max, max_lag);
  if (min_lag > hi) return std::nullopt;
  size_t best_lag = min_lag;
  for (size_t l = min_lag; l <= hi; ++l)
    if (!total_less(a[l], a[best_lag])) best_lag = l;
  const double bpm0 = fpm / static_cast<double>(best_lag);

  std::vector<double> candidates = {fold_tempo(bpm0)};
  const double c1 = fold_tempo(0.5 * bpm0);
  if (std::fabs(candidates[0] - c1) >= kDuplicateDistance) candidates.push_back(c1);
  const double c2 = fold_tempo(2 * bpm0);
  bool distinct = std::fabs(candidates[0] - c2) >= kDuplicateDistance;
  if (candidates.size() == 2) distinct = distinct && std::fabs(c1 - c2) >= kDuplicateDistance;
  if (distinct) candidates.push_back(c2);

  double chosen = candidates[0];
  double score = candidate_score(a, fps, chosen);
  for (size_t i = 1; i < candidates.size(); ++i) {
    const double sc = candidate_score(a, fps, candidates[i]);
    if (!total_less(sc, score)) {
      chosen = candidates[i];
      score = sc;
    }
  }
  const OnsetPeaks peaks = onset_peaks(s, mean, std::sqrt(variance));
  const std::vector<TempoReading> readings =
      read_candidates(a, s, peaks, fps, tempo_candidates(a, min_lag, hi, fpm, chosen));
  const OctaveChoice octave = choose_octave(readings);
  if (octave.reading.bpm != chosen) score = candidate_score(a, fps, octave.reading.bpm);
  const double lag = octave.reading.lag;

  TempoEstimate tempo;
  tempo.bpm = static_cast<float>(fold_with_edges(fpm / lag));
  tempo.beat_interval_secs = 60.0 / static_cast<double>(tempo.bpm);

  const double phase = beat_phase(s, fps * tempo.beat_interval_secs);
  double anchor = std::fmod((phase + kAnchorOffset) * static_cast<double>(kHop) / rate, tempo.beat_interval_secs);
  if (anchor < 0) anchor += tempo.beat_interval_secs;
  tempo.beat_anchor_secs = anchor;

  const double med = median_of(std::span<const double>(a).subspan(min_lag, hi - min_lag + 1));
  // A grid whose octave the onsets leave open is no grid to lock another track to.
  tempo.bpm_confidence = static_cast<float>(
      std::clamp((score - med) / std::max(1 - med, 1e-6) * kConfidenceGain, 0.0, 1.0) * octave.clarity);
  return tempo;
}

}  // namespace

BpmAndKey detect_bpm(std::span<const float> mono, uint32_t sample_rate) {
  BpmAndKey out;
  tbb::task_group group;
  group.run([&] { out.key = detect_key(mono, sample_rate); });
  out.tempo = detect_tempo(mono, sample_rate);
  group.wait();
  return out;
}

}  // namespace tunevane::dj
