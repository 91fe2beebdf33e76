// Real-time code: read() never locks, allocates, logs or blocks.
#include "audio-engine/level_meter.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace tunevane::audio {
namespace {

float bits_to_float(std::uint32_t bits) { return std::bit_cast<float>(bits); }

}  // namespace

float MeterHandles::rms() const {
  // One 64-bit word holds both levels, RMS in the upper half and peak in the lower, so a single
  // load never sees half of an update. Calling rms() and then peak() makes two loads, which may
  // fall in different windows.
  return bits_to_float(static_cast<std::uint32_t>(cells->levels.load(std::memory_order_relaxed) >> 32));
}

float MeterHandles::peak() const {
  return bits_to_float(static_cast<std::uint32_t>(cells->levels.load(std::memory_order_relaxed) & 0xffffffffu));
}

std::array<float, kMeterBands> MeterHandles::band_levels() const {
  std::array<float, kMeterBands> out{};
  for (std::size_t i = 0; i < kMeterBands; ++i) out[i] = bits_to_float(cells->bands[i].load(std::memory_order_relaxed));
  return out;
}

double MeterHandles::position_seconds(double start_offset) const {
  const double frames_per_second = static_cast<double>(std::max<std::uint32_t>(sample_rate, 1)) *
                                   static_cast<double>(std::max<std::uint16_t>(channels, 1));
  const double gaps = decoder_gaps ? static_cast<double>(decoder_gaps->load(std::memory_order_relaxed)) : 0.0;
  // Gaps are subtracted after the tempo scaling, so they count in song samples. With tempo 1.5,
  // 96000 samples played at 48000 Hz stereo and no gaps, this gives 144000 / 96000 = 1.5 seconds
  // past start_offset.
  const double song_samples = static_cast<double>(played_tempo) * static_cast<double>(samples_played()) - gaps;
  return start_offset + std::max(song_samples, 0.0) / frames_per_second;
}

LevelMeter::LevelMeter(std::unique_ptr<SampleSource> inner, MeterHandles& place, float played_tempo)
    : inner_(std::move(inner)),
      cells_(std::make_shared<MeterCells>()),
      channels_(std::max<std::uint16_t>(inner_->channels(), 1)) {
  const std::uint32_t rate = inner_->sample_rate();
  const float sr = rate == 0 ? 1.0f : static_cast<float>(rate);
  for (std::size_t i = 0; i < kMeterBands; ++i) {
    // Band-pass with constant 0 dB peak gain, quality 2 (the cookbook's b1 = 0, b2 = -b0).
    const float fc = std::min(kMeterBandCentres[i], 0.45f * sr);
    // The cap on fc keeps w0 at or below 0.9 pi, where the sine is still positive. At 8000 Hz a
    // band centred above 3600 Hz is moved down to 3600.
    const float w0 = 2.0f * 3.1415927f * fc / sr;
    const float alpha = std::sin(w0) / 4.0f;
    filters_[i].b0 = alpha / (1.0f + alpha);
    filters_[i].a1 = -2.0f * std::cos(w0) / (1.0f + alpha);
    filters_[i].a2 = (1.0f - alpha) / (1.0f + alpha);
  }
  // The handles share ownership of the cells, so the last values stay readable after the meter is
  // gone. The null gap counter makes position_seconds() subtract nothing.
  place = MeterHandles{cells_, rate, inner_->channels(), played_tempo, nullptr};
}

std::size_t LevelMeter::read(float* out, std::size_t count) {
  if (ended_) return 0;
  const std::size_t got = inner_->read(out, count);
  if (got > 0) cells_->position.fetch_add(got, std::memory_order_relaxed);
  for (std::size_t i = 0; i < got; ++i) account(out[i]);
  // A short read is taken as the end for good, so the inner source must fill each request until it
  // runs out.
  if (got < count) publish_end();
  return got;
}

void LevelMeter::account(float x) {
  sum_of_squares_ += x * x;
  peak_ = std::max(peak_, std::fabs(x));
  mono_sum_ += x;
  // The counter and the mono sum live across reads, so a frame split between two calls is still
  // averaged whole.
  if (++channel_counter_ == channels_) {
    const float m = mono_sum_ / static_cast<float>(channels_);
    mono_sum_ = 0;
    channel_counter_ = 0;
    ++frames_;
    for (BandFilter& f : filters_) {
      const float y = f.b0 * (m - f.x2) - f.a1 * f.y1 - f.a2 * f.y2;
      f.x2 = f.x1;
      f.x1 = m;
      f.y2 = f.y1;
      f.y1 = y;
      f.sum += y * y;
    }
  }
  if (++n_ == kMeterWindowSamples) publish_window();
}

void LevelMeter::publish_window() {
  const float rms = std::sqrt(sum_of_squares_ / static_cast<float>(n_));
  const std::uint64_t word = (static_cast<std::uint64_t>(std::bit_cast<std::uint32_t>(rms)) << 32) |
                             std::bit_cast<std::uint32_t>(peak_);
  cells_->levels.store(word, std::memory_order_relaxed);
  // Filters run once per frame while n_ counts single samples, hence the separate divisor.
  const float frames = static_cast<float>(std::max<std::uint32_t>(frames_, 1));
  for (std::size_t i = 0; i < kMeterBands; ++i) {
    cells_->bands[i].store(std::bit_cast<std::uint32_t>(std::sqrt(filters_[i].sum / frames)), std::memory_order_relaxed);
    // The filter history is kept, as clearing it would cause a transient in each window.
    filters_[i].sum = 0;
  }
  sum_of_squares_ = 0;
  peak_ = 0;
  n_ = 0;
  frames_ = 0;
}

void LevelMeter::publish_end() {
  ended_ = true;
  cells_->levels.store(0, std::memory_order_relaxed);
  for (auto& band : cells_->bands) band.store(0, std::memory_order_relaxed);
  // Stored last with release, so a reader that acquires the flag also sees the zeroed levels.
  cells_->finished.store(true, std::memory_order_release);
}

}  // namespace tunevane::audio
