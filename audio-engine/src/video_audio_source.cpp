#include "audio-engine/video_audio_source.hpp"

extern "C" {
#include <libavutil/error.h>
}

#include <fmt/format.h>

#include "ffmpeg_audio_stream.hpp"
#include "karaoke_source_detail.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace tunevane::audio {
namespace {

using detail::FfmpegAudioStream;
using detail::FfmpegOpenFailure;
using detail::FfmpegStreamRules;

// A skip this long or longer seeks in the container; a shorter one costs less decoded.
constexpr uint64_t kSeekAtLeastSeconds = 4;
// How far before the target a seek aims, so that the decoder's state has settled there
// whatever it carries from one frame to the next, and how close to the target it may land.
constexpr uint64_t kPrerollMs = 1000;
constexpr uint64_t kSettleMs = 250;
constexpr int kSeekAttempts = 3;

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

VideoAudioSource::VideoAudioSource(Input input, std::unique_ptr<FfmpegAudioStream> stream)
    : input_(std::move(input)), stream_(std::move(stream)) {}

VideoAudioSource::~VideoAudioSource() = default;

Result<std::unique_ptr<VideoAudioSource>> VideoAudioSource::open(const KaraokeSource& song) {
  if (!song.video_ext) return playback_error("Song is not a video");
  if (song.video_file) return open(song.video_file, *song.video_ext);
  if (song.music) return open(song.music, *song.video_ext);
  return playback_error(fmt::format("Cannot open .{} file: no file data", *song.video_ext));
}

Result<std::unique_ptr<VideoAudioSource>> VideoAudioSource::open(SharedBytes bytes, std::string_view ext) {
  return start({std::move(bytes), nullptr, std::string(ext)});
}

Result<std::unique_ptr<VideoAudioSource>> VideoAudioSource::open(std::shared_ptr<const VideoFile> file,
                                                                 std::string_view ext) {
  if (!file) return playback_error(fmt::format("Cannot open .{} file: no file", ext));
  return start({nullptr, std::move(file), std::string(ext)});
}

Result<std::unique_ptr<FfmpegAudioStream>> VideoAudioSource::open_stream(const Input& input) {
  // The first audio track in container order, and no other, even if it later fails; its
  // first decoded frame fixes the format.
  FfmpegStreamRules rules;
  rules.hint_name = fmt::format("song.{}", input.ext);
  rules.track = FfmpegStreamRules::Track::FirstInContainer;
  rules.format = FfmpegStreamRules::Format::FromFirstFrame;
  FfmpegAudioStream::Opened opened = FfmpegAudioStream::open(input.bytes, input.file, rules);
  if (auto* failed = std::get_if<FfmpegOpenFailure>(&opened)) return video_open_error(*failed, input.ext);
  return std::move(std::get<std::unique_ptr<FfmpegAudioStream>>(opened));
}

Result<std::unique_ptr<VideoAudioSource>> VideoAudioSource::start(Input input) {
  TRY_ASSIGN(std::unique_ptr<FfmpegAudioStream> stream, open_stream(input));
  const std::string ext = input.ext;
  std::unique_ptr<VideoAudioSource> source(new VideoAudioSource(std::move(input), std::move(stream)));
  if (!source->decode_next_packet())
    return playback_error(fmt::format("Audio track in .{} file produced no samples", ext));
  source->first_timestamp_ = source->stream_->last_timestamp();
  source->first_frames_ = source->samples_.size() / source->channels();
  return source;
}

uint32_t VideoAudioSource::sample_rate() const { return stream_->sample_rate(); }
uint16_t VideoAudioSource::channels() const { return stream_->channels(); }
std::optional<Duration> VideoAudioSource::total_duration() const { return stream_->total_duration(); }
uint32_t VideoAudioSource::track_id() const { return static_cast<uint32_t>(stream_->track_index()); }

bool VideoAudioSource::decode_next_packet() {
  samples_before_ += samples_.size();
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
  const uint64_t from = samples_before_ + position_;
  if (count >= kSeekAtLeastSeconds * sample_rate() * channels() && !finished()) {
    if (std::optional<uint64_t> reached = seek_to(from + count)) return *reached - from;
  }
  return skip_by_decoding(count);
}

uint64_t VideoAudioSource::skip_by_decoding(uint64_t count) {
  uint64_t done = 0;
  while (done < count) {
    if (position_ >= samples_.size() && !decode_next_packet()) break;
    const uint64_t n = std::min<uint64_t>(count - done, samples_.size() - position_);
    position_ += static_cast<size_t>(n);
    done += n;
  }
  return done;
}

// Jumps to sample `target` of the track, or to its end when it is shorter, and gives where
// it got to. Nothing when the track's time stamps cannot tell a sample's place exactly: the
// source is then where it was, or back at the start when the jump was already under way.
std::optional<uint64_t> VideoAudioSource::seek_to(uint64_t target) {
  if (!first_timestamp_ || !stream_->converts_without_resampling()) return std::nullopt;
  const uint64_t rate = sample_rate();
  // Far enough back that the decoder's state has settled by the target, whatever it
  // carries from one frame to the next; aimed at no later than the end, for a container
  // seek past it lands on the last packet alone.
  const uint64_t preroll = std::max<uint64_t>(rate * kPrerollMs / 1000, static_cast<uint64_t>(stream_->seek_preroll()));
  uint64_t aim = target / channels();
  if (const std::optional<Duration> total = total_duration())
    aim = std::min<uint64_t>(aim, static_cast<uint64_t>(static_cast<__int128>(total->count()) * rate / 1'000'000'000));
  aim = aim > preroll ? aim - preroll : 0;
  for (int attempt = 1; attempt <= kSeekAttempts && aim > first_frames_; ++attempt) {
    const auto timestamp = static_cast<int64_t>(static_cast<__int128>(aim) * stream_->time_base_den() /
                                                (static_cast<__int128>(rate) * stream_->time_base_num()));
    if (!stream_->seek_before(*first_timestamp_ + timestamp)) break;
    const Landing landing = land_at(target);
    if (landing.kind == Landing::Kind::Reached) return std::min(landing.at, target);
    if (landing.kind == Landing::Kind::Lost) break;
    // The key point lay too close: aim further back.
    const uint64_t back = preroll << attempt;
    aim = landing.at > back ? landing.at - back : 0;
  }
  if (!restart()) return std::nullopt;
  return skip_by_decoding(target);
}

// Decodes on from where the container seek left the stream up to sample `target`: the
// sample reached (the target, or the end of the track before it); or the place landed on
// when it lies too close to the target or the end for the decoder to have settled; or
// nothing when the place of what was decoded cannot be told exactly.
VideoAudioSource::Landing VideoAudioSource::land_at(uint64_t target) {
  const uint16_t ch = channels();
  const uint64_t target_frame = target / ch;
  const uint64_t settle = uint64_t{sample_rate()} * kSettleMs / 1000;
  const uint64_t made = stream_->converters_made();
  std::optional<uint64_t> landed;  // where the first decoded packet begins, per channel
  uint64_t frame = 0;              // where the last one begins
  uint64_t frame_size = 0;
  samples_.clear();
  position_ = 0;
  finished_ = false;
  for (;;) {
    const uint64_t at_end = landed ? frame + samples_.size() / ch : 0;
    if (!stream_->decode_next(samples_)) {
      if (!landed) return {Landing::Kind::Lost, 0};
      if (at_end < *landed + settle) return {Landing::Kind::TooLate, *landed};
      samples_.clear();
      samples_before_ = at_end * ch;
      finished_ = true;
      return {Landing::Kind::Reached, samples_before_};
    }
    if (stream_->converters_made() != made || samples_.size() % ch != 0) return {Landing::Kind::Lost, 0};
    if (frame_size == 0) frame_size = samples_.size() / ch;
    const std::optional<int64_t> timestamp = stream_->last_timestamp();
    if (!timestamp) return {Landing::Kind::Lost, 0};
    const std::optional<uint64_t> index = frame_index_of(*timestamp, frame_size);
    if (!index) return {Landing::Kind::Lost, 0};
    if (!landed) {
      if (*index + settle > target_frame) return {Landing::Kind::TooLate, *index};
      landed = *index;
    } else if (*index != at_end) {
      return {Landing::Kind::Lost, 0};
    }
    frame = *index;
    if (frame + samples_.size() / ch > target_frame) break;
  }
  samples_before_ = frame * ch;
  position_ = static_cast<size_t>(target - samples_before_);
  finished_ = stream_->ended();
  return {Landing::Kind::Reached, target};
}

// The place, in samples per channel from the start of the track, of the packet that begins
// at `timestamp`, for a track whose first packet holds `first_frames_` samples and whose
// later ones (for codecs of a fixed frame size) `frame_size`. A container may round a
// packet's time to its tick, so a time tells the place exactly only when a tick is no
// longer than a sample, or when a tick is one frame; with a tick well under half a frame
// the nearest frame boundary to the time is the place.
std::optional<uint64_t> VideoAudioSource::frame_index_of(int64_t timestamp, uint64_t frame_size) const {
  if (timestamp < *first_timestamp_) return std::nullopt;
  const __int128 ticks = static_cast<__int128>(timestamp - *first_timestamp_);
  const __int128 tick = static_cast<__int128>(stream_->time_base_num()) * sample_rate();  // samples × den
  const __int128 den = stream_->time_base_den();
  if (den % tick == 0) {
    if (ticks * tick % den != 0) return std::nullopt;
    return static_cast<uint64_t>(ticks * tick / den);
  }
  if (!stream_->has_fixed_frame_size() || frame_size == 0) return std::nullopt;
  if (tick == den * static_cast<__int128>(frame_size))
    return ticks == 0 ? 0 : first_frames_ + static_cast<uint64_t>(ticks - 1) * frame_size;
  if (tick * 4 >= den * static_cast<__int128>(frame_size)) return std::nullopt;
  const double estimate = static_cast<double>(ticks * tick) / static_cast<double>(den);
  const double first = static_cast<double>(first_frames_);
  if (estimate < first / 2) return 0;
  const double frames_after_first = std::round((estimate - first) / static_cast<double>(frame_size));
  return first_frames_ + static_cast<uint64_t>(std::max(0.0, frames_after_first)) * frame_size;
}

// Opens the track afresh and decodes its first packet, as when the source was made.
bool VideoAudioSource::restart() {
  Result<std::unique_ptr<FfmpegAudioStream>> stream = open_stream(input_);
  if (!stream) return false;
  stream_ = std::move(*stream);
  samples_.clear();
  samples_before_ = 0;
  position_ = 0;
  finished_ = false;
  return decode_next_packet();
}

}  // namespace tunevane::audio
