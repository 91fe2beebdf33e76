// One queued sound of a sink: a sample source with its conversion to the output's rate and
// channel count. Made on the control side (it allocates and warms up the resampler there);
// render() then runs on the output thread without locking, allocating or blocking.
#pragma once

#include <soxr.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "audio-engine/mixer.hpp"
#include "audio-engine/sample_source.hpp"
#include "common/result.hpp"

namespace tunevane::audio::detail {

class Sound {
 public:
  // `max_frames` is the most frames one render() call will ask for.
  static Result<std::unique_ptr<Sound>> make(std::unique_ptr<SampleSource> source, OutputFormat output,
                                             std::size_t max_frames);
  ~Sound();
  Sound(const Sound&) = delete;
  Sound& operator=(const Sound&) = delete;

  // Output thread. Writes up to `frames` (<= max_frames) output frames to `out` and returns
  // how many; fewer only once the sound has ended.
  std::size_t render(float* out, std::size_t frames);

 private:
  Sound(std::unique_ptr<SampleSource> source, OutputFormat output, std::size_t max_frames);
  Status start_resampler();
  std::size_t render_direct(std::size_t frames);
  std::size_t render_resampled(std::size_t frames);
  void feed();

  std::unique_ptr<SampleSource> source_;
  const std::uint16_t in_channels_;
  const std::uint32_t in_rate_;
  const OutputFormat output_;
  soxr_t soxr_ = nullptr;
  std::vector<float> feed_;       // source frames waiting for the resampler
  std::size_t feed_length_ = 0;   // frames
  std::size_t feed_position_ = 0; // frames
  std::vector<float> converted_;  // one render's worth, at the source's channel count
  std::uint64_t discard_ = 0;     // resampled frames of the warm-up still to drop
  bool source_ended_ = false;
  bool finished_ = false;
};

}  // namespace tunevane::audio::detail
