#include "dj-engine/analysis/waveform_strip.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tunevane::dj {
namespace {

constexpr uint8_t kBlobFormat = 2;
constexpr size_t kBlobHeader = 5;

uint8_t level_byte(float v) {
  float w = std::min(v, 1.0f) * 255.0f;
  float r = std::round(w);  // halves away from zero
  return static_cast<uint8_t>(std::clamp(r, 0.0f, 255.0f));
}

constexpr uint64_t kLanes = 4;

// One bin's peak and sum of squares, and the two level bytes they make.
struct BinLevels {
  float peak = 0;
  double sum = 0;

  void add(float v) {
    const float a = std::fabs(v);
    if (a > peak) peak = a;  // a NaN never compares greater
    sum += static_cast<double>(v) * static_cast<double>(v);
  }

  void put(WaveformStrip& strip, uint64_t samples) const {
    float rms = static_cast<float>(std::sqrt(sum / static_cast<double>(samples)));
    if (!std::isfinite(rms)) rms = 0;
    strip.peaks.push_back(level_byte(peak == std::numeric_limits<float>::infinity() ? 0 : peak));
    strip.rms.push_back(level_byte(rms));
  }
};

}  // namespace

std::vector<uint8_t> WaveformStrip::to_blob() const {
  const size_t n = peaks.size();
  std::vector<uint8_t> blob;
  blob.reserve(kBlobHeader + 2 * n);
  blob.push_back(kBlobFormat);
  for (int shift = 0; shift < 32; shift += 8) blob.push_back(static_cast<uint8_t>((n >> shift) & 0xff));
  blob.insert(blob.end(), peaks.begin(), peaks.end());
  blob.insert(blob.end(), rms.begin(), rms.end());
  return blob;
}

std::optional<WaveformStrip> WaveformStrip::from_blob(std::span<const uint8_t> blob) {
  if (blob.size() < kBlobHeader || blob[0] != kBlobFormat) return std::nullopt;
  uint64_t n = 0;
  for (int i = 0; i < 4; ++i) n |= static_cast<uint64_t>(blob[1 + i]) << (8 * i);
  // In 64 bits: a count near 2^31 must not wrap the expected length back to a small one.
  if (blob.size() != kBlobHeader + 2 * n) return std::nullopt;
  WaveformStrip strip;
  strip.peaks.assign(blob.begin() + kBlobHeader, blob.begin() + kBlobHeader + n);
  strip.rms.assign(blob.begin() + kBlobHeader + n, blob.end());
  return strip;
}

WaveformStrip compute_waveform_strip(std::span<const float> interleaved, uint32_t sample_rate) {
  WaveformStrip strip;
  const uint64_t frames = interleaved.size() / 2;
  if (frames == 0 || sample_rate == 0) return strip;
  const uint64_t rate = sample_rate;
  const uint64_t bins = (frames * kWaveformBinsPerSec + rate - 1) / rate;
  strip.peaks.reserve(bins);
  strip.rms.reserve(bins);
  auto bin_start = [&](uint64_t i) { return std::min(frames, i * rate / kWaveformBinsPerSec); };
  auto one_bin = [&](uint64_t i) {
    const uint64_t start = bin_start(i), end = bin_start(i + 1);
    BinLevels bin;
    for (uint64_t j = 2 * start; j < 2 * end; ++j) bin.add(interleaved[j]);
    bin.put(strip, 2 * (end - start));
  };
  uint64_t i = 0;
  // Bins of one length (all but the last, at a rate that 50 divides) are summed kLanes at
  // a time, each bin in its own order, so that their chains of additions overlap.
  for (; i + kLanes <= bins; i += kLanes) {
    const uint64_t first = bin_start(i), length = bin_start(i + 1) - first;
    bool even = true;
    for (uint64_t k = 2; k <= kLanes; ++k) even = even && bin_start(i + k) - bin_start(i + k - 1) == length;
    if (!even) {
      for (uint64_t k = 0; k < kLanes; ++k) one_bin(i + k);
      continue;
    }
    BinLevels lanes[kLanes];
    const float* x = interleaved.data() + 2 * first;
    for (uint64_t j = 0; j < 2 * length; ++j)
      for (uint64_t k = 0; k < kLanes; ++k) lanes[k].add(x[2 * length * k + j]);
    for (const BinLevels& lane : lanes) lane.put(strip, 2 * length);
  }
  for (; i < bins; ++i) one_bin(i);
  return strip;
}

}  // namespace tunevane::dj
