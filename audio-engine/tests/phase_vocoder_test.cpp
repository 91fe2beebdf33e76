/*
 * Checks the vocoder from its transforms upward: the complex, real and inverse real FFTs are
 * compared with a slow double-precision DFT, then the cosine approximation with the library, then
 * whole frames of phase_vocoder_frame. The frame tests mostly send noise or a tone through
 * run_frames, which keeps one channel state from call to call, because each frame's phases build
 * on those of the frame before. They judge the output by its spectrum or its samples, and by the
 * phases and frequencies left in the state.
 */
#include "audio-engine/phase_vocoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "vocoder_fft.hpp"

namespace tunevane::audio {
namespace {

using cd = std::complex<double>;

// Sums the definition directly, in n squared steps. A sign of -1 gives the forward transform and
// +1 the inverse; neither is scaled, so a caller that inverts must divide by n itself.
std::vector<cd> naive_dft(const std::vector<cd>& x, int sign) {
  const std::size_t n = x.size();
  std::vector<cd> out(n);
  for (std::size_t k = 0; k < n; ++k) {
    cd sum = 0;
    for (std::size_t m = 0; m < n; ++m) {
      // Reducing k * m modulo n first keeps the angle within one turn, where cos and sin lose no
      // precision to a large argument.
      const double angle = sign * 2.0 * std::numbers::pi * static_cast<double>((k * m) % n) / static_cast<double>(n);
      sum += x[m] * cd(std::cos(angle), std::sin(angle));
    }
    out[k] = sum;
  }
  return out;
}

// A fixed seed gives the same samples on each run, so a failure can be repeated; different seeds
// keep real and imaginary parts unrelated.
std::vector<float> random_samples(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> out(n);
  for (auto& v : out) v = dist(gen);
  return out;
}

// The largest bin sets the tolerance of the transform tests: float rounding error grows with the
// level of the whole signal, so a per-bin relative limit would fail on bins that happen to be
// small.
double max_abs(const std::vector<cd>& v) {
  double m = 0;
  for (auto c : v) m = std::max(m, std::abs(c));
  return m;
}

TEST(VocoderFft, ComplexTransformMatchesTheNaiveDft) {
  const auto re = random_samples(512, 1), im = random_samples(512, 2);
  std::vector<Complex> data(512);
  std::vector<cd> x(512);
  for (int i = 0; i < 512; ++i) {
    data[i] = {re[i], im[i]};
    x[i] = cd(re[i], im[i]);
  }
  detail::fft512(data.data());
  const auto expected = naive_dft(x, -1);
  const double scale = max_abs(expected);
  for (int k = 0; k < 512; ++k) {
    EXPECT_NEAR(data[k].re, expected[k].real(), 2e-5 * scale) << k;
    EXPECT_NEAR(data[k].im, expected[k].imag(), 2e-5 * scale) << k;
  }
}

// For real input, bins 0 and 512 have no imaginary part, so the two real values can share one slot
// and 1024 floats hold the whole spectrum in place. Code that reads slot 0 as an ordinary complex
// bin would mix the two.
TEST(VocoderFft, RealTransformPacksDcAndNyquistIntoSlotZero) {
  auto frame = random_samples(1024, 3);
  std::vector<cd> x(frame.begin(), frame.end());
  const auto expected = naive_dft(x, -1);
  detail::real_fft1024(frame.data());
  const auto* slots = reinterpret_cast<const Complex*>(frame.data());
  const double scale = max_abs(expected);
  EXPECT_NEAR(slots[0].re, expected[0].real(), 2e-5 * scale);
  EXPECT_NEAR(slots[0].im, expected[512].real(), 2e-5 * scale);
  for (int k = 1; k < 512; ++k) {
    EXPECT_NEAR(slots[k].re, expected[k].real(), 2e-5 * scale) << k;
    EXPECT_NEAR(slots[k].im, expected[k].imag(), 2e-5 * scale) << k;
  }
}

// The synthesis spectrum mirrors itself, so the inverse reads only its lower half: the
// upper half is filled with noise here and must not matter.
TEST(VocoderFft, RealInverseIsTheScaledInverseDftOfTheMirroredSpectrum) {
  const auto re = random_samples(513, 4), im = random_samples(513, 5), noise = random_samples(1024, 6);
  std::vector<Complex> data(1024);
  std::vector<cd> x(1024);
  for (int k = 0; k <= 512; ++k) {
    // Bins 0 and 512 are their own mirror images, so they must be real for the signal to be real.
    const float imag = (k == 0 || k == 512) ? 0.0f : im[k];
    data[k] = {re[k], imag};
    x[k] = cd(re[k], imag);
    if (k > 0 && k < 512) x[1024 - k] = std::conj(x[k]);
  }
  for (int k = 513; k < 1024; ++k) data[k] = {noise[k], noise[1023 - k]};
  detail::inverse_real_fft1024(data.data());
  auto expected = naive_dft(x, +1);
  // The reference sum is unscaled, while the inverse under test already includes the factor
  // 1/1024.
  for (auto& v : expected) v /= 1024.0;
  const double scale = max_abs(expected);
  for (int n = 0; n < 1024; ++n) {
    EXPECT_NEAR(data[n].re, expected[n].real(), 2e-5 * scale) << n;
    // The imaginary parts must be exactly zero, not merely small as rounding would leave them.
    EXPECT_EQ(data[n].im, 0.0f) << n;
  }
}

TEST(FastCos, IsExactAtTheQuarterTurnsAndCloseEverywhere) {
  EXPECT_EQ(fast_cos(0.0f), 1.0f);
  EXPECT_NEAR(fast_cos(1.5707964f), 0.0f, 1e-6f);
  EXPECT_EQ(fast_cos(3.1415927f), -1.0f);
  double worst = 0;
  // Covers -20 to 20 radians, a little over three turns each way, so the reduction to one turn is
  // tested as well as the curve within it.
  for (int i = -20000; i <= 20000; ++i) {
    const float x = static_cast<float>(i) * 0.001f;
    worst = std::max(worst, std::fabs(static_cast<double>(fast_cos(x)) - std::cos(static_cast<double>(x))));
    EXPECT_NEAR(fast_sin(x), std::sin(x), 0.0012) << x;
  }
  EXPECT_LT(worst, 0.0012);
  EXPECT_GT(worst, 0.0009);  // it is an approximation, not the library cosine
}

// Feeds consecutive frames of `signal` (hop 128, analysis-windowed by a plain Hann window)
// and returns the synthesized frames.
struct FrameRun {
  VocoderChannelState state;
  std::vector<std::vector<float>> inputs, outputs;
};

// Continues from the state already in `run` and appends to its lists, so one call with many frames
// and many calls with one frame give the same history. The signal must hold at least (frames - 1)
// * 128 + 1024 samples.
void run_frames(FrameRun& run, const std::vector<float>& signal, int frames, float ratio, float hop) {
  for (int f = 0; f < frames; ++f) {
    std::vector<float> input(1024);
    for (int n = 0; n < 1024; ++n) {
      const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / 1023.0);
      input[n] = static_cast<float>(signal[f * 128 + n] * w);
    }
    std::copy(input.begin(), input.end(), run.state.analysis_frame.begin());
    const auto& out = phase_vocoder_frame(run.state, ratio, hop, 48000.0f);
    std::vector<float> real(1024);
    // Copies the real parts out before the next frame is processed.
    for (int n = 0; n < 1024; ++n) real[n] = out[n].re;
    run.inputs.push_back(std::move(input));
    run.outputs.push_back(std::move(real));
  }
}

// The frame a perfect identity would give: the input without bins 0, 511, 512 and 513, and
// without the bins whose measured frequency lies outside (0, 512), which are silenced.
std::vector<double> without_cleared_bins(const std::vector<float>& frame, const VocoderChannelState& measured) {
  auto spectrum = naive_dft(std::vector<cd>(frame.begin(), frame.end()), -1);
  for (int k : {0, 511, 512, 513}) spectrum[k] = 0;
  for (int k = 1; k < 511; ++k) {
    // The mirror bin is cleared with its partner, or the inverse would no longer be real. The
    // negated test also drops a frequency that is NaN.
    if (!(measured.true_frequency[k] > 0.0f && measured.true_frequency[k] < 512.0f)) spectrum[k] = spectrum[1024 - k] = 0;
  }
  const auto back = naive_dft(spectrum, +1);
  std::vector<double> out(1024);
  for (int n = 0; n < 1024; ++n) out[n] = back[n].real() / 1024.0;
  return out;
}

TEST(PhaseVocoder, RatioOneAtTheAnalysisHopGivesBackEveryFrame) {
  const auto signal = random_samples(128 * 12 + 1024, 6);
  FrameRun run;
  // Runs one frame at a time because the expected frame depends on the frequencies measured for
  // that very frame, and the state holds just the latest ones.
  for (int f = 0; f < 12; ++f) {
    const std::vector<float> shifted(signal.begin() + f * 128, signal.end());
    run_frames(run, shifted, 1, 1.0f, 128.0f);
    const auto expected = without_cleared_bins(run.inputs[f], run.state);
    double worst = 0, peak = 0;
    for (int n = 0; n < 1024; ++n) {
      worst = std::max(worst, std::fabs(run.outputs[f][n] - expected[n]));
      peak = std::max(peak, std::fabs(expected[n]));
    }
    // The only loss is the cosine approximation of the synthesis.
    EXPECT_LT(worst, 0.003 * peak) << "frame " << f;
  }
  std::size_t kept = 0;
  for (int k = 1; k < 511; ++k) kept += run.state.true_frequency[k] > 0.0f && run.state.true_frequency[k] < 512.0f;
  // At least 501 of the 510 bins must survive; otherwise the comparison above could pass with most
  // of the spectrum removed from both sides.
  EXPECT_GT(kept, 500u);
  // Each output bin's phase is its analysed bin's phase: the measured advance, exactly.
  for (int j = 1; j < 511; ++j) {
    // The remainder folds the difference to the nearest whole turn, so phases just either side of
    // pi count as close.
    const float diff = std::remainder(run.state.synthesis_phase[j] - run.state.previous_phase[j], 6.2831855f);
    EXPECT_NEAR(diff, 0.0f, 2e-3f) << j;
  }
}

// A bin with no energy still has a phase and therefore a measured frequency. With phase 0 in bin
// 5, the expected advance of 5 * pi/4 wraps to a deviation of +3 bins, giving frequency 8, so its
// output phase moves although its amplitude is zero.
TEST(PhaseVocoder, SilenceStaysSilentWhileThePhasesAdvance) {
  VocoderChannelState state;
  const auto& out = phase_vocoder_frame(state, 1.3f, 100.0f, 44100.0f);
  for (const auto& c : out) {
    EXPECT_EQ(c.re, 0.0f);
    EXPECT_EQ(c.im, 0.0f);
  }
  int advanced = 0;
  for (float phase : state.synthesis_phase) advanced += phase != 0.0f;
  EXPECT_GT(advanced, 100);
}

TEST(PhaseVocoder, StoredOutputPhasesStayWrappedForTheLongestHop) {
  const auto signal = random_samples(128 * 6 + 1024, 7);
  FrameRun run;
  // At hop 1000 a bin near the top advances by about 499 turns per frame (1000 * 511 / 1024), so
  // the phase must be wrapped over many turns, not corrected by one.
  run_frames(run, signal, 6, 1.4f, 1000.0f);
  for (float phase : run.state.synthesis_phase) {
    EXPECT_GE(phase, -3.1415927f);
    EXPECT_LT(phase, 3.1415927f);
  }
}

TEST(PhaseVocoder, OutputNeverCarriesDcOrNyquist) {
  for (float ratio : {0.5f, 0.8409f, 1.0f, 1.4142f, 2.0f}) {
    const auto signal = random_samples(128 * 4 + 1024, 8);
    FrameRun run;
    run_frames(run, signal, 4, ratio, 128.0f);
    const auto& frame = run.outputs.back();
    double dc = 0, nyquist = 0, energy = 0;
    for (int n = 0; n < 1024; ++n) {
      dc += frame[n];
      // Alternating signs are the cosine of bin 512, so this sum is the Nyquist bin just as the
      // plain sum is bin 0.
      nyquist += (n % 2 == 0 ? 1 : -1) * frame[n];
      energy += std::fabs(frame[n]);
    }
    EXPECT_LT(std::fabs(dc), 1e-4 * energy) << ratio;
    EXPECT_LT(std::fabs(nyquist), 1e-4 * energy) << ratio;
  }
}

TEST(PhaseVocoder, LoweringTheKeySilencesBinsWhoseSourceIsPastTheTop) {
  // Half the ratio reads bins j/0.5: every output bin from 256 up has no source.
  const auto signal = random_samples(128 * 10 + 1024, 9);
  FrameRun run;
  run_frames(run, signal, 10, 0.5f, 128.0f);
  const auto& frame = run.outputs.back();
  const auto spectrum = naive_dft(std::vector<cd>(frame.begin(), frame.end()), -1);
  double low = 0, high = 0;
  // The two ranges stop short of bin 256 on both sides, leaving out the bins around the edge.
  for (int k = 1; k < 250; ++k) low = std::max(low, std::abs(spectrum[k]));
  for (int k = 258; k < 512; ++k) high = std::max(high, std::abs(spectrum[k]));
  EXPECT_LT(high, 1e-4 * low);
}

TEST(PhaseVocoder, ASteadyToneMovesByTheRatio) {
  // A tone on bin 60.25 analysed over many frames lands on bin 60.25 x ratio.
  std::vector<float> signal(128 * 40 + 1024);
  for (std::size_t i = 0; i < signal.size(); ++i) signal[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 60.25 * i / 1024.0));
  for (float ratio : {0.75f, 1.5f}) {
    FrameRun run;
    run_frames(run, signal, 40, ratio, 128.0f);
    const auto& frame = run.outputs.back();
    const auto spectrum = naive_dft(std::vector<cd>(frame.begin(), frame.end()), -1);
    int peak = 1;
    for (int k = 1; k < 512; ++k) {
      if (std::abs(spectrum[k]) > std::abs(spectrum[peak])) peak = k;
    }
    // The expected places are 45.19 and 90.38, so the strongest whole bin may differ by the
    // fraction.
    EXPECT_NEAR(peak, 60.25 * ratio, 1.0) << ratio;
    // The measured frequency of the tone's own bin is the tone's, not the bin's centre.
    EXPECT_NEAR(run.state.true_frequency[60], 60.25, 0.01);
  }
}

}  // namespace
}  // namespace tunevane::audio
