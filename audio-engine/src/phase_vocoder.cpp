// Phase vocoder and its fixed-size transforms. Real-time code: nothing here locks,
// allocates, logs or blocks.
#include "audio-engine/phase_vocoder.hpp"

#include <algorithm>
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
  // The factors of the radix-2 stages of 8..512 points, each stage's run laid out in the
  // order its butterflies read them, so the inner loop walks memory straight through.
  std::array<Complex, 508> stage_factors{};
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
  unsigned at = 0;
  for (unsigned len = 8; len <= 512; len *= 2)
    for (unsigned j = 0; j < len / 2; ++j) t.stage_factors[at++] = t.w1024[j * (1024 / len)];
  for (unsigned i = 0; i < 512; ++i) {
    unsigned r = 0;
    for (unsigned b = 0; b < 9; ++b) r |= ((i >> b) & 1u) << (8 - b);
    t.bit_reverse[i] = static_cast<std::uint16_t>(r);
  }
  return t;
}

const Tables kTables = make_tables();

inline Complex mul(Complex a, Complex b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }

// Radix-2 butterflies of one stage: blocks of `len` points with the stage's factors. The
// points are read as plain floats, real and imaginary parts side by side, so that the
// compiler turns the inner loop into vector code.
void radix2_stage(Complex* d, unsigned len, const Complex* factors) {
  const unsigned half = len / 2;
  const float* __restrict w = &factors[0].re;
  for (unsigned start = 0; start < 512; start += len) {
    float* __restrict a = &d[start].re;
    float* __restrict b = &d[start + half].re;
    for (unsigned j = 0; j < 2 * half; j += 2) {
      const float tr = b[j] * w[j] - b[j + 1] * w[j + 1];
      const float ti = b[j] * w[j + 1] + b[j + 1] * w[j];
      const float ar = a[j], ai = a[j + 1];
      b[j] = ar - tr;
      b[j + 1] = ai - ti;
      a[j] = ar + tr;
      a[j + 1] = ai + ti;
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

// fmod(x, 2 pi) for the vocoder's own 2 pi, with the sign of x, for |x| below the
// reducible limit. The divisor is split so that n times its 8-bit head is exact for
// every n below 2^16, which keeps the remainder within a few units in the last place
// of the library's exact one.
constexpr float kTwoPiHead = 6.28125f;
constexpr float kTwoPiTail = kTwoPi - kTwoPiHead;
constexpr float kInverseTwoPi = 0.15915494f;
constexpr float kReducibleLimit = 262144.0f;

inline float fmod_two_pi(float x) {
  // Bounded first, so that not even a NaN reaches the integer conversion.
  const float q = std::max(-kReducibleLimit, std::min(kReducibleLimit, x * kInverseTwoPi));
  const float n = static_cast<float>(static_cast<int>(q));
  float r = (x - n * kTwoPiHead) - n * kTwoPiTail;
  // The quotient's rounding can leave the remainder one turn off at the edges.
  r = (x >= 0.0f && r < 0.0f) ? r + kTwoPi : r;
  r = (x < 0.0f && r > 0.0f) ? r - kTwoPi : r;
  r = (x >= 0.0f && r >= kTwoPi) ? r - kTwoPi : r;
  r = (x < 0.0f && r <= -kTwoPi) ? r + kTwoPi : r;
  return r;
}

// The vocoder's wrap of a phase advance into [-pi, pi), in its own operation order.
inline float wrap_phase(float theta) {
  const float t = theta + kPi;
  const float r = std::fabs(t) < kReducibleLimit ? fmod_two_pi(t) : std::fmod(t, kTwoPi);
  return (r < 0.0f ? r + kTwoPi : r) + -kPi;
}

// atan2 within about 2e-7 radians of the library's, with its signs of zero: the
// arctangent of the smaller over the larger part by a degree-17 odd polynomial, then
// folded into the right octant. Branch-free, so the analysis loop vectorises.
inline float fast_atan2(float y, float x) {
  const float ax = std::fabs(x), ay = std::fabs(y);
  const float big = std::max(ax, ay), small = std::min(ax, ay);
  const float a = big > 0.0f ? small / big : 0.0f;
  const float s = a * a;
  float p = 0.0028662257f;
  p = p * s + -0.0161657367f;
  p = p * s + 0.0429096138f;
  p = p * s + -0.0752896400f;
  p = p * s + 0.1065626393f;
  p = p * s + -0.1420889944f;
  p = p * s + 0.1999355085f;
  p = p * s + -0.3333314528f;
  float r = (p * s) * a + a;
  r = ay > ax ? 1.5707964f - r : r;
  r = std::signbit(x) ? kPi - r : r;
  return std::copysign(r, y);
}

void analyse(VocoderChannelState& s) {
  const float* __restrict slots = s.analysis_frame.data();
  float* __restrict magnitude = s.magnitude.data();
  float* __restrict previous = s.previous_phase.data();
  float* __restrict frequency = s.true_frequency.data();
  for (unsigned i = 0; i < kVocoderBins; ++i) {
    const float re = slots[2 * i];
    const float im = slots[2 * i + 1];
    // No overflow to guard against: a windowed frame of samples within ±1 sums to at
    // most 1024 in any bin.
    magnitude[i] = std::sqrt(re * re + im * im);
    const float phi = fast_atan2(im, re);
    const float delta = phi - previous[i];
    previous[i] = phi;
    const float t = (static_cast<float>(i) * -kQuarterPi + delta) + kPi;
    const float w = fmod_two_pi(t);
    const float d = (w < 0.0f ? w + kTwoPi : w) + -kPi;
    frequency[i] = d * kFourOverPi + static_cast<float>(i);
  }
}

// The analysed bin an output bin reads from. A position that is negative or not a number
// reads bin 0; one far beyond the bins reads nothing.
inline unsigned source_index(float p) {
  if (!(p > 0.0f)) return 0;
  if (p >= 1.0e6f) return 1000000u;
  return static_cast<unsigned>(p);
}

// fast_cos with floor done by an integer conversion, which vectorises: the same value
// as fast_cos for |x| within the reducible limit.
inline float bounded_fast_cos(float x) {
  float u = x * 0.15915494f;
  const float v = u + 0.25f;
  float down = static_cast<float>(static_cast<int>(v));
  down = down > v ? down - 1.0f : down;
  u = u - (down + 0.25f);
  const float y = ((std::fabs(u) - 0.5f) * 16.0f) * u;
  return (std::fabs(y) - 1.0f) * (0.225f * y) + y;
}

// The new phase and amplitude of every output bin; false when a phase lies beyond the
// reducible limit (only an absurd ratio gets there).
bool gather_bins(const VocoderChannelState& s, float ratio, float phase_step, float sample_rate,
                 std::array<float, kVocoderBins>& theta, std::array<float, kVocoderBins>& amplitude) {
  const float q = 1.0f / ratio;
  const float upper = sample_rate * 0.5f;
  bool bounded = true;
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
    theta[j] = phase_step * nu + s.synthesis_phase[j];
    bounded = bounded && std::fabs(theta[j]) < kReducibleLimit;
    float a = (1.0f - f) * m_a + f * m_b;
    if (nu <= 0.0f || (nu * sample_rate) * 0.0009765625f >= upper) a = 0.0f;
    amplitude[j] = a;
  }
  return bounded;
}

void synthesise(VocoderChannelState& s, float ratio, float synthesis_hop, float sample_rate) {
  std::array<float, kVocoderBins> theta;
  std::array<float, kVocoderBins> amplitude;
  const bool bounded = gather_bins(s, ratio, synthesis_hop * kPhaseStepPerHop, sample_rate, theta, amplitude);
  float* __restrict phase = s.synthesis_phase.data();
  float* __restrict out = &s.spectrum[0].re;
  if (bounded) {
    for (unsigned j = 0; j < kVocoderBins; ++j) {
      const float th = theta[j];
      const float r = fmod_two_pi(th + kPi);
      phase[j] = (r < 0.0f ? r + kTwoPi : r) + -kPi;
      out[2 * j] = amplitude[j] * bounded_fast_cos(th);
      out[2 * j + 1] = amplitude[j] * bounded_fast_cos(th + -1.5707964f);
    }
  } else {
    for (unsigned j = 0; j < kVocoderBins; ++j) {
      phase[j] = wrap_phase(theta[j]);
      s.spectrum[j] = {amplitude[j] * fast_cos(theta[j]), amplitude[j] * fast_sin(theta[j])};
    }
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
  const Complex* factors = kTables.stage_factors.data();
  for (unsigned len = 8; len <= 512; len *= 2) {
    radix2_stage(data, len, factors);
    factors += len / 2;
  }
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
