/*
 * Opens audio held in memory through FFmpeg and serves it as a pull source of interleaved 16-bit
 * samples. Opening turns each failure into a playback error; on success the stream moves into a
 * decoder object that owns it. Each read drains the block decoded last and asks the stream for
 * another when that runs out, so block sizes and request sizes need not match. The first failed
 * decode ends the source for good.
 */
#include "memory_decoder.hpp"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "audio-engine/karaoke_audio_error.hpp"
#include "ffmpeg_audio_stream.hpp"

namespace tunevane::audio::detail {
namespace {

Error playback(std::string detail) { return KaraokeAudioError::playback(std::move(detail)); }

Error open_error(const FfmpegOpenFailure& failure) {
  using Step = FfmpegOpenFailure::Step;
  switch (failure.step) {
    case Step::Memory: return playback("Out of memory");
    case Step::Container:
      return playback(failure.code == AVERROR_INVALIDDATA ? "Unrecognized format" : failure.message);
    case Step::NoTrack: return playback("No streams");
    case Step::NoDecoder: return playback("Unsupported codec");
    case Step::StreamInfo:
    case Step::Decoder: break;
  }
  // Stream info and decoder failures leave the switch and keep the message they came with.
  return playback(failure.message);
}

class MemoryDecoder final : public DecodedSource {
 public:
  explicit MemoryDecoder(std::unique_ptr<FfmpegAudioStream> stream) : stream_(std::move(stream)) {}

  std::size_t read(std::int16_t* out, std::size_t count) override {
    std::size_t written = 0;
    while (written < count) {
      // Also true before the first block, when both are 0, so decoding starts with the first read.
      if (position_ == samples_.size()) {
        position_ = 0;
        if (ended_ || !stream_->decode_next(samples_)) {
          ended_ = true;
          // Emptying the block keeps position_ equal to its size, so later reads come back here
          // and return 0.
          samples_.clear();
          break;
        }
        // Going round again tests the new block's size, so an empty one is skipped.
        continue;
      }
      // With 1152 samples decoded and 1000 requested, 1000 are copied and 152 wait for the next
      // read.
      const std::size_t n = std::min(count - written, samples_.size() - position_);
      std::memcpy(out + written, samples_.data() + position_, n * sizeof(std::int16_t));
      position_ += n;
      written += n;
    }
    return written;
  }

  std::uint16_t channels() const override { return stream_->channels(); }
  std::uint32_t sample_rate() const override { return stream_->sample_rate(); }
  std::optional<Duration> total_duration() const override { return stream_->total_duration(); }

 private:
  std::unique_ptr<FfmpegAudioStream> stream_;
  std::vector<std::int16_t> samples_;
  std::size_t position_ = 0;
  bool ended_ = false;
};

}  // namespace

Result<std::unique_ptr<DecodedSource>> open_memory_decoder(SharedBytes bytes) {
  // FFmpeg's decoders warn on standard error about ordinary things in ordinary MP3s
  // (encoder padding, odd timestamps); only real errors are worth a line.
  static std::once_flag quiet;
  std::call_once(quiet, [] {
    // Lowers the level but never raises it, so a quieter setting made elsewhere in the process
    // stands.
    if (av_log_get_level() > AV_LOG_ERROR) av_log_set_level(AV_LOG_ERROR);
  });
  if (!bytes || bytes->empty()) return playback("Unrecognized format");
  // Raw audio files are probed by their content alone, and the decoder's own format is
  // the stream's for its whole life.
  FfmpegStreamRules rules;
  rules.read_stream_info = true;
  FfmpegAudioStream::Opened opened = FfmpegAudioStream::open(std::move(bytes), nullptr, rules);
  if (auto* failed = std::get_if<FfmpegOpenFailure>(&opened)) return open_error(*failed);
  return std::unique_ptr<DecodedSource>(
      std::make_unique<MemoryDecoder>(std::move(std::get<std::unique_ptr<FfmpegAudioStream>>(opened))));
}

}  // namespace tunevane::audio::detail
