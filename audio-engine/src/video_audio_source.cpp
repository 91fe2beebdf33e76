#include "audio-engine/video_audio_source.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libswresample/swresample.h>
}

#include <fmt/format.h>

#include "karaoke_source_detail.hpp"

#include <algorithm>
#include <cstring>
#include <limits>


namespace tunevane::audio {
namespace {

constexpr int kIoBufferBytes = 64 * 1024;
constexpr uint32_t kFallbackSampleRate = 44'100;
constexpr uint16_t kFallbackChannels = 2;

std::string av_error_text(int err) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, text, sizeof text);
  return text;
}

// Errors that say the file or its codec is beyond what the decoding library handles, as
// opposed to errors of the moment (memory, I/O).
bool is_unsupported_error(int err) {
  return err == AVERROR_INVALIDDATA || err == AVERROR_DEMUXER_NOT_FOUND || err == AVERROR_DECODER_NOT_FOUND ||
         err == AVERROR_PATCHWELCOME || err == AVERROR(ENOSYS);
}

Error video_open_error(int err, std::string_view ext, const std::string& message) {
  if (is_unsupported_error(err))
    return playback_error(fmt::format(
        "Unsupported video container/codec in .{} file ({}) \u2014 re-encode to MP4 with AAC audio", ext, message));
  return playback_error(fmt::format("Cannot open .{} file: {}", ext, message));
}

// Errors while playing that end the track rather than drop one packet.
bool is_fatal_decode_error(int err) {
  return err == AVERROR(ENOMEM) || err == AVERROR_BUG || err == AVERROR_BUG2 || err == AVERROR_EXTERNAL;
}

bool same_layout(const AVChannelLayout& a, const AVChannelLayout& b) { return av_channel_layout_compare(&a, &b) == 0; }

}  // namespace

// Everything that belongs to the decoding library, freed in reverse order of making.
struct VideoAudioSource::Demux {
  SharedBytes bytes;                         // the file in memory, or
  std::shared_ptr<const VideoFile> file;     // the open file
  uint64_t size = 0;
  int64_t cursor = 0;

  AVIOContext* io = nullptr;
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  int stream_index = -1;
  bool draining = false;  // the decoder has been told the stream ended

  // The resampler and the formats it was made for; the output format is fixed by the
  // first decoded frame.
  SwrContext* swr = nullptr;
  int swr_in_rate = 0;
  int swr_in_format = -1;
  AVChannelLayout swr_in_layout{};
  int out_rate = 0;
  AVChannelLayout out_layout{};
  bool have_output_format = false;

  ~Demux() {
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

  static int read(void* opaque, uint8_t* buf, int want) {
    auto* d = static_cast<Demux*>(opaque);
    if (d->cursor < 0 || static_cast<uint64_t>(d->cursor) >= d->size) return AVERROR_EOF;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(want), d->size - d->cursor));
    size_t got = n;
    if (d->bytes) {
      std::memcpy(buf, d->bytes->data() + d->cursor, n);
    } else {
      Result<size_t> r = d->file->read_at(static_cast<uint64_t>(d->cursor), buf, n);
      if (!r) return AVERROR(EIO);
      got = *r;
    }
    if (got == 0) return AVERROR_EOF;
    d->cursor += static_cast<int64_t>(got);
    return static_cast<int>(got);
  }

  static int64_t seek(void* opaque, int64_t offset, int whence) {
    auto* d = static_cast<Demux*>(opaque);
    if (whence & AVSEEK_SIZE) return static_cast<int64_t>(d->size);
    int64_t base = 0;
    switch (whence & ~AVSEEK_FORCE) {
      case SEEK_SET: base = 0; break;
      case SEEK_CUR: base = d->cursor; break;
      case SEEK_END: base = static_cast<int64_t>(d->size); break;
      default: return AVERROR(EINVAL);
    }
    if (offset > std::numeric_limits<int64_t>::max() - base || base + offset < 0) return AVERROR(EINVAL);
    d->cursor = base + offset;
    return d->cursor;
  }
};

VideoAudioSource::VideoAudioSource(std::unique_ptr<Demux> demux) : demux_(std::move(demux)) {}

VideoAudioSource::~VideoAudioSource() = default;

Result<std::unique_ptr<VideoAudioSource>> VideoAudioSource::open(const KaraokeSource& song) {
  if (!song.video_ext) return playback_error("Song is not a video");
  if (song.video_file) return open(song.video_file, *song.video_ext);
  if (song.music) return open(song.music, *song.video_ext);
  return playback_error(fmt::format("Cannot open .{} file: no file data", *song.video_ext));
}

Result<std::unique_ptr<VideoAudioSource>> VideoAudioSource::open(SharedBytes bytes, std::string_view ext) {
  auto demux = std::make_unique<Demux>();
  demux->size = bytes ? bytes->size() : 0;
  demux->bytes = bytes ? std::move(bytes) : std::make_shared<const std::vector<uint8_t>>();
  std::unique_ptr<VideoAudioSource> source(new VideoAudioSource(std::move(demux)));
  TRY(source->start(ext));
  return source;
}

Result<std::unique_ptr<VideoAudioSource>> VideoAudioSource::open(std::shared_ptr<const VideoFile> file,
                                                                 std::string_view ext) {
  if (!file) return playback_error(fmt::format("Cannot open .{} file: no file", ext));
  auto demux = std::make_unique<Demux>();
  demux->size = file->size();
  demux->file = std::move(file);
  std::unique_ptr<VideoAudioSource> source(new VideoAudioSource(std::move(demux)));
  TRY(source->start(ext));
  return source;
}

Status VideoAudioSource::start(std::string_view ext) {
  Demux& d = *demux_;
  auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferBytes));
  if (!buffer) return video_open_error(AVERROR(ENOMEM), ext, av_error_text(AVERROR(ENOMEM)));
  d.io = avio_alloc_context(buffer, kIoBufferBytes, 0, &d, &Demux::read, nullptr, &Demux::seek);
  if (!d.io) {
    av_free(buffer);
    return video_open_error(AVERROR(ENOMEM), ext, av_error_text(AVERROR(ENOMEM)));
  }
  d.format = avformat_alloc_context();
  if (!d.format) return video_open_error(AVERROR(ENOMEM), ext, av_error_text(AVERROR(ENOMEM)));
  d.format->pb = d.io;
  d.format->flags |= AVFMT_FLAG_CUSTOM_IO;
  // The name only carries the extension, which the prober weighs as a hint beside the content.
  const std::string hint_name = fmt::format("song.{}", ext);
  if (int rc = avformat_open_input(&d.format, hint_name.c_str(), nullptr, nullptr); rc < 0)
    return video_open_error(rc, ext, av_error_text(rc));

  // The first audio track in container order, and no other, even if it later fails.
  for (unsigned i = 0; i < d.format->nb_streams; ++i) {
    const AVCodecParameters* par = d.format->streams[i]->codecpar;
    if (d.stream_index < 0 && par->codec_type == AVMEDIA_TYPE_AUDIO && par->codec_id != AV_CODEC_ID_NONE)
      d.stream_index = static_cast<int>(i);
    else
      d.format->streams[i]->discard = AVDISCARD_ALL;  // the demuxer then skips their data
  }
  if (d.stream_index < 0)
    return playback_error(fmt::format("No decodable audio track in .{} file", ext));
  track_id_ = static_cast<uint32_t>(d.stream_index);

  AVStream* stream = d.format->streams[d.stream_index];
  const AVCodecParameters* par = stream->codecpar;
  const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
  if (!decoder)
    return video_open_error(AVERROR_DECODER_NOT_FOUND, ext,
                            fmt::format("no decoder for {}", avcodec_get_name(par->codec_id)));
  d.codec = avcodec_alloc_context3(decoder);
  if (!d.codec) return video_open_error(AVERROR(ENOMEM), ext, av_error_text(AVERROR(ENOMEM)));
  if (int rc = avcodec_parameters_to_context(d.codec, par); rc < 0) return video_open_error(rc, ext, av_error_text(rc));
  d.codec->pkt_timebase = stream->time_base;
  if (int rc = avcodec_open2(d.codec, decoder, nullptr); rc < 0) return video_open_error(rc, ext, av_error_text(rc));
  d.packet = av_packet_alloc();
  d.frame = av_frame_alloc();
  if (!d.packet || !d.frame) return video_open_error(AVERROR(ENOMEM), ext, av_error_text(AVERROR(ENOMEM)));

  sample_rate_ = par->sample_rate > 0 ? static_cast<uint32_t>(par->sample_rate) : kFallbackSampleRate;
  channels_ = par->ch_layout.nb_channels > 0 ? static_cast<uint16_t>(par->ch_layout.nb_channels) : kFallbackChannels;
  if (stream->duration != AV_NOPTS_VALUE && stream->duration >= 0 && stream->time_base.num > 0 &&
      stream->time_base.den > 0)
    total_duration_ = Duration(av_rescale_q(stream->duration, stream->time_base, AVRational{1, 1'000'000'000}));

  if (!decode_next_packet())
    return playback_error(fmt::format("Audio track in .{} file produced no samples", ext));
  return ok_status();
}

namespace {

// Converts `in` (or, with no input, what the resampler still holds) onto the end of
// `samples`, at the fixed output format of `channels` channels.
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

// Converts the decoded frame in `demux_->frame` into `samples_`. False when it gave none.
bool VideoAudioSource::convert_frame() {
  Demux& d = *demux_;
  AVFrame* f = d.frame;
  if (f->nb_samples <= 0 || f->sample_rate <= 0 || f->ch_layout.nb_channels <= 0) return false;
  if (!d.have_output_format) {
    d.out_rate = f->sample_rate;
    if (av_channel_layout_copy(&d.out_layout, &f->ch_layout) < 0) return false;
    sample_rate_ = static_cast<uint32_t>(d.out_rate);
    channels_ = static_cast<uint16_t>(d.out_layout.nb_channels);
    d.have_output_format = true;
  }
  samples_.clear();
  position_ = 0;
  if (!d.swr || d.swr_in_rate != f->sample_rate || d.swr_in_format != f->format ||
      !same_layout(d.swr_in_layout, f->ch_layout)) {
    // A resampler that converted a rate still holds the end of its input, as much as its
    // filter delays; it plays before this frame, or the change leaves a small jump.
    if (d.swr) append_converted(d.swr, samples_, channels_, nullptr, 0);
    swr_free(&d.swr);
    if (swr_alloc_set_opts2(&d.swr, &d.out_layout, AV_SAMPLE_FMT_S16, d.out_rate, &f->ch_layout,
                            static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr) < 0 ||
        swr_init(d.swr) < 0) {
      swr_free(&d.swr);
      return !samples_.empty();
    }
    d.swr_in_rate = f->sample_rate;
    d.swr_in_format = f->format;
    av_channel_layout_uninit(&d.swr_in_layout);
    av_channel_layout_copy(&d.swr_in_layout, &f->ch_layout);
  }
  append_converted(d.swr, samples_, channels_, const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
  return !samples_.empty();
}

// What a resampler still holds once the decoder is done (only when the rate changed).
bool VideoAudioSource::flush_resampler() {
  Demux& d = *demux_;
  if (!d.swr) return false;
  samples_.clear();
  position_ = 0;
  append_converted(d.swr, samples_, channels_, nullptr, 0);
  swr_free(&d.swr);
  return !samples_.empty();
}

bool VideoAudioSource::decode_next_packet() {
  Demux& d = *demux_;
  while (!finished_) {
    int rc = avcodec_receive_frame(d.codec, d.frame);
    if (rc == 0) {
      const bool got = convert_frame();
      av_frame_unref(d.frame);
      if (got) return true;
      continue;
    }
    if (rc == AVERROR_EOF || d.draining || is_fatal_decode_error(rc)) {
      finished_ = true;
      break;
    }
    // Wants a packet (or the frame was damaged and is dropped).
    rc = av_read_frame(d.format, d.packet);
    if (rc < 0) {
      // End of the file, or a read error: whatever the decoder still holds comes out first.
      avcodec_send_packet(d.codec, nullptr);
      d.draining = true;
      continue;
    }
    if (d.packet->stream_index == d.stream_index) {
      rc = avcodec_send_packet(d.codec, d.packet);
      if (rc < 0 && rc != AVERROR(EAGAIN) && is_fatal_decode_error(rc)) finished_ = true;
      // Any other refusal is a damaged packet: it is dropped and the track goes on.
    }
    av_packet_unref(d.packet);
  }
  if (flush_resampler()) return true;
  samples_.clear();
  position_ = 0;
  return false;
}

std::optional<int16_t> VideoAudioSource::next_sample_after_refill() {
  if (!decode_next_packet()) return std::nullopt;
  return samples_[position_++];
}

size_t VideoAudioSource::read(int16_t* out, size_t count) {
  size_t done = 0;
  while (done < count) {
    if (position_ >= samples_.size() && !decode_next_packet()) break;
    const size_t n = std::min(count - done, samples_.size() - position_);
    std::memcpy(out + done, samples_.data() + position_, n * sizeof(int16_t));
    position_ += n;
    done += n;
  }
  return done;
}

uint64_t VideoAudioSource::skip(uint64_t count) {
  uint64_t done = 0;
  while (done < count) {
    if (position_ >= samples_.size() && !decode_next_packet()) break;
    const uint64_t n = std::min<uint64_t>(count - done, samples_.size() - position_);
    position_ += static_cast<size_t>(n);
    done += n;
  }
  return done;
}

}  // namespace tunevane::audio
