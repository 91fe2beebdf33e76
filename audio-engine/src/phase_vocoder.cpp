// Phase vocoder and its fixed-size transforms. Real-time code: nothing here locks,
// allocates, logs or blocks.
#include "audio-engine/phase_vocoder.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <utility>

#include "vocoder_fft.hpp"

namespace tunevane::audio {
namespace {

constexpr float kPi = 3.1415927f;
constexpr float kTwoPi = 6.2831855f;
constexpr float kQuarterPi = 0.7853982f;
constexpr float kFourOverPi = 1.2732395f;
constexpr float kPhaseStepPerHop = 0.0061359233f;  // 2 pi / 1024

struct Tables {
  // sin_table[m] = -sin(2 pi m / 1024) for m = 1..255; every factor of both transform
  // sizes is read from it.
  std::array<float, 256> sin_table{};
  std::array<Complex, 512> w1024{};
  std::array<std::uint16_t, 512> bit_reverse{};
};

Tables make_tables() {
  Tables t;
  for (unsigned m = 1; m < 256; ++m) {
    t.sin_table[m] = static_cast<float>(-std::sin(2.0 * 3.14159265358979323846 * m / 1024.0));
  }
  // Cosines come from the same table read backwards: cos(2 pi k/1024) = sin(2 pi (256-k)/1024).
  for (unsigned k = 0; k < 512; ++k) {
    Complex w;
    if (k == 0) {
      w = {1.0f, 0.0f};
    } else if (k < 256) {
      w = {-t.sin_table[256 - k], t.sin_table[k]};
    } else if (k == 256) {
      w = {0.0f, -1.0f};
    } else {
      w = {t.sin_table[k - 256], t.sin_table[512 - k]};
    }
    t.w1024[k] = w;
  }
  for (unsigned i = 0; i < 512; ++i) {
    unsigned r = 0;
    for (unsigned b = 0; b < 9; ++b) r |= ((i >> b) & 1u) << (8 - b);
    t.bit_reverse[i] = static_cast<std::uint16_t>(r);
  }
  return t;
}

const Tables kTables = make_tables();

inline Complex mul(Complex a, Complex b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }

// Radix-2 butterflies of one stage: blocks of `len` points, factor stride in the 1024 table.
void radix2_stage(Complex* d, unsigned len, unsigned stride) {
  const unsigned half = len / 2;
  for (unsigned start = 0; start < 512; start += len) {
    Complex* a = d + start;
    Complex* b = a + half;
    for (unsigned j = 0; j < half; ++j) {
      const Complex t = mul(b[j], kTables.w1024[j * stride]);
      b[j] = {a[j].re - t.re, a[j].im - t.im};
      a[j] = {a[j].re + t.re, a[j].im + t.im};
    }
  }
}

// The first two stages have the factors 1 and -i only, so they are done as one
// straight-line radix-4 pass.
void first_two_stages(Complex* d) {
  for (unsigned s = 0; s < 512; s += 4) {
    const Complex x0 = d[s], x1 = d[s + 1], x2 = d[s + 2], x3 = d[s + 3];
    const Complex a0 = {x0.re + x1.re, x0.im + x1.im};
    const Complex a1 = {x0.re - x1.re, x0.im - x1.im};
    const Complex b0 = {x2.re + x3.re, x2.im + x3.im};
    const Complex b1 = {x2.re - x3.re, x2.im - x3.im};
    // b1 times -i is (b1.im, -b1.re).
    d[s] = {a0.re + b0.re, a0.im + b0.im};
    d[s + 2] = {a0.re - b0.re, a0.im - b0.im};
    d[s + 1] = {a1.re + b1.im, a1.im - b1.re};
    d[s + 3] = {a1.re - b1.im, a1.im + b1.re};
  }
}

// The vocoder's wrap of a phase advance into [-pi, pi), in its own operation order.
inline float wrap_phase(float theta) {
  const float r = std::fmod(theta + kPi, kTwoPi);
  return (r < 0.0f ? r + kTwoPi : r) + -kPi;
}

void analyse(VocoderChannelState& s) {
  const auto* slots = reinterpret_cast<const Complex*>(s.analysis_frame.data());
  for (unsigned i = 0; i < kVocoderBins; ++i) {
    const float re = slots[i].re;
    const float im = slots[i].im;
    s.magnitude[i] = std::hypot(re, im);
    const float phi = std::atan2(im, re);
    const float delta = phi - s.previous_phase[i];
    s.previous_phase[i] = phi;
    const float t = (static_cast<float>(i) * -kQuarterPi + delta) + kPi;
    const float w = std::fmod(t, kTwoPi);
    const float d = (w < 0.0f ? w + kTwoPi : w) + -kPi;
    s.true_frequency[i] = d * kFourOverPi + static_cast<float>(i);
  }
}

// The analysed bin an output bin reads from. A position that is negative or not a number
// reads bin 0; one far beyond the bins reads nothing.
inline unsigned source_index(float p) {
  if (!(p > 0.0f)) return 0;
  if (p >= 1.0e6f) return 1000000u;
  return static_cast<unsigned>(p);
}

void synthesise(VocoderChannelState& s, float ratio, float synthesis_hop, float sample_rate) {
  const float phase_step = synthesis_hop * kPhaseStepPerHop;
  const float q = 1.0f / ratio;
  const float upper = sample_rate * 0.5f;
  for (unsigned j = 0; j < kVocoderBins; ++j) {
    const float p = static_cast<float>(j) * q;
    const unsigned si = source_index(p);
    const float f = si >= 1000000u ? 0.0f : p - static_cast<float>(si);
    const float m_a = si <= 511 ? s.magnitude[si] : 0.0f;
    const float f_a = si <= 511 ? s.true_frequency[si] : 0.0f;
    const float m_b = si + 1 <= 511 ? s.magnitude[si + 1] : 0.0f;
    const float f_b = si + 1 <= 511 ? s.true_frequency[si + 1] : 0.0f;
    float nu = (f_b * f + f_a * (1.0f - f)) * ratio;
    // A ratio of infinity or zero (an absurd shift) must not leave a NaN in the running
    // phase for ever: such a bin is silent and does not advance.
    if (!std::isfinite(nu)) nu = 0.0f;
    const float theta = phase_step * nu + s.synthesis_phase[j];
    s.synthesis_phase[j] = wrap_phase(theta);
    float a = (1.0f - f) * m_a + f * m_b;
    if (nu <= 0.0f || (nu * sample_rate) * 0.0009765625f >= upper) a = 0.0f;
    s.spectrum[j] = {a * fast_cos(theta), a * fast_sin(theta)};
  }
  s.spectrum[0] = {};
  s.spectrum[511] = {};
  s.spectrum[512] = {};
  for (unsigned k = 1; k < kVocoderBins; ++k) {
    s.spectrum[kVocoderFrameSize - k] = {s.spectrum[k].re, -s.spectrum[k].im};
  }
}

}  // namespace

namespace detail {

Complex twiddle1024(unsigned k) { return kTables.w1024[k]; }

void fft512(Complex* data) {
  for (unsigned i = 0; i < 512; ++i) {
    const unsigned r = kTables.bit_reverse[i];
    if (r > i) std::swap(data[i], data[r]);
  }
  first_two_stages(data);
  for (unsigned len = 8; len <= 512; len *= 2) radix2_stage(data, len, 1024 / len);
}

void real_fft1024(float* samples) {
  auto* z = reinterpret_cast<Complex*>(samples);
  fft512(z);
  const Complex z0 = z[0];
  // Slots k and 512-k are built from the same two values, so each pair is done together.
  for (unsigned k = 1; k <= 256; ++k) {
    const unsigned kc = 512 - k;
    const Complex a = z[k];
    const Complex b = z[kc];
    auto split = [](Complex zk, Complex zc, Complex w) {
      const Complex fe = {(zk.re + zc.re) * 0.5f, (zk.im - zc.im) * 0.5f};
      // (zk - conj(zc)) / 2i
      const Complex diff = {zk.re - zc.re, zk.im + zc.im};
      const Complex fo = {diff.im * 0.5f, -diff.re * 0.5f};
      const Complex t = mul(w, fo);
      return Complex{fe.re + t.re, fe.im + t.im};
    };
    z[k] = split(a, b, kTables.w1024[k]);
    if (kc != k) z[kc] = split(b, a, kTables.w1024[kc]);
  }
  z[0] = {z0.re + z0.im, z0.re - z0.im};
}

void inverse_fft1024(Complex* data, Complex* scratch) {
  // Reversing the bin order turns the forward transform into the inverse one.
  for (unsigned k = 1; k < 512; ++k) std::swap(data[k], data[1024 - k]);
  for (unsigned m = 0; m < 512; ++m) scratch[m] = data[2 * m + 1];
  for (unsigned m = 1; m < 512; ++m) data[m] = data[2 * m];
  fft512(data);
  fft512(scratch);
  constexpr float kScale = 0.0009765625f;
  for (unsigned k = 0; k < 512; ++k) {
    const Complex e = data[k];
    const Complex t = mul(kTables.w1024[k], scratch[k]);
    data[k] = {(e.re + t.re) * kScale, (e.im + t.im) * kScale};
    data[k + 512] = {(e.re - t.re) * kScale, (e.im - t.im) * kScale};
  }
}

}  // namespace detail

const std::array<Complex, kVocoderFrameSize>& phase_vocoder_frame(VocoderChannelState& state, float ratio,
                                                                  float synthesis_hop, float sample_rate) {
  detail::real_fft1024(state.analysis_frame.data());
  analyse(state);
  synthesise(state, ratio, synthesis_hop, sample_rate);
  // The analysis frame is free once the bins are measured: it is the inverse's scratch.
  detail::inverse_fft1024(state.spectrum.data(), reinterpret_cast<Complex*>(state.analysis_frame.data()));
  return state.spectrum;
}

}  // namespace tunevane::audio
