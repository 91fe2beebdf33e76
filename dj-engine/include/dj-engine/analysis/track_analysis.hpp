// Everything the DJ side keeps about a break track: duration, waveform strip, tempo
// with a beat grid and key, from one call over the whole decoded track. Pure
// computation; any thread, several at once; the caller blocks while the work runs on
// the process-wide TBB pool.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dj-engine/analysis/bpm.hpp"
#include "dj-engine/analysis/key.hpp"
#include "dj-engine/analysis/waveform_strip.hpp"

namespace tunevane::dj {

// The version of the stored analysis; a row written with a lower one is stale.
inline constexpr uint32_t ANALYSIS_VERSION = 3;

struct TrackAnalysisResult {
  double duration_secs = 0;  // frames / rate; 0 for an empty track or rate 0
  WaveformStrip waveform;
  std::optional<TempoEstimate> tempo;
  std::optional<KeyEstimate> key;
};

// `interleaved` is stereo left/right at full scale 1.0 (an odd last value is ignored).
// Never fails.
TrackAnalysisResult analyze_track(std::span<const float> interleaved, uint32_t sample_rate);

// The same analysis made from the track's samples as they are decoded, so that it keeps
// no copy of the track and runs beside the decoder: the figures are those of
// `analyze_track` over all the samples at once. One thread at a time.
class TrackAnalyzer {
 public:
  explicit TrackAnalyzer(uint32_t sample_rate);

  // The next samples, interleaved stereo; an even count but for the last block.
  void add(std::span<const float> interleaved);
  TrackAnalysisResult finish();

 private:
  uint32_t rate_;
  uint64_t frames_ = 0;
  WaveformStripBuilder strip_;
  TempoBuilder tempo_;
  KeyBuilder key_;
  std::vector<float> mono_;  // of the block in hand
};

}  // namespace tunevane::dj
