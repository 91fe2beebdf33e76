/*
 * Turns a time offset into a sample count, starts a decoded source that far in, and converts
 * 16-bit samples to floats chunk by chunk.
 */
#include "audio-engine/source_adapters.hpp"

#include <algorithm>

namespace tunevane::audio {

std::uint64_t samples_before(Duration offset, std::uint32_t rate, std::uint16_t channels) {
  if (offset <= Duration::zero()) return 0;
  const auto ns = static_cast<unsigned __int128>(offset.count());
  // Rounding down to whole frames before multiplying by the channels keeps the start on a frame
  // boundary: 1.5 s of 44100 Hz stereo is 66150 frames, 132300 samples.
  const auto frames = ns * rate / 1'000'000'000u;
  return static_cast<std::uint64_t>(frames * std::max<std::uint16_t>(channels, 1));
}

SkippedSource::SkippedSource(std::unique_ptr<DecodedSource> inner, Duration offset)
    : inner_(std::move(inner)), offset_(std::max(offset, Duration::zero())) {
  inner_->skip(samples_before(offset_, inner_->sample_rate(), inner_->channels()));
}

std::optional<Duration> SkippedSource::total_duration() const {
  const auto total = inner_->total_duration();
  if (!total) return std::nullopt;
  return std::max(*total - offset_, Duration::zero());
}

Int16ToFloat::Int16ToFloat(std::unique_ptr<DecodedSource> inner) : inner_(std::move(inner)) {
  const std::size_t frame = std::max<std::uint16_t>(inner_->channels(), 1);
  // The largest whole number of frames that fits a chunk; a chunk of 1024 would give 1020 for six
  // channels.
  step_ = frame <= kChunk ? kChunk - kChunk % frame : kChunk;
}

std::size_t Int16ToFloat::read(float* out, std::size_t count) {
  std::size_t written = 0;
  while (written < count) {
    const std::size_t want = std::min(step_, count - written);
    const std::size_t got = inner_->read(chunk_.data(), want);
    for (std::size_t i = 0; i < got; ++i) out[written + i] = static_cast<float>(chunk_[i]) * (1.0f / 32768.0f);
    written += got;
    if (got < want) break;
  }
  return written;
}

}  // namespace tunevane::audio
