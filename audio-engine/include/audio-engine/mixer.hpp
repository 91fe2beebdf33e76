// The output mixer and its sinks. A sink is a queue of sounds with its own volume, pause
// and stop; the mixer pulls every playing sink, converts each sound to the output's rate and
// channel count, and sums them. Controls are read every 5 ms of audio.
//
// Two sides: the output thread calls Mixer::render and nothing else; it never locks,
// allocates, frees, logs or blocks. Every other call is the control side (any other thread);
// it may lock and allocate, and it frees what the output thread has let go of.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "audio-engine/sample_source.hpp"
#include "common/result.hpp"

namespace tunevane::audio {

struct OutputFormat {
  std::uint32_t sample_rate = 48000;
  std::uint16_t channels = 2;
};

inline constexpr std::size_t kMaxSinks = 64;
inline constexpr std::size_t kSinkQueueCapacity = 8;

namespace detail {
class Sound;
struct SinkShared;
}  // namespace detail

class Mixer;

// A control handle on one sink. Any thread except the output thread; the owner appends,
// others may change the volume. Dropping the last handle stops the sink's sound.
class Sink {
 public:
  ~Sink();
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Queues `source` behind whatever the sink already plays; it starts as soon as the sink
  // reaches it. Builds the rate and channel conversion here, not on the output thread.
  // Fails when the sink's queue is full or the conversion cannot be made; a stopped sink
  // drops the source and succeeds.
  Status append(std::unique_ptr<SampleSource> source);

  void set_volume(float volume);
  float volume() const;
  // Ends the sink without a click: its level glides down to silence over `length` (from
  // full scale; less from a lower level), and then it stops. For its owner it is stopped
  // at once; dropping the last handle meanwhile does not cut the glide short. A paused or
  // held sink, silent already, stops at once. With `after_hold`, the sink plays on as it
  // is until that hold is released, and its glide begins on the sample where the sinks
  // of that hold start: the two overlap with no gap between them.
  void fade_out_and_stop(std::chrono::nanoseconds length, std::uint64_t after_hold = 0);
  // A paused sink plays silence without pulling its sounds.
  void pause();
  void play();
  bool is_paused() const;
  // Ends the sink for good: its sounds are dropped and it never plays again.
  void stop();
  bool is_stopped() const;

  // Sounds appended and not yet played to their end (0 once stopped).
  std::size_t len() const;
  bool empty() const { return len() == 0; }

 private:
  friend class Mixer;
  explicit Sink(std::shared_ptr<detail::SinkShared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<detail::SinkShared> shared_;
};

class Mixer {
 public:
  explicit Mixer(OutputFormat format);
  ~Mixer();
  Mixer(const Mixer&) = delete;
  Mixer& operator=(const Mixer&) = delete;

  OutputFormat format() const { return format_; }
  // Frames between two readings of the sinks' controls: 5 ms of audio, at least 1.
  std::size_t control_period() const { return control_period_; }

  // Control side. A new, empty, playing sink at volume 1. Fails past kMaxSinks live sinks.
  // A sink made with a `hold` (from `new_hold`) is silent and not pulled until that hold is
  // released. One made with a `fade_in` starts from silence and glides up to its volume
  // over that length (from 0 to full scale), as later changes of its volume glide too.
  Result<std::shared_ptr<Sink>> add_sink(std::uint64_t hold = 0, std::chrono::nanoseconds fade_in = {});

  // Control side. Sinks that must start together (a song and its vocal stems) are made with
  // one hold and released at once: they then start on the same sample, however long each
  // took to build. Releasing a hold releases every earlier one too.
  std::uint64_t new_hold();
  void release(std::uint64_t hold);

  // Control side. Frees the sounds and sinks the output thread has finished with.
  void collect_garbage();

  // Output thread only. Writes `frames` interleaved frames of the output format to `out`.
  void render(float* out, std::size_t frames);

 private:
  void adopt_new_sinks();
  void render_chunk(float* out, std::size_t frames);
  void render_sink(detail::SinkShared& sink, float* out, std::size_t frames, bool fading);
  void retire(std::size_t index);

  const OutputFormat format_;
  const std::size_t control_period_;

  // Control side, under control_mutex_.
  std::mutex control_mutex_;
  std::vector<std::shared_ptr<detail::SinkShared>> registry_;
  std::uint64_t last_hold_ = 0;

  // The highest hold released; read by the output thread once per control period.
  std::atomic<std::uint64_t> released_hold_{0};

  // Handed from the control side to the output thread: a single-producer ring.
  std::array<detail::SinkShared*, kMaxSinks> incoming_{};
  std::atomic<std::uint64_t> incoming_head_{0};
  std::atomic<std::uint64_t> incoming_tail_{0};

  // Output thread only.
  std::array<detail::SinkShared*, kMaxSinks> active_{};
  std::size_t active_count_ = 0;
  std::vector<float> scratch_;
};

// How the player assembly holds an output: weakly, so that a closed output is noticed.
using MixerHandle = std::weak_ptr<Mixer>;

// Control side. A new sink on the mixer, or the Playback error "NoDevice" when the output
// behind the handle is gone.
Result<std::shared_ptr<Sink>> create_sink(const MixerHandle& mixer, std::uint64_t hold = 0,
                                          std::chrono::nanoseconds fade_in = {});

// Maps one block of interleaved frames between channel counts: mono is copied to every
// output channel and stereo to mono is the mean. A layout wider than stereo on fewer channels
// is folded down to a stereo pair (centre and surrounds 3 dB down, no LFE, scaled so that it
// cannot clip) in the first two channels, or to their mean on mono; otherwise channels are
// copied by position and extra output channels are silent. Output thread; no allocation.
void map_channels(const float* in, std::uint16_t in_channels, float* out, std::uint16_t out_channels,
                  std::size_t frames);

}  // namespace tunevane::audio
