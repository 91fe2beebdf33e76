// Tempo and beat grid of a whole track from its mono mix: an onset curve of log-energy
// rises, its autocorrelation over the lags of 60..200 BPM, and a folded, refined tempo
// with the phase of its beats. Pure computation; runs on the process-wide TBB pool.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dj-engine/analysis/key.hpp"

namespace tunevane::dj {

struct TempoEstimate {
  float bpm = 0;             // within 70..180
  float bpm_confidence = 0;  // 0..1
  double beat_anchor_secs = 0;    // 0 <= anchor < interval
  double beat_interval_secs = 0;  // 60 / bpm
};

struct BpmAndKey {
  std::optional<TempoEstimate> tempo;
  std::optional<KeyEstimate> key;
};

// Offers the key detection to the pool, runs the tempo steps, then collects the key
// (whatever became of the tempo).
BpmAndKey detect_bpm(std::span<const float> mono, uint32_t sample_rate);

// The tempo alone, without the key fork.
std::optional<TempoEstimate> detect_tempo(std::span<const float> mono, uint32_t sample_rate);

// The same tempo made from the mono mix as it comes, block after block: the frames'
// energies are summed as their samples arrive, the rest runs at the end. One thread at a
// time.
class TempoBuilder {
 public:
  explicit TempoBuilder(uint32_t sample_rate) : rate_(sample_rate) {}

  void add(std::span<const float> mono);
  // The tempo of everything added.
  std::optional<TempoEstimate> finish();

 private:
  uint32_t rate_;
  size_t length_ = 0;         // samples added so far
  std::vector<float> window_;  // samples from the next frame's start on
  std::vector<double> energy_;
};

// Doubles below 70 and halves above 180; 70 for a value that is not positive and finite.
double fold_tempo(double bpm);

// The median of a non-empty list: of a copy sorted in IEEE total order, the middle value
// or the mean of the two middle values.
double median_of(std::span<const double> values);
inline double median(std::span<const double> values) { return median_of(values); }

// Normalised autocorrelation of the centred onset curve `c` (variance `v`) for lags
// 0..max_lag, split over the pool.
std::vector<double> onset_autocorrelation(std::span<const double> c, double v, size_t max_lag);

}  // namespace tunevane::dj
