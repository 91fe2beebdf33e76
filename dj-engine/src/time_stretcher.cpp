#include "dj-engine/time_stretcher.hpp"

#include <rubberband/RubberBandStretcher.h>

#include <algorithm>
#include <vector>

namespace tunevane::dj {
namespace {

using RubberBand::RubberBandStretcher;

constexpr std::size_t kLeastProcessSize = 8603;
constexpr std::size_t kQueueFrames = 32768;  // power of two
constexpr std::size_t kChunk = 1024;

}  // namespace

struct TimeStretcher::Impl {
  RubberBandStretcher stretcher;
  std::size_t max_process = kLeastProcessSize;
  std::vector<float> in_l, in_r, out_l, out_r;
  std::vector<float> queue;  // interleaved, kQueueFrames frames
  std::size_t head = 0, count = 0;
  double time_ratio = 1.0;

  explicit Impl(double rate)
      // The finer engine: the faster one drifts a sine under a stretch by more than a
      // listener allows (445 Hz from 440 at 1.1), the finer one holds it. Its short window
      // holds it as well at half the cost: with the standard window two key-locked decks
      // alone take most of a 256-frame period, and a period late is a click.
      : stretcher(static_cast<std::size_t>(rate), 2,
                  RubberBandStretcher::OptionProcessRealTime | RubberBandStretcher::OptionThreadingNever |
                      RubberBandStretcher::OptionEngineFiner | RubberBandStretcher::OptionWindowShort) {
    max_process = std::max<std::size_t>(stretcher.getPreferredStartPad(), kLeastProcessSize);
    stretcher.setMaxProcessSize(max_process);
    in_l.resize(kChunk);
    in_r.resize(kChunk);
    out_l.resize(kChunk);
    out_r.resize(kChunk);
    queue.resize(2 * kQueueFrames);
  }

  void set_speed(double h) {
    const double ratio = 1.0 / h;
    if (ratio != time_ratio) {
      time_ratio = ratio;
      stretcher.setTimeRatio(ratio);
    }
  }

  // Feeds in pieces no larger than the scratch, moving each yield into the queue.
  void feed(const float* in, std::size_t frames, bool final) {
    std::size_t done = 0;
    do {
      const std::size_t n = std::min(kChunk, frames - done);
      for (std::size_t i = 0; i < n; ++i) {
        in_l[i] = in ? in[2 * (done + i)] : 0.0f;
        in_r[i] = in ? in[2 * (done + i) + 1] : 0.0f;
      }
      const float* const chans[2] = {in_l.data(), in_r.data()};
      stretcher.process(chans, n, final && done + n == frames);
      drain();
      done += n;
    } while (done < frames);
  }

  void drain() {
    for (int avail = stretcher.available(); avail > 0; avail = stretcher.available()) {
      const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(avail), kChunk);
      float* const chans[2] = {out_l.data(), out_r.data()};
      const std::size_t got = stretcher.retrieve(chans, n);
      for (std::size_t i = 0; i < got; ++i) push(out_l[i], out_r[i]);
      if (got == 0) break;
    }
  }

  void push(float l, float r) {
    if (count == kQueueFrames) {  // never expected; the oldest frame gives way
      head = (head + 1) & (kQueueFrames - 1);
      --count;
    }
    const std::size_t at = (head + count) & (kQueueFrames - 1);
    queue[2 * at] = l;
    queue[2 * at + 1] = r;
    ++count;
  }

  void pop(float* out, std::size_t frames) {
    const std::size_t n = std::min(frames, count);
    for (std::size_t i = 0; i < n; ++i) {
      out[2 * i] = queue[2 * head];
      out[2 * i + 1] = queue[2 * head + 1];
      head = (head + 1) & (kQueueFrames - 1);
    }
    count -= n;
    std::fill(out + 2 * n, out + 2 * frames, 0.0f);
  }
};

TimeStretcher::TimeStretcher(double rate) : impl_(std::make_unique<Impl>(rate)) {}
TimeStretcher::~TimeStretcher() = default;

std::size_t TimeStretcher::input_latency() const { return impl_->stretcher.getPreferredStartPad(); }
std::size_t TimeStretcher::output_latency() const { return impl_->stretcher.getStartDelay(); }

void TimeStretcher::set_transposition(double factor) { impl_->stretcher.setPitchScale(factor); }

void TimeStretcher::reset() {
  impl_->stretcher.reset();
  impl_->head = impl_->count = 0;
}

void TimeStretcher::preroll(const float* in, std::size_t frames, double rate_hint) {
  impl_->set_speed(rate_hint);
  if (frames > 0) impl_->feed(in, frames, false);
}

void TimeStretcher::process(const float* in, std::size_t in_frames, float* out, std::size_t out_frames,
                            double speed) {
  impl_->set_speed(speed);
  if (in_frames > 0) impl_->feed(in, in_frames, false);
  impl_->pop(out, out_frames);
}

void TimeStretcher::flush(float* out, std::size_t frames) {
  impl_->feed(nullptr, kChunk, true);
  impl_->pop(out, frames);
}

}  // namespace tunevane::dj
