// The vocoder's per-bin steps are computed with fast, vectorised forms of atan2, hypot and
// fmod. This pins the frames they give against the same steps done with the library
// functions, frame after frame over seconds of a song-like signal, so that neither a
// wrong octant, a remainder one turn off nor a slowly drifting phase can creep in.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "audio-engine/phase_vocoder.hpp"
#include "audio-engine/pitch_tempo_source.hpp"
#include "vocoder_fft.hpp"

namespace tunevane::audio {
namespace {

constexpr float kPi = 3.1415927f;
constexpr float kTwoPi = 6.2831855f;

// The per-bin steps with the library's hypot, atan2 and fmod; the transforms are the
// vocoder's own, pinned by their tests against the plain DFT.
void library_analyse(VocoderChannelState& s) {
  const auto* slots = reinterpret_cast<const Complex*>(s.analysis_frame.data());
  for (unsigned i = 0; i < kVocoderBins; ++i) {
    s.magnitude[i] = std::hypot(slots[i].re, slots[i].im);
    const float phi = std::atan2(slots[i].im, slots[i].re);
    const float delta = phi - s.previous_phase[i];
    s.previous_phase[i] = phi;
    const float t = (static_cast<float>(i) * -0.7853982f + delta) + kPi;
    const float w = std::fmod(t, kTwoPi);
    s.true_frequency[i] = ((w < 0.0f ? w + kTwoPi : w) + -kPi) * 1.2732395f + static_cast<float>(i);
  }
}

void library_synthesise(VocoderChannelState& s, float ratio, float hop, float rate) {
  const float step = hop * 0.0061359233f;
  for (unsigned j = 0; j < kVocoderBins; ++j) {
    const float p = static_cast<float>(j) * (1.0f / ratio);
    const unsigned si = p > 0.0f ? static_cast<unsigned>(p) : 0u;
    const float f = p - static_cast<float>(si);
    const float m_a = si <= 511 ? s.magnitude[si] : 0.0f, f_a = si <= 511 ? s.true_frequency[si] : 0.0f;
    const float m_b = si + 1 <= 511 ? s.magnitude[si + 1] : 0.0f, f_b = si + 1 <= 511 ? s.true_frequency[si + 1] : 0.0f;
    const float nu = (f_b * f + f_a * (1.0f - f)) * ratio;
    const float theta = step * nu + s.synthesis_phase[j];
    const float r = std::fmod(theta + kPi, kTwoPi);
    s.synthesis_phase[j] = (r < 0.0f ? r + kTwoPi : r) + -kPi;
    float a = (1.0f - f) * m_a + f * m_b;
    if (nu <= 0.0f || (nu * rate) * 0.0009765625f >= rate * 0.5f) a = 0.0f;
    s.spectrum[j] = {a * fast_cos(theta), a * fast_sin(theta)};
  }
  s.spectrum[0] = s.spectrum[511] = s.spectrum[512] = {};
  for (unsigned k = 1; k < kVocoderBins; ++k) s.spectrum[kVocoderFrameSize - k] = {s.spectrum[k].re, -s.spectrum[k].im};
}

const std::array<Complex, kVocoderFrameSize>& library_frame(VocoderChannelState& s, float ratio, float hop, float rate) {
  detail::real_fft1024(s.analysis_frame.data());
  library_analyse(s);
  library_synthesise(s, ratio, hop, rate);
  detail::inverse_real_fft1024(s.spectrum.data());
  return s.spectrum;
}

// A chord that glides a little, over quiet noise: strong partials to track and weak bins
// whose phases land anywhere, near the wrap edges too.
std::vector<float> song_like(std::size_t n, float rate) {
  std::mt19937 gen(11);
  std::normal_distribution<float> noise(0.0f, 0.003f);
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double v = 0.3 * std::sin(2 * std::numbers::pi * 220.0 * t) + 0.2 * std::sin(2 * std::numbers::pi * 277.2 * t) +
                     0.15 * std::sin(2 * std::numbers::pi * 329.6 * t * (1.0 + 0.002 * std::sin(t * 5)));
    out[i] = static_cast<float>(v) + noise(gen);
  }
  return out;
}

TEST(PhaseVocoderPin, FramesStayWithTheLibraryStepsOverSecondsOfPlay) {
  struct Case {
    float semitones;
    float hop;
  };
  const Case cases[] = {{2.0f, 128.0f}, {3.0f, 116.0f}, {-4.0f, 142.0f}, {0.0f, 142.0f}, {6.0f, 64.0f}, {-6.0f, 256.0f}};
  constexpr float kRate = 48000.0f;
  constexpr int kFrames = 1500;  // 4 s at the analysis hop
  const std::vector<float> signal = song_like(kFrames * 128 + 1024, kRate);
  for (const Case& c : cases) {
    const float ratio = std::exp2(c.semitones / 12.0f);
    VocoderChannelState fast, library;
    double worst = 0.0, peak = 0.0, worst_phase = 0.0;
    for (int f = 0; f < kFrames; ++f) {
      for (int n = 0; n < 1024; ++n) {
        const float v = signal[f * 128 + n] * analysis_window()[n];
        fast.analysis_frame[n] = v;
        library.analysis_frame[n] = v;
      }
      const auto& got = phase_vocoder_frame(fast, ratio, c.hop, kRate);
      const auto& want = library_frame(library, ratio, c.hop, kRate);
      for (int n = 0; n < 1024; ++n) {
        worst = std::max(worst, static_cast<double>(std::fabs(got[n].re - want[n].re)));
        peak = std::max(peak, static_cast<double>(std::fabs(want[n].re)));
      }
      for (unsigned j = 0; j < kVocoderBins; ++j) {
        ASSERT_GE(fast.synthesis_phase[j], -kPi);
        ASSERT_LT(fast.synthesis_phase[j], kPi);
      }
    }
    for (unsigned j = 1; j < 511; ++j) {
      if (library.magnitude[j] < 1.0f) continue;  // the bins that carry the chord
      const double d = std::remainder(fast.synthesis_phase[j] - library.synthesis_phase[j], 2 * std::numbers::pi);
      worst_phase = std::max(worst_phase, std::fabs(d));
    }
    // The cosine approximation alone is good to about 1e-3 of the level.
    EXPECT_LT(worst, 1e-4 * peak) << c.semitones << " semitones, hop " << c.hop << ": " << worst << " of " << peak;
    EXPECT_LT(worst_phase, 1e-3) << c.semitones << " semitones, hop " << c.hop;
  }
}

// The fast steps keep the library's answers at the edges: the signs of zero in atan2 (a
// frame of zeros keeps every phase at 0 or pi exactly as the library gives them) and
// bins exactly on an axis.
TEST(PhaseVocoderPin, EdgeFramesMatchTheLibraryExactly) {
  std::vector<std::vector<float>> frames;
  frames.emplace_back(1024, 0.0f);
  std::vector<float> impulse(1024, 0.0f);
  impulse[0] = 1.0f;
  frames.push_back(impulse);
  std::vector<float> negative(1024, 0.0f);
  negative[0] = -0.5f;
  frames.push_back(negative);
  std::vector<float> alternating(1024);
  for (int n = 0; n < 1024; ++n) alternating[n] = (n % 2 ? -0.25f : 0.25f);
  frames.push_back(alternating);
  for (size_t which = 0; which < frames.size(); ++which) {
    VocoderChannelState fast, library;
    for (int n = 0; n < 1024; ++n) fast.analysis_frame[n] = library.analysis_frame[n] = frames[which][n];
    (void)phase_vocoder_frame(fast, 1.25f, 100.0f, 44100.0f);
    (void)library_frame(library, 1.25f, 100.0f, 44100.0f);
    for (unsigned i = 0; i < kVocoderBins; ++i) {
      EXPECT_NEAR(fast.previous_phase[i], library.previous_phase[i], 1e-6f) << "frame " << which << " bin " << i;
      EXPECT_NEAR(fast.magnitude[i], library.magnitude[i], 1e-6f * std::max(1.0f, library.magnitude[i]));
    }
  }
}

}  // namespace
}  // namespace tunevane::audio
