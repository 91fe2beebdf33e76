// The output thread enters only through Mixer::render; everything it touches there is
// preallocated, and what it lets go of is freed by the control side.
#include "audio-engine/mixer.hpp"

#include <algorithm>
#include <cmath>

#include "audio-engine/karaoke_audio_error.hpp"
#include "sound.hpp"

namespace tunevane::audio {
namespace detail {

// One sink as both sides see it. The control side owns the sounds; the output thread reads
// the queue between tail and head and moves tail on when a sound has ended.
struct SinkShared {
  SinkShared(OutputFormat f, std::size_t period, std::uint64_t h, std::uint32_t glide)
      : format(f), max_frames(period), hold(h), glide_frames(glide), gain(glide > 0 ? 0.0f : 1.0f) {}

  const OutputFormat format;
  const std::size_t max_frames;
  const std::uint64_t hold;  // silent until the mixer has released this hold; 0 for none

  std::atomic<float> volume{1.0f};
  std::atomic<bool> paused{false};
  std::atomic<bool> stopped{false};
  // Frames a change of volume across the full scale takes; 0: at the next control period.
  std::atomic<std::uint32_t> glide_frames;
  // Set with a glide down to 0: the output thread stops the sink once it is silent. The
  // glide waits until the mixer has released `ending_after`.
  std::atomic<bool> ending{false};
  std::atomic<std::uint64_t> ending_after{0};
  // Output thread only: the gain applied now, moving towards `volume`.
  float gain;
  // Set by the output thread when it will never touch the sink again (stopped, or the
  // mixer is gone).
  std::atomic<bool> released{false};

  std::array<std::unique_ptr<Sound>, kSinkQueueCapacity> slots;
  std::atomic<std::uint64_t> head{0};  // sounds appended (control side writes)
  std::atomic<std::uint64_t> tail{0};  // sounds ended (output thread writes)

  std::mutex control;     // the control side's own lock; never taken by the output thread
  std::uint64_t freed = 0;  // under `control`: slots below this index are empty

  void free_finished() {
    const std::uint64_t done = released.load(std::memory_order_acquire) ? head.load(std::memory_order_relaxed)
                                                                       : tail.load(std::memory_order_acquire);
    for (; freed < done; ++freed) slots[freed % kSinkQueueCapacity].reset();
  }
};

}  // namespace detail

using detail::SinkShared;

// ---- Sink (control side) ----

Sink::~Sink() {
  if (!shared_->ending.load(std::memory_order_relaxed)) stop();
}

Status Sink::append(std::unique_ptr<SampleSource> source) {
  std::lock_guard lock(shared_->control);
  if (shared_->stopped.load(std::memory_order_relaxed)) return ok_status();
  shared_->free_finished();
  const std::uint64_t head = shared_->head.load(std::memory_order_relaxed);
  if (head - shared_->freed >= kSinkQueueCapacity) {
    return Error(KaraokeAudioError::playback("The sink's queue is full"));
  }
  TRY_ASSIGN(auto sound, detail::Sound::make(std::move(source), shared_->format, shared_->max_frames));
  shared_->slots[head % kSinkQueueCapacity] = std::move(sound);
  shared_->head.store(head + 1, std::memory_order_release);
  return ok_status();
}

void Sink::set_volume(float volume) { shared_->volume.store(volume, std::memory_order_relaxed); }
float Sink::volume() const { return shared_->volume.load(std::memory_order_relaxed); }
void Sink::pause() { shared_->paused.store(true, std::memory_order_relaxed); }
void Sink::play() { shared_->paused.store(false, std::memory_order_relaxed); }
bool Sink::is_paused() const { return shared_->paused.load(std::memory_order_relaxed); }
void Sink::stop() { shared_->stopped.store(true, std::memory_order_release); }
bool Sink::is_stopped() const {
  return shared_->stopped.load(std::memory_order_relaxed) || shared_->ending.load(std::memory_order_relaxed);
}

namespace {
std::uint32_t frames_in(std::chrono::nanoseconds length, std::uint32_t rate) {
  if (length <= std::chrono::nanoseconds::zero()) return 0;
  const auto frames = static_cast<unsigned __int128>(length.count()) * rate / 1'000'000'000u;
  return static_cast<std::uint32_t>(std::clamp<unsigned __int128>(frames, 1, 0xFFFFFFFFu));
}
}  // namespace

void Sink::fade_out_and_stop(std::chrono::nanoseconds length, std::uint64_t after_hold) {
  const std::uint32_t frames = frames_in(length, shared_->format.sample_rate);
  if (frames == 0) {
    stop();
    return;
  }
  shared_->ending_after.store(after_hold, std::memory_order_relaxed);
  shared_->glide_frames.store(frames, std::memory_order_relaxed);
  shared_->ending.store(true, std::memory_order_release);
}

std::size_t Sink::len() const {
  if (is_stopped() || shared_->released.load(std::memory_order_acquire)) return 0;
  {
    std::lock_guard lock(shared_->control);
    shared_->free_finished();
  }
  return static_cast<std::size_t>(shared_->head.load(std::memory_order_relaxed) -
                                  shared_->tail.load(std::memory_order_acquire));
}

// ---- Mixer, control side ----

Mixer::Mixer(OutputFormat format)
    : format_{std::max<std::uint32_t>(format.sample_rate, 1), std::max<std::uint16_t>(format.channels, 1)},
      control_period_(std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(format_.sample_rate * 0.005)))) {
  scratch_.assign(control_period_ * format_.channels, 0.0f);
}

Mixer::~Mixer() {
  // The output thread has stopped by now: whatever it held is released for good.
  std::lock_guard lock(control_mutex_);
  for (auto& sink : registry_) sink->released.store(true, std::memory_order_release);
}

Result<std::shared_ptr<Sink>> Mixer::add_sink(std::uint64_t hold, std::chrono::nanoseconds fade_in) {
  std::lock_guard lock(control_mutex_);
  std::erase_if(registry_, [](const auto& s) { return s->released.load(std::memory_order_acquire); });
  if (registry_.size() >= kMaxSinks) return Error(KaraokeAudioError::playback("Too many sinks on the output"));
  auto shared = std::make_shared<SinkShared>(format_, control_period_, hold, frames_in(fade_in, format_.sample_rate));
  registry_.push_back(shared);
  // The registry bounds the live sinks, so the ring always has room here.
  const std::uint64_t head = incoming_head_.load(std::memory_order_relaxed);
  incoming_[head % kMaxSinks] = shared.get();
  incoming_head_.store(head + 1, std::memory_order_release);
  return std::shared_ptr<Sink>(new Sink(std::move(shared)));
}

std::uint64_t Mixer::new_hold() {
  std::lock_guard lock(control_mutex_);
  return ++last_hold_;
}

void Mixer::release(std::uint64_t hold) {
  std::uint64_t current = released_hold_.load(std::memory_order_relaxed);
  while (current < hold && !released_hold_.compare_exchange_weak(current, hold, std::memory_order_release)) {
  }
}

void Mixer::collect_garbage() {
  std::lock_guard lock(control_mutex_);
  std::erase_if(registry_, [](const auto& s) { return s->released.load(std::memory_order_acquire); });
  for (auto& sink : registry_) {
    std::unique_lock sink_lock(sink->control, std::try_to_lock);
    if (sink_lock.owns_lock()) sink->free_finished();
  }
}

Result<std::shared_ptr<Sink>> create_sink(const MixerHandle& mixer, std::uint64_t hold,
                                          std::chrono::nanoseconds fade_in) {
  auto strong = mixer.lock();
  if (!strong) return Error(KaraokeAudioError::playback("NoDevice"));
  return strong->add_sink(hold, fade_in);
}

// ---- Mixer, output thread ----

void Mixer::render(float* out, std::size_t frames) {
  adopt_new_sinks();
  std::fill(out, out + frames * format_.channels, 0.0f);
  for (std::size_t done = 0; done < frames;) {
    const std::size_t n = std::min(control_period_, frames - done);
    render_chunk(out + done * format_.channels, n);
    done += n;
  }
}

void Mixer::adopt_new_sinks() {
  std::uint64_t tail = incoming_tail_.load(std::memory_order_relaxed);
  const std::uint64_t head = incoming_head_.load(std::memory_order_acquire);
  while (tail != head && active_count_ < kMaxSinks) {
    active_[active_count_++] = incoming_[tail % kMaxSinks];
    ++tail;
  }
  incoming_tail_.store(tail, std::memory_order_release);
}

void Mixer::retire(std::size_t index) {
  active_[index]->released.store(true, std::memory_order_release);
  active_[index] = active_[--active_count_];
}

// One control period: every sink's controls are read once, then its sounds are pulled.
void Mixer::render_chunk(float* out, std::size_t frames) {
  // Read once for all sinks, so that sinks released together start in the same period.
  const std::uint64_t released = released_hold_.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < active_count_;) {
    SinkShared& sink = *active_[i];
    if (sink.stopped.load(std::memory_order_acquire)) {
      retire(i);
      continue;
    }
    const bool silent = sink.hold > released || sink.paused.load(std::memory_order_relaxed);
    const bool ending = sink.ending.load(std::memory_order_acquire);
    // A sink on its way out that makes no sound has nothing left to fade.
    if (ending && (silent || sink.tail.load(std::memory_order_relaxed) == sink.head.load(std::memory_order_acquire))) {
      retire(i);
      continue;
    }
    const bool fading = ending && sink.ending_after.load(std::memory_order_relaxed) <= released;
    if (fading && sink.gain == 0.0f) {
      retire(i);
      continue;
    }
    ++i;
    if (!silent) render_sink(sink, out, frames, fading);
  }
}

void Mixer::render_sink(SinkShared& sink, float* out, std::size_t frames, bool fading) {
  const std::size_t channels = format_.channels;
  const float target = fading ? 0.0f : sink.volume.load(std::memory_order_relaxed);
  const std::uint32_t glide = sink.glide_frames.load(std::memory_order_relaxed);
  if (glide == 0) sink.gain = target;
  const float step = glide == 0 ? 0.0f : 1.0f / static_cast<float>(glide);
  std::size_t position = 0;
  while (position < frames) {
    const std::uint64_t tail = sink.tail.load(std::memory_order_relaxed);
    if (tail == sink.head.load(std::memory_order_acquire)) break;
    const std::size_t want = frames - position;
    const std::size_t got = sink.slots[tail % kSinkQueueCapacity]->render(scratch_.data(), want);
    float* dst = out + position * channels;
    if (sink.gain == target) {
      for (std::size_t k = 0; k < got * channels; ++k) dst[k] += scratch_[k] * target;
    } else {
      // A glide moves the gain a little every frame, so a level change makes no step.
      for (std::size_t f = 0; f < got; ++f) {
        sink.gain = sink.gain < target ? std::min(sink.gain + step, target) : std::max(sink.gain - step, target);
        for (std::size_t c = 0; c < channels; ++c) dst[f * channels + c] += scratch_[f * channels + c] * sink.gain;
      }
    }
    position += got;
    if (got < want) sink.tail.store(tail + 1, std::memory_order_release);
  }
}

namespace {

constexpr float kMinus3dB = 0.70710678f;

struct StereoGains {
  float left;
  float right;
};

// Where channel `c` of a layout wider than stereo lands on a stereo pair. A source gives only
// its channel count, so the layout is the one the decoders hand out for that count: front
// left, front right, centre, then LFE and the surrounds. The LFE is left out, as a stereo
// fold-down does; the centre and the surrounds come in 3 dB down.
StereoGains stereo_gains(std::uint16_t channels, std::uint16_t c) {
  constexpr StereoGains left{1.0f, 0.0f}, right{0.0f, 1.0f}, both{kMinus3dB, kMinus3dB}, none{0.0f, 0.0f};
  constexpr StereoGains left_surround{kMinus3dB, 0.0f}, right_surround{0.0f, kMinus3dB};
  if (c == 0) return left;
  if (c == 1) return right;
  // Of three channels the third may be a 3.0 centre or a 2.1 LFE; taking it for the centre
  // costs a little bass at worst, the other way a voice.
  if (c == 2) return both;
  switch (channels) {
    case 4: return both;  // back centre
    case 5: return c == 3 ? left_surround : right_surround;
    case 7:  // 6.1: LFE, back centre, side left, side right
      if (c == 3) return none;
      if (c == 4) return both;
      return c == 5 ? left_surround : right_surround;
    default:
      if (c == 3) return none;  // LFE
      return c % 2 == 0 ? left_surround : right_surround;
  }
}

// Folds a layout wider than stereo down to a pair, scaled by the larger side's total gain so
// that full scale on every channel still cannot clip.
void fold_to_stereo(const float* in, std::uint16_t in_channels, float* out, std::uint16_t out_channels,
                    std::size_t frames) {
  float left_total = 0.0f, right_total = 0.0f;
  for (std::uint16_t c = 0; c < in_channels; ++c) {
    const StereoGains g = stereo_gains(in_channels, c);
    left_total += g.left;
    right_total += g.right;
  }
  const float scale = 1.0f / std::max(left_total, right_total);
  for (std::size_t f = 0; f < frames; ++f) {
    const float* src = in + f * in_channels;
    float* dst = out + f * out_channels;
    float left = 0.0f, right = 0.0f;
    for (std::uint16_t c = 0; c < in_channels; ++c) {
      const StereoGains g = stereo_gains(in_channels, c);
      left += src[c] * g.left;
      right += src[c] * g.right;
    }
    left *= scale;
    right *= scale;
    if (out_channels == 1) {
      dst[0] = 0.5f * (left + right);
    } else {
      dst[0] = left;
      dst[1] = right;
      std::fill(dst + 2, dst + out_channels, 0.0f);
    }
  }
}

}  // namespace

void map_channels(const float* in, std::uint16_t in_channels, float* out, std::uint16_t out_channels,
                  std::size_t frames) {
  if (in_channels == out_channels) {
    std::copy(in, in + frames * in_channels, out);
    return;
  }
  // Copying by position onto fewer speakers would drop the centre, where the voice of most
  // surround mixes sits; onto a device of three or more channels it would also put the
  // centre and LFE where that device has other speakers.
  if (in_channels > 2 && in_channels > out_channels) {
    fold_to_stereo(in, in_channels, out, out_channels, frames);
    return;
  }
  for (std::size_t f = 0; f < frames; ++f) {
    const float* src = in + f * in_channels;
    float* dst = out + f * out_channels;
    if (in_channels == 1) {
      std::fill(dst, dst + out_channels, src[0]);
    } else if (out_channels == 1) {
      float sum = 0.0f;
      for (std::uint16_t c = 0; c < in_channels; ++c) sum += src[c];
      dst[0] = sum / static_cast<float>(in_channels);
    } else {
      for (std::uint16_t c = 0; c < out_channels; ++c) dst[c] = c < in_channels ? src[c] : 0.0f;
    }
  }
}

}  // namespace tunevane::audio
