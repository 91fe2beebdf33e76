/*
 * Turns tapped beat times into a beat interval and an anchor within it. The latest taps are
 * cleared of irregular ones and numbered by beat, a least-squares line gives the interval, which
 * may snap to an analysed one, and a circular mean gives the anchor. Too few, unordered or
 * implausibly spaced taps give no grid.
 */
#include "dj-engine/analysis/tap_grid.hpp"

#include <cmath>
#include <numbers>
#include <utility>
#include <vector>

#include "dj-engine/analysis/bpm.hpp"

namespace tunevane::dj {
namespace {

constexpr size_t kWindow = 16;
constexpr size_t kMinTaps = 4;
constexpr double kOutlierShare = 0.3;
constexpr double kSnapShare = 0.04;
constexpr double kShortestInterval = 0.2727272727272727;  // 220 BPM
constexpr double kLongestInterval = 1.2;                  // 50 BPM

// With 0.5 analysed, slopes of 0.51 and 0.98 both become 0.5, and 0.255 becomes 0.25.
double snap(double slope, std::optional<double> analysed) {
  if (!analysed || !(*analysed > 0)) return slope;
  const double a = *analysed;
  if (std::fabs(slope - a) / a < kSnapShare) return a;
  if (std::fabs(slope - a / 2) / (a / 2) < kSnapShare) return a / 2;
  if (std::fabs(slope - 2 * a) / (2 * a) < kSnapShare) return a;  // every other beat tapped
  return slope;
}

}  // namespace

std::optional<TapGrid> grid_from_taps(std::span<const double> taps, std::optional<double> analysed_interval) {
  std::span<const double> w = taps.size() > kWindow ? taps.subspan(taps.size() - kWindow) : taps;
  if (w.size() < kMinTaps) return std::nullopt;
  for (double t : w)
    if (!std::isfinite(t)) return std::nullopt;
  std::vector<double> d(w.size() - 1);
  for (size_t i = 0; i + 1 < w.size(); ++i) {
    d[i] = w[i + 1] - w[i];
    if (!(d[i] > 0)) return std::nullopt;
  }
  const double m = median_of(d);
  if (!(m > 0)) return std::nullopt;
  std::vector<bool> kept(w.size(), true);
  // An odd gap doesn't show which of its taps is wrong, so both go. Taps at 0, 0.5, 1, 2, 2.5, 3
  // and 3.5 lose 1 and 2.
  for (size_t i = 0; i < d.size(); ++i)
    if (std::fabs(d[i] - m) > kOutlierShare * m) kept[i] = kept[i + 1] = false;
  std::vector<double> k_taps;
  for (size_t i = 0; i < w.size(); ++i)
    if (kept[i]) k_taps.push_back(w[i]);
  if (k_taps.size() < kMinTaps) return std::nullopt;

  std::vector<std::pair<double, double>> pairs;  // (beat number, position)
  for (double p : k_taps) {
    // Rounding keeps the true beat count across removed taps: the five left above get 0, 1, 5, 6
    // and 7. If two taps round to one beat, the first stays.
    const double k = std::round((p - k_taps[0]) / m);
    if (pairs.empty() || k > pairs.back().first) pairs.emplace_back(k, p);
  }
  if (pairs.size() < kMinTaps) return std::nullopt;
  double sk = 0, sp = 0, skk = 0, skp = 0;
  for (auto [k, p] : pairs) {
    sk += k;
    sp += p;
    skk += k * k;
    skp += k * p;
  }
  const double n = static_cast<double>(pairs.size());
  const double denominator = n * skk - sk * sk;
  if (std::fabs(denominator) < 1e-12) return std::nullopt;
  const double slope = (n * skp - sk * sp) / denominator;
  if (!(slope > 0)) return std::nullopt;
  const double interval = snap(slope, analysed_interval);
  // Tested after snapping, so taps 1.3 s apart pass when the analysed interval is 0.65.
  if (interval < kShortestInterval || interval > kLongestInterval) return std::nullopt;

  double sin_sum = 0, cos_sum = 0;
  // Averages positions as angles because they wrap: at interval 0.5, remainders 0.01 and 0.49 meet
  // at 0, where a plain mean would say 0.25.
  for (auto [k, p] : pairs) {
    double r = std::fmod(p, interval);
    if (r < 0) r += interval;
    const double phi = 2 * std::numbers::pi * r / interval;
    sin_sum += std::sin(phi);
    cos_sum += std::cos(phi);
  }
  const double theta = std::atan2(sin_sum, cos_sum);
  double anchor = std::fmod(theta * interval / (2 * std::numbers::pi), interval);
  if (anchor < 0) anchor += interval;
  return TapGrid{anchor, interval};
}

}  // namespace tunevane::dj
