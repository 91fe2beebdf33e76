/*
 * Runs time-stretching jobs ahead of the audio callback on a worker thread, or inside take when
 * ahead_ is false. queue puts a job's samples and its order into two rings; run takes them out in
 * the same sequence, drives the stretcher and fills the output ring, which take empties. owed_ and
 * stale_ count the frames still to come for the current run and for runs left behind, so an order
 * must deliver what it promised, even as silence.
 */
#include "dj-engine/stretch_ahead.hpp"

#include <pthread.h>
#include <semaphore.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>

namespace tunevane::dj {
namespace {

constexpr std::size_t kOrderCapacity = 256;
// The largest job input: a block or a starting chunk of 4096 frames at speed 2.1.
constexpr std::size_t kLargestJobFrames = 8603;
// Bounds a job's output: out_scratch_ holds this many frames, or the output latency if that is
// larger.
constexpr std::size_t kLargestJobOutput = 4096;
constexpr std::size_t kOutputFrames = 65536;

}  // namespace

// A POSIX semaphore: posting it is one atomic add (and a wake-up call when the worker
// sleeps), never a lock, so the callback may post.
struct StretchAhead::Wake {
  sem_t sem;
  Wake() { sem_init(&sem, 0, 0); }
  ~Wake() { sem_destroy(&sem); }
  void post() { sem_post(&sem); }
  void wait_a_while() {
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += 50'000'000;
    // sem_timedwait refuses a nanosecond part of a full second, so it is carried: 980,000,000 +
    // 50,000,000 becomes 30,000,000 and one second more.
    if (until.tv_nsec >= 1'000'000'000) {
      until.tv_nsec -= 1'000'000'000;
      ++until.tv_sec;
    }
    while (sem_timedwait(&sem, &until) != 0 && errno == EINTR) {
    }
  }
};

StretchAhead::StretchAhead(double rate, StretchRun run)
    : stretcher_(rate),
      li_(stretcher_.input_latency()),
      lo_(stretcher_.output_latency()),
      ahead_(run.ahead),
      orders_(kOrderCapacity),
      // Room for a whole start (pre-roll, start delay and lead at the top speed) and more.
      input_(2 * (li_ + 3 * (lo_ + kLargestJobFrames) + 16384)),
      output_(2 * kOutputFrames),
      in_scratch_(2 * std::max(li_, kLargestJobFrames)),
      out_scratch_(2 * std::max({lo_, kLargestJobOutput, std::size_t{1}})),
      wake_(std::make_unique<Wake>()) {
  if (ahead_) worker_ = std::thread([this, start = std::move(run.on_worker_start)] { worker_loop(start); });
}

StretchAhead::~StretchAhead() {
  // Set before the post, so that the woken worker finds it; emit checks it too, so a full output
  // ring cannot hold up the join.
  stop_.store(true);
  wake_->post();
  if (worker_.joinable()) worker_.join();
}

void StretchAhead::restart() {
  // Frames owed to the old run still arrive, so take must drop them; several restarts in a row add
  // up.
  stale_ += owed_;
  owed_ = 0;
  current_generation_.store(++generation_, std::memory_order_release);
}

bool StretchAhead::room_for(std::size_t jobs, std::size_t in_frames) const {
  return orders_.capacity() - orders_.size() >= jobs && input_.capacity() - input_.size() >= 2 * in_frames;
}

void StretchAhead::queue(Job job, const float* in, std::size_t in_frames, std::size_t out_frames, double speed,
                         double transposition) {
  // Samples go in before their order, because the worker reads them as soon as it sees the order.
  // Neither push is checked, so room_for must have agreed first.
  input_.push_run(in, 2 * in_frames);
  orders_.push(Order{job, generation_, in_frames, out_frames, speed, transposition});
  if (job == Job::process) owed_ += out_frames;
  if (job == Job::finish) owed_ += out_frames + lo_;
  queued_.fetch_add(1, std::memory_order_release);
  if (ahead_) wake_->post();
}

std::size_t StretchAhead::take(float* out, std::size_t frames) {
  if (!ahead_) {
    for (Order order; orders_.pop(order);) {
      run(order);
      done_.fetch_add(1, std::memory_order_release);
    }
  }
  std::size_t available = output_.size() / 2;
  // With 3000 stale and 1000 available, 1000 are dropped, 2000 stay stale and take returns 0, as
  // the new run's frames lie behind them.
  const std::size_t dropped = std::min(stale_, available);
  output_.discard(2 * dropped);
  stale_ -= dropped;
  available -= dropped;
  if (stale_ > 0) return 0;
  const std::size_t n = std::min({frames, available, owed_});
  output_.pop_run(out, 2 * n);
  owed_ -= n;
  return n;
}

void StretchAhead::wait_idle() const {
  while (done_.load(std::memory_order_acquire) != queued_.load(std::memory_order_acquire))
    std::this_thread::sleep_for(std::chrono::microseconds(50));
}

void StretchAhead::worker_loop(const std::function<void()>& on_start) {
  pthread_setname_np(pthread_self(), "dj-keylock");
  if (on_start) on_start();
  while (!stop_.load(std::memory_order_acquire)) {
    Order order;
    if (!orders_.pop(order)) {
      wake_->wait_a_while();
      continue;
    }
    run(order);
    done_.fetch_add(1, std::memory_order_release);
  }
}

void StretchAhead::run(const Order& o) {
  float* in = in_scratch_.data();
  // Taken out even for a stale order, or the next order would read these samples.
  input_.pop_run(in, 2 * o.in_frames);
  // Must equal what queue added to owed_, or take would lose count.
  const std::size_t kept = o.job == Job::process ? o.out_frames : o.job == Job::finish ? o.out_frames + lo_ : 0;
  // A run the deck has left still gets its frames, as silence: the deck counts on them.
  if (o.generation != current_generation_.load(std::memory_order_acquire)) return emit_silence(kept);
  if (o.transposition != transposition_) {
    transposition_ = o.transposition;
    stretcher_.set_transposition(o.transposition);
  }
  float* out = out_scratch_.data();
  switch (o.job) {
    case Job::preroll:
      stretcher_.reset();
      stretcher_.preroll(in, o.in_frames, o.speed);
      return;
    case Job::discard:
    case Job::process:
      stretcher_.process(in, o.in_frames, out, o.out_frames, o.speed);
      if (o.job == Job::process) emit(out, o.out_frames);
      return;
    case Job::finish:
    case Job::drop:
      if (o.out_frames > 0) stretcher_.process(in, o.in_frames, out, o.out_frames, o.speed);
      // Sent before flush, which writes over the same scratch buffer.
      if (o.job == Job::finish) emit(out, o.out_frames);
      stretcher_.flush(out, lo_);
      if (o.job == Job::finish) emit(out, lo_);
      return;
  }
}

void StretchAhead::emit(const float* frames, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    done += output_.push_run(frames + 2 * done, 2 * (count - done)) / 2;
    if (done < count) {
      if (!ahead_ || stop_.load(std::memory_order_acquire)) return;  // inline, the ring is never full
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
}

void StretchAhead::emit_silence(std::size_t count) {
  // A finish keeps out_frames + lo_, which can exceed the scratch: with room for 4096 frames, 5000
  // go out as 4096 and 904.
  std::fill_n(out_scratch_.begin(), 2 * std::min(count, out_scratch_.size() / 2), 0.0f);
  for (std::size_t done = 0; done < count;) {
    const std::size_t n = std::min(count - done, out_scratch_.size() / 2);
    emit(out_scratch_.data(), n);
    done += n;
  }
}

}  // namespace tunevane::dj
