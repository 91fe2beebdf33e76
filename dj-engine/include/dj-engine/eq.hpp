// A deck's three-band EQ with kills: a fourth-order Linkwitz-Riley crossover at 250 Hz
// and 2.5 kHz, smoothed gains and 5 ms kill ramps. Audio thread only; allocates nothing.
#pragma once

#include <array>
#include <cstddef>

#include "dj-engine/engine_types.hpp"

namespace tunevane::dj {

// One second-order section in transposed direct form II, two channels.
struct Biquad {
  float b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  float z1[2] = {0, 0};
  float z2[2] = {0, 0};

  static Biquad low_pass(double freq, double q, double rate);
  static Biquad high_pass(double freq, double q, double rate);
  static Biquad all_pass(double freq, double q, double rate);
  void set_coefficients(const Biquad& c) { b0 = c.b0; b1 = c.b1; b2 = c.b2; a1 = c.a1; a2 = c.a2; }
  void clear() { z1[0] = z1[1] = z2[0] = z2[1] = 0; }
  // `guard_both` adds the denormal guard to both states (the filter) or the first (the EQ).
  float process(float x, int ch, bool guard_both) {
    const float y = b0 * x + z1[ch];
    z1[ch] = b1 * x - a1 * y + z2[ch] + 1e-20f;
    z2[ch] = b2 * x - a2 * y + (guard_both ? 1e-20f : 0.0f);
    return y;
  }
};

class DeckEq {
 public:
  explicit DeckEq(float rate);

  void set_gain_db(EqBand band, float gain_db);
  void set_kill(EqBand band, bool kill);
  float gain_db(EqBand band) const { return bands_[index(band)].db; }
  bool killed(EqBand band) const { return bands_[index(band)].kill; }

  // In place over n interleaved stereo frames.
  void process(float* samples, std::size_t n);

 private:
  struct Band {
    float db = 0, gain = 1, gain_target = 1, kill_current = 1, kill_target = 1;
    bool kill = false;
  };
  static std::size_t index(EqBand band) { return static_cast<std::size_t>(band) % 3; }

  std::array<Band, 3> bands_;
  // low: lp, lp, ap; split: hp, hp; mid: lp, lp; high: hp, hp
  std::array<Biquad, 9> sections_;
  float glide_;
  float kill_step_;
};

}  // namespace tunevane::dj
