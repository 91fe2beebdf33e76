#include "memory_decoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "audio-engine/karaoke_audio_error.hpp"

namespace tunevane::audio::detail {
namespace {

constexpr int kIoBufferSize = 64 * 1024;

Error playback(std::string detail) { return KaraokeAudioError::playback(std::move(detail)); }

std::string av_error_text(int err) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, text, sizeof text);
  return text;
}

// A read cursor over the shared bytes: nothing is copied.
struct MemoryCursor {
  SharedBytes bytes;
  std::int64_t position = 0;

  static int read(void* opaque, std::uint8_t* buf, int size) {
    auto* self = static_cast<MemoryCursor*>(opaque);
    const auto total = static_cast<std::int64_t>(self->bytes->size());
    const std::int64_t left = total - self->position;
    if (left <= 0) return AVERROR_EOF;
    const int n = static_cast<int>(std::min<std::int64_t>(left, size));
    std::memcpy(buf, self->bytes->data() + self->position, static_cast<std::size_t>(n));
    self->position += n;
    return n;
  }

  static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    auto* self = static_cast<MemoryCursor*>(opaque);
    const auto total = static_cast<std::int64_t>(self->bytes->size());
    if (whence & AVSEEK_SIZE) return total;
    std::int64_t target = offset;
    switch (whence & ~AVSEEK_FORCE) {
      case SEEK_SET: break;
      case SEEK_CUR: target = self->position + offset; break;
      case SEEK_END: target = total + offset; break;
      default: return AVERROR(EINVAL);
    }
    if (target < 0 || target > total) return AVERROR(EINVAL);
    self->position = target;
    return target;
  }
};

class MemoryDecoder final : public DecodedSource {
 public:
  explicit MemoryDecoder(SharedBytes bytes) { cursor_.bytes = std::move(bytes); }

  ~MemoryDecoder() override {
    swr_free(&swr_);
    av_channel_layout_uninit(&swr_in_layout_);
    av_channel_layout_uninit(&out_layout_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&codec_);
    avformat_close_input(&format_);
    if (io_ != nullptr) {
      av_freep(&io_->buffer);
      avio_context_free(&io_);
    }
  }

  Status open() {
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferSize));
    if (buffer == nullptr) return playback("Out of memory");
    io_ = avio_alloc_context(buffer, kIoBufferSize, 0, &cursor_, &MemoryCursor::read, nullptr, &MemoryCursor::seek);
    if (io_ == nullptr) {
      av_free(buffer);
      return playback("Out of memory");
    }
    format_ = avformat_alloc_context();
    if (format_ == nullptr) return playback("Out of memory");
    format_->pb = io_;
    format_->flags |= AVFMT_FLAG_CUSTOM_IO;
    int err = avformat_open_input(&format_, nullptr, nullptr, nullptr);
    if (err < 0) return playback(err == AVERROR_INVALIDDATA ? "Unrecognized format" : av_error_text(err));
    if ((err = avformat_find_stream_info(format_, nullptr)) < 0) return playback(av_error_text(err));
    stream_ = av_find_best_stream(format_, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (stream_ < 0) return playback("No streams");
    TRY(open_codec());
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    if (packet_ == nullptr || frame_ == nullptr) return playback("Out of memory");
    compute_duration();
    return ok_status();
  }

  std::size_t read(std::int16_t* out, std::size_t count) override {
    std::size_t written = 0;
    while (written < count) {
      if (position_ == samples_.size()) {
        if (!decode_more()) break;
        continue;
      }
      const std::size_t n = std::min(count - written, samples_.size() - position_);
      std::memcpy(out + written, samples_.data() + position_, n * sizeof(std::int16_t));
      position_ += n;
      written += n;
    }
    return written;
  }

  std::uint16_t channels() const override { return channels_; }
  std::uint32_t sample_rate() const override { return sample_rate_; }
  std::optional<Duration> total_duration() const override { return total_duration_; }

 private:
  Status open_codec() {
    AVStream* stream = format_->streams[stream_];
    const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
    if (decoder == nullptr) return playback("Unsupported codec");
    codec_ = avcodec_alloc_context3(decoder);
    if (codec_ == nullptr) return playback("Out of memory");
    int err = avcodec_parameters_to_context(codec_, stream->codecpar);
    if (err >= 0) err = avcodec_open2(codec_, decoder, nullptr);
    if (err < 0) return playback(av_error_text(err));
    sample_rate_ = codec_->sample_rate > 0 ? static_cast<std::uint32_t>(codec_->sample_rate) : 44100;
    channels_ = codec_->ch_layout.nb_channels > 0 ? static_cast<std::uint16_t>(codec_->ch_layout.nb_channels) : 2;
    av_channel_layout_default(&out_layout_, channels_);
    return ok_status();
  }

  void compute_duration() {
    const AVStream* stream = format_->streams[stream_];
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
      const double seconds = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
      total_duration_ = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
    } else if (format_->duration != AV_NOPTS_VALUE && format_->duration > 0) {
      total_duration_ = std::chrono::microseconds(format_->duration);
    }
  }

  // Decodes until new samples are ready; false at the end of the stream.
  bool decode_more() {
    samples_.clear();
    position_ = 0;
    while (samples_.empty()) {
      const int got = avcodec_receive_frame(codec_, frame_);
      if (got == 0) {
        convert_frame();
        av_frame_unref(frame_);
        continue;
      }
      if (got == AVERROR_EOF) return flush_resampler();
      if (got != AVERROR(EAGAIN)) return false;
      if (!send_next_packet()) return false;
    }
    return true;
  }

  bool send_next_packet() {
    if (draining_) return false;
    for (;;) {
      const int err = av_read_frame(format_, packet_);
      if (err < 0) {
        draining_ = true;
        return avcodec_send_packet(codec_, nullptr) >= 0;
      }
      if (packet_->stream_index != stream_) {
        av_packet_unref(packet_);
        continue;
      }
      const int sent = avcodec_send_packet(codec_, packet_);
      av_packet_unref(packet_);
      // A damaged packet leaves a gap; the song goes on.
      if (sent == AVERROR_INVALIDDATA) continue;
      return sent >= 0;
    }
  }

  // An MP3 may change its rate or channel count from one frame to the next (files joined
  // end to end); the resampler reads the frame's planes by the format it was made for, so it
  // is made afresh for every change, and the stream keeps the format it started with.
  bool resampler_fits(const AVFrame* f) const {
    return swr_ != nullptr && swr_in_rate_ == f->sample_rate && swr_in_format_ == f->format &&
           av_channel_layout_compare(&swr_in_layout_, &f->ch_layout) == 0;
  }

  void convert_frame() {
    if (!resampler_fits(frame_)) {
      drain_resampler();
      swr_free(&swr_);
      av_channel_layout_uninit(&swr_in_layout_);
      if (swr_alloc_set_opts2(&swr_, &out_layout_, AV_SAMPLE_FMT_S16, static_cast<int>(sample_rate_), &frame_->ch_layout,
                              static_cast<AVSampleFormat>(frame_->format), frame_->sample_rate, 0, nullptr) < 0 ||
          swr_init(swr_) < 0 || av_channel_layout_copy(&swr_in_layout_, &frame_->ch_layout) < 0) {
        swr_free(&swr_);
        return;
      }
      swr_in_rate_ = frame_->sample_rate;
      swr_in_format_ = frame_->format;
    }
    append_converted(swr_get_out_samples(swr_, frame_->nb_samples),
                     const_cast<const std::uint8_t**>(frame_->extended_data), frame_->nb_samples);
  }

  // Converts into the end of `samples_`; no input drains what the resampler still holds.
  void append_converted(int capacity, const std::uint8_t** in, int in_frames) {
    if (capacity <= 0) return;
    const std::size_t base = samples_.size();
    samples_.resize(base + static_cast<std::size_t>(capacity) * channels_);
    std::uint8_t* dst[] = {reinterpret_cast<std::uint8_t*>(samples_.data() + base)};
    const int n = swr_convert(swr_, dst, capacity, in, in_frames);
    samples_.resize(base + (n > 0 ? static_cast<std::size_t>(n) * channels_ : 0));
  }

  void drain_resampler() {
    if (swr_ != nullptr) append_converted(swr_get_out_samples(swr_, 0), nullptr, 0);
  }

  bool flush_resampler() {
    if (swr_ == nullptr || flushed_) return false;
    flushed_ = true;
    drain_resampler();
    return !samples_.empty();
  }

  MemoryCursor cursor_;
  AVIOContext* io_ = nullptr;
  AVFormatContext* format_ = nullptr;
  AVCodecContext* codec_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  SwrContext* swr_ = nullptr;
  int swr_in_rate_ = 0;     // the input format the resampler was made for
  int swr_in_format_ = -1;
  AVChannelLayout swr_in_layout_{};
  AVChannelLayout out_layout_{};
  int stream_ = -1;
  std::uint32_t sample_rate_ = 44100;
  std::uint16_t channels_ = 2;
  std::optional<Duration> total_duration_;
  std::vector<std::int16_t> samples_;
  std::size_t position_ = 0;
  bool draining_ = false;
  bool flushed_ = false;
};

}  // namespace

Result<std::unique_ptr<DecodedSource>> open_memory_decoder(SharedBytes bytes) {
  // FFmpeg's decoders warn on standard error about ordinary things in ordinary MP3s
  // (encoder padding, odd timestamps); only real errors are worth a line.
  static std::once_flag quiet;
  std::call_once(quiet, [] {
    if (av_log_get_level() > AV_LOG_ERROR) av_log_set_level(AV_LOG_ERROR);
  });
  if (!bytes || bytes->empty()) return playback("Unrecognized format");
  auto decoder = std::make_unique<MemoryDecoder>(std::move(bytes));
  TRY(decoder->open());
  return std::unique_ptr<DecodedSource>(std::move(decoder));
}

}  // namespace tunevane::audio::detail
