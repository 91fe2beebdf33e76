// One of the engine's two decks: transport, cubic reader, key lock, EQ, effects, fader,
// play/pause ramp, cue send and meters. Built on a host thread when the engine starts
// (the only place that allocates); then touched only by the output callback.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "dj-engine/engine_types.hpp"
#include "dj-engine/eq.hpp"
#include "dj-engine/fx.hpp"
#include "dj-engine/spsc_ring.hpp"
#include "dj-engine/stretch_ahead.hpp"

namespace tunevane::dj {

class Deck {
 public:
  enum class State : std::uint8_t { empty = 0, stopped = 1, playing = 2, pausing = 3, paused = 4 };

  explicit Deck(std::uint32_t engine_rate, StretchRun run = {});

  // Audio thread; wait-free.
  void apply_command(DeckCommand&& command, SpscRing<RetiredItem>& retire);
  // Audio thread; n ≤ 4096. Overwrites `out` (and `cue` when given).
  void render(float* out, std::size_t n, float* cue);

  void set_master_transform(float rate, float pitch) {
    master_rate_ = rate;
    master_pitch_ = pitch;
  }
  void fill_snapshot(DeckSnapshot& snap) const;

  State state() const { return state_; }
  double playhead() const { return playhead_; }
  // Where the deck is heard, or where a seek still fading out will put it.
  double reported_position() const {
    if (pending_seek_) return *pending_seek_;
    return engaged_ ? reported_playhead_ : playhead_;
  }
  float rate() const { return rate_; }
  float nudge() const { return nudge_; }
  bool stretch_engaged() const { return engaged_; }
  float ramp() const { return ramp_; }
  float transposition() const { return static_cast<float>(transposition_); }
  const DeckEq& eq() const { return eq_; }
  const DeckFx& fx() const { return fx_; }
  std::size_t input_latency() const { return li_; }
  std::size_t output_latency() const { return lo_; }
  // Frames the key lock's output comes after its start: its lead, heard as silence.
  std::size_t stretch_delay(std::size_t block_frames) const { return std::max(ahead_frames_, block_frames); }
  // Frames the key lock's worker did not have ready in time, heard as silence.
  std::uint64_t late_frames() const { return late_frames_; }
  // Any thread but the audio one, between callbacks: returns once the key lock's worker
  // has made everything asked of it (rendering faster than real time).
  void wait_for_stretch() const { stretch_->wait_idle(); }
  // The speed as heard: (rate + nudge) × master rate within 0.4 … 2.1.
  float speed() const;

 private:
  void retire(TrackRef track, SpscRing<RetiredItem>& retire);
  void retire(InfoRef info, SpscRing<RetiredItem>& retire);
  void reset_transport(State state);
  void disengage();
  double seek_target(double secs) const;
  void seek_to(double secs);
  void jump_to(double frames);
  void set_keylock(bool enabled);
  void leave_stretch();
  bool wants_stretch() const;
  void engage(double track_ratio);
  std::size_t read_source(float* out, std::size_t k, double track_ratio);
  std::size_t render_stretched(float* out, std::size_t n, float speed, double track_ratio);
  bool prime(double h, double track_ratio, std::size_t n);
  std::size_t take_input(std::size_t out_frames, double h);
  void queue_input(std::size_t out_frames, double h, double track_ratio);
  void advance_reported(std::size_t frames, float speed, double track_ratio);
  void update_transposition();
  void finish_block(float* out, std::size_t n, float* cue);
  void meter(const float* out, std::size_t n);

  float engine_rate_;
  TrackRef track_;
  InfoRef info_;
  State state_ = State::empty;
  double playhead_ = 0, reported_playhead_ = 0;
  float rate_ = 1, nudge_ = 0, master_rate_ = 1, master_pitch_ = 0;
  bool nudge_active_ = false, keylock_ = false, engaged_ = false;
  float fader_ = 1, fader_target_ = 1, fader_coef_;
  float ramp_ = 0, ramp_target_ = 0, ramp_step_;
  // A jump, or leaving the stretch, waits for the ramp to reach silence.
  std::optional<double> pending_seek_;
  bool leave_stretch_pending_ = false;
  float peak_[2] = {0, 0}, ms_[2] = {0, 0};
  float peak_decay_, ms_coef_;
  DeckEq eq_;
  DeckFx fx_;
  // key lock
  std::unique_ptr<StretchAhead> stretch_;
  std::size_t li_ = 0, lo_ = 0, ahead_frames_ = 0;
  std::size_t lead_ = 0;          // of the stretch now engaged
  std::size_t hold_ = 0;          // lead frames still to play as silence
  std::size_t quiet_frames_ = 0;  // of this block, leading frames the ramp waits over
  std::uint64_t late_frames_ = 0;
  std::vector<float> input_;
  double transposition_ = 1.0;
  double remainder_ = 0;
  bool primed_ = false, drained_ = false;
  std::uint64_t pending_silence_ = 0;
};

}  // namespace tunevane::dj
