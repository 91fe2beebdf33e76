/*
 * Plays one track in blocks: commands set the transport and its targets, and render reads the
 * track through the stretcher or directly, then applies EQ, effects, fade ramp and fader and
 * meters the result. Anything that would cut the sound is put off: the command aims the ramp at 0
 * and leaves a request, which render carries out at the end of a block once the ramp is there.
 * While the stretcher is engaged, playhead_ is where input is read and reported_playhead_ follows
 * what is heard. Engaging, priming and feeding the stretcher happen in that order, and disengage
 * undoes all three.
 */
#include "dj-engine/deck.hpp"

#include <algorithm>
#include <cmath>

#include "dj-engine/resample.hpp"

namespace tunevane::dj {
namespace {

// input_ must hold one discard chunk of prime: 4096 output frames at the top ratio of 2.1 take
// 8601.6 input frames plus a carried remainder below 1, so at most 8602. Raising either limit
// means raising this.
constexpr std::size_t kLeastInputFrames = 8603;
constexpr std::size_t kStretchCushion = 2048;
// Output the key lock keeps queued beyond the block: the worker's slack for its bursts,
// and how late a rate change is heard.
constexpr float kAheadSecs = 0.02f;
// Jobs a block may queue: a start's pre-roll, its start-delay chunks, its lead and the block.
constexpr std::size_t kStartJobs = 16;

// Never steps past the target but lands on it exactly, which lets render compare the ramp with 0.
float step_towards(float current, float target, float step) {
  if (current < target) return std::min(current + step, target);
  if (current > target) return std::max(current - step, target);
  return current;
}

// Joins lambdas into one visitor by inheriting their call operators. A command type that no lambda
// accepts then fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// Members are built in the order the class declares them, so engine_rate_ has to stay declared
// ahead of the members built from it. Its floor of 1 keeps the divisions below finite.
Deck::Deck(std::uint32_t engine_rate, StretchRun run)
    : engine_rate_(std::max(static_cast<float>(engine_rate), 1.0f)),
      eq_(engine_rate_),
      fx_(engine_rate_),
      stretch_(std::make_unique<StretchAhead>(engine_rate_, std::move(run))) {
  // Per-frame share of the remaining way that gives the fader a time constant of 8 ms; at 48000 Hz
  // it is about 0.0026.
  fader_coef_ = 1.0f - std::exp(-1.0f / (0.008f * engine_rate_));
  // A full fade takes 3 ms, 144 frames at 48000 Hz. The inner maximum keeps the step from
  // exceeding 1 at very low rates.
  ramp_step_ = 1.0f / std::max(0.003f * engine_rate_, 1.0f);
  peak_decay_ = std::exp(-1.0f / (0.3f * engine_rate_));
  ms_coef_ = 1.0f - std::exp(-1.0f / (0.05f * engine_rate_));
  li_ = stretch_->input_latency();
  lo_ = stretch_->output_latency();
  ahead_frames_ = static_cast<std::size_t>(kAheadSecs * engine_rate_);
  input_.assign(2 * std::max(li_, kLeastInputFrames), 0.0f);
}

// The bounds are what a rate of 0.5 to 2 and a nudge of 0.1 either way reach at a master rate of
// 1. NaN is caught first because clamp would let it through.
float Deck::speed() const {
  const float s = (rate_ + nudge_) * master_rate_;
  return std::isnan(s) ? 1.0f : std::clamp(s, 0.4f, 2.1f);
}

void Deck::retire(TrackRef track, SpscRing<RetiredItem>& ring) {
  if (!track) return;
  RetiredItem item{RetiredItem::Kind::track, std::move(track), nullptr};
  ring.push(std::move(item));  // on a full ring the reference goes with `item`; the host still holds one
}

void Deck::retire(InfoRef info, SpscRing<RetiredItem>& ring) {
  if (!info) return;
  RetiredItem item{RetiredItem::Kind::info, nullptr, std::move(info)};
  ring.push(std::move(item));
}

// Returns the stretcher and its bookkeeping to the state before engage. The playhead and ramp are
// left to the caller; if stretching is still wanted, a later render engages again.
void Deck::disengage() {
  engaged_ = false;
  stretch_->restart();
  hold_ = 0;
  remainder_ = 0;
  primed_ = drained_ = false;
  pending_silence_ = 0;
}

// Touches only the transport, so rate, fader, EQ and key lock carry over from one track to the
// next.
void Deck::reset_transport(State state) {
  state_ = state;
  playhead_ = 0;
  reported_playhead_ = 0;
  ramp_ = ramp_target_ = 0;
  pending_seek_.reset();
  leave_stretch_pending_ = false;
  disengage();
}

// Turns seconds into source frames within the track: 2.5 s at 44100 Hz is frame 110250. NaN and a
// sample rate of 0 give the start. A track must be loaded.
double Deck::seek_target(double secs) const {
  const double r = track_->sample_rate;
  const double frames = static_cast<double>(track_->frames());
  const double duration = r > 0 ? frames / r : 0;
  const double t = std::isnan(secs) ? 0.0 : std::clamp(secs, 0.0, duration);
  const double at = t * r;
  return std::isfinite(at) && at > 0 ? at : 0.0;
}

// A jump while the deck is heard would cut the wave in two: the sound fades out first,
// the jump happens when it is silent and it fades in again from the new place.
void Deck::seek_to(double secs) {
  const double target = seek_target(secs);
  if ((state_ == State::playing || state_ == State::pausing) && ramp_ > 0.0f) {
    // A further seek during the fade-out overwrites this one, so only the last is carried out.
    pending_seek_ = target;
    ramp_target_ = 0;
    return;
  }
  jump_to(target);
  // The ramp was already at 0, so there is no fade left to wait for.
  if (state_ == State::pausing) state_ = State::paused;
}

// Also drops a waiting request to leave the stretcher, since disengage does that here. Only a
// playing deck fades in again.
void Deck::jump_to(double frames) {
  pending_seek_.reset();
  leave_stretch_pending_ = false;
  playhead_ = frames;
  disengage();
  ramp_target_ = state_ == State::playing ? 1.0f : 0.0f;
}

void Deck::set_keylock(bool enabled) {
  keylock_ = enabled;
  if (enabled) {
    // Switching the lock back on during the fade-out calls off leaving the stretcher, but a
    // waiting seek still needs its silence.
    if (leave_stretch_pending_) {
      leave_stretch_pending_ = false;
      if (!pending_seek_) ramp_target_ = state_ == State::playing ? 1.0f : 0.0f;
    }
    return;
  }
  // The stretcher stays while the master rate or pitch needs it; update_transposition then lets
  // the pitch follow the deck's rate.
  if (!engaged_ || master_rate_ != 1.0f || master_pitch_ != 0.0f) return;
  if ((state_ == State::playing || state_ == State::pausing) && ramp_ > 0.0f) {
    leave_stretch_pending_ = true;
    ramp_target_ = 0;
    return;
  }
  leave_stretch();
}

// The stretcher's input is read ahead of what is heard, so direct playback resumes from the
// reported position; going on from playhead_ would skip the part still queued.
void Deck::leave_stretch() {
  leave_stretch_pending_ = false;
  playhead_ = std::isfinite(reported_playhead_) && reported_playhead_ > 0 ? reported_playhead_ : 0;
  disengage();
  ramp_target_ = state_ == State::playing ? 1.0f : 0.0f;
}

// Key lock needs the stretcher only when the speed differs from 1. A master rate or pitch needs it
// with or without the lock.
bool Deck::wants_stretch() const {
  return master_rate_ != 1.0f || (keylock_ && speed() != 1.0f) || master_pitch_ != 0.0f;
}

// Moves the playhead back by the pre-roll, so that the pre-roll ends where playback stood, while
// the reported position stays put.
void Deck::engage(double track_ratio) {
  reported_playhead_ = playhead_;
  const double ls = static_cast<double>(li_) * track_ratio;
  const double old = playhead_;
  playhead_ = std::max(playhead_ - ls, 0.0);
  // Near the start there is not enough track to move back over, and silence makes up the rest.
  // With a latency of 1000 frames, a ratio of 1 and the playhead at 300, reading starts at 0 after
  // 700 silent frames.
  pending_silence_ = static_cast<std::uint64_t>(std::llround(std::max(ls - old, 0.0) / track_ratio));
  stretch_->restart();
  hold_ = 0;
  remainder_ = 0;
  primed_ = drained_ = false;
  ramp_ = 0;
  ramp_target_ = state_ == State::playing ? 1.0f : 0.0f;
  engaged_ = true;
}

// The command is visited as a mutable value so that its references can be moved out. References
// the deck gives up go through `ring` instead of being dropped here.
void Deck::apply_command(DeckCommand&& command, SpscRing<RetiredItem>& ring) {
  std::visit(Overloaded{
                 [&](deck_cmd::SetFx& c) { fx_.apply(c.fx); },
                 [&](deck_cmd::Load& c) {
                   retire(std::move(track_), ring);
                   retire(std::move(info_), ring);
                   track_ = std::move(c.track);
                   info_ = std::move(c.info);
                   reset_transport(track_ ? State::stopped : State::empty);
                 },
                 [&](deck_cmd::UpdateAnalysis& c) {
                   // An analysis may arrive after its track was replaced; one that does not belong
                   // to the loaded track goes straight to the ring.
                   if (track_ && c.info && c.info->source_key == track_->path) {
                     retire(std::move(info_), ring);
                     info_ = std::move(c.info);
                   } else {
                     retire(std::move(c.info), ring);
                   }
                 },
                 [&](deck_cmd::Unload&) {
                   retire(std::move(track_), ring);
                   retire(std::move(info_), ring);
                   reset_transport(State::empty);
                 },
                 [&](deck_cmd::Play&) {
                   if (state_ == State::stopped || state_ == State::pausing || state_ == State::paused) {
                     state_ = State::playing;
                     // a jump still waiting for silence keeps its fade-out
                     ramp_target_ = pending_seek_ || leave_stretch_pending_ ? 0.0f : 1.0f;
                   }
                 },
                 [&](deck_cmd::Pause&) {
                   if (state_ == State::playing) {
                     state_ = State::pausing;
                     ramp_target_ = 0;
                   }
                 },
                 [&](deck_cmd::Seek& c) {
                   if (track_) seek_to(c.position_secs);
                 },
                 [&](deck_cmd::SeekBy& c) {
                   if (!track_) return;
                   const double r = track_->sample_rate;
                   seek_to((r > 0 ? reported_position() / r : 0.0) + c.delta_secs);
                 },
                 [&](deck_cmd::SetRate& c) {
                   // clamp passes NaN on, so a NaN rate keeps the old value; the fader does the
                   // same, while a NaN nudge becomes 0.
                   if (track_) rate_ = std::isnan(c.rate) ? rate_ : std::clamp(c.rate, 0.5f, 2.0f);
                 },
                 [&](deck_cmd::Nudge& c) {
                   if (!track_) return;
                   nudge_ = std::isnan(c.amount) ? 0.0f : std::clamp(c.amount, -0.1f, 0.1f);
                   nudge_active_ = true;
                 },
                 [&](deck_cmd::EndNudge&) {
                   nudge_ = 0;
                   nudge_active_ = false;
                 },
                 [&](deck_cmd::SetFader& c) {
                   fader_target_ = std::isnan(c.level) ? fader_target_ : std::clamp(c.level, 0.0f, 1.0f);
                 },
                 [&](deck_cmd::SetEq& c) { eq_.set_gain_db(c.band, c.gain_db); },
                 [&](deck_cmd::SetEqKill& c) { eq_.set_kill(c.band, c.kill); },
                 [&](deck_cmd::SetKeylock& c) { set_keylock(c.enabled); },
             },
             command);
}

// Master pitch is in semitones, so 12 doubles the frequency. Without key lock the deck's own rate
// and nudge shift the pitch too, 1.05 for a rate of 1.05, but the master rate never does.
void Deck::update_transposition() {
  double p = std::pow(2.0, static_cast<double>(master_pitch_) / 12.0);
  if (!keylock_) p *= static_cast<double>(rate_ + nudge_);
  p = std::isfinite(p) ? std::clamp(p, 0.2, 5.0) : 1.0;
  transposition_ = p;  // each job carries it to the processor, which sets it only when it changes
}

// Delivers the silence owed from engage first, then the track resampled to the engine's rate. A
// count below `k` means the track has ended.
std::size_t Deck::read_source(float* out, std::size_t k, double track_ratio) {
  const std::size_t silent = static_cast<std::size_t>(std::min<std::uint64_t>(k, pending_silence_));
  std::fill(out, out + 2 * silent, 0.0f);
  pending_silence_ -= silent;
  return silent + cubic_read(track_->samples.data(), track_->frames(), playhead_, track_ratio, out + 2 * silent,
                             k - silent);
}

// The stretcher's start: its pre-roll, its start delay thrown away, then the lead it keeps
// queued ahead of what is heard. False when the tracks ends inside it.
bool Deck::prime(double h, double track_ratio, std::size_t n) {
  using Job = StretchAhead::Job;
  primed_ = true;
  const std::size_t got = read_source(input_.data(), li_, track_ratio);
  stretch_->queue(Job::preroll, input_.data(), got, 0, h, transposition_);
  // A track that ends inside the pre-roll still returns true here; the following queue_input then
  // reads short and queues the finish.
  if (got < li_) return true;
  // Rubber Band's start delay already counts the output of the pre-roll: only that much is
  // thrown away, less a cushion, since it yields its output in hops.
  const std::size_t discard = lo_ > kStretchCushion ? lo_ - kStretchCushion : 0;
  for (std::size_t done = 0; done < discard;) {
    // The cap of 4096 keeps the chunk's input within input_.
    const std::size_t c = std::min({std::max<std::size_t>(lo_, 1), discard - done, std::size_t{4096}});
    const std::size_t g = take_input(c, h);
    const std::size_t r = read_source(input_.data(), g, track_ratio);
    if (r < g) {
      drained_ = true;
      // Only as much output is announced as the input read can yield, r / h frames.
      stretch_->queue(Job::drop, input_.data(), r, std::min(c, static_cast<std::size_t>(static_cast<double>(r) / h)), h,
                      transposition_);
      return false;
    }
    stretch_->queue(Job::discard, input_.data(), g, c, h, transposition_);
    done += c;
  }
  // The lead covers a block, and the worker's bursts beside it: what is heard starts
  // that much later, in silence.
  const std::size_t lead = stretch_delay(n);
  // lead_ is kept for the snapshot's delay, while hold_ is counted down by render_stretched as the
  // silence plays.
  lead_ = lead;
  hold_ = lead;
  queue_input(lead, h, track_ratio);
  return true;
}

// Carries the fraction over so that the ratio holds in the long run. Blocks of 512 at 1.01 want
// 517.12 frames each: eight take 517, and the ninth takes 518.
std::size_t Deck::take_input(std::size_t out_frames, double h) {
  const double want = static_cast<double>(out_frames) * h + remainder_;
  const std::size_t g = static_cast<std::size_t>(want);
  remainder_ = want - static_cast<double>(g);
  return g;
}

// Reads the input for `out_frames` frames of output and queues it; at the track's end the
// last input goes with the processor's tail.
void Deck::queue_input(std::size_t out_frames, double h, double track_ratio) {
  using Job = StretchAhead::Job;
  const std::size_t g = take_input(out_frames, h);
  const std::size_t r = read_source(input_.data(), g, track_ratio);
  if (r == g) return stretch_->queue(Job::process, input_.data(), g, out_frames, h, transposition_);
  drained_ = true;
  // With 100 input frames left at a ratio of 1.25, the output still due is 80 frames.
  const std::size_t m = std::min(out_frames, static_cast<std::size_t>(static_cast<double>(r) / h));
  stretch_->queue(Job::finish, input_.data(), r, m, h, transposition_);
}

// Returns `n` except at the end of the track, because render takes a smaller count to mean that
// the track is over.
std::size_t Deck::render_stretched(float* out, std::size_t n, float speed, double track_ratio) {
  const double h = std::isfinite(speed) ? std::clamp(static_cast<double>(speed), 0.05, 2.1) : 1.0;
  quiet_frames_ = 0;
  if (!drained_ && h == 1.0 && transposition_ == 1.0 && !primed_) {
    const std::size_t m = read_source(out, n, track_ratio);
    advance_reported(m, speed, track_ratio);
    return m;
  }
  if (!drained_) {
    // Room for a whole start is asked for before anything is read, since input taken from the
    // track must reach the queue or be lost. The factor 3 lies above the top ratio of 2.1.
    const std::size_t worst_input = li_ + (lo_ + std::max(ahead_frames_, n) + n) * 3 + 4;
    if (!stretch_->room_for(kStartJobs, primed_ ? n * 3 + 2 : worst_input)) {
      // The worker is far behind: nothing new is read, the deck is silent and holds still.
      quiet_frames_ = n;
      // Returning `n` keeps render from stopping the deck, and the quiet frames hold its ramp
      // still.
      return n;
    }
    if (primed_ || prime(h, track_ratio, n)) {
      if (!drained_) queue_input(n, h, track_ratio);
    }
  }
  // The lead's silence fills the head of the block, which render has already cleared.
  const std::size_t hold = std::min(hold_, n);
  hold_ -= hold;
  quiet_frames_ = hold;
  const std::size_t got = stretch_->take(out + 2 * hold, n - hold);
  advance_reported(got, speed, track_ratio);
  // The track is over only when all input is queued, the lead has played and the worker owes
  // nothing. Any other shortfall is the worker being late and is counted as such.
  if (drained_ && hold_ == 0 && stretch_->owed() == 0 && hold + got < n) return hold + got;
  late_frames_ += n - hold - got;
  return n;
}

// Counts frames actually heard, in source frames: 480 at speed 1.05 from a 44100 Hz track on a
// 48000 Hz engine add 463.05. Silent lead and late frames do not move it.
void Deck::advance_reported(std::size_t frames, float speed, double track_ratio) {
  reported_playhead_ = std::min(reported_playhead_ + static_cast<double>(frames) * speed * track_ratio,
                                static_cast<double>(track_->frames()));
}

void Deck::render(float* out, std::size_t n, float* cue) {
  std::fill(out, out + 2 * n, 0.0f);
  quiet_frames_ = 0;
  if (cue) std::fill(cue, cue + 2 * n, 0.0f);
  if (state_ != State::playing && state_ != State::pausing) {
    // Ramp and fader keep moving while nothing plays, so a fader set on a stopped deck has settled
    // when it starts.
    for (std::size_t f = 0; f < n; ++f) {
      ramp_ = step_towards(ramp_, ramp_target_, ramp_step_);
      fader_ += (fader_target_ - fader_) * fader_coef_;
    }
    meter(out, n);
    return;
  }
  const float s = speed();
  // Source frames per output frame at normal speed, 0.91875 for 44100 Hz on 48000 Hz.
  const double t = static_cast<double>(track_->sample_rate) / static_cast<double>(engine_rate_);
  if (!engaged_ && wants_stretch()) {
    // The stretcher starts from a reset; heard, that start would be a click.
    if (ramp_ > 0.0f) ramp_target_ = 0;
    else engage(t);
  }
  // Has to come before render_stretched, whose jobs carry the value.
  update_transposition();
  const std::size_t m = engaged_ ? render_stretched(out, n, s, t)
                                 : cubic_read(track_->samples.data(), track_->frames(), playhead_, t * s, out, n);
  eq_.process(out, n);
  fx_.process(out, n, info_ ? info_->beat_interval_secs : std::nullopt, s);
  finish_block(out, n, cue);
  // The track ran out during the fade-out for a seek. The sound is over anyway, so the ramp drops
  // to 0 and the seek goes ahead instead of the deck stopping.
  if (m < n && pending_seek_) {
    ramp_ = 0;
    jump_to(*pending_seek_);
  } else if (m < n) {
    state_ = State::stopped;
    playhead_ = static_cast<double>(track_->frames());
    leave_stretch_pending_ = false;
    disengage();
    ramp_ = ramp_target_ = 0;
  } else if (ramp_ == 0.0f && pending_seek_) {
    jump_to(*pending_seek_);
  } else if (ramp_ == 0.0f && leave_stretch_pending_) {
    leave_stretch();
  }
  // Pausing ends only once the fade-out is complete. This follows the jumps, which set the ramp's
  // target again.
  if (state_ == State::pausing && ramp_ == 0.0f && ramp_target_ == 0.0f) state_ = State::paused;
  meter(out, n);
}

// The cue output follows the fade ramp but not the fader, so a deck can be heard there with its
// fader down.
void Deck::finish_block(float* out, std::size_t n, float* cue) {
  for (std::size_t f = 0; f < n; ++f) {
    // The key lock's lead is silence: the fade-in waits for the first frame heard.
    if (f >= quiet_frames_) ramp_ = step_towards(ramp_, ramp_target_, ramp_step_);
    fader_ += (fader_target_ - fader_) * fader_coef_;
    for (int ch = 0; ch < 2; ++ch) {
      const float x = out[2 * f + ch];
      if (cue) cue[2 * f + ch] = x * ramp_;
      out[2 * f + ch] = x * ramp_ * fader_;
    }
  }
}

void Deck::meter(const float* out, std::size_t n) {
  for (std::size_t f = 0; f < n; ++f) {
    for (int ch = 0; ch < 2; ++ch) {
      const float x = out[2 * f + ch];
      // Smoothed square of the signal; fill_snapshot takes the root. The tiny constant keeps a
      // fading level out of the denormal range, where arithmetic can be slow.
      ms_[ch] += (x * x - ms_[ch]) * ms_coef_ + 1e-20f;
      // Rises at once and falls slowly. Here the constant is subtracted, so the decay ends at
      // exactly 0.
      peak_[ch] = std::max(std::max(std::fabs(x), peak_[ch] * peak_decay_) - 1e-20f, 0.0f);
    }
  }
}

void Deck::fill_snapshot(DeckSnapshot& snap) const {
  switch (state_) {
    case State::empty: snap.state = DeckPlayState::empty; break;
    case State::stopped: snap.state = DeckPlayState::stopped; break;
    case State::playing: snap.state = DeckPlayState::playing; break;
    // A deck still fading out for a pause already reports as paused.
    default: snap.state = DeckPlayState::paused; break;
  }
  snap.track = info_;
  snap.position_secs = track_ && track_->sample_rate != 0 ? reported_position() / track_->sample_rate : 0.0;
  snap.rate = rate_;
  snap.nudge_active = nudge_active_;
  // Reports the level that was set, not the smoothed one still on its way.
  snap.fader = fader_target_;
  snap.eq = {eq_.gain_db(EqBand::low), eq_.gain_db(EqBand::mid), eq_.gain_db(EqBand::high),
             eq_.killed(EqBand::low), eq_.killed(EqBand::mid), eq_.killed(EqBand::high)};
  snap.vu = {peak_[0], peak_[1], std::sqrt(std::max(ms_[0], 0.0f)), std::sqrt(std::max(ms_[1], 0.0f))};
  snap.keylock = keylock_;
  snap.stretch_delay_secs = engaged_ ? static_cast<double>(lead_) / engine_rate_ : 0.0;
  snap.late_frames = late_frames_;
  snap.beat_phase.reset();
  if (track_ && info_ && info_->beat_anchor_secs && info_->beat_interval_secs) {
    const double anchor = *info_->beat_anchor_secs, interval = *info_->beat_interval_secs;
    if (std::isfinite(interval) && interval > 0 && std::isfinite(anchor)) {
      // fmod keeps the sign of its first argument, so places before the anchor come out negative:
      // at 0.1 s with the anchor at 0.35 and an interval of 0.5 the phase is -0.5, which becomes
      // 0.5.
      double phase = std::fmod((snap.position_secs - anchor) / interval, 1.0);
      if (phase < 0) phase += 1.0;
      float p = static_cast<float>(phase);
      // A double just below 1 can round up to 1 as a float; it wraps to 0, so the phase stays
      // below 1.
      if (p >= 1.0f - 0x1p-25f || !(p >= 0)) p = 0.0f;
      snap.beat_phase = p;
    }
  }
}

}  // namespace tunevane::dj
