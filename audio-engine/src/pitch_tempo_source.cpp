// Real-time code after construction: read() never locks, allocates, logs or blocks.
#include "audio-engine/pitch_tempo_source.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tunevane::audio {
namespace {

// Maps 16-bit samples onto [-1, 1): -32768 becomes exactly -1 and 32767 lands just under 1.
constexpr float kSampleScale = 1.0f / 32768.0f;

struct Windows {
  std::array<float, kVocoderFrameSize> analysis{};
  std::array<float, kVocoderFrameSize> synthesis{};
};

Windows make_windows() {
  Windows w;
  for (std::size_t n = 0; n < kVocoderFrameSize; ++n) {
    // Dividing by the last index rather than the length makes the window symmetric: n = 0 and n =
    // 1023 both fall where the cosine is 1, so both ends fade to about zero.
    const float position = static_cast<float>(n) / 1023.0f;
    w.analysis[n] = 0.5f * (1.0f - fast_cos(6.2831855f * position));
  }
  float sum_of_squares = 0.0f;
  for (float v : w.analysis) sum_of_squares += v * v;
  // Over one frame the products of the two windows sum to 1, so frames overlapping every H samples
  // add up to about 1 / H. process_block() multiplies by the hop to bring the level back to 1 at
  // any tempo.
  for (std::size_t n = 0; n < kVocoderFrameSize; ++n) w.synthesis[n] = w.analysis[n] / sum_of_squares;
  return w;
}

const Windows& windows() {
  static const Windows w = make_windows();
  return w;
}

// Built at program start so that the first pull on the output thread finds it ready.
[[maybe_unused]] const Windows& kWindowsAtStart = windows();

}  // namespace

// A slower tempo gives a longer hop: before the limits apply, 0.8 gives 160, and 1.5 gives 85.33,
// rounded to 85. A negative or NaN tempo fails the test below and ends at the smallest hop.
std::uint32_t synthesis_hop(float tempo) {
  const float quotient = std::round(128.0f / tempo);
  std::uint32_t hop = 0;
  if (quotient > 0.0f) {
    // Casting a float beyond the 32-bit range is undefined, so huge quotients, and the infinity
    // from a tempo of zero, are caught before the cast.
    hop = quotient >= 4294967295.0f ? 4294967295u : static_cast<std::uint32_t>(quotient);
  }
  return std::clamp(hop, kMinSynthesisHop, kMaxSynthesisHop);
}

// Rounding the hop shifts the tempo a little: asked for 1.5, a hop of 85 plays at 128 / 85, about
// 1.506.
float played_tempo(float tempo) {
  return static_cast<float>(kAnalysisHop) / static_cast<float>(synthesis_hop(std::clamp(tempo, kMinTempo, kMaxTempo)));
}

float pitch_ratio(float semitones) { return std::exp2(semitones / 12.0f); }

std::uint64_t stage_output_frames_before(std::uint64_t input_frame, float tempo) {
  // Block b's frame holds the input from 128 b - 896 on, and its middle (512 in) comes out
  // at b H + 512.
  constexpr double kMiddle = kVocoderFrameSize / 2.0;
  constexpr double kNewestBlock = kVocoderFrameSize - kAnalysisHop;
  const double hop = synthesis_hop(std::clamp(tempo, kMinTempo, kMaxTempo));
  // With a hop of 128, input frame 2048 gives 2048 + 896 - 512 = 2432, and adding 512 puts it at
  // output frame 2944.
  return static_cast<std::uint64_t>(
      std::llround((static_cast<double>(input_frame) + kNewestBlock - kMiddle) * hop / kAnalysisHop + kMiddle));
}

const std::array<float, kVocoderFrameSize>& analysis_window() { return windows().analysis; }
const std::array<float, kVocoderFrameSize>& synthesis_window() { return windows().synthesis; }

// The later initialisers read inner_, semitones_ and tempo_, so the class must declare those
// members first. `inner` must not be null.
PitchTempoSource::PitchTempoSource(std::unique_ptr<DecodedSource> inner, float semitones, float tempo)
    : inner_(std::move(inner)),
      semitones_(semitones),
      tempo_(std::clamp(tempo, kMinTempo, kMaxTempo)),
      hop_(synthesis_hop(tempo_)),
      ratio_(pitch_ratio(semitones_)),
      sample_rate_(inner_->sample_rate()),
      channels_(std::clamp<std::uint16_t>(inner_->channels(), 1, kMaxStageChannels)) {
  states_.reserve(channels_);
  for (std::uint16_t c = 0; c < channels_; ++c) states_.push_back(std::make_unique<VocoderChannelState>());
  raw_.assign(channels_ * kAnalysisHop, 0);
  gather_.assign(channels_ * kAnalysisHop, 0.0f);
  deinterleaved_.assign(kAnalysisHop, 0.0f);
  block_outputs_.assign(channels_ * kVocoderFrameSize, 0.0f);
  // Sized for the largest hop, so refill() can write a full set of blocks at any tempo without
  // growing the buffer.
  output_.assign(channels_ * kBlocksPerRefill * kMaxSynthesisHop, 0.0f);
}

std::size_t PitchTempoSource::read(float* out, std::size_t count) {
  if (!primed_) prime();
  std::size_t written = 0;
  while (written < count) {
    if (read_index_ == output_length_) {
      // The end is checked only once the buffer is drained, because the refill that meets the end
      // may still have left finished blocks to play.
      if (ended_) break;
      refill();
      if (output_length_ == 0) break;
    }
    const std::size_t n = std::min(count - written, output_length_ - read_index_);
    std::memcpy(out + written, output_.data() + read_index_, n * sizeof(float));
    read_index_ += n;
    written += n;
  }
  return written;
}

// Runs silent blocks through every channel to settle the vocoder state. Their output is never
// queued; the next process_block() call overwrites it.
void PitchTempoSource::prime() {
  std::fill(deinterleaved_.begin(), deinterleaved_.end(), 0.0f);
  for (std::size_t c = 0; c < channels_; ++c) {
    for (std::size_t i = 0; i < kPrimingFrames; ++i) process_block(c, deinterleaved_.data());
  }
  primed_ = true;
}

void PitchTempoSource::refill() {
  output_length_ = 0;
  read_index_ = 0;
  for (std::size_t b = 0; b < kBlocksPerRefill; ++b) {
    // Blocks finished earlier in this refill stay counted in output_length_, so read() still
    // delivers them after the end.
    if (!gather_block()) {
      ended_ = true;
      return;
    }
    for (std::size_t c = 0; c < channels_; ++c) {
      for (std::size_t k = 0; k < kAnalysisHop; ++k) deinterleaved_[k] = gather_[k * channels_ + c];
      process_block(c, deinterleaved_.data());
    }
    float* dst = output_.data() + output_length_;
    for (std::size_t k = 0; k < hop_; ++k) {
      for (std::size_t c = 0; c < channels_; ++c) *dst++ = block_outputs_[c * kVocoderFrameSize + k];
    }
    output_length_ += hop_ * channels_;
    // Without this reset the next gather_block() would see a full block and convert the same
    // samples again.
    gathered_ = 0;
  }
}

// Collects one block of channels x 128 samples; false when the inner source ends first
// (the incomplete block is dropped).
bool PitchTempoSource::gather_block() {
  const std::size_t want = raw_.size();
  while (gathered_ < want) {
    // The inner source may answer in pieces; gathered_ keeps the place until the block is whole,
    // and only a zero read counts as the end.
    const std::size_t got = inner_->read(raw_.data() + gathered_, want - gathered_);
    if (got == 0) return false;
    gathered_ += got;
  }
  for (std::size_t i = 0; i < want; ++i) gather_[i] = static_cast<float>(raw_[i]) * kSampleScale;
  return true;
}

// Takes in kAnalysisHop new samples and gives out `hop` finished ones; that difference is what
// changes the tempo, while ratio_ carries the pitch.
void PitchTempoSource::process_block(std::size_t channel, const float* block_input) {
  VocoderChannelState& s = *states_[channel];
  const std::uint32_t hop = hop_;
  const auto& w = analysis_window();
  const auto& ws = synthesis_window();
  constexpr std::size_t keep = kVocoderFrameSize - kAnalysisHop;
  std::memmove(s.input_history.data(), s.input_history.data() + kAnalysisHop, keep * sizeof(float));
  std::memcpy(s.input_history.data() + keep, block_input, kAnalysisHop * sizeof(float));
  for (std::size_t n = 0; n < kVocoderFrameSize; ++n) s.analysis_frame[n] = s.input_history[n] * w[n];

  const auto& frame = phase_vocoder_frame(s, ratio_, static_cast<float>(hop), static_cast<float>(sample_rate_));

  // Drops the samples handed out last time and clears room at the tail, which must happen before
  // the new frame is added.
  std::memmove(s.output_accumulator.data(), s.output_accumulator.data() + hop,
               (kVocoderFrameSize - hop) * sizeof(float));
  std::fill(s.output_accumulator.end() - hop, s.output_accumulator.end(), 0.0f);
  const float weight = static_cast<float>(hop);
  for (std::size_t n = 0; n < kVocoderFrameSize; ++n) s.output_accumulator[n] += (ws[n] * frame[n].re) * weight;
  // Only the first `hop` samples are complete: the next frame starts after them, while the rest
  // still await later overlaps.
  std::memcpy(block_outputs_.data() + channel * kVocoderFrameSize, s.output_accumulator.data(), hop * sizeof(float));
}

}  // namespace tunevane::audio
