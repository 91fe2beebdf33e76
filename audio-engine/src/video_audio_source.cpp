#include "audio-engine/video_audio_source.hpp"

extern "C" {
#include <libavutil/error.h>
}

#include <fmt/format.h>

#include "ffmpeg_audio_stream.hpp"
#include "karaoke_source_detail.hpp"

#include <algorithm>
#include <cstring>

namespace tunevane::audio {
namespace {

using detail::FfmpegAudioStream;
using detail::FfmpegOpenFailure;
using detail::FfmpegStreamRules;

// Errors that say the file or its codec is beyond what the decoding library handles, as
// opposed to errors of the moment (memory, I/O).
bool is_unsupported_error(int err) {
  return err == AVERROR_INVALIDDATA || err == AVERROR_DEMUXER_NOT_FOUND || err == AVERROR_DECODER_NOT_FOUND ||
         err == AVERROR_PATCHWELCOME || err == AVERROR(ENOSYS);
}

Error video_open_error(const FfmpegOpenFailure& failure, std::string_view ext) {
  if (failure.step == FfmpegOpenFailure::Step::NoTrack)
    return playback_error(fmt::format("No decodable audio track in .{} file", ext));
  if (is_unsupported_error(failure.code))
    return playback_error(fmt::format(
        "Unsupported video container/codec in .{} file ({}) \u2014 re-encode to MP4 with AAC audio", ext,
        failure.message));
  return playback_error(fmt::format("Cannot open .{} file: {}", ext, failure.message));
}

}  // namespace

VideoAudioSource::VideoAudioSource(std::unique_ptr<FfmpegAudioStream> stream) : stream_(std::move(stream)) {}

VideoAudioSource::~VideoAudioSource() = default;

Result<std::unique_ptr<VideoAudioSource>> VideoAudioSource::open(const KaraokeSource& song) {
  if (!song.video_ext) return playback_error("Song is not a video");
  if (song.video_file) return open(song.video_file, *song.video_ext);
  if (song.music) return open(song.music, *song.video_ext);
  return playback_error(fmt::format("Cannot open .{} file: no file data", *song.video_ext));
}

Result<std::unique_ptr<VideoAudioSource>> VideoAudioSource::open(SharedBytes bytes, std::string_view ext) {
  return start(std::move(bytes), nullptr, ext);
}

Result<std::unique_ptr<VideoAudioSource>> VideoAudioSource::open(std::shared_ptr<const VideoFile> file,
                                                                 std::string_view ext) {
  if (!file) return playback_error(fmt::format("Cannot open .{} file: no file", ext));
  return start(nullptr, std::move(file), ext);
}

Result<std::unique_ptr<VideoAudioSource>> VideoAudioSource::start(SharedBytes bytes,
                                                                  std::shared_ptr<const VideoFile> file,
                                                                  std::string_view ext) {
  // The first audio track in container order, and no other, even if it later fails; its
  // first decoded frame fixes the format.
  FfmpegStreamRules rules;
  rules.hint_name = fmt::format("song.{}", ext);
  rules.track = FfmpegStreamRules::Track::FirstInContainer;
  rules.format = FfmpegStreamRules::Format::FromFirstFrame;
  FfmpegAudioStream::Opened opened = FfmpegAudioStream::open(std::move(bytes), std::move(file), rules);
  if (auto* failed = std::get_if<FfmpegOpenFailure>(&opened)) return video_open_error(*failed, ext);
  std::unique_ptr<VideoAudioSource> source(
      new VideoAudioSource(std::move(std::get<std::unique_ptr<FfmpegAudioStream>>(opened))));
  if (!source->decode_next_packet())
    return playback_error(fmt::format("Audio track in .{} file produced no samples", ext));
  return source;
}

uint32_t VideoAudioSource::sample_rate() const { return stream_->sample_rate(); }
uint16_t VideoAudioSource::channels() const { return stream_->channels(); }
std::optional<Duration> VideoAudioSource::total_duration() const { return stream_->total_duration(); }
uint32_t VideoAudioSource::track_id() const { return static_cast<uint32_t>(stream_->track_index()); }

bool VideoAudioSource::decode_next_packet() {
  position_ = 0;
  const bool got = !finished_ && stream_->decode_next(samples_);
  if (!got) samples_.clear();
  finished_ = !got || stream_->ended();
  return got;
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
