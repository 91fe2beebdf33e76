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

  // Takes and throws away up to `count` samples; returns how many there were. A far jump
  // seeks in the container to a key point a little before the position and decodes on
  // from there; the samples after it are those that decoding from the start gives.
  uint64_t skip(uint64_t count) override;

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
  struct Input {
    SharedBytes bytes;                      // the file in memory, or
    std::shared_ptr<const VideoFile> file;  // the open file
    std::string ext;
  };

  // Where a container seek left the source.
  struct Landing {
    enum class Kind { Reached, TooLate, Lost } kind;
    uint64_t at;  // the sample reached, or the place per channel landed on too late
  };

  VideoAudioSource(Input input, std::unique_ptr<detail::FfmpegAudioStream> stream);
  static Result<std::unique_ptr<detail::FfmpegAudioStream>> open_stream(const Input& input);
  static Result<std::unique_ptr<VideoAudioSource>> start(Input input);
  std::optional<int16_t> next_sample_after_refill();
  bool decode_next_packet();
  uint64_t skip_by_decoding(uint64_t count);
  std::optional<uint64_t> seek_to(uint64_t target);
  Landing land_at(uint64_t target);
  std::optional<uint64_t> frame_index_of(int64_t timestamp, uint64_t frame_size) const;
  bool restart();

  Input input_;                                        // what the stream reads, kept to read it again
  std::unique_ptr<detail::FfmpegAudioStream> stream_;  // the FFmpeg side: I/O, demuxer, decoder, converter
  std::vector<int16_t> samples_;  // the current packet's samples, interleaved by channel
  size_t position_ = 0;           // the next sample of `samples_` to hand out
  bool finished_ = false;
  uint64_t samples_before_ = 0;   // samples of the track that lie before `samples_`
  // The first decoded packet, where every position is counted from.
  std::optional<int64_t> first_timestamp_;
  uint64_t first_frames_ = 0;     // its samples per channel
};

}  // namespace tunevane::audio
