// The key lock's stretcher, run ahead of the deck. The deck queues jobs (its input frames,
// how many output frames to make of them, at which speed and transposition) and takes the
// output from a ring. The transform comes in bursts, once per analysis hop; on a worker
// thread of its own those bursts fall outside the callback's deadline, and the deck keeps
// enough output queued to cover them. Without a clock to keep (rendering faster than real
// time), the jobs run inline as the output is taken, and the output is the same.
// The deck's side is audio thread only and wait-free; the worker owns the processor.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "dj-engine/spsc_ring.hpp"
#include "dj-engine/time_stretcher.hpp"

namespace tunevane::dj {

// How a deck's key lock runs its stretcher.
struct StretchRun {
  // A worker thread stretches ahead; else the jobs run inline, in the caller's time.
  bool ahead = false;
  // Called once on the worker thread before its first job: where it asks for its scheduling.
  std::function<void()> on_worker_start;
};

class StretchAhead {
 public:
  enum class Job : std::uint8_t {
    preroll,  // input the processor holds back before its first output
    discard,  // output made and thrown away (the processor's start delay)
    process,  // output kept
    finish,   // the track's last input: its output, then the processor's tail, kept
    drop,     // the track's last input while starting: made and thrown away
  };

  StretchAhead(double rate, StretchRun run);
  ~StretchAhead();
  StretchAhead(const StretchAhead&) = delete;
  StretchAhead& operator=(const StretchAhead&) = delete;

  std::size_t input_latency() const { return li_; }
  std::size_t output_latency() const { return lo_; }

  // Audio thread. A new run from a reset processor; what earlier runs still owe is thrown
  // away as it arrives.
  void restart();
  // Audio thread. Whether `jobs` more jobs with `in_frames` input frames in all fit now.
  bool room_for(std::size_t jobs, std::size_t in_frames) const;
  // Audio thread. Queues a job the caller made room for. `out_frames`: output frames made
  // of this input (for finish, before the tail).
  void queue(Job job, const float* in, std::size_t in_frames, std::size_t out_frames, double speed,
             double transposition);
  // Audio thread. Takes up to `frames` frames of the output made so far; how many it took.
  std::size_t take(float* out, std::size_t frames);
  // Audio thread. Output frames queued and not yet taken.
  std::size_t owed() const { return owed_; }

  // Any thread but the worker: returns once the worker has done every queued job.
  void wait_idle() const;

 private:
  struct Order {
    Job job = Job::process;
    std::uint32_t generation = 0;
    std::size_t in_frames = 0, out_frames = 0;
    double speed = 1, transposition = 1;
  };

  void worker_loop(const std::function<void()>& on_start);
  void run(const Order& order);
  void emit(const float* frames, std::size_t count);
  void emit_silence(std::size_t count);

  TimeStretcher stretcher_;
  std::size_t li_, lo_;
  bool ahead_;
  SpscRing<Order> orders_;
  SpscRing<float> input_;
  SpscRing<float> output_;
  // worker side
  std::vector<float> in_scratch_, out_scratch_;
  double transposition_ = 1.0;
  // audio side
  std::size_t owed_ = 0, stale_ = 0;
  std::uint32_t generation_ = 0;
  // shared
  std::atomic<std::uint32_t> current_generation_{0};
  std::atomic<std::uint64_t> queued_{0}, done_{0};
  std::atomic<bool> stop_{false};
  struct Wake;
  std::unique_ptr<Wake> wake_;
  std::thread worker_;
};

}  // namespace tunevane::dj
