// Streams interleaved stereo aux audio from the sender's rate to the engine's by linear
// interpolation, carrying its position and last frame from block to block so blocks join
// without a gap. Not thread-safe: the aux push holds the route's lock around each call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tunevane::dj {

class AuxResampler {
 public:
  // Appends the converted samples of `count` input samples to `out`, reserving room for
  // them first; never more than `max_out` samples are added (the rest of the block is
  // stepped over as if converted), so a caller can bound what one block may grow to.
  void process(const float* in, std::size_t count, std::uint32_t from_rate, std::uint32_t to_rate,
               std::vector<float>& out, std::size_t max_out = SIZE_MAX);

  double position() const { return position_; }
  bool has_last() const { return has_last_; }

 private:
  double position_ = 0;
  bool has_last_ = false;
  float last_[2] = {0, 0};
  std::uint32_t from_rate_ = 0;
  std::uint32_t to_rate_ = 0;
};

}  // namespace tunevane::dj
