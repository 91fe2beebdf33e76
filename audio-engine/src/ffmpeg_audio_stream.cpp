#include "ffmpeg_audio_stream.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cstring>
#include <limits>

namespace tunevane::audio::detail {
namespace {

constexpr int kIoBufferBytes = 64 * 1024;
constexpr uint32_t kFallbackSampleRate = 44'100;
constexpr uint16_t kFallbackChannels = 2;

std::string av_error_text(int err) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, text, sizeof text);
  return text;
}

FfmpegOpenFailure failure(FfmpegOpenFailure::Step step, int code) { return {step, code, av_error_text(code)}; }

FfmpegOpenFailure out_of_memory() { return failure(FfmpegOpenFailure::Step::Memory, AVERROR(ENOMEM)); }

// Errors while playing that end the track rather than drop one packet or frame.
bool is_fatal_decode_error(int err) {
  return err == AVERROR(ENOMEM) || err == AVERROR_BUG || err == AVERROR_BUG2 || err == AVERROR_EXTERNAL;
}

// Converts `in` (or, with no input, what the converter still holds) onto the end of
// `samples`, at the output format of `channels` channels.
void append_converted(SwrContext* swr, std::vector<int16_t>& samples, uint16_t channels, const uint8_t** in,
                      int in_frames) {
  const int capacity = swr_get_out_samples(swr, in_frames);
  if (capacity <= 0) return;
  const size_t base = samples.size();
  samples.resize(base + static_cast<size_t>(capacity) * channels);
  auto* out = reinterpret_cast<uint8_t*>(samples.data() + base);
  const int n = swr_convert(swr, &out, capacity, in, in_frames);
  samples.resize(base + (n > 0 ? static_cast<size_t>(n) * channels : 0));
}

}  // namespace

// Everything that belongs to the decoding library, freed in reverse order of making.
struct FfmpegAudioStream::Parts {
  SharedBytes bytes;                      // the file in memory, or
  std::shared_ptr<const VideoFile> file;  // the open file
  uint64_t size = 0;
  int64_t cursor = 0;

  AVIOContext* io = nullptr;
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  bool draining = false;  // the decoder has been told the stream ended

  // The converter and the input format it was made for. A stream may change its rate or
  // channels from one frame to the next (MP3s joined end to end); the converter reads the
  // frame's planes by the format it was made for, so it is made afresh for every change.
  SwrContext* swr = nullptr;
  int swr_in_rate = 0;
  int swr_in_format = -1;
  AVChannelLayout swr_in_layout{};
  AVChannelLayout out_layout{};

  ~Parts() {
    swr_free(&swr);
    av_channel_layout_uninit(&swr_in_layout);
    av_channel_layout_uninit(&out_layout);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
    if (io) av_freep(&io->buffer);
    avio_context_free(&io);
  }

  bool converter_fits(const AVFrame* f) const {
    return swr != nullptr && swr_in_rate == f->sample_rate && swr_in_format == f->format &&
           av_channel_layout_compare(&swr_in_layout, &f->ch_layout) == 0;
  }

  static int read(void* opaque, uint8_t* buf, int want) {
    auto* p = static_cast<Parts*>(opaque);
    if (p->cursor < 0 || static_cast<uint64_t>(p->cursor) >= p->size) return AVERROR_EOF;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(want), p->size - p->cursor));
    size_t got = n;
    if (p->bytes) {
      std::memcpy(buf, p->bytes->data() + p->cursor, n);
    } else {
      Result<size_t> r = p->file->read_at(static_cast<uint64_t>(p->cursor), buf, n);
      if (!r) return AVERROR(EIO);
      got = *r;
    }
    if (got == 0) return AVERROR_EOF;
    p->cursor += static_cast<int64_t>(got);
    return static_cast<int>(got);
  }

  static int64_t seek(void* opaque, int64_t offset, int whence) {
    auto* p = static_cast<Parts*>(opaque);
    if (whence & AVSEEK_SIZE) return static_cast<int64_t>(p->size);
    int64_t base = 0;
    switch (whence & ~AVSEEK_FORCE) {
      case SEEK_SET: base = 0; break;
      case SEEK_CUR: base = p->cursor; break;
      case SEEK_END: base = static_cast<int64_t>(p->size); break;
      default: return AVERROR(EINVAL);
    }
    if (offset > std::numeric_limits<int64_t>::max() - base || base + offset < 0) return AVERROR(EINVAL);
    p->cursor = base + offset;
    return p->cursor;
  }
};

FfmpegAudioStream::FfmpegAudioStream(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

FfmpegAudioStream::~FfmpegAudioStream() = default;

FfmpegAudioStream::Opened FfmpegAudioStream::open(SharedBytes bytes, std::shared_ptr<const VideoFile> file,
                                                  const FfmpegStreamRules& rules) {
  auto parts = std::make_unique<Parts>();
  if (file) {
    parts->size = file->size();
    parts->file = std::move(file);
  } else {
    parts->size = bytes ? bytes->size() : 0;
    parts->bytes = bytes ? std::move(bytes) : std::make_shared<const std::vector<uint8_t>>();
  }
  std::unique_ptr<FfmpegAudioStream> stream(new FfmpegAudioStream(std::move(parts)));
  if (std::optional<FfmpegOpenFailure> failed = stream->start(rules)) return std::move(*failed);
  return stream;
}

std::optional<FfmpegOpenFailure> FfmpegAudioStream::start(const FfmpegStreamRules& rules) {
  Parts& p = *parts_;
  auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferBytes));
  if (!buffer) return out_of_memory();
  p.io = avio_alloc_context(buffer, kIoBufferBytes, 0, &p, &Parts::read, nullptr, &Parts::seek);
  if (!p.io) {
    av_free(buffer);
    return out_of_memory();
  }
  p.format = avformat_alloc_context();
  if (!p.format) return out_of_memory();
  p.format->pb = p.io;
  p.format->flags |= AVFMT_FLAG_CUSTOM_IO;
  // The name only carries the extension, which the prober weighs as a hint beside the content.
  const char* name = rules.hint_name.empty() ? nullptr : rules.hint_name.c_str();
  if (int rc = avformat_open_input(&p.format, name, nullptr, nullptr); rc < 0)
    return failure(FfmpegOpenFailure::Step::Container, rc);
  if (rules.read_stream_info) {
    if (int rc = avformat_find_stream_info(p.format, nullptr); rc < 0)
      return failure(FfmpegOpenFailure::Step::StreamInfo, rc);
  }
  if (auto failed = choose_track(rules.track)) return failed;
  if (auto failed = open_decoder()) return failed;
  p.packet = av_packet_alloc();
  p.frame = av_frame_alloc();
  if (!p.packet || !p.frame) return out_of_memory();

  if (rules.format == FfmpegStreamRules::Format::FromDecoder) {
    av_channel_layout_default(&p.out_layout, channels_);
    format_fixed_ = true;
  }
  const AVStream* stream = p.format->streams[track_index_];
  if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0 && stream->time_base.num > 0 &&
      stream->time_base.den > 0)
    total_duration_ = Duration(av_rescale_q(stream->duration, stream->time_base, AVRational{1, 1'000'000'000}));
  else if (p.format->duration != AV_NOPTS_VALUE && p.format->duration > 0)
    total_duration_ = std::chrono::microseconds(p.format->duration);
  return std::nullopt;
}

std::optional<FfmpegOpenFailure> FfmpegAudioStream::choose_track(FfmpegStreamRules::Track rule) {
  AVFormatContext* format = parts_->format;
  if (rule == FfmpegStreamRules::Track::Best) {
    track_index_ = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  } else {
    for (unsigned i = 0; i < format->nb_streams; ++i) {
      const AVCodecParameters* par = format->streams[i]->codecpar;
      if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->codec_id != AV_CODEC_ID_NONE) {
        track_index_ = static_cast<int>(i);
        break;
      }
    }
  }
  if (track_index_ < 0) return FfmpegOpenFailure{FfmpegOpenFailure::Step::NoTrack, track_index_, {}};
  // The demuxer then skips the other tracks' data.
  for (unsigned i = 0; i < format->nb_streams; ++i)
    if (static_cast<int>(i) != track_index_) format->streams[i]->discard = AVDISCARD_ALL;
  return std::nullopt;
}

std::optional<FfmpegOpenFailure> FfmpegAudioStream::open_decoder() {
  Parts& p = *parts_;
  AVStream* stream = p.format->streams[track_index_];
  const AVCodecParameters* par = stream->codecpar;
  const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
  if (!decoder)
    return FfmpegOpenFailure{FfmpegOpenFailure::Step::NoDecoder, AVERROR_DECODER_NOT_FOUND,
                             std::string("no decoder for ") + avcodec_get_name(par->codec_id)};
  p.codec = avcodec_alloc_context3(decoder);
  if (!p.codec) return out_of_memory();
  if (int rc = avcodec_parameters_to_context(p.codec, par); rc < 0) return failure(FfmpegOpenFailure::Step::Decoder, rc);
  p.codec->pkt_timebase = stream->time_base;
  if (int rc = avcodec_open2(p.codec, decoder, nullptr); rc < 0) return failure(FfmpegOpenFailure::Step::Decoder, rc);
  sample_rate_ = p.codec->sample_rate > 0 ? static_cast<uint32_t>(p.codec->sample_rate) : kFallbackSampleRate;
  channels_ = p.codec->ch_layout.nb_channels > 0 ? static_cast<uint16_t>(p.codec->ch_layout.nb_channels)
                                                 : kFallbackChannels;
  return std::nullopt;
}

// Converts the decoded frame in `parts_->frame` into `out`. False when it gave none.
bool FfmpegAudioStream::convert_frame(std::vector<int16_t>& out) {
  Parts& p = *parts_;
  AVFrame* f = p.frame;
  if (f->nb_samples <= 0 || f->sample_rate <= 0 || f->ch_layout.nb_channels <= 0) return false;
  if (!format_fixed_) {
    if (av_channel_layout_copy(&p.out_layout, &f->ch_layout) < 0) return false;
    sample_rate_ = static_cast<uint32_t>(f->sample_rate);
    channels_ = static_cast<uint16_t>(p.out_layout.nb_channels);
    format_fixed_ = true;
  }
  if (!p.converter_fits(f)) {
    // A converter that changed a rate still holds the end of its input, as much as its
    // filter delays; it plays before this frame, or the change leaves a small jump.
    if (p.swr) append_converted(p.swr, out, channels_, nullptr, 0);
    swr_free(&p.swr);
    av_channel_layout_uninit(&p.swr_in_layout);
    if (swr_alloc_set_opts2(&p.swr, &p.out_layout, AV_SAMPLE_FMT_S16, static_cast<int>(sample_rate_), &f->ch_layout,
                            static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr) < 0 ||
        swr_init(p.swr) < 0 || av_channel_layout_copy(&p.swr_in_layout, &f->ch_layout) < 0) {
      swr_free(&p.swr);
      return !out.empty();
    }
    p.swr_in_rate = f->sample_rate;
    p.swr_in_format = f->format;
    ++converters_made_;
  }
  append_converted(p.swr, out, channels_, const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
  return !out.empty();
}

// What the converter still holds once the decoder is done.
bool FfmpegAudioStream::flush_converter(std::vector<int16_t>& out) {
  Parts& p = *parts_;
  if (!p.swr) return false;
  append_converted(p.swr, out, channels_, nullptr, 0);
  swr_free(&p.swr);
  return !out.empty();
}

bool FfmpegAudioStream::decode_next(std::vector<int16_t>& out) {
  Parts& p = *parts_;
  out.clear();
  while (!finished_) {
    int rc = avcodec_receive_frame(p.codec, p.frame);
    if (rc == 0) {
      if (out.empty())
        last_timestamp_ = p.frame->pts != AV_NOPTS_VALUE ? std::optional<int64_t>(p.frame->pts) : std::nullopt;
      const bool got = convert_frame(out);
      av_frame_unref(p.frame);
      if (got) return true;
      continue;
    }
    if (rc == AVERROR_EOF || p.draining || is_fatal_decode_error(rc)) {
      finished_ = true;
      break;
    }
    // Wants a packet (or the frame was damaged and is dropped).
    rc = av_read_frame(p.format, p.packet);
    if (rc < 0) {
      // End of the file, or a read error: whatever the decoder still holds comes out first.
      avcodec_send_packet(p.codec, nullptr);
      p.draining = true;
      continue;
    }
    if (p.packet->stream_index == track_index_) {
      rc = avcodec_send_packet(p.codec, p.packet);
      if (rc < 0 && rc != AVERROR(EAGAIN) && is_fatal_decode_error(rc)) finished_ = true;
      // Any other refusal is a damaged packet: it is dropped and the track goes on.
    }
    av_packet_unref(p.packet);
  }
  return flush_converter(out);
}

int64_t FfmpegAudioStream::time_base_num() const { return parts_->format->streams[track_index_]->time_base.num; }

int64_t FfmpegAudioStream::time_base_den() const { return parts_->format->streams[track_index_]->time_base.den; }

bool FfmpegAudioStream::has_fixed_frame_size() const {
  switch (parts_->format->streams[track_index_]->codecpar->codec_id) {
    case AV_CODEC_ID_AAC:
    case AV_CODEC_ID_MP1:
    case AV_CODEC_ID_MP2:
    case AV_CODEC_ID_MP3:
    case AV_CODEC_ID_AC3: return true;
    default: return false;
  }
}

int64_t FfmpegAudioStream::seek_preroll() const {
  return std::max(0, parts_->format->streams[track_index_]->codecpar->seek_preroll);
}

bool FfmpegAudioStream::converts_without_resampling() const {
  const Parts& p = *parts_;
  return p.swr != nullptr && p.swr_in_rate == static_cast<int>(sample_rate_);
}

bool FfmpegAudioStream::seek_before(int64_t timestamp) {
  Parts& p = *parts_;
  AVStream* audio = p.format->streams[track_index_];
  // By the picture, whose key frames are what every video container indexes (Matroska
  // often nothing else: seeking by its audio track reads the file from the start); by the
  // audio track when there is no picture or no index for it.
  int by = track_index_;
  for (unsigned i = 0; i < p.format->nb_streams; ++i) {
    const AVStream* s = p.format->streams[i];
    if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(s->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
      by = static_cast<int>(i);
      break;
    }
  }
  int rc = av_seek_frame(p.format, by, av_rescale_q(timestamp, audio->time_base, p.format->streams[by]->time_base),
                         AVSEEK_FLAG_BACKWARD);
  if (rc < 0 && by != track_index_) rc = av_seek_frame(p.format, track_index_, timestamp, AVSEEK_FLAG_BACKWARD);
  if (rc < 0) return false;
  avcodec_flush_buffers(p.codec);
  p.draining = false;
  finished_ = false;
  last_timestamp_.reset();
  return true;
}

}  // namespace tunevane::audio::detail
