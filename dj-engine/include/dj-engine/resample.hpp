// The deck's cubic (Catmull-Rom) reader: plays a whole track from a fractional playhead
// at any step. Audio thread; pure arithmetic.
#pragma once

#include <cstddef>

namespace tunevane::dj {

// Writes up to `max_frames` interleaved stereo frames into `out`, reading `samples`
// (`frames` stereo frames) from `playhead`, which advances by `step` per frame. Returns
// the frames written; fewer than asked means the end was reached.
std::size_t cubic_read(const float* samples, std::size_t frames, double& playhead, double step, float* out,
                       std::size_t max_frames);

}  // namespace tunevane::dj
