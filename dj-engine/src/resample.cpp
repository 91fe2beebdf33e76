/*
 * Reads interleaved stereo at a variable step through a cubic over four neighbouring frames,
 * leaving the playhead where the next call resumes.
 */
#include "dj-engine/resample.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tunevane::dj {

std::size_t cubic_read(const float* samples, std::size_t frames, double& playhead, double step, float* out,
                       std::size_t max_frames) {
  // Negated so that a NaN step is refused too; at least one frame keeps `last` from wrapping.
  if (!(step > 0) || !std::isfinite(step) || frames < 1 || samples == nullptr) return 0;
  const double end = static_cast<double>(frames);
  const std::size_t last = frames - 1;
  std::size_t written = 0;
  while (written < max_frames) {
    const double p = playhead;
    if (!(p < end)) break;
    const std::size_t i = p > 0 ? static_cast<std::size_t>(p) : 0;
    const float f = static_cast<float>(p - static_cast<double>(i));
    // Neighbours past either end repeat the edge frame: with 4 frames and p = 2.25, i = 2 and i2 =
    // i3 = 3.
    const std::size_t i0 = i > 0 ? i - 1 : 0;
    const std::size_t i2 = std::min(i + 1, last);
    const std::size_t i3 = std::min(i + 2, last);
    for (int ch = 0; ch < 2; ++ch) {
      const float y0 = samples[2 * i0 + ch], y1 = samples[2 * i + ch];
      const float y2 = samples[2 * i2 + ch], y3 = samples[2 * i3 + ch];
      // Passes through the samples: f = 0 gives y1, and f nearing 1 approaches y2.
      out[2 * written + ch] = 0.5f * ((3 * y1 - y0 - 3 * y2 + y3) * f * f * f + (2 * y0 - 5 * y1 + 4 * y2 - y3) * f * f +
                                      (y2 - y0) * f + 2 * y1);
    }
    ++written;
    const double next = p + step;
    playhead = std::isfinite(next) ? next : std::numeric_limits<double>::max();
  }
  return written;
}

}  // namespace tunevane::dj
