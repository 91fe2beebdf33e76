// Test fixtures for the player chains: in-memory sources, tones, and measurements of what
// comes out (dominant frequency, RMS, where a signal starts).
#pragma once

#include <fftw3.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <numbers>
#include <vector>

#include "audio-engine/sample_source.hpp"

namespace tunevane::audio::testing {

// Hands out a fixed vector of 16-bit samples, counting how many were pulled.
class VectorDecodedSource final : public DecodedSource {
 public:
  VectorDecodedSource(std::vector<std::int16_t> samples, std::uint16_t channels, std::uint32_t rate,
                      std::optional<Duration> total = std::nullopt, std::atomic<std::size_t>* pulled = nullptr)
      : samples_(std::move(samples)), channels_(channels), rate_(rate), total_(total), pulled_(pulled) {}

  std::size_t read(std::int16_t* out, std::size_t count) override {
    const std::size_t n = std::min(count, samples_.size() - position_);
    std::copy_n(samples_.data() + position_, n, out);
    position_ += n;
    if (pulled_ != nullptr) pulled_->fetch_add(n);
    return n;
  }
  std::uint16_t channels() const override { return channels_; }
  std::uint32_t sample_rate() const override { return rate_; }
  std::optional<Duration> total_duration() const override { return total_; }

 private:
  std::vector<std::int16_t> samples_;
  std::size_t position_ = 0;
  std::uint16_t channels_;
  std::uint32_t rate_;
  std::optional<Duration> total_;
  std::atomic<std::size_t>* pulled_;
};

// A decoder that hands out its first `free_samples` at once and then waits until it is let
// go on: a decoder that falls behind, without a clock deciding when.
class GatedSource final : public DecodedSource {
 public:
  GatedSource(std::vector<std::int16_t> samples, std::uint16_t channels, std::uint32_t rate, std::size_t free_samples)
      : inner_(std::move(samples), channels, rate), free_(free_samples) {}
  std::size_t read(std::int16_t* out, std::size_t count) override {
    if (given_ >= free_) {
      std::unique_lock lock(mutex_);
      opened_.wait(lock, [&] { return open_; });
    }
    const std::size_t n = inner_.read(out, count);
    given_ += n;
    if (n < count) drained_.store(true);
    return n;
  }
  std::uint16_t channels() const override { return inner_.channels(); }
  std::uint32_t sample_rate() const override { return inner_.sample_rate(); }
  std::optional<Duration> total_duration() const override { return std::nullopt; }

  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  bool drained() const { return drained_.load(); }

 private:
  VectorDecodedSource inner_;
  std::size_t free_;
  std::size_t given_ = 0;
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
  std::atomic<bool> drained_{false};
};

class VectorSampleSource final : public SampleSource {
 public:
  VectorSampleSource(std::vector<float> samples, std::uint16_t channels, std::uint32_t rate,
                     std::atomic<std::size_t>* pulled = nullptr, std::atomic<bool>* destroyed = nullptr)
      : samples_(std::move(samples)), channels_(channels), rate_(rate), pulled_(pulled), destroyed_(destroyed) {}
  ~VectorSampleSource() override {
    if (destroyed_ != nullptr) destroyed_->store(true);
  }

  std::size_t read(float* out, std::size_t count) override {
    const std::size_t n = std::min(count, samples_.size() - position_);
    std::copy_n(samples_.data() + position_, n, out);
    position_ += n;
    if (pulled_ != nullptr) pulled_->fetch_add(n);
    return n;
  }
  std::uint16_t channels() const override { return channels_; }
  std::uint32_t sample_rate() const override { return rate_; }
  std::optional<Duration> total_duration() const override { return std::nullopt; }

 private:
  std::vector<float> samples_;
  std::size_t position_ = 0;
  std::uint16_t channels_;
  std::uint32_t rate_;
  std::atomic<std::size_t>* pulled_;
  std::atomic<bool>* destroyed_;
};

// A sine of `frequency` Hz, the same on every channel, interleaved.
inline std::vector<float> sine(double frequency, std::size_t frames, std::uint32_t rate, std::uint16_t channels = 1,
                               double amplitude = 0.5) {
  std::vector<float> out(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    const auto v = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(i) / rate));
    for (std::uint16_t c = 0; c < channels; ++c) out[i * channels + c] = v;
  }
  return out;
}

inline std::vector<std::int16_t> to_int16(const std::vector<float>& in) {
  std::vector<std::int16_t> out(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    out[i] = static_cast<std::int16_t>(std::lrint(std::clamp(in[i] * 32768.0f, -32768.0f, 32767.0f)));
  }
  return out;
}

// One channel of an interleaved block.
inline std::vector<float> channel_of(const std::vector<float>& interleaved, std::uint16_t channels, std::uint16_t channel) {
  std::vector<float> out(interleaved.size() / channels);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = interleaved[i * channels + channel];
  return out;
}

inline double rms(const float* samples, std::size_t count) {
  double sum = 0;
  for (std::size_t i = 0; i < count; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  return count == 0 ? 0.0 : std::sqrt(sum / static_cast<double>(count));
}
inline double rms(const std::vector<float>& s) { return rms(s.data(), s.size()); }

// The index of the first sample whose magnitude exceeds `threshold`, or size() when none.
inline std::size_t first_above(const std::vector<float>& s, float threshold) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (std::fabs(s[i]) > threshold) return i;
  }
  return s.size();
}

// The dominant frequency of a mono signal: the peak of a Hann-windowed spectrum, refined by
// fitting a parabola to the log magnitudes around it. Good to a small fraction of a hertz on
// a second of a steady tone.
inline double dominant_frequency(const std::vector<float>& mono, std::uint32_t rate) {
  std::size_t n = 1;
  while (n * 2 <= mono.size() && n < (1u << 18)) n *= 2;
  std::vector<double> in(n);
  std::vector<fftw_complex> spectrum(n / 2 + 1);
  const std::size_t offset = (mono.size() - n) / 2;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n));
    in[i] = mono[offset + i] * w;
  }
  fftw_plan plan = fftw_plan_dft_r2c_1d(static_cast<int>(n), in.data(), spectrum.data(), FFTW_ESTIMATE);
  fftw_execute(plan);
  fftw_destroy_plan(plan);
  auto mag = [&](std::size_t k) { return std::hypot(spectrum[k][0], spectrum[k][1]); };
  std::size_t peak = 1;
  for (std::size_t k = 1; k < n / 2; ++k) {
    if (mag(k) > mag(peak)) peak = k;
  }
  const double a = std::log(mag(peak - 1) + 1e-30), b = std::log(mag(peak) + 1e-30), c = std::log(mag(peak + 1) + 1e-30);
  const double shift = 0.5 * (a - c) / (a - 2 * b + c);
  return (static_cast<double>(peak) + shift) * rate / static_cast<double>(n);
}

}  // namespace tunevane::audio::testing
