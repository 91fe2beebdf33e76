// The key lock's time-stretch and pitch-shift processor: Rubber Band behind a small face
// of our own (configure, transposition, latencies, reset, pre-roll, process, flush). An
// output queue makes every process call yield exactly the frames asked for. Built on a
// host thread; then used by one thread only (the key lock's worker, or the caller of an
// inline render), allocating nothing.
#pragma once

#include <cstddef>
#include <memory>

namespace tunevane::dj {

class TimeStretcher {
 public:
  // Two channels at `rate` frames per second.
  explicit TimeStretcher(double rate);
  ~TimeStretcher();
  TimeStretcher(const TimeStretcher&) = delete;
  TimeStretcher& operator=(const TimeStretcher&) = delete;

  // Frames of input the processor holds back, and frames of output delay.
  std::size_t input_latency() const;
  std::size_t output_latency() const;

  void set_transposition(double factor);
  void reset();
  // Feeds interleaved input at the playback rate `rate_hint`; what it yields is kept.
  void preroll(const float* in, std::size_t frames, double rate_hint);
  // Consumes `in_frames` interleaved frames at the time ratio `speed` (input frames per
  // output frame) and writes exactly `out_frames`.
  void process(const float* in, std::size_t in_frames, float* out, std::size_t out_frames, double speed);
  // Writes `frames` of what remains inside the processor.
  void flush(float* out, std::size_t frames);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tunevane::dj
