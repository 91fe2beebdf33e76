// One audio track decoded by FFmpeg, from bytes in memory or from an open file, as
// interleaved signed 16-bit samples at one fixed format: the core under the general
// decoder and the sound of video songs, which differ only in how they pick the track,
// fix the format and word their errors. Opened on one thread, then used by one thread at
// a time; no lock inside.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio-engine/karaoke_source.hpp"
#include "audio-engine/sample_source.hpp"

namespace tunevane::audio::detail {

struct FfmpegStreamRules {
  enum class Track {
    Best,              // the track FFmpeg ranks first
    FirstInContainer,  // the first decodable audio track in container order, and no other
  };
  enum class Format {
    FromDecoder,     // the rate and channel count the opened decoder announces
    FromFirstFrame,  // those of the first decoded frame
  };
  std::string hint_name;           // a file name whose extension the prober weighs; empty: content only
  bool read_stream_info = false;   // decode a little ahead to learn the streams (raw audio files need it)
  Track track = Track::Best;
  Format format = Format::FromDecoder;
};

// Why a stream did not open: the step, FFmpeg's code and its text.
struct FfmpegOpenFailure {
  enum class Step { Memory, Container, StreamInfo, NoTrack, NoDecoder, Decoder };
  Step step;
  int code = 0;
  std::string message;
};

class FfmpegAudioStream {
 public:
  using Opened = std::variant<std::unique_ptr<FfmpegAudioStream>, FfmpegOpenFailure>;
  // Exactly one of `bytes` and `file` is given.
  static Opened open(SharedBytes bytes, std::shared_ptr<const VideoFile> file, const FfmpegStreamRules& rules);

  ~FfmpegAudioStream();
  FfmpegAudioStream(const FfmpegAudioStream&) = delete;
  FfmpegAudioStream& operator=(const FfmpegAudioStream&) = delete;

  // Replaces `out` with the next decoded samples (one frame, with whatever a format change
  // let out of the converter before it); false at the end of the track. A damaged packet
  // or frame is dropped, leaving a gap; only the decoder's own breakdown or the end of the
  // input ends the track.
  bool decode_next(std::vector<int16_t>& out);
  // True once the decoder gave its last frame; what decode_next handed out last may still
  // be unread.
  bool ended() const { return finished_; }

  // The output format; with Format::FromFirstFrame fixed by the first decode_next.
  uint32_t sample_rate() const { return sample_rate_; }
  uint16_t channels() const { return channels_; }
  // The track's length when the container gives it.
  std::optional<Duration> total_duration() const { return total_duration_; }
  // The chosen track's index in the container.
  int track_index() const { return track_index_; }

  // For jumping far into the track: the time stamp of the first sample that decode_next
  // handed out last, in units of time_base_num()/time_base_den() seconds, when the frame
  // carried one.
  std::optional<int64_t> last_timestamp() const { return last_timestamp_; }
  int64_t time_base_num() const;
  int64_t time_base_den() const;
  // Whether every frame of the track but the first decodes to as many samples (the codec
  // fixes its frame size).
  bool has_fixed_frame_size() const;
  // How many samples per channel the decoder needs to have decoded before a position it
  // was moved to sounds as it does when decoded from the start.
  int64_t seek_preroll() const;
  // Whether decode_next hands out the decoder's samples at their own rate: the converter
  // then holds nothing back from one frame to the next.
  bool converts_without_resampling() const;
  // How many converters were made so far: one more for each format change.
  uint64_t converters_made() const { return converters_made_; }
  // Moves the demuxer to a key point at or before `timestamp` (in the track's time base)
  // and clears the decoder. False when the container could not seek; the stream may then
  // be anywhere in the file.
  bool seek_before(int64_t timestamp);

 private:
  struct Parts;
  explicit FfmpegAudioStream(std::unique_ptr<Parts> parts);
  std::optional<FfmpegOpenFailure> start(const FfmpegStreamRules& rules);
  std::optional<FfmpegOpenFailure> choose_track(FfmpegStreamRules::Track rule);
  std::optional<FfmpegOpenFailure> open_decoder();
  bool convert_frame(std::vector<int16_t>& out);
  bool flush_converter(std::vector<int16_t>& out);

  std::unique_ptr<Parts> parts_;  // FFmpeg's side: I/O, demuxer, decoder, converter
  int track_index_ = -1;
  uint32_t sample_rate_ = 44'100;
  uint16_t channels_ = 2;
  bool format_fixed_ = false;
  bool finished_ = false;
  std::optional<Duration> total_duration_;
  std::optional<int64_t> last_timestamp_;
  uint64_t converters_made_ = 0;
};

}  // namespace tunevane::audio::detail
