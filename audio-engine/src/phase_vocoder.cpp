// Phase vocoder and its fixed-size transforms. Real-time code: nothing here locks,
// allocates, logs or blocks.
#include "audio-engine/phase_vocoder.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include "vocoder_fft.hpp"

// The 32-byte vector helpers are always inlined into the passes built for each processor,
// so their vectors never cross a call and the calling convention's difference between AVX
// and plain x86-64, which GCC notes at every such function, does not arise.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace tunevane::audio {
namespace {

constexpr float kPi = 3.1415927f;
constexpr float kTwoPi = 6.2831855f;
constexpr float kQuarterPi = 0.7853982f;
constexpr float kFourOverPi = 1.2732395f;
constexpr float kPhaseStepPerHop = 0.0061359233f;  // 2 pi / 1024

// Four complex values side by side (re, im, re, im, ...); the butterflies work on four at
// once. Where the processor has AVX2 that is one instruction, else two.
using V8 = float __attribute__((vector_size(32)));

// The hot loops are built twice, for AVX2 and for any x86-64, and the processor's own is
// taken at start; elsewhere once.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define TUNEVANE_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define TUNEVANE_VECTOR_CLONES
#endif

// The factors of the passes after the first two stages, in the order the butterflies read
// them: for each four butterflies, each factor as (re, re, re', re', ...) and (-im, im,
// -im', im', ...), so that a product is two multiplies, a swap and an add.
constexpr unsigned kGroupFactorFloats = 16;
constexpr unsigned kRadix4Factors = 3;
// Groups of the three radix-4 passes (4, 16 and 64 butterflies of four points per block,
// by fours) and of the last radix-2 stage (256 butterflies, by fours).
constexpr unsigned kRadix4Groups = 1 + 4 + 16;
constexpr unsigned kLastStageGroups = 64;

struct Tables {
  // sin_table[m] = -sin(2 pi m / 1024) for m = 1..255; every factor of both transform
  // sizes is read from it.
  std::array<float, 256> sin_table{};
  std::array<Complex, 512> w1024{};
  std::array<std::uint16_t, 512> bit_reverse{};
  alignas(32) std::array<float, kRadix4Groups * kRadix4Factors * kGroupFactorFloats> radix4_factors{};
  alignas(32) std::array<float, kLastStageGroups * kGroupFactorFloats> last_factors{};
};

// The factors of four butterflies in the layout `cmul4` reads; `factor(i)` is that of
// the i-th of them.
template <typename Factor>
float* put_factor_group(float* out, Factor factor) {
  for (unsigned i = 0; i < 4; ++i) {
    const Complex w = factor(i);
    out[2 * i] = out[2 * i + 1] = w.re;
    out[8 + 2 * i] = -w.im;
    out[8 + 2 * i + 1] = w.im;
  }
  return out + kGroupFactorFloats;
}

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
  // A radix-4 pass over blocks of 4q points does the radix-2 stages of 2q and 4q points:
  // butterfly j takes e^(-2 pi i j/2q) for the first, e^(-2 pi i j/4q) and
  // e^(-2 pi i (j+q)/4q) for the second.
  float* out = t.radix4_factors.data();
  for (unsigned q = 4; q <= 64; q *= 4)
    for (unsigned j = 0; j < q; j += 4) {
      const unsigned first = 512 / q, second = 256 / q;
      out = put_factor_group(out, [&](unsigned i) { return t.w1024[(j + i) * first]; });
      out = put_factor_group(out, [&](unsigned i) { return t.w1024[(j + i) * second]; });
      out = put_factor_group(out, [&](unsigned i) { return t.w1024[(j + i + q) * second]; });
    }
  out = t.last_factors.data();
  for (unsigned j = 0; j < 256; j += 4) out = put_factor_group(out, [&](unsigned i) { return t.w1024[2 * (j + i)]; });
  for (unsigned i = 0; i < 512; ++i) {
    unsigned r = 0;
    for (unsigned b = 0; b < 9; ++b) r |= ((i >> b) & 1u) << (8 - b);
    t.bit_reverse[i] = static_cast<std::uint16_t>(r);
  }
  return t;
}

const Tables kTables = make_tables();

[[gnu::always_inline]] inline V8 load8(const float* p) {
  V8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

[[gnu::always_inline]] inline void store8(float* p, V8 v) { std::memcpy(p, &v, sizeof v); }

// Four complex products: x times the factor group at f.
[[gnu::always_inline]] inline V8 cmul4(V8 x, const float* f) {
  return x * load8(f) + __builtin_shufflevector(x, x, 1, 0, 3, 2, 5, 4, 7, 6) * load8(f + 8);
}

// The radix-2 stages of 2q and 4q points in one pass over memory: per four points three
// products instead of four, and half the loads and stores.
TUNEVANE_VECTOR_CLONES void radix4_pass(float* d, unsigned q, const float* factors) {
  for (unsigned start = 0; start < 512; start += 4 * q) {
    const float* f = factors;
    for (unsigned j = 0; j < q; j += 4, f += kRadix4Factors * kGroupFactorFloats) {
      float* p0 = d + 2 * (start + j);
      float* p1 = p0 + 2 * q;
      float* p2 = p1 + 2 * q;
      float* p3 = p2 + 2 * q;
      const V8 a0 = load8(p0), a1 = load8(p1), a2 = load8(p2), a3 = load8(p3);
      const V8 t1 = cmul4(a1, f), t3 = cmul4(a3, f);
      const V8 b0 = a0 + t1, b1 = a0 - t1, b2 = a2 + t3, b3 = a2 - t3;
      const V8 u2 = cmul4(b2, f + kGroupFactorFloats), u3 = cmul4(b3, f + 2 * kGroupFactorFloats);
      store8(p0, b0 + u2);
      store8(p2, b0 - u2);
      store8(p1, b1 + u3);
      store8(p3, b1 - u3);
    }
  }
}

TUNEVANE_VECTOR_CLONES void last_radix2_stage(float* d) {
  const float* f = kTables.last_factors.data();
  for (unsigned j = 0; j < 256; j += 4, f += kGroupFactorFloats) {
    float* p0 = d + 2 * j;
    float* p1 = p0 + 512;
    const V8 a = load8(p0), t = cmul4(load8(p1), f);
    store8(p0, a + t);
    store8(p1, a - t);
  }
}

inline Complex mul(Complex a, Complex b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }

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

TUNEVANE_VECTOR_CLONES void analyse(VocoderChannelState& s) {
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

void make_sources(VocoderChannelState& s, float ratio) {
  const float q = 1.0f / ratio;
  for (unsigned j = 0; j < kVocoderBins; ++j) {
    const float p = static_cast<float>(j) * q;
    const unsigned si = source_index(p);
    s.source_bin[j] = si;
    s.source_fraction[j] = si >= 1000000u ? 0.0f : p - static_cast<float>(si);
  }
  s.source_ratio = ratio;
  // A NaN ratio never equals itself: its sources are made at every frame.
  s.sources_made = true;
}

// The new phase and amplitude of every output bin; false when a phase lies beyond the
// reducible limit (only an absurd ratio gets there).
bool gather_bins(VocoderChannelState& s, float ratio, float phase_step, float sample_rate,
                 std::array<float, kVocoderBins>& theta, std::array<float, kVocoderBins>& amplitude) {
  if (!s.sources_made || !(s.source_ratio == ratio)) make_sources(s, ratio);
  const float upper = sample_rate * 0.5f;
  bool bounded = true;
  for (unsigned j = 0; j < kVocoderBins; ++j) {
    const unsigned si = s.source_bin[j];
    const float f = s.source_fraction[j];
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

TUNEVANE_VECTOR_CLONES void synthesise(VocoderChannelState& s, float ratio, float synthesis_hop, float sample_rate) {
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
  // The upper half of the spectrum is the conjugate mirror of the lower one, which the
  // real inverse reads in its place.
  s.spectrum[0] = {};
  s.spectrum[511] = {};
  s.spectrum[512] = {};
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
  float* d = &data[0].re;
  const float* factors = kTables.radix4_factors.data();
  for (unsigned q = 4; q <= 64; q *= 4) {
    radix4_pass(d, q, factors);
    factors += (q / 4) * kRadix4Factors * kGroupFactorFloats;
  }
  last_radix2_stage(d);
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

void inverse_real_fft1024(Complex* data) {
  // The even and odd samples' transforms, E and O, as one 512-point sequence E + iO, whose
  // inverse is the even samples in its real parts and the odd ones in its imaginary parts.
  // The inverse is taken as the conjugate of the forward transform of the conjugate.
  const Complex x0 = data[0];
  const Complex x512 = data[512];
  auto fold = [](Complex xk, Complex xc, Complex w) {
    // E = (X[k] + conj(X[512-k])) / 2, O = (X[k] - conj(X[512-k])) e^(2 pi i k/1024) / 2,
    // and conj(E + iO) is returned.
    const Complex e = {(xk.re + xc.re) * 0.5f, (xk.im - xc.im) * 0.5f};
    const Complex d = {(xk.re - xc.re) * 0.5f, (xk.im + xc.im) * 0.5f};
    const Complex o = {d.re * w.re + d.im * w.im, d.im * w.re - d.re * w.im};  // d times conj(w)
    return Complex{e.re - o.im, -(e.im + o.re)};
  };
  for (unsigned k = 1; k <= 256; ++k) {
    const unsigned kc = 512 - k;
    const Complex a = data[k];
    const Complex b = data[kc];
    data[k] = fold(a, b, kTables.w1024[k]);
    if (kc != k) data[kc] = fold(b, a, kTables.w1024[kc]);
  }
  data[0] = {(x0.re + x512.re) * 0.5f, -(x0.re - x512.re) * 0.5f};
  fft512(data);
  // Spread out from the end, so that no value is overwritten before it is read.
  constexpr float kScale = 1.0f / 512.0f;
  for (unsigned m = 512; m-- > 0;) {
    const Complex r = data[m];
    data[2 * m + 1] = {-r.im * kScale, 0.0f};
    data[2 * m] = {r.re * kScale, 0.0f};
  }
}

}  // namespace detail

const std::array<Complex, kVocoderFrameSize>& phase_vocoder_frame(VocoderChannelState& state, float ratio,
                                                                  float synthesis_hop, float sample_rate) {
  detail::real_fft1024(state.analysis_frame.data());
  analyse(state);
  synthesise(state, ratio, synthesis_hop, sample_rate);
  detail::inverse_real_fft1024(state.spectrum.data());
  return state.spectrum;
}

}  // namespace tunevane::audio
