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

using detail::BinLevels;

void take(BinLevels& bin, float v) {
  const float a = std::fabs(v);
  if (a > bin.peak) bin.peak = a;  // a NaN never compares greater
  bin.sum += static_cast<double>(v) * static_cast<double>(v);
}

// The two level bytes of a bin of `samples` values.
void put(WaveformStrip& strip, const BinLevels& bin, uint64_t samples) {
  float rms = static_cast<float>(std::sqrt(bin.sum / static_cast<double>(samples)));
  if (!std::isfinite(rms)) rms = 0;
  strip.peaks.push_back(level_byte(bin.peak == std::numeric_limits<float>::infinity() ? 0 : bin.peak));
  strip.rms.push_back(level_byte(rms));
}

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
  WaveformStripBuilder builder(sample_rate);
  builder.add(interleaved);
  return builder.finish();
}

void WaveformStripBuilder::add(std::span<const float> interleaved) {
  if (rate_ == 0) return;
  if (rate_ < kWaveformBinsPerSec) {
    // Bins shorter than a frame: which of them exist depends on where the track ends.
    slow_.insert(slow_.end(), interleaved.begin(), interleaved.begin() + static_cast<std::ptrdiff_t>(interleaved.size() / 2 * 2));
    return;
  }
  const float* x = interleaved.data();
  const uint64_t first = frames_, end = frames_ + interleaved.size() / 2;
  uint64_t at = first;  // the next frame to sum
  auto close_bin = [&] {
    const uint64_t close = bin_end(next_bin_);
    for (uint64_t j = 2 * (at - first); j < 2 * (close - first); ++j) take(open_, x[j]);
    put(strip_, open_, 2 * (close - bin_start(next_bin_)));
    open_ = {};
    at = close;
    ++next_bin_;
  };
  // The bin left open by the block before.
  if (at > bin_start(next_bin_) && bin_end(next_bin_) <= end) close_bin();
  while (bin_end(next_bin_) <= end) {
    // Bins of one length are summed kLanes at a time, each bin in its own order, so that
    // their chains of additions overlap.
    const uint64_t length = bin_end(next_bin_) - at;
    bool even = bin_end(next_bin_ + kLanes - 1) <= end;
    for (uint64_t k = 1; k < kLanes && even; ++k) even = bin_end(next_bin_ + k) - bin_end(next_bin_ + k - 1) == length;
    if (!even) {
      close_bin();
      continue;
    }
    BinLevels lanes[kLanes];
    const float* b = x + 2 * (at - first);
    for (uint64_t j = 0; j < 2 * length; ++j)
      for (uint64_t k = 0; k < kLanes; ++k) take(lanes[k], b[2 * length * k + j]);
    for (const BinLevels& lane : lanes) put(strip_, lane, 2 * length);
    at += kLanes * length;
    next_bin_ += kLanes;
  }
  for (uint64_t j = 2 * (at - first); j < 2 * (end - first); ++j) take(open_, x[j]);
  frames_ = end;
}

WaveformStrip WaveformStripBuilder::finish() {
  if (rate_ == 0) return {};
  if (rate_ < kWaveformBinsPerSec) {
    const uint64_t frames = slow_.size() / 2;
    const uint64_t bins = (frames * kWaveformBinsPerSec + rate_ - 1) / rate_;
    for (uint64_t i = 0; i < bins; ++i) {
      const uint64_t start = std::min(frames, bin_start(i)), end = std::min(frames, bin_end(i));
      BinLevels bin;
      for (uint64_t j = 2 * start; j < 2 * end; ++j) take(bin, slow_[j]);
      put(strip_, bin, 2 * (end - start));
    }
    return std::move(strip_);
  }
  // The last bin ends with the track, short of its full length.
  if (frames_ > bin_start(next_bin_)) put(strip_, open_, 2 * (frames_ - bin_start(next_bin_)));
  return std::move(strip_);
}

}  // namespace tunevane::dj
