/*
 * Turns the opening part of a stereo track into a Chromaprint fingerprint and pairs it with the
 * length of the whole track. The input is cut to a fixed span, converted from float to 16-bit
 * samples, fed through the library, and the raw result is then compressed to text. Each stage that
 * fails ends the work with a short error text.
 */
#include "host-app/identify/track_fingerprint.hpp"

#include <chromaprint.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

namespace tunevane::app::identify {
namespace {

struct ContextFree {
  void operator()(ChromaprintContext* ctx) const { chromaprint_free(ctx); }
};

}  // namespace

uint32_t track_duration_seconds(uint64_t samples, uint32_t sample_rate) {
  if (sample_rate == 0) return 0;
  // The count covers both channels, so half of it is frames: 441000 samples at 44100 Hz are 220500
  // frames, or 5 seconds.
  const double seconds = std::round(static_cast<double>(samples / 2) / static_cast<double>(sample_rate));
  return static_cast<uint32_t>(std::clamp(seconds, 0.0, static_cast<double>(std::numeric_limits<uint32_t>::max())));
}

// Counts single samples, not frames, hence the factor 2. Widening the rate first keeps the product
// from wrapping at 32 bits; a rate of 0 gives 0.
uint64_t fingerprint_portion(uint64_t samples, uint32_t sample_rate) {
  return std::min<uint64_t>(static_cast<uint64_t>(sample_rate) * 2 * kFingerprintSeconds, samples);
}

int16_t to_fingerprint_sample(float sample) {
  // A NaN sample is silence.
  const float clamped = std::isnan(sample) ? 0.0f : std::clamp(sample, -1.0f, 1.0f);
  // The cast drops the fraction: 0.5 becomes 16383.5 and then 16383.
  return static_cast<int16_t>(std::clamp(clamped * 32767.0f, -32768.0f, 32767.0f));
}

Result<TrackFingerprint> compute_track_fingerprint(std::span<const float> interleaved, uint32_t sample_rate) {
  const uint64_t n = fingerprint_portion(interleaved.size(), sample_rate);
  if (n == 0) return Error{"no samples"};
  // The library accepts any rate it can resample from and answers only yes or no; the
  // lookup service's own refusal of low rates is named here.
  if (sample_rate <= kMinSampleRate) return Error{"SampleRateTooLow"};
  if (n > static_cast<uint64_t>(std::numeric_limits<int>::max()) ||
      sample_rate > static_cast<uint32_t>(std::numeric_limits<int>::max()))
    return Error{"SampleRateTooHigh"};
  std::vector<int16_t> pcm(n);
  std::transform(interleaved.begin(), interleaved.begin() + static_cast<std::ptrdiff_t>(n), pcm.begin(),
                 to_fingerprint_sample);

  std::unique_ptr<ChromaprintContext, ContextFree> ctx(chromaprint_new(CHROMAPRINT_ALGORITHM_TEST2));
  if (!ctx) return Error{"the fingerprinter could not start"};
  if (chromaprint_start(ctx.get(), static_cast<int>(sample_rate), 2) != 1) return Error{"UnsupportedSampleRate"};
  if (chromaprint_feed(ctx.get(), pcm.data(), static_cast<int>(n)) != 1 || chromaprint_finish(ctx.get()) != 1)
    return Error{"the fingerprinter failed"};

  // The library allocates this buffer, so it is copied out and handed back through
  // chromaprint_dealloc.
  uint32_t* raw = nullptr;
  int raw_size = 0;
  if (chromaprint_get_raw_fingerprint(ctx.get(), &raw, &raw_size) != 1) return Error{"the fingerprinter failed"};
  TrackFingerprint out;
  out.raw.assign(raw, raw + std::max(raw_size, 0));
  chromaprint_dealloc(raw);
  if (out.raw.empty()) return Error{"audio too short to fingerprint"};

  char* encoded = nullptr;
  int encoded_size = 0;
  // The last argument asks for base64 text instead of raw bytes.
  if (chromaprint_encode_fingerprint(out.raw.data(), static_cast<int>(out.raw.size()), CHROMAPRINT_ALGORITHM_TEST2,
                                     &encoded, &encoded_size, 1) != 1)
    return Error{"the fingerprint could not be compressed"};
  out.fingerprint.assign(encoded, static_cast<size_t>(std::max(encoded_size, 0)));
  chromaprint_dealloc(encoded);
  // Takes the full span, not n, so a track longer than the fingerprinted part still reports its
  // whole length.
  out.duration = track_duration_seconds(interleaved.size(), sample_rate);
  return out;
}

}  // namespace tunevane::app::identify
