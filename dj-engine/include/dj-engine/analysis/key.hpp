// Musical key of a whole track from its mono mix: a pitch-class profile of the 55..1760 Hz
// spectrum, correlated with the 24 rotated Krumhansl-Kessler profiles, named by its
// Camelot code. Pure computation; any thread (FFTW plans are made under one lock).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tunevane::dj {

struct KeyEstimate {
  std::string key_camelot;  // "1A".."12A" minor, "1B".."12B" major
  float key_confidence = 0;  // 0..1
};

std::optional<KeyEstimate> detect_key(std::span<const float> mono, uint32_t sample_rate);

// The confidence from which a key is taken as the track's own. Below it, progressions that
// keep away from their tonic (ii-V-IV-V, vi-IV-ii-V, a minor loop through its relative
// major) are read as the relative key or a fifth off about as often as right, the wrong
// readings up to 0.92.
inline constexpr float kTrustedKeyConfidence = 0.93f;

}  // namespace tunevane::dj
