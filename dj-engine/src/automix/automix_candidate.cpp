/*
 * Tells whether a beat grid can be relied on: it needs a positive interval, and either manual
 * placement or a confidence of at least 0.18.
 */
#include "dj-engine/automix/automix_candidate.hpp"

namespace tunevane::dj {

bool grid_is_usable(std::optional<double> interval_secs, bool grid_manual, std::optional<float> confidence) {
  // Written as a negated comparison so that a NaN interval is refused too.
  if (!interval_secs || !(*interval_secs > 0)) return false;
  return grid_manual || (confidence && *confidence >= 0.18f);
}

}  // namespace tunevane::dj
