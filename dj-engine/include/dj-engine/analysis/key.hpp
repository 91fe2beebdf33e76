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

}  // namespace tunevane::dj
