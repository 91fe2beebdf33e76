// A deck's four effects in their order: bipolar filter, flanger, beat-synced delay and
// reverb. Every control glides; a switched-off effect fades its mix out. Lines are made
// when the deck is built; the audio thread only reads and writes them.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>

#include "dj-engine/eq.hpp"
#include "dj-engine/engine_types.hpp"

namespace tunevane::dj {

class DeckFx {
 public:
  explicit DeckFx(float rate);

  void apply(const FxSettings& fx);
  const FxSettings& settings() const { return settings_; }

  // In place over n stereo frames; `beat_interval_secs` from the loaded track, `speed`
  // the deck's speed as heard.
  void process(float* samples, std::size_t n, std::optional<double> beat_interval_secs, float speed);

  std::size_t flanger_frames() const { return flanger_len_; }
  std::size_t delay_frames() const { return delay_len_; }
  std::size_t comb_frames(std::size_t i) const { return combs_[i].len; }
  // The delay's target in frames, as the last block set it.
  float delay_target_frames() const { return delay_target_; }
  float delay_feedback_target() const { return delay_feedback_target_; }
  float reverb_feedback_target() const { return reverb_feedback_target_; }

 private:
  struct Line {
    std::unique_ptr<float[]> data;
    std::size_t len = 0;
    std::size_t at = 0;
    float damp = 0;
  };
  bool gate_open() const;
  void run_filter(float* samples, std::size_t n);
  void run_flanger(float* samples, std::size_t n);
  void run_delay(float* samples, std::size_t n, std::optional<double> beat_interval_secs, float speed);
  void run_reverb(float* samples, std::size_t n);

  float r_;
  float c12_, c20_, c80_;
  FxSettings settings_;
  float filter_pos_ = 0, filter_target_ = 0, filter_mix_ = 1, filter_mix_target_ = 1;
  bool filter_active_ = false;
  std::array<Biquad, 2> filter_;
  float flanger_mix_ = 0, flanger_mix_target_ = 0, flanger_depth_ = 0.65f, flanger_depth_target_ = 0.65f;
  double flanger_phase_ = 0;
  float flanger_last_[2] = {0, 0};
  std::unique_ptr<float[]> flanger_line_;
  std::size_t flanger_len_ = 0, flanger_at_ = 0;
  float delay_mix_ = 0, delay_mix_target_ = 0, delay_feedback_ = 0.45f, delay_feedback_target_ = 0.45f;
  float delay_time_, delay_target_;
  float delay_lp_[2] = {0, 0};
  std::unique_ptr<float[]> delay_line_;
  std::size_t delay_len_ = 0, delay_at_ = 0;
  float reverb_mix_ = 0, reverb_mix_target_ = 0, reverb_feedback_ = 0.84f, reverb_feedback_target_ = 0.84f;
  std::array<Line, 16> combs_;     // eight left, eight right
  std::array<Line, 8> allpasses_;  // four left, four right
};

}  // namespace tunevane::dj
