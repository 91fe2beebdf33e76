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

namespace detail {
// One bin's largest absolute sample and sum of squares so far.
struct BinLevels {
  float peak = 0;
  double sum = 0;
};
}  // namespace detail

// The same strip made from the track's samples as they come, block after block: each bin
// is summed in the order of its samples, so the bytes are those of the whole at once.
// One thread at a time.
class WaveformStripBuilder {
 public:
  explicit WaveformStripBuilder(uint32_t sample_rate) : rate_(sample_rate) {}

  // The next samples, interleaved stereo (an odd last value is ignored).
  void add(std::span<const float> interleaved);
  // The strip of everything added; the builder is spent.
  WaveformStrip finish();

 private:
  uint64_t bin_start(uint64_t bin) const { return bin * rate_ / kWaveformBinsPerSec; }
  uint64_t bin_end(uint64_t bin) const { return bin_start(bin + 1); }

  uint64_t rate_;
  uint64_t frames_ = 0;    // added so far
  uint64_t next_bin_ = 0;  // the bin `open_` sums
  detail::BinLevels open_;
  WaveformStrip strip_;
  std::vector<float> slow_;  // every sample, at rates below one frame per bin
};

}  // namespace tunevane::dj
