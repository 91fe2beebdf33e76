// The real-time heart of the engine: the output callback turns the two decks into the
// master bus (crossfader, master gain, aux input, limiter, clip, meters) and the cue mix,
// and the cue callback plays that mix on a second device at its own rate. Both run on
// the stream threads: no lock, no allocation, no freeing, no waiting. Everything they
// touch is made on the engine thread before the streams start.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "dj-engine/deck.hpp"
#include "dj-engine/engine_types.hpp"
#include "dj-engine/spsc_ring.hpp"
#include "dj-engine/triple_buffer.hpp"

namespace tunevane::dj {

inline constexpr std::size_t kCommandRingCapacity = 256;
inline constexpr std::size_t kRetireRingCapacity = 512;
inline constexpr std::size_t kAuxRingCapacity = 65536;
inline constexpr std::size_t kCueRingCapacity = 16384;
inline constexpr std::size_t kChunkSamples = 8192;
inline constexpr float kLimiterCeiling = 0.8912509f;

// The rings and buffer the host and the callbacks share; made by the starter.
struct EngineRings {
  SpscRing<EngineCommand> commands{kCommandRingCapacity};
  SpscRing<RetiredItem> retired{kRetireRingCapacity};
  SpscRing<float> aux_master{kAuxRingCapacity};
  SpscRing<float> aux_cue{kAuxRingCapacity};
};

// Reads one aux ring as a small jitter buffer.
class AuxReader {
 public:
  explicit AuxReader(SpscRing<float>& ring) : ring_(ring) {}
  // Adds up to `frames` queued frames into `bus`. Audio thread.
  void mix_into(float* bus, std::size_t frames);

 private:
  SpscRing<float>& ring_;
  bool primed_ = false;
};

// A peak limiter over whole chunks with a 50 ms release.
struct ChunkLimiter {
  float gain = 1, reported = 1, release = 0;
  void run(float* samples, std::size_t frames);
};

class Mixer {
 public:
  Mixer(std::uint32_t rate, EngineRings& rings, const StretchRun& stretch_run = {});

  // Engine thread, before the streams run.
  void attach_cue(SpscRing<float>* ring, std::shared_ptr<std::atomic<bool>> alive, TextRef device_name,
                  std::uint32_t cue_rate);
  void set_cue_status(bool configured, TextRef error, TextRef device_name);
  void set_device_name(TextRef name) { device_name_ = std::move(name); }
  // The output stream's thread, before its first callback.
  void set_scheduling(const ThreadScheduling& scheduling) { scheduling_ = scheduling; }
  // Makes the snapshot buffer from the present state. Engine thread, before the streams.
  TripleBuffer<EngineSnapshot>& start_snapshots();

  // Audio thread.
  void output_callback(float* buffer, std::size_t samples);

  void build_snapshot(EngineSnapshot& snap) const;
  const Deck& deck(std::size_t i) const { return *decks_[i]; }
  // Any thread but the audio one, between callbacks: returns once both decks' key-lock
  // workers have made everything asked of them (rendering faster than real time).
  void wait_for_stretch() const {
    for (const auto& d : decks_) d->wait_for_stretch();
  }
  std::uint32_t rate() const { return rate_; }
  float crossfader_position() const { return xf_; }
  float limiter_gain() const { return master_limiter_.reported; }

 private:
  void apply(EngineCommand&& command);
  void mix_chunk(float* out, std::size_t frames);

  std::uint32_t rate_;
  EngineRings& rings_;
  std::array<std::unique_ptr<Deck>, 2> decks_;
  std::vector<float> render_[2];
  std::vector<float> cue_send_[2];
  std::vector<float> cue_bus_;
  std::vector<float> cue_aux_;
  AuxReader aux_master_;
  AuxReader aux_cue_;
  float glide_, ms_coef_, peak_decay_;
  float xf_ = 0.5f, xf_target_ = 0.5f;
  CrossfaderCurve curve_ = CrossfaderCurve::constant_power;
  float gain_ = 1, gain_target_ = 1;
  float master_rate_ = 1, master_pitch_ = 0;
  ChunkLimiter master_limiter_, cue_limiter_;
  float peak_[2] = {0, 0}, ms_[2] = {0, 0};
  float send_[2] = {0, 0}, send_target_[2] = {0, 0};
  bool cue_flag_[2] = {false, false};
  float blend_ = 0, blend_target_ = 0;
  SpscRing<float>* cue_ring_ = nullptr;
  std::shared_ptr<std::atomic<bool>> cue_alive_;
  std::uint32_t cue_rate_ = 0;
  bool cue_configured_ = false;
  TextRef cue_error_, cue_device_, device_name_;
  ThreadScheduling scheduling_;
  std::unique_ptr<TripleBuffer<EngineSnapshot>> snapshots_;
};

// The cue stream's callback: reads the cue ring, resampling when the rates differ.
class CueCallback {
 public:
  CueCallback(SpscRing<float>& ring, std::uint32_t output_rate, std::uint32_t cue_rate);
  // Audio thread.
  void operator()(float* buffer, std::size_t samples);
  double step() const { return step_; }

 private:
  SpscRing<float>& ring_;
  double step_;
  double phase_ = 0;
  float history_[4] = {0, 0, 0, 0};
  std::size_t history_count_ = 0;
  std::vector<float> scratch_;
};

}  // namespace tunevane::dj
