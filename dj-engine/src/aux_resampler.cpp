#include "dj-engine/aux_resampler.hpp"

#include <algorithm>
#include <cmath>

namespace tunevane::dj {

void AuxResampler::process(const float* in, std::size_t count, std::uint32_t from_rate, std::uint32_t to_rate,
                           std::vector<float>& out, std::size_t max_out) {
  const std::size_t whole = count - count % 2;
  if (from_rate == 0 || to_rate == 0 || from_rate == to_rate) {
    const std::size_t n = std::min(whole, max_out - max_out % 2);
    out.insert(out.end(), in, in + n);
    position_ = 0;
    has_last_ = false;
    return;
  }
  if (from_rate != from_rate_ || to_rate != to_rate_) {
    position_ = 0;
    has_last_ = false;
    from_rate_ = from_rate;
    to_rate_ = to_rate;
  }
  const std::size_t n = whole / 2;
  if (n == 0) return;
  const double step = static_cast<double>(from_rate) / static_cast<double>(to_rate);
  const std::size_t d = has_last_ ? n + 1 : n;
  auto frame = [&](std::size_t k, int ch) -> float {
    if (has_last_) return k == 0 ? last_[ch] : in[2 * (k - 1) + ch];
    return in[2 * k + ch];
  };
  const double expected = std::floor(static_cast<double>(d) / step);
  const double room = std::min(2.0 * expected + 4.0, static_cast<double>(max_out));
  out.reserve(out.size() + static_cast<std::size_t>(std::min(room, 1e9)));
  std::size_t added = 0;
  while (position_ + 1 < static_cast<double>(d)) {
    if (added + 2 > max_out) {
      // The rest of the block is stepped over in one go, as if it had been converted.
      position_ += std::ceil((static_cast<double>(d) - 1 - position_) / step) * step;
      break;
    }
    const auto i = static_cast<std::size_t>(position_);
    const float frac = static_cast<float>(position_ - static_cast<double>(i));
    // Weighted, not `a + (b - a) * frac`: the difference of two loud samples of opposite
    // signs overflows to infinity, which the limiter turns into NaN at the device.
    for (int ch = 0; ch < 2; ++ch) out.push_back(frame(i, ch) * (1.0f - frac) + frame(i + 1, ch) * frac);
    added += 2;
    position_ += step;
  }
  position_ -= static_cast<double>(d - 1);
  last_[0] = in[2 * n - 2];
  last_[1] = in[2 * n - 1];
  has_last_ = true;
}

}  // namespace tunevane::dj
