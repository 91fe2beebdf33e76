// Musical key of a whole track from its mono mix: a pitch-class profile of the 55..1760 Hz
// spectrum, correlated with the 24 rotated Krumhansl-Kessler profiles, named by its
// Camelot code. Pure computation; any thread (FFTW plans are made under one lock).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tunevane::dj {

struct KeyEstimate {
  std::string key_camelot;  // "1A".."12A" minor, "1B".."12B" major
  float key_confidence = 0;  // 0..1
};

std::optional<KeyEstimate> detect_key(std::span<const float> mono, uint32_t sample_rate);

// The same key made from the mono mix as it comes, block after block: the decimation and
// each frame's spectrum run as their samples arrive, in the order of the whole, the
// profile's correlation at the end. One thread at a time.
class KeyBuilder {
 public:
  explicit KeyBuilder(uint32_t sample_rate);
  ~KeyBuilder();
  KeyBuilder(const KeyBuilder&) = delete;
  KeyBuilder& operator=(const KeyBuilder&) = delete;

  void add(std::span<const float> mono);
  std::optional<KeyEstimate> finish();

 private:
  class Transform;

  void decimate(std::span<const float> mono);
  void add_frame(const double* y);

  uint32_t rate_;
  size_t d_ = 1;  // samples to one decimated sample
  int64_t k_lo_ = 0, k_hi_ = -1;
  std::vector<int> pitch_class_;  // of each bin k_lo_..k_hi_; empty when none is heard
  std::vector<double> window_;
  size_t length_ = 0;       // samples added so far
  double group_sum_ = 0;    // of a decimation group split between blocks
  size_t group_count_ = 0;
  std::vector<double> y_;   // decimated, from the next frame's start on
  std::array<double, 12> chroma_{};
  size_t counted_ = 0;
  std::unique_ptr<Transform> fft_;  // made at the first frame that is not silent
};

// The confidence from which a key is taken as the track's own. Below it, progressions that
// keep away from their tonic (ii-V-IV-V, vi-IV-ii-V, a minor loop through its relative
// major) are read as the relative key or a fifth off about as often as right, the wrong
// readings up to 0.92.
inline constexpr float kTrustedKeyConfidence = 0.93f;

}  // namespace tunevane::dj
