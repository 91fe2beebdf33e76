// The pitch and tempo stage: changes a decoded song's key (semitones) and speed (a tempo
// factor) independently, by a short-time Fourier transform with an analysis hop of 128
// samples and the phase vocoder. Built on the assembling thread, then pulled by the output
// thread alone; after construction it allocates nothing. Pitch and tempo are fixed for its
// life: a change builds a new stage.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio-engine/phase_vocoder.hpp"
#include "audio-engine/sample_source.hpp"

namespace tunevane::audio {

inline constexpr float kMinTempo = 0.5f;
inline constexpr float kMaxTempo = 2.0f;
inline constexpr std::uint16_t kMaxStageChannels = 32;
inline constexpr std::uint32_t kMinSynthesisHop = 64;
inline constexpr std::uint32_t kMaxSynthesisHop = 1000;
inline constexpr std::size_t kBlocksPerRefill = 16;
inline constexpr std::size_t kPrimingFrames = 8;

// Output samples per channel between successive output frames: 128 / tempo rounded half
// away from zero, limited to 64..1000 (a negative or NaN quotient counts as 0).
std::uint32_t synthesis_hop(float tempo);

// The speed the stage really plays at, 128 / H, which differs slightly from the requested
// tempo (1.1 plays at 128/116). The playback position must advance by this, or lyrics drift.
float played_tempo(float tempo);

// Semitones to the vocoder's frequency multiplier, 2^(semitones/12).
float pitch_ratio(float semitones);

// Output frames per channel a new stage yields before the sound of its input frame
// `input_frame`: a frame's middle comes out where that frame's block, stretched to the
// synthesis hop, lands, plus the stage's own delay (896 frames at tempo 1). A chain that
// drops these starts with that input frame, fully formed, instead of with the priming.
std::uint64_t stage_output_frames_before(std::uint64_t input_frame, float tempo);

// The two constant windows: the analysis window w[n] = 0.5 (1 - fast_cos(2 pi n/1023)) and
// the synthesis window w[n] / sum(w^2).
const std::array<float, kVocoderFrameSize>& analysis_window();
const std::array<float, kVocoderFrameSize>& synthesis_window();

class PitchTempoSource final : public SampleSource {
 public:
  // Reads the inner source's channel count (0 taken as 1, at most 32) and rate once, limits
  // the tempo to 0.5..2.0 and allocates every buffer at its final size. The semitones are
  // taken as given.
  PitchTempoSource(std::unique_ptr<DecodedSource> inner, float semitones, float tempo);

  // Output thread.
  std::size_t read(float* out, std::size_t count) override;

  std::uint16_t channels() const override { return channels_; }
  std::uint32_t sample_rate() const override { return sample_rate_; }
  std::optional<std::size_t> frame_length() const override { return std::nullopt; }
  std::optional<Duration> total_duration() const override { return std::nullopt; }

  float semitones() const { return semitones_; }
  float tempo() const { return tempo_; }

 private:
  void prime();
  void refill();
  bool gather_block();
  void process_block(std::size_t channel, const float* block_input);

  std::unique_ptr<DecodedSource> inner_;
  float semitones_;
  float tempo_;
  // Both fixed for the stage's life (a change builds a new stage): worked out once.
  std::uint32_t hop_;
  float ratio_;
  std::uint32_t sample_rate_;
  std::uint16_t channels_;
  std::vector<std::unique_ptr<VocoderChannelState>> states_;
  std::vector<std::int16_t> raw_;       // channels x 128 samples as the inner source gave them
  std::vector<float> gather_;           // the same block as floats, interleaved
  std::vector<float> deinterleaved_;    // one channel's 128 samples of the block
  std::vector<float> block_outputs_;    // channels x 1024
  std::vector<float> output_;           // interleaved, capacity channels x 16 x 1000
  std::size_t output_length_ = 0;
  std::size_t read_index_ = 0;
  std::size_t gathered_ = 0;
  bool ended_ = false;
  bool primed_ = false;
};

}  // namespace tunevane::audio
