// Small links of the player chains: the start-offset skip in front of a decoded song and
// the conversion of its 16-bit samples to floats. Built on the assembling thread; read() then
// runs on the output thread and never locks, allocates or blocks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "audio-engine/sample_source.hpp"

namespace tunevane::audio {

// Samples that lie before `offset` in a stream of `rate` hertz and `channels` channels:
// whole frames only, every channel counted.
std::uint64_t samples_before(Duration offset, std::uint32_t rate, std::uint16_t channels);

// A decoded source whose first `offset` has been decoded and thrown away at construction
// (on the calling thread, before anything plays). Reports the inner total duration less the
// offset, never below zero.
class SkippedSource final : public DecodedSource {
 public:
  SkippedSource(std::unique_ptr<DecodedSource> inner, Duration offset);

  std::size_t read(std::int16_t* out, std::size_t count) override { return inner_->read(out, count); }
  std::uint16_t channels() const override { return inner_->channels(); }
  std::uint32_t sample_rate() const override { return inner_->sample_rate(); }
  std::optional<std::size_t> frame_length() const override { return inner_->frame_length(); }
  std::optional<Duration> total_duration() const override;

 private:
  std::unique_ptr<DecodedSource> inner_;
  Duration offset_;
};

// 16-bit samples to floats, each multiplied by 2^-15. Asks its inner source for whole
// frames only: a source that fills a late decoder's gap with silence (the read-ahead link)
// keeps its channels in place only when every request is whole frames.
class Int16ToFloat final : public SampleSource {
 public:
  explicit Int16ToFloat(std::unique_ptr<DecodedSource> inner);

  std::size_t read(float* out, std::size_t count) override;
  std::uint16_t channels() const override { return inner_->channels(); }
  std::uint32_t sample_rate() const override { return inner_->sample_rate(); }
  std::optional<std::size_t> frame_length() const override { return inner_->frame_length(); }
  std::optional<Duration> total_duration() const override { return inner_->total_duration(); }

 private:
  static constexpr std::size_t kChunk = 1024;
  std::unique_ptr<DecodedSource> inner_;
  std::size_t step_;  // the most samples one inner read asks for: whole frames within kChunk
  std::array<std::int16_t, kChunk> chunk_{};
};

}  // namespace tunevane::audio
