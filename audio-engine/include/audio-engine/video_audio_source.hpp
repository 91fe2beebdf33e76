// The sound of a video song: demuxes an MP4, MKV or AVI file, decodes its first audio track
// in container order and hands out interleaved signed 16-bit samples, one decoded packet
// held at a time. Made on the audio thread, then pulled by one thread at a time (the output
// thread); no lock inside. The file is read as it is demuxed, in 64 KiB blocks; the kernel is
// asked to read ahead when the song opens.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio-engine/karaoke_source.hpp"
#include "audio-engine/sample_source.hpp"
#include "common/result.hpp"

namespace tunevane::audio {

namespace detail {
class FfmpegAudioStream;
}

class VideoAudioSource final : public DecodedSource {
 public:
  // Over the open file of a video song (`song.video_file`, with `song.video_ext`).
  static Result<std::unique_ptr<VideoAudioSource>> open(const KaraokeSource& song);
  // Over a whole video file held in memory; `ext` is the lower-case extension, a format hint.
  static Result<std::unique_ptr<VideoAudioSource>> open(SharedBytes bytes, std::string_view ext);
  // Over an open video file; `ext` is the lower-case extension, a format hint.
  static Result<std::unique_ptr<VideoAudioSource>> open(std::shared_ptr<const VideoFile> file, std::string_view ext);

  ~VideoAudioSource() override;
  VideoAudioSource(const VideoAudioSource&) = delete;
  VideoAudioSource& operator=(const VideoAudioSource&) = delete;

  // The next sample, decoding the next packet when the current one is used up; nothing at
  // the end. A damaged packet is dropped (a gap, not an end); a read error ends the track
  // early without an error.
  std::optional<int16_t> next_sample() {
    if (position_ < samples_.size()) return samples_[position_++];
    return next_sample_after_refill();
  }

  // Output thread. Fills `out` from the stream; fewer than `count` only at the end.
  size_t read(int16_t* out, size_t count) override;

  // Takes and throws away up to `count` samples; returns how many there were.
  uint64_t skip(uint64_t count);

  // The format of the first decoded packet, fixed for the life of the source: packets
  // decoded later in another rate or channel layout are converted to it.
  uint32_t sample_rate() const override;
  uint16_t channels() const override;
  // The track's length when the container gives it.
  std::optional<Duration> total_duration() const override;
  std::optional<size_t> frame_length() const override { return std::nullopt; }

  // Samples left in the current packet; the stream may hold more.
  size_t buffered() const { return samples_.size() - position_; }
  // True once no further packet can be had and every sample has been handed out.
  bool finished() const { return finished_ && position_ >= samples_.size(); }

  // The chosen track's index in the container.
  uint32_t track_id() const;

 private:
  explicit VideoAudioSource(std::unique_ptr<detail::FfmpegAudioStream> stream);
  static Result<std::unique_ptr<VideoAudioSource>> start(SharedBytes bytes, std::shared_ptr<const VideoFile> file,
                                                         std::string_view ext);
  std::optional<int16_t> next_sample_after_refill();
  bool decode_next_packet();

  std::unique_ptr<detail::FfmpegAudioStream> stream_;  // the FFmpeg side: I/O, demuxer, decoder, converter
  std::vector<int16_t> samples_;  // the current packet's samples, interleaved by channel
  size_t position_ = 0;           // the next sample of `samples_` to hand out
  bool finished_ = false;
};

}  // namespace tunevane::audio
