// The beat grid that a DJ's taps describe: the median tap interval with outliers dropped,
// a least-squares slope over numbered beats, snapped to the analysed interval when close,
// and the phase by circular mean. Pure computation; any thread.
#pragma once

#include <optional>
#include <span>

namespace tunevane::dj {

struct TapGrid {
  double anchor_secs = 0;    // 0 <= anchor < interval
  double interval_secs = 0;  // 0.2727... (220 BPM) .. 1.2 (50 BPM)
};

// Uses the last 16 taps (playhead seconds, ascending); none for fewer than four usable
// taps or an interval out of range. `analysed_interval` snaps a close fit onto the
// analysis (its half, or its double folded back onto it).
std::optional<TapGrid> grid_from_taps(std::span<const double> taps, std::optional<double> analysed_interval);

}  // namespace tunevane::dj
