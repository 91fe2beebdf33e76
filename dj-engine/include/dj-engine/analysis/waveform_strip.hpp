// The waveform overview of a track: one peak byte and one RMS byte per 20 ms bin, and
// the blob form in which the catalog keeps it. Pure values; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tunevane::dj {

inline constexpr uint32_t kWaveformBinsPerSec = 50;

struct WaveformStrip {
  std::vector<uint8_t> peaks;  // largest absolute sample of the bin, 1.0 = 255
  std::vector<uint8_t> rms;    // root mean square of the bin, 1.0 = 255; same length
  uint32_t bins_per_sec = kWaveformBinsPerSec;

  // Format byte 2, the bin count as 4 bytes little-endian, the peaks, then the rms.
  std::vector<uint8_t> to_blob() const;
  // The strip of a blob written by `to_blob`; none for any other bytes (a damaged
  // row reads as not analysed). Always 50 bins per second.
  static std::optional<WaveformStrip> from_blob(std::span<const uint8_t> blob);

  bool operator==(const WaveformStrip&) const = default;
};

// The strip of interleaved stereo samples at `sample_rate`; empty for no frames or rate 0.
WaveformStrip compute_waveform_strip(std::span<const float> interleaved, uint32_t sample_rate);

}  // namespace tunevane::dj
