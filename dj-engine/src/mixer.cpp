/*
 * Mixes two decks and aux audio into the master output and, if a cue device is attached, a
 * separate cue signal. output_callback() applies queued commands, mixes chunk by chunk and then
 * publishes a snapshot for other threads. Commands set targets that mix_chunk() glides towards.
 * Cue audio crosses to the other device through a ring, from which CueCallback reads on that
 * device's own callback, resampling when the rates differ. Cue and snapshots must be set up before
 * the output callback starts, as the Mixer fields have no lock.
 */
#include "dj-engine/mixer.hpp"

#include <algorithm>
#include <cmath>

namespace tunevane::dj {
namespace {

constexpr float kHalfPi = 1.5707963267948966f;
constexpr std::size_t kAuxPrime = 4096;
constexpr std::size_t kAuxBacklog = 16385;
constexpr std::size_t kCueScratchSamples = 16392;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// std::clamp() would return a NaN unchanged; callers pass the current target as fallback, so a NaN
// leaves the setting as it was.
float clamp_or(float v, float lo, float hi, float fallback) { return std::isnan(v) ? fallback : std::clamp(v, lo, hi); }

VuLevels levels(const float* peak, const float* ms) {
  return {peak[0], peak[1], std::sqrt(std::max(ms[0], 0.0f)), std::sqrt(std::max(ms[1], 0.0f))};
}

}  // namespace

// Waits for 4096 queued samples before it starts, and again after running dry, so a slow producer
// causes one gap instead of a string of short ones.
void AuxReader::mix_into(float* bus, std::size_t frames) {
  const std::size_t queued = ring_.size();
  if (!primed_) {
    if (queued < kAuxPrime) return;
    primed_ = true;
  }
  std::size_t available = queued / 2;
  if (queued > kAuxBacklog) {
    // Too much backlog means too much latency, so the oldest audio is skipped. With 20001 samples
    // queued, 15904 go and 4097 stay; the even count keeps left and right in place.
    ring_.discard((queued & ~std::size_t{1}) - kAuxPrime);
    available = kAuxPrime / 2;
  }
  const std::size_t n = std::min(frames, available);
  for (std::size_t i = 0; i < 2 * n; ++i) bus[i] += ring_.peek(i);
  ring_.discard(2 * n);
  if (available < frames) primed_ = false;
}

// Measures the chunk's peak before scaling it, so the gain can drop at once and hold from the
// first sample. It recovers gradually, but not above this chunk's target, which keeps the peak at
// or under kLimiterCeiling.
void ChunkLimiter::run(float* samples, std::size_t frames) {
  float peak = 0;
  for (std::size_t i = 0; i < 2 * frames; ++i) {
    const float a = std::fabs(samples[i]);
    if (a > peak) peak = a;  // a NaN never compares greater
  }
  const float target = peak > kLimiterCeiling ? kLimiterCeiling / peak : 1.0f;
  if (gain > target) gain = target;
  reported = gain;
  if (target >= 1.0f && gain >= 1.0f) {
    reported = 1.0f;
    return;
  }
  for (std::size_t f = 0; f < frames; ++f) {
    samples[2 * f] *= gain;
    samples[2 * f + 1] *= gain;
    gain = std::min(target, gain + (1.0f - gain) * release);
  }
  // The recovery only creeps towards 1, so it is snapped there; otherwise the early return above
  // might not be reached again.
  if (gain > 0.999999f) gain = 1.0f;
}

Mixer::Mixer(std::uint32_t rate, EngineRings& rings, const StretchRun& stretch_run)
    : rate_(rate), rings_(rings), aux_master_(rings.aux_master), aux_cue_(rings.aux_cue) {
  const float sr = std::max(static_cast<float>(rate), 1.0f);
  glide_ = 1.0f - std::exp(-1.0f / (0.008f * sr));
  ms_coef_ = 1.0f - std::exp(-1.0f / (0.05f * sr));
  peak_decay_ = std::exp(-1.0f / (0.3f * sr));
  master_limiter_.release = cue_limiter_.release = ms_coef_;
  // Buffers get their full size here, and the cue ones in attach_cue(), so mix_chunk() has no need
  // to resize them.
  for (int d = 0; d < 2; ++d) {
    decks_[d] = std::make_unique<Deck>(rate, stretch_run);
    render_[d].assign(kChunkSamples, 0.0f);
  }
  cue_aux_.assign(kChunkSamples, 0.0f);
}

// The ring is borrowed: its owner must keep it until the output callback has stopped.
void Mixer::attach_cue(SpscRing<float>* ring, std::shared_ptr<std::atomic<bool>> alive, TextRef device_name,
                       std::uint32_t cue_rate) {
  cue_ring_ = ring;
  cue_alive_ = std::move(alive);
  cue_device_ = std::move(device_name);
  cue_rate_ = cue_rate;
  cue_configured_ = true;
  for (auto& b : cue_send_) b.assign(kChunkSamples, 0.0f);
  cue_bus_.assign(kChunkSamples, 0.0f);
}

void Mixer::set_cue_status(bool configured, TextRef error, TextRef device_name) {
  cue_configured_ = configured;
  cue_error_ = std::move(error);
  cue_device_ = std::move(device_name);
}

// Starts with a filled snapshot, so a reader has valid data before the first callback. Until this
// is called, output_callback() publishes nothing.
TripleBuffer<EngineSnapshot>& Mixer::start_snapshots() {
  EngineSnapshot first;
  build_snapshot(first);
  snapshots_ = std::make_unique<TripleBuffer<EngineSnapshot>>(first);
  return *snapshots_;
}

void Mixer::apply(EngineCommand&& command) {
  std::visit(Overloaded{
                 [&](engine_cmd::ForDeck& c) {
                   // Objects the deck lets go of can travel back through the retired ring, to be
                   // freed by collect_retired() on another thread.
                   if (c.deck < 2) decks_[c.deck]->apply_command(std::move(c.command), rings_.retired);
                   // another index: the command, and its references, go with the next pop
                 },
                 [&](engine_cmd::SetCrossfader& c) { xf_target_ = clamp_or(c.position, 0.0f, 1.0f, xf_target_); },
                 [&](engine_cmd::SetCrossfaderCurve& c) { curve_ = c.curve; },
                 [&](engine_cmd::SetMasterGain& c) { gain_target_ = clamp_or(c.gain, 0.0f, 1.5f, gain_target_); },
                 [&](engine_cmd::SetMasterTransform& c) {
                   // One bad value rejects the whole command, so rate and pitch change together or
                   // not at all.
                   if (!std::isfinite(c.rate) || !std::isfinite(c.pitch)) return;
                   master_rate_ = std::clamp(c.rate, 0.5f, 2.0f);
                   master_pitch_ = std::clamp(c.pitch, -12.0f, 12.0f);
                   for (auto& d : decks_) d->set_master_transform(master_rate_, master_pitch_);
                 },
                 [&](engine_cmd::PauseAll&) {
                   for (auto& d : decks_) d->apply_command(deck_cmd::Pause{}, rings_.retired);
                 },
                 [&](engine_cmd::SetCueEnabled& c) {
                   if (c.deck > 1) return;
                   cue_flag_[c.deck] = c.enabled;
                   send_target_[c.deck] = c.enabled ? 1.0f : 0.0f;
                 },
                 [&](engine_cmd::SetCueBlend& c) { blend_target_ = clamp_or(c.blend, 0.0f, 1.0f, blend_target_); },
             },
             command);
}

void Mixer::output_callback(float* buffer, std::size_t samples) {
  EngineCommand command;
  while (rings_.commands.pop(command)) apply(std::move(command));
  for (std::size_t done = 0; done < samples;) {
    // Chunks hold whole stereo frames. With an odd sample count the last one belongs to no frame;
    // the loop stops before it and it is zeroed below.
    const std::size_t chunk = std::min(kChunkSamples, samples - done) & ~std::size_t{1};
    if (chunk == 0) break;
    mix_chunk(buffer + done, chunk / 2);
    done += chunk;
  }
  if (samples % 2 != 0) buffer[samples - 1] = 0.0f;
  if (snapshots_) {
    build_snapshot(snapshots_->write_slot());
    snapshots_->publish();
  }
}

void Mixer::mix_chunk(float* out, std::size_t frames) {
  // Read once, so the whole chunk agrees on it even if the cue device fails meanwhile.
  const bool cue_live = cue_ring_ != nullptr && cue_alive_->load(std::memory_order_relaxed);
  bool send[2];
  for (int d = 0; d < 2; ++d) {
    // A deck whose cue was switched off is still rendered until its send has faded out. The send
    // buffers have a size only after attach_cue(), which cue_live implies.
    send[d] = cue_live && (send_target_[d] > 0.0f || send_[d] > 0.0001f);
    decks_[d]->render(render_[d].data(), frames, send[d] ? cue_send_[d].data() : nullptr);
  }
  const float* a = render_[0].data();
  const float* b = render_[1].data();
  for (std::size_t f = 0; f < frames; ++f) {
    xf_ += (xf_target_ - xf_) * glide_;
    const float x = std::clamp(xf_, 0.0f, 1.0f);
    float g0, g1;
    // At the middle, constant_power gives both decks 0.707, sharp gives both 1 and linear gives
    // both 0.5. Sharp keeps deck 0 full up to 0.75 and then drops it: at 0.9 it is at 0.4.
    switch (curve_) {
      case CrossfaderCurve::constant_power: g0 = std::cos(x * kHalfPi); g1 = std::sin(x * kHalfPi); break;
      case CrossfaderCurve::sharp: g0 = std::min(4.0f * (1.0f - x), 1.0f); g1 = std::min(4.0f * x, 1.0f); break;
      default: g0 = 1.0f - x; g1 = x; break;
    }
    gain_ += (gain_target_ - gain_) * glide_;
    out[2 * f] = (a[2 * f] * g0 + b[2 * f] * g1) * gain_;
    out[2 * f + 1] = (a[2 * f + 1] * g0 + b[2 * f + 1] * g1) * gain_;
  }
  // Added after the crossfader and master gain, so neither changes aux audio, but before the
  // limiter.
  aux_master_.mix_into(out, frames);
  master_limiter_.run(out, frames);
  for (std::size_t i = 0; i < 2 * frames; ++i) out[i] = std::clamp(out[i], -1.0f, 1.0f);
  for (std::size_t f = 0; f < frames; ++f) {
    for (int ch = 0; ch < 2; ++ch) {
      const float x = out[2 * f + ch];
      // The subtraction lets a fading peak reach exactly 0 instead of lingering at tiny values.
      peak_[ch] = std::max(std::max(peak_[ch] * peak_decay_, std::fabs(x)) - 1e-20f, 0.0f);
      ms_[ch] += (x * x - ms_[ch]) * ms_coef_ + 1e-20f;
    }
  }
  std::fill(cue_aux_.begin(), cue_aux_.begin() + static_cast<std::ptrdiff_t>(2 * frames), 0.0f);
  // Read even without a live cue device, so cue aux audio does not pile up in its ring.
  aux_cue_.mix_into(cue_aux_.data(), frames);
  if (!cue_live) return;
  blend_ += (blend_target_ - blend_) * (1.0f - std::pow(1.0f - glide_, static_cast<float>(frames)));
  const float bl = std::clamp(blend_, 0.0f, 1.0f);
  // Equal-power blend: 0 is cue only, 1 is the finished master only, and 0.5 gives 0.707 of each.
  const float master_w = std::sin(bl * kHalfPi), cue_w = std::cos(bl * kHalfPi);
  float* bus = cue_bus_.data();
  for (std::size_t f = 0; f < frames; ++f) {
    for (int d = 0; d < 2; ++d) send_[d] += (send_target_[d] - send_[d]) * glide_;
    for (int ch = 0; ch < 2; ++ch) {
      const std::size_t i = 2 * f + ch;
      float sends = cue_aux_[i];
      if (send[0]) sends += cue_send_[0][i] * send_[0];
      if (send[1]) sends += cue_send_[1][i] * send_[1];
      bus[i] = sends * cue_w + out[i] * master_w;
    }
  }
  cue_limiter_.run(bus, frames);
  // A chunk that does not fit is dropped whole: the audio callback must not wait, and a partial
  // push could split a frame.
  if (cue_ring_->capacity() - cue_ring_->size() >= 2 * frames) cue_ring_->push_run(bus, 2 * frames);
}

// Reports targets rather than gliding values, so a reader sees a setting as soon as its command is
// applied.
void Mixer::build_snapshot(EngineSnapshot& snap) const {
  for (int d = 0; d < 2; ++d) decks_[d]->fill_snapshot(snap.decks[d]);
  snap.crossfader = xf_target_;
  snap.crossfader_curve = curve_;
  snap.master_gain = gain_target_;
  snap.master_rate = master_rate_;
  snap.master_pitch = master_pitch_;
  snap.master_vu = levels(peak_, ms_);
  const float g = master_limiter_.reported;
  // Turned into positive decibels: a gain of 0.5 reads as about 6 dB.
  snap.limiter_gain_reduction_db = g >= 1.0f ? 0.0f : -20.0f * std::log10(g);
  snap.sample_rate = rate_;
  snap.device_name = device_name_;
  snap.scheduling = scheduling_;
  snap.cue.configured = cue_configured_;
  snap.cue.active = cue_alive_ && cue_ring_ && cue_alive_->load(std::memory_order_relaxed);
  snap.cue.error = cue_error_;
  snap.cue.device_name = cue_device_;
  snap.cue.sample_rate = snap.cue.active ? cue_rate_ : 0;
  snap.cue.deck_enabled = {cue_flag_[0], cue_flag_[1]};
  snap.cue.blend = blend_target_;
}

// step_ is the number of engine frames per cue frame, about 1.088 from 48000 to 44100 Hz. At equal
// rates scratch_ stays empty, which operator() takes as the sign to copy without resampling.
CueCallback::CueCallback(SpscRing<float>& ring, std::uint32_t output_rate, std::uint32_t cue_rate)
    : ring_(ring), step_(static_cast<double>(output_rate) / std::max<std::uint32_t>(cue_rate, 1)) {
  if (output_rate != cue_rate) scratch_.assign(kCueScratchSamples, 0.0f);
}

void CueCallback::operator()(float* buffer, std::size_t samples) {
  if (samples % 2 != 0) buffer[--samples] = 0.0f;
  const std::size_t wanted = samples / 2;
  if (scratch_.empty()) {
    const std::size_t n = std::min(wanted, ring_.size() / 2);
    ring_.pop_run(buffer, 2 * n);
    std::fill(buffer + 2 * n, buffer + samples, 0.0f);
    return;
  }
  // Bounds a piece to what scratch_ can hold. The carried phase is below step_ + 1, so `last` is
  // at most 8192 and `need` at most 8194 frames, or 16388 of the 16392 samples.
  const std::size_t most = std::max<std::size_t>(1, static_cast<std::size_t>(8192.0 / step_));
  for (std::size_t done = 0; done < wanted;) {
    const std::size_t k = std::min(most, wanted - done);
    float* out = buffer + 2 * done;
    done += k;
    const std::size_t last = static_cast<std::size_t>(std::floor(static_cast<double>(k - 1) * step_ + phase_));
    const std::size_t need = last + 2;
    const std::size_t fresh = need > history_count_ ? need - history_count_ : 0;
    // Too little input silences this piece and leaves the ring untouched, so it can fill up again.
    if (ring_.size() / 2 < fresh) {
      std::fill(out, out + 2 * k, 0.0f);
      phase_ = 0;
      continue;
    }
    std::copy_n(history_, 2 * history_count_, scratch_.data());
    ring_.pop_run(scratch_.data() + 2 * history_count_, 2 * fresh);
    const float* s = scratch_.data();
    for (std::size_t j = 0; j < k; ++j) {
      const double p = static_cast<double>(j) * step_ + phase_;
      const std::size_t i = static_cast<std::size_t>(p);
      const float f = static_cast<float>(p - static_cast<double>(i));
      out[2 * j] = s[2 * i] + (s[2 * i + 2] - s[2 * i]) * f;
      out[2 * j + 1] = s[2 * i + 1] + (s[2 * i + 3] - s[2 * i + 1]) * f;
    }
    // The last two input frames are kept for the next piece, and the phase is counted from the
    // first of them. From 48000 to 44100 Hz, 441 frames from phase 0 give last = 478 and a new
    // phase of 480 - 478 = 2, so reading resumes at the first fresh frame.
    std::copy_n(s + 2 * last, 4, history_);
    history_count_ = 2;
    phase_ = phase_ + static_cast<double>(k) * step_ - static_cast<double>(last);
  }
}

}  // namespace tunevane::dj
