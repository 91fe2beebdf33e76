// A break track's acoustic fingerprint for the lookup service: the duration in whole
// seconds and Chromaprint's compressed fingerprint of the first 120 s, in URL-safe
// base64 without padding. Pure computation over a decoded track; no files, database or
// network. Any thread; the pass calls it on its own worker.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace tunevane::app::identify {

// The fingerprinter hears at most this much of a track.
inline constexpr uint32_t kFingerprintSeconds = 120;
// Chromaprint cannot work from rates at or below this.
inline constexpr uint32_t kMinSampleRate = 1000;

struct TrackFingerprint {
  uint32_t duration = 0;     // whole seconds, rounded half away from zero
  std::string fingerprint;   // compressed, base64url, no "="
  std::vector<uint32_t> raw; // the items before compression
};

// Seconds of an interleaved stereo track: frames / rate, rounded half away from zero,
// limited to the 32-bit range; 0 at rate 0.
uint32_t track_duration_seconds(uint64_t samples, uint32_t sample_rate);

// How many interleaved samples are fingerprinted: min(rate × 240, samples).
uint64_t fingerprint_portion(uint64_t samples, uint32_t sample_rate);

// One float sample as the fingerprinter takes it: clamped to -1..1, × 32767, truncated
// toward zero; so -1.0 gives -32767.
int16_t to_fingerprint_sample(float sample);

// The whole road from interleaved stereo floats at `sample_rate`. Errors: "no samples",
// "SampleRateTooLow", the fingerprinter's refusal of a rate, and "audio too short to
// fingerprint".
Result<TrackFingerprint> compute_track_fingerprint(std::span<const float> interleaved_stereo, uint32_t sample_rate);

}  // namespace tunevane::app::identify
