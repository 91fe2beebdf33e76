#include "dj-engine/deck.hpp"

#include <algorithm>
#include <cmath>

#include "dj-engine/resample.hpp"

namespace tunevane::dj {
namespace {

constexpr std::size_t kLeastInputFrames = 8603;
constexpr std::size_t kStretchCushion = 2048;

float step_towards(float current, float target, float step) {
  if (current < target) return std::min(current + step, target);
  if (current > target) return std::max(current - step, target);
  return current;
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

Deck::Deck(std::uint32_t engine_rate)
    : engine_rate_(std::max(static_cast<float>(engine_rate), 1.0f)),
      eq_(engine_rate_),
      fx_(engine_rate_),
      stretcher_(std::make_unique<TimeStretcher>(engine_rate_)) {
  fader_coef_ = 1.0f - std::exp(-1.0f / (0.008f * engine_rate_));
  ramp_step_ = 1.0f / std::max(0.003f * engine_rate_, 1.0f);
  peak_decay_ = std::exp(-1.0f / (0.3f * engine_rate_));
  ms_coef_ = 1.0f - std::exp(-1.0f / (0.05f * engine_rate_));
  li_ = stretcher_->input_latency();
  lo_ = stretcher_->output_latency();
  input_.assign(2 * std::max(li_, kLeastInputFrames), 0.0f);
  tail_.assign(2 * std::max<std::size_t>(lo_, 1), 0.0f);
}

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

void Deck::disengage() {
  engaged_ = false;
  stretcher_->reset();
  remainder_ = 0;
  primed_ = drained_ = false;
  pending_silence_ = 0;
}

void Deck::reset_transport(State state) {
  state_ = state;
  playhead_ = 0;
  reported_playhead_ = 0;
  ramp_ = ramp_target_ = 0;
  disengage();
}

void Deck::seek_to(double secs) {
  const double r = track_->sample_rate;
  const double frames = static_cast<double>(track_->frames());
  const double duration = r > 0 ? frames / r : 0;
  const double t = std::isnan(secs) ? 0.0 : std::clamp(secs, 0.0, duration);
  playhead_ = t * r;
  if (!std::isfinite(playhead_) || !(playhead_ > 0)) playhead_ = 0;
  disengage();
  if (state_ == State::playing) {
    ramp_ = 0;
    ramp_target_ = 1;
  } else if (state_ == State::pausing) {
    state_ = State::paused;
    ramp_ = ramp_target_ = 0;
  }
}

void Deck::set_keylock(bool enabled) {
  keylock_ = enabled;
  if (enabled || !engaged_ || master_rate_ != 1.0f || master_pitch_ != 0.0f) return;
  playhead_ = std::isfinite(reported_playhead_) && reported_playhead_ > 0 ? reported_playhead_ : 0;
  disengage();
  if (state_ == State::playing) {
    ramp_ = 0;
    ramp_target_ = 1;
  }
}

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
                     ramp_target_ = 1;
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

void Deck::update_transposition() {
  double p = std::pow(2.0, static_cast<double>(master_pitch_) / 12.0);
  if (!keylock_) p *= static_cast<double>(rate_ + nudge_);
  p = std::isfinite(p) ? std::clamp(p, 0.2, 5.0) : 1.0;
  if (p != transposition_) {
    transposition_ = p;
    stretcher_->set_transposition(p);
  }
}

std::size_t Deck::read_source(float* out, std::size_t k, double track_ratio) {
  const std::size_t silent = static_cast<std::size_t>(std::min<std::uint64_t>(k, pending_silence_));
  std::fill(out, out + 2 * silent, 0.0f);
  pending_silence_ -= silent;
  return silent + cubic_read(track_->samples.data(), track_->frames(), playhead_, track_ratio, out + 2 * silent,
                             k - silent);
}

std::size_t Deck::render_stretched(float* out, std::size_t n, float speed, double track_ratio) {
  const double h = std::isfinite(speed) ? std::clamp(static_cast<double>(speed), 0.05, 2.1) : 1.0;
  std::size_t m = 0;
  if (drained_) {
    m = 0;
  } else if (h == 1.0 && transposition_ == 1.0 && !primed_) {
    m = read_source(out, n, track_ratio);
  } else {
    bool skip_block = false;
    if (!primed_) {
      primed_ = true;
      const std::size_t got = read_source(input_.data(), li_, track_ratio);
      stretcher_->preroll(input_.data(), got, h);
      if (got == li_) {
        // Rubber Band's start delay already counts the output of the pre-roll: only that
        // much is thrown away, less a cushion, since it yields its output in hops.
        const std::size_t discard = lo_ > kStretchCushion ? lo_ - kStretchCushion : 0;
        for (std::size_t done = 0; done < discard && !skip_block;) {
          const std::size_t c = std::min({std::max<std::size_t>(lo_, 1), discard - done, std::size_t{4096}});
          const double want = static_cast<double>(c) * h + remainder_;
          const std::size_t g = static_cast<std::size_t>(want);
          remainder_ = want - static_cast<double>(g);
          const std::size_t r = read_source(input_.data(), g, track_ratio);
          if (r == g) {
            stretcher_->process(input_.data(), g, tail_.data(), c, h);
          } else {
            const std::size_t mm = std::min(c, static_cast<std::size_t>(static_cast<double>(r) / h));
            if (mm > 0) stretcher_->process(input_.data(), r, tail_.data(), mm, h);
            stretcher_->flush(tail_.data(), lo_);
            drained_ = true;
            skip_block = true;
          }
          done += c;
        }
      }
    }
    if (!skip_block) {
      const double want = static_cast<double>(n) * h + remainder_;
      const std::size_t g = static_cast<std::size_t>(want);
      remainder_ = want - static_cast<double>(g);
      const std::size_t r = read_source(input_.data(), g, track_ratio);
      if (r == g) {
        stretcher_->process(input_.data(), g, out, n, h);
        m = n;
      } else {
        drained_ = true;
        m = std::min(n, static_cast<std::size_t>(static_cast<double>(r) / h));
        if (m > 0) stretcher_->process(input_.data(), r, out, m, h);
        stretcher_->flush(tail_.data(), lo_);
        const std::size_t extra = std::min(lo_, n - m);
        std::copy_n(tail_.data(), 2 * extra, out + 2 * m);
        m += extra;
      }
    }
  }
  reported_playhead_ = std::min(reported_playhead_ + static_cast<double>(m) * speed * track_ratio,
                                static_cast<double>(track_->frames()));
  return m;
}

void Deck::render(float* out, std::size_t n, float* cue) {
  std::fill(out, out + 2 * n, 0.0f);
  if (cue) std::fill(cue, cue + 2 * n, 0.0f);
  if (state_ != State::playing && state_ != State::pausing) {
    for (std::size_t f = 0; f < n; ++f) {
      ramp_ = step_towards(ramp_, ramp_target_, ramp_step_);
      fader_ += (fader_target_ - fader_) * fader_coef_;
    }
    meter(out, n);
    return;
  }
  const float s = speed();
  const double t = static_cast<double>(track_->sample_rate) / static_cast<double>(engine_rate_);
  if (!engaged_ && (master_rate_ != 1.0f || (keylock_ && s != 1.0f) || master_pitch_ != 0.0f)) {
    reported_playhead_ = playhead_;
    const double ls = static_cast<double>(li_) * t;
    const double old = playhead_;
    playhead_ = std::max(playhead_ - ls, 0.0);
    pending_silence_ = static_cast<std::uint64_t>(std::llround(std::max(ls - old, 0.0) / t));
    stretcher_->reset();
    remainder_ = 0;
    primed_ = drained_ = false;
    ramp_ = 0;
    ramp_target_ = 1;
    engaged_ = true;
  }
  update_transposition();
  const std::size_t m = engaged_ ? render_stretched(out, n, s, t)
                                 : cubic_read(track_->samples.data(), track_->frames(), playhead_, t * s, out, n);
  eq_.process(out, n);
  fx_.process(out, n, info_ ? info_->beat_interval_secs : std::nullopt, s);
  finish_block(out, n, cue);
  if (m < n) {
    state_ = State::stopped;
    playhead_ = static_cast<double>(track_->frames());
    disengage();
    ramp_ = ramp_target_ = 0;
  } else if (state_ == State::pausing && ramp_ == ramp_target_) {
    state_ = State::paused;
  }
  meter(out, n);
}

void Deck::finish_block(float* out, std::size_t n, float* cue) {
  for (std::size_t f = 0; f < n; ++f) {
    ramp_ = step_towards(ramp_, ramp_target_, ramp_step_);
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
      ms_[ch] += (x * x - ms_[ch]) * ms_coef_ + 1e-20f;
      peak_[ch] = std::max(std::max(std::fabs(x), peak_[ch] * peak_decay_) - 1e-20f, 0.0f);
    }
  }
}

void Deck::fill_snapshot(DeckSnapshot& snap) const {
  switch (state_) {
    case State::empty: snap.state = DeckPlayState::empty; break;
    case State::stopped: snap.state = DeckPlayState::stopped; break;
    case State::playing: snap.state = DeckPlayState::playing; break;
    default: snap.state = DeckPlayState::paused; break;
  }
  snap.track = info_;
  snap.position_secs = track_ && track_->sample_rate != 0 ? reported_position() / track_->sample_rate : 0.0;
  snap.rate = rate_;
  snap.nudge_active = nudge_active_;
  snap.fader = fader_target_;
  snap.eq = {eq_.gain_db(EqBand::low), eq_.gain_db(EqBand::mid), eq_.gain_db(EqBand::high),
             eq_.killed(EqBand::low), eq_.killed(EqBand::mid), eq_.killed(EqBand::high)};
  snap.vu = {peak_[0], peak_[1], std::sqrt(std::max(ms_[0], 0.0f)), std::sqrt(std::max(ms_[1], 0.0f))};
  snap.keylock = keylock_;
  snap.beat_phase.reset();
  if (track_ && info_ && info_->beat_anchor_secs && info_->beat_interval_secs) {
    const double anchor = *info_->beat_anchor_secs, interval = *info_->beat_interval_secs;
    if (std::isfinite(interval) && interval > 0 && std::isfinite(anchor)) {
      double phase = std::fmod((snap.position_secs - anchor) / interval, 1.0);
      if (phase < 0) phase += 1.0;
      float p = static_cast<float>(phase);
      if (p >= 1.0f - 0x1p-25f || !(p >= 0)) p = 0.0f;
      snap.beat_phase = p;
    }
  }
}

}  // namespace tunevane::dj
