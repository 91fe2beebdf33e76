/*
 * Runs a deck's audio in place through filter, flanger, delay and reverb, in that order. apply()
 * turns settings into targets, and the run_ methods glide towards them, so that a moved control or
 * a switched effect fades instead of jumping. Lines, phases and filter states persist between
 * calls, so blocks must arrive in playing order. The constructor allocates the delay memory once,
 * sized by the sample rate; process() only reads and writes it.
 */
#include "dj-engine/fx.hpp"

#include <algorithm>
#include <cmath>

namespace tunevane::dj {
namespace {

constexpr double kPi = 3.14159265358979323846;
// Lengths in samples at 44100 Hz: the first half of each table serves the left channel, the second
// half the right. Each right length is 23 more than its left partner, so the two sides echo
// differently.
constexpr std::array<std::size_t, 16> kCombs = {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617,
                                                1139, 1211, 1300, 1379, 1445, 1514, 1580, 1640};
constexpr std::array<std::size_t, 8> kAllpasses = {556, 441, 341, 225, 579, 464, 364, 248};

// Power-of-two lengths let `& mask` wrap an index, even one that went below zero in unsigned
// arithmetic.
std::size_t next_pow2(std::size_t n) {
  std::size_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

// Share of the remaining distance covered per sample, for a glide with a time constant of `secs`.
float coefficient(float secs, float r) { return 1.0f - std::exp(-1.0f / (secs * r)); }
float clamp01(float v) { return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f); }

}  // namespace

DeckFx::DeckFx(float rate) : r_(std::max(rate, 1.0f)) {
  c12_ = coefficient(0.012f, r_);
  c20_ = coefficient(0.02f, r_);
  c80_ = coefficient(0.08f, r_);
  flanger_len_ = next_pow2(static_cast<std::size_t>(0.0075f * r_) + 4);
  flanger_line_ = std::make_unique<float[]>(2 * flanger_len_);
  // Room for the longest delay of 4 s: at 48000 Hz, 192001 frames round up to 262144. The line
  // itself holds two samples per frame.
  delay_len_ = next_pow2(static_cast<std::size_t>(4.0f * r_) + 1);
  delay_line_ = std::make_unique<float[]>(2 * delay_len_);
  delay_time_ = delay_target_ = r_ / 2;
  auto scaled = [&](std::size_t len) {
    // Keeps the echo times the same at other rates: 1116 samples become 1214 at 48000 Hz.
    return std::max<std::size_t>(static_cast<std::size_t>(static_cast<double>(len) * r_ / 44100.0), 2);
  };
  for (std::size_t i = 0; i < combs_.size(); ++i) {
    combs_[i].len = scaled(kCombs[i]);
    combs_[i].data = std::make_unique<float[]>(combs_[i].len);
  }
  for (std::size_t i = 0; i < allpasses_.size(); ++i) {
    allpasses_[i].len = scaled(kAllpasses[i]);
    allpasses_[i].data = std::make_unique<float[]>(allpasses_[i].len);
  }
}

void DeckFx::apply(const FxSettings& fx) {
  settings_ = fx;
  // Position 0 is neutral, so switching the filter off, or a NaN, glides back there instead of
  // cutting it. That is why the wet target below needs no on/off test.
  filter_target_ = fx.filter_on ? (std::isnan(fx.filter) ? 0.0f : std::clamp(fx.filter, -1.0f, 1.0f)) : 0.0f;
  filter_mix_target_ = clamp01(fx.filter_wet);
  flanger_mix_target_ = fx.flanger_on ? clamp01(fx.flanger_wet) : 0.0f;
  flanger_depth_target_ = clamp01(fx.flanger_depth);
  delay_mix_target_ = fx.delay_on ? clamp01(fx.delay_wet) : 0.0f;
  // The factor keeps feedback below 1, so repeats die away even at the full setting.
  delay_feedback_target_ = 0.92f * clamp01(fx.delay_feedback);
  reverb_mix_target_ = fx.reverb_on ? clamp01(fx.reverb_wet) : 0.0f;
  reverb_feedback_target_ = 0.98f * clamp01(fx.reverb_size);
}

// An effect just switched off keeps the chain running until its mix, or the filter position, has
// glided below 1e-4; closing earlier would cut it off audibly.
bool DeckFx::gate_open() const {
  return settings_.filter_on || settings_.delay_on || settings_.reverb_on || settings_.flanger_on ||
         std::fabs(filter_pos_) >= 1e-4f || delay_mix_ >= 1e-4f || reverb_mix_ >= 1e-4f || flanger_mix_ >= 1e-4f;
}

void DeckFx::process(float* samples, std::size_t n, std::optional<double> beat_interval_secs, float speed) {
  if (!gate_open()) return;
  run_filter(samples, n);
  run_flanger(samples, n);
  run_delay(samples, n, beat_interval_secs, speed);
  run_reverb(samples, n);
}

void DeckFx::run_filter(float* samples, std::size_t n) {
  // One step for the whole block, equal to n single-sample steps of c12_.
  filter_pos_ += (filter_target_ - filter_pos_) * (1.0f - std::pow(1.0f - c12_, static_cast<float>(n)));
  // Around the centre the audio passes untouched. The filter states are cleared once on entry, so
  // old samples do not ring when the filter comes back.
  if (std::fabs(filter_pos_) < 0.02f) {
    if (filter_active_) {
      filter_[0].clear();
      filter_[1].clear();
      filter_active_ = false;
    }
    return;
  }
  filter_active_ = true;
  const double p = filter_pos_;
  // Left of centre is a low-pass falling from 20000 Hz to 60 Hz at -1; right is a high-pass rising
  // from 20 Hz to 8000 Hz at +1. Halfway gives about 1095 Hz and 400 Hz.
  const double freq = p < 0 ? 20000.0 * std::pow(0.003, -p) : 20.0 * std::pow(400.0, p);
  // The cap stays below half the sample rate, where the filter formulas stop working.
  const double norm = std::min(freq / r_, 0.497);
  const Biquad c = p < 0 ? Biquad::low_pass(norm, 0.9, 1.0) : Biquad::high_pass(norm, 0.9, 1.0);
  filter_[0].set_coefficients(c);
  filter_[1].set_coefficients(c);
  for (std::size_t f = 0; f < n; ++f) {
    filter_mix_ += (filter_mix_target_ - filter_mix_) * c20_;
    for (int ch = 0; ch < 2; ++ch) {
      const float x = samples[2 * f + ch];
      const float y = filter_[1].process(filter_[0].process(x, ch, true), ch, true);
      samples[2 * f + ch] = x + (y - x) * filter_mix_;
    }
  }
}

void DeckFx::run_flanger(float* samples, std::size_t n) {
  const std::size_t mask = flanger_len_ - 1;
  for (std::size_t f = 0; f < n; ++f) {
    flanger_phase_ += 0.28 / r_;
    flanger_phase_ -= std::floor(flanger_phase_);
    flanger_depth_ += (flanger_depth_target_ - flanger_depth_) * c20_;
    const float lfo = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * kPi * flanger_phase_));
    // The delay sweeps between 0.8 ms and at most 7.5 ms. At 48000 Hz the low end is 38.4 samples,
    // so k = 38, g = 0.4, and the output blends 0.6 of one sample with 0.4 of the next older one.
    const float d = 0.0008f * r_ + (0.0075f * r_ - 0.0008f * r_) * flanger_depth_ * lfo;
    const std::size_t k = static_cast<std::size_t>(d);
    const float g = d - static_cast<float>(k);
    flanger_mix_ += (flanger_mix_target_ - flanger_mix_) * c20_;
    for (int ch = 0; ch < 2; ++ch) {
      const float x = samples[2 * f + ch];
      // The tiny constant, here and in the other feedback loops, keeps decaying values out of the
      // subnormal range, where arithmetic can be very slow.
      flanger_line_[2 * flanger_at_ + ch] = x + 0.35f * flanger_last_[ch] + 1e-20f;
      const float a = flanger_line_[2 * ((flanger_at_ - k) & mask) + ch];
      const float b = flanger_line_[2 * ((flanger_at_ - k - 1) & mask) + ch];
      const float y = (1 - g) * a + g * b;
      flanger_last_[ch] = y;
      samples[2 * f + ch] = x + flanger_mix_ * y;
    }
    flanger_at_ = (flanger_at_ + 1) & mask;
  }
}

void DeckFx::run_delay(float* samples, std::size_t n, std::optional<double> beat_interval_secs, float speed) {
  // Faster playback shortens the beat: 0.5 s at speed 1.25 lasts 0.4 s, and 0.75 beats of that are
  // 0.3 s, or 14400 frames at 48000 Hz. With no known beat, 0.5 s is used.
  const double beat = beat_interval_secs ? *beat_interval_secs / std::max(static_cast<double>(speed), 0.05) : 0.5;
  double secs = beat * std::max(static_cast<double>(settings_.delay_beats), 0.125);
  secs = std::isnan(secs) ? 0.5 : std::clamp(secs, 0.05, 4.0);
  delay_target_ = static_cast<float>(std::min(secs * r_, static_cast<double>(delay_len_ - 2)));
  // Coefficient of a one-pole low-pass at 3500 Hz. It sits inside the feedback loop, so each
  // repeat is duller than the one before.
  const float u = std::exp(static_cast<float>(-2.0 * kPi * 3500.0 / r_));
  const std::size_t mask = delay_len_ - 1;
  for (std::size_t f = 0; f < n; ++f) {
    delay_time_ += (delay_target_ - delay_time_) * c80_;
    // At least 1, because the line is read before the current slot is written: 0 would fetch audio
    // from a whole line length ago.
    const std::size_t k = static_cast<std::size_t>(std::max(delay_time_, 1.0f));
    delay_mix_ += (delay_mix_target_ - delay_mix_) * c20_;
    delay_feedback_ += (delay_feedback_target_ - delay_feedback_) * c20_;
    for (int ch = 0; ch < 2; ++ch) {
      const float x = samples[2 * f + ch];
      const float y = delay_line_[2 * ((delay_at_ - k) & mask) + ch];
      delay_lp_[ch] = y + u * (delay_lp_[ch] - y) + 1e-20f;
      delay_line_[2 * delay_at_ + ch] = x + delay_feedback_ * delay_lp_[ch];
      samples[2 * f + ch] = x + delay_mix_ * delay_lp_[ch];
    }
    delay_at_ = (delay_at_ + 1) & mask;
  }
}

void DeckFx::run_reverb(float* samples, std::size_t n) {
  for (std::size_t f = 0; f < n; ++f) {
    reverb_mix_ += (reverb_mix_target_ - reverb_mix_) * c20_;
    reverb_feedback_ += (reverb_feedback_target_ - reverb_feedback_) * c20_;
    const float input = (samples[2 * f] + samples[2 * f + 1]) * 0.015f;
    for (int ch = 0; ch < 2; ++ch) {
      float s = 0;
      for (std::size_t c = 0; c < 8; ++c) {
        // Eight combs run in parallel from the same mono input. The damping weights 0.22 and 0.78
        // add up to 1, so the loop gain stays at reverb_feedback_, whose target is at most 0.98.
        Line& comb = combs_[8 * ch + c];
        const float o = comb.data[comb.at];
        comb.damp = comb.damp * 0.22f + o * 0.78f + 1e-20f;
        comb.data[comb.at] = input + comb.damp * reverb_feedback_;
        if (++comb.at == comb.len) comb.at = 0;
        s += o;
      }
      for (std::size_t a = 0; a < 4; ++a) {
        // Four all-passes in series smear the comb echoes into a denser tail without favouring a
        // pitch.
        Line& ap = allpasses_[4 * ch + a];
        const float b = ap.data[ap.at];
        ap.data[ap.at] = b * 0.5f + s + 1e-20f;
        s = b - s;
        if (++ap.at == ap.len) ap.at = 0;
      }
      samples[2 * f + ch] += s * reverb_mix_;
    }
  }
}

}  // namespace tunevane::dj
