/*
 * Splits stereo audio into low, mid and high bands at 250 Hz and 2500 Hz, weighs each band and
 * adds them up again. The Biquad factories compute filter coefficients, which the DeckEq
 * constructor arranges into nine sections. set_gain_db() and set_kill() only move targets;
 * process() walks the current values towards them frame by frame, so that a change does not click.
 */
#include "dj-engine/eq.hpp"

#include <algorithm>
#include <cmath>

namespace tunevane::dj {
namespace {

constexpr double kPi = 3.14159265358979323846;

struct Shared {
  double cos_w, alpha, a0;
};

Shared shared_terms(double freq, double q, double rate) {
  const double w = 2.0 * kPi * freq / rate;
  const double alpha = std::sin(w) / (2.0 * q);
  return {std::cos(w), alpha, 1.0 + alpha};
}

// Callers pass b terms already divided by a0, while the a terms are divided here.
Biquad with_poles(const Shared& s, double b0, double b1, double b2) {
  Biquad b;
  b.b0 = static_cast<float>(b0);
  b.b1 = static_cast<float>(b1);
  b.b2 = static_cast<float>(b2);
  b.a1 = static_cast<float>(-2.0 * s.cos_w / s.a0);
  b.a2 = static_cast<float>((1.0 - s.alpha) / s.a0);
  return b;
}

float step_towards(float current, float target, float step) {
  if (current < target) return std::min(current + step, target);
  if (current > target) return std::max(current - step, target);
  return current;
}

}  // namespace

Biquad Biquad::low_pass(double freq, double q, double rate) {
  const Shared s = shared_terms(freq, q, rate);
  return with_poles(s, (1 - s.cos_w) / 2 / s.a0, (1 - s.cos_w) / s.a0, (1 - s.cos_w) / 2 / s.a0);
}

Biquad Biquad::high_pass(double freq, double q, double rate) {
  const Shared s = shared_terms(freq, q, rate);
  return with_poles(s, (1 + s.cos_w) / 2 / s.a0, -(1 + s.cos_w) / s.a0, (1 + s.cos_w) / 2 / s.a0);
}

Biquad Biquad::all_pass(double freq, double q, double rate) {
  const Shared s = shared_terms(freq, q, rate);
  // The numerator is the denominator reversed (b0 = a2, b1 = a1, b2 = 1), which leaves levels
  // alone and shifts only phase.
  return with_poles(s, (1 - s.alpha) / s.a0, -2 * s.cos_w / s.a0, 1.0);
}

DeckEq::DeckEq(float rate) {
  const double r = std::max(rate, 1.0f);
  const double q = 1.0 / std::sqrt(2.0);
  const Biquad lp_low = Biquad::low_pass(250, q, r);
  const Biquad hp_low = Biquad::high_pass(250, q, r);
  const Biquad lp_high = Biquad::low_pass(2500, q, r);
  const Biquad hp_high = Biquad::high_pass(2500, q, r);
  // Two equal Butterworth sections in a row make a fourth-order Linkwitz-Riley slope. Low does not
  // pass the 2500 Hz split, so an all-pass gives it the phase shift that mid plus high picks up
  // there, and the bands add up flat.
  sections_ = {lp_low, lp_low, Biquad::all_pass(2500, q, r), hp_low, hp_low, lp_high, lp_high, hp_high, hp_high};
  glide_ = 1.0f - std::exp(-1.0f / (0.008f * static_cast<float>(r)));
  // A kill runs in a straight line over 5 ms, about 240 steps of 1/240 at 48000 Hz, and lands on
  // exactly 0 or 1.
  kill_step_ = 1.0f / std::max(0.005f * static_cast<float>(r), 1.0f);
}

void DeckEq::set_gain_db(EqBand band, float gain_db) {
  Band& b = bands_[index(band)];
  b.db = std::clamp(gain_db, -26.0f, 6.0f);
  // clamp() lets a NaN through, so it is replaced before the target is computed.
  if (std::isnan(gain_db)) b.db = 0.0f;
  b.gain_target = std::pow(10.0f, b.db / 20.0f);
}

void DeckEq::set_kill(EqBand band, bool kill) {
  // Kept apart from the gain, so lifting a kill returns to the level that was set.
  Band& b = bands_[index(band)];
  b.kill = kill;
  b.kill_target = kill ? 0.0f : 1.0f;
}

void DeckEq::process(float* samples, std::size_t n) {
  for (std::size_t f = 0; f < n; ++f) {
    for (Band& b : bands_) {
      b.kill_current = step_towards(b.kill_current, b.kill_target, kill_step_);
      b.gain += (b.gain_target - b.gain) * glide_;
    }
    const float wl = bands_[0].gain * bands_[0].kill_current;
    const float wm = bands_[1].gain * bands_[1].kill_current;
    const float wh = bands_[2].gain * bands_[2].kill_current;
    for (int ch = 0; ch < 2; ++ch) {
      const float x = samples[2 * f + ch];
      const float low = sections_[2].process(sections_[1].process(sections_[0].process(x, ch, false), ch, false), ch, false);
      const float split = sections_[4].process(sections_[3].process(x, ch, false), ch, false);
      const float mid = sections_[6].process(sections_[5].process(split, ch, false), ch, false);
      const float high = sections_[8].process(sections_[7].process(split, ch, false), ch, false);
      samples[2 * f + ch] = low * wl + mid * wm + high * wh;
    }
  }
}

}  // namespace tunevane::dj
