// The level meter on the song's chain: counts the samples played (the playback position
// comes from it), reports the end of the song, and measures peak, RMS and eleven band
// levels over windows of 2048 samples. It runs on the output thread inside the sink's pull;
// readers on other threads see its results through the lock-free cells of MeterHandles.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "audio-engine/sample_source.hpp"

namespace tunevane::audio {

inline constexpr std::size_t kMeterBands = 11;
inline constexpr std::array<float, kMeterBands> kMeterBandCentres = {63.0f,   125.0f,  250.0f,  500.0f,
                                                                     1000.0f, 1800.0f, 3000.0f, 5000.0f,
                                                                     8000.0f, 11000.0f, 14000.0f};
inline constexpr std::uint32_t kMeterWindowSamples = 2048;

// The cells one metered chain publishes. Written by the output thread with plain atomic
// stores (the position with an atomic add); read by anyone without a lock.
struct MeterCells {
  // Samples passed on since the chain started, every channel counted.
  std::atomic<std::uint64_t> position{0};
  // True once the wrapped link has ended.
  std::atomic<bool> finished{false};
  // High 32 bits: the RMS level's float bits; low 32 bits: the peak's. One store, so a
  // reader always sees the peak and RMS of one window.
  std::atomic<std::uint64_t> levels{0};
  // Each band's RMS level as float bits, 63 Hz to 14 kHz.
  std::array<std::atomic<std::uint32_t>, kMeterBands> bands{};
};

// What the caller keeps while the song plays. Any thread.
struct MeterHandles {
  std::shared_ptr<MeterCells> cells;
  std::uint32_t sample_rate = 0;  // of the metered stream
  std::uint16_t channels = 0;     // of the metered stream
  // The speed the chain really plays the song at (1.0 without a pitch and tempo stage).
  float played_tempo = 1.0f;
  // Samples of silence played in place of a decoder that was late, counted where the song
  // enters the chain; null when the chain decodes inside the pull. The song stood still
  // meanwhile, so they are no part of its position.
  std::shared_ptr<const std::atomic<std::uint64_t>> decoder_gaps;

  std::uint64_t samples_played() const { return cells->position.load(std::memory_order_relaxed); }
  bool finished() const { return cells->finished.load(std::memory_order_acquire); }
  float rms() const;
  float peak() const;
  std::array<float, kMeterBands> band_levels() const;
  // Seconds of the song passed since the chain started at `start_offset` seconds:
  // start offset + (played tempo x samples - decoder gaps) / (rate x channels), never
  // before the start offset.
  double position_seconds(double start_offset) const;
};

class LevelMeter final : public SampleSource {
 public:
  // Creates fresh cells, designs the band filters for the inner link's rate and stores the
  // handles in `place` (dropping whatever handles it held before).
  LevelMeter(std::unique_ptr<SampleSource> inner, MeterHandles& place, float played_tempo = 1.0f);

  // Output thread: the inner link's samples unchanged; the bookkeeping is a side effect.
  std::size_t read(float* out, std::size_t count) override;

  std::uint16_t channels() const override { return inner_->channels(); }
  std::uint32_t sample_rate() const override { return inner_->sample_rate(); }
  std::optional<std::size_t> frame_length() const override { return inner_->frame_length(); }
  std::optional<Duration> total_duration() const override { return inner_->total_duration(); }

 private:
  struct BandFilter {
    float b0 = 0, a1 = 0, a2 = 0;
    float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    float sum = 0;
  };

  void account(float x);
  void publish_window();
  void publish_end();

  std::unique_ptr<SampleSource> inner_;
  std::shared_ptr<MeterCells> cells_;
  std::uint16_t channels_;
  float sum_of_squares_ = 0;
  float peak_ = 0;
  std::uint32_t n_ = 0;
  std::uint32_t frames_ = 0;
  float mono_sum_ = 0;
  std::uint16_t channel_counter_ = 0;
  std::array<BandFilter, kMeterBands> filters_{};
  bool ended_ = false;
};

}  // namespace tunevane::audio
