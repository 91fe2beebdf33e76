// Phase-vocoder pitch shifter: one channel's 1024-sample frame in, the re-pitched frame out.
// Runs on whichever thread pulls the pitch and tempo stage (the output thread); it takes no
// lock, allocates nothing and cannot fail. Every channel has a record of its own.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>

namespace tunevane::audio {

inline constexpr std::size_t kVocoderFrameSize = 1024;
inline constexpr std::size_t kVocoderBins = 512;
inline constexpr std::size_t kAnalysisHop = 128;

// A complex value as two floats, real part first.
struct Complex {
  float re = 0.0f;
  float im = 0.0f;
};

// Everything one channel needs from one frame to the next, plus its scratch space. Create
// it value-initialised (all zeros); a fresh record measures its first phase differences
// against zero phases.
struct VocoderChannelState {
  // The caller's sliding window of the last 1024 input samples, newest last.
  std::array<float, kVocoderFrameSize> input_history{};
  // On entry the windowed frame; the vocoder uses it as working space.
  std::array<float, kVocoderFrameSize> analysis_frame{};
  // The caller's overlap-add buffer, oldest sample first.
  std::array<float, kVocoderFrameSize> output_accumulator{};
  // Phase of each bin in the previous frame (radians, as atan2 gives it).
  std::array<float, kVocoderBins> previous_phase{};
  // Running output phase of each output bin, kept in [-pi, pi).
  std::array<float, kVocoderBins> synthesis_phase{};
  // The synthesis spectrum, then the synthesized frame in the real parts.
  std::array<Complex, kVocoderFrameSize> spectrum{};
  std::array<float, kVocoderBins> magnitude{};
  // Measured frequency of each analysed bin, in bins (cycles per 1024 samples).
  std::array<float, kVocoderBins> true_frequency{};
  // Where each output bin reads the analysed ones for the ratio `source_ratio`: the lower
  // bin and the fraction towards the next. Made at the first frame and again when the
  // ratio changes, as they depend on nothing else.
  bool sources_made = false;
  float source_ratio = 0.0f;
  std::array<unsigned, kVocoderBins> source_bin{};
  std::array<float, kVocoderBins> source_fraction{};
};

// Re-pitches the windowed frame in `state.analysis_frame` by `ratio` (a frequency multiplier,
// 2^(semitones/12)) for a synthesis hop of `synthesis_hop` output samples, at `sample_rate`
// hertz. Returns `state.spectrum`, whose real parts are the synthesized frame; the caller
// weights them with its synthesis window and overlap-adds them.
const std::array<Complex, kVocoderFrameSize>& phase_vocoder_frame(VocoderChannelState& state, float ratio,
                                                                  float synthesis_hop, float sample_rate);

// The cosine approximation used for every sine and cosine of the synthesis and for the
// stage's windows: exact at 0, pi/2 and pi, within about 0.0011 of the true cosine.
inline float fast_cos(float x) {
  float u = x * 0.15915494f;
  u = u - (std::floor(u + 0.25f) + 0.25f);
  const float y = ((std::fabs(u) - 0.5f) * 16.0f) * u;
  return (std::fabs(y) - 1.0f) * (0.225f * y) + y;
}

inline float fast_sin(float x) { return fast_cos(x + -1.5707964f); }

}  // namespace tunevane::audio
