// The vocoder's own fixed-size transforms: in place, no allocation, tables built once at
// program start. Any thread.
#pragma once

#include "audio-engine/phase_vocoder.hpp"

namespace tunevane::audio::detail {

// Forward 512-point complex FFT, unscaled: Z[k] = sum z[m] e^(-2 pi i k m / 512).
void fft512(Complex* data);

// Forward real transform of 1024 samples, unscaled, in place. On return the array holds
// 512 complex slots: slot k is X[k] for k = 1..511, slot 0 holds X[0] in its real part and
// X[512] in its imaginary part.
void real_fft1024(float* samples);

// Inverse 1024-point transform scaled by 1/1024, in place, of a spectrum whose upper half
// mirrors the lower one (X[1024-k] = conj X[k]), so that the result is real: only slots
// 0..512 are read (X[0] and X[512] as real values), and slot n gets (x[n], 0).
void inverse_real_fft1024(Complex* data);

// e^(-2 pi i k / 1024) for k = 0..511.
Complex twiddle1024(unsigned k);

}  // namespace tunevane::audio::detail
