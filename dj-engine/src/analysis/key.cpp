/*
 * Estimates the musical key of mono audio that arrives in blocks. Samples are averaged in groups
 * down towards 11025 Hz, cut into half-overlapping windowed frames and Fourier transformed, and
 * the bin magnitudes from 55 to 1760 Hz are summed into twelve pitch classes. Those totals are
 * then correlated with a major and a minor profile at all twelve tonics. Input that is short,
 * silent or unlike every profile gives no key. Plans are created and destroyed under one shared
 * mutex, while transforms run outside it.
 */
#include "dj-engine/analysis/key.hpp"

#include <fftw3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <mutex>
#include <numbers>
#include <vector>

namespace tunevane::dj {
namespace {

constexpr size_t kFftSize = 4096;
constexpr size_t kHop = 2048;
constexpr double kTargetRate = 11025.0;
constexpr double kLowestHz = 55.0;
constexpr double kHighestHz = 1760.0;
constexpr int64_t kNyquistBin = 2048;
constexpr double kSilentFrame = 1e-6;
constexpr double kCurvatureFloor = 1e-12;
constexpr double kAcceptance = 0.5;
constexpr double kConfidenceGain = 4.0;

// Index 0 is the tonic and each further entry is one semitone higher; correlation() rotates the
// table to the other tonics.
constexpr std::array<double, 12> kMajor = {6.35, 2.23, 3.48, 2.33, 4.38, 4.09, 2.52, 5.19, 2.39, 3.66, 2.29, 2.88};
constexpr std::array<double, 12> kMinor = {6.33, 2.68, 3.52, 5.38, 2.60, 3.53, 2.54, 4.75, 3.98, 2.69, 3.34, 3.17};
// Indexed by the tonic's pitch class with C as 0, the numbering pitch_class_ uses: index 9 is A,
// so 11B in major and 8A in minor.
constexpr std::array<const char*, 12> kCamelotMajor = {"8B", "3B", "10B", "5B", "12B", "7B",
                                                        "2B", "9B", "4B",  "11B", "6B", "1B"};
constexpr std::array<const char*, 12> kCamelotMinor = {"5A", "12A", "7A", "2A", "9A", "4A",
                                                        "11A", "6A", "1A", "8A", "3A", "10A"};

// FFTW's planner is not thread-safe; executing a plan is.
std::mutex& planner_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

// One plan with its buffer for one builder, destroyed under the planner lock as well.
class KeyBuilder::Transform {
 public:
  Transform() : buffer_(fftw_alloc_complex(kFftSize)) {
    std::lock_guard lock(planner_mutex());
    // The transform is in place: run() overwrites the samples with the spectrum, so the buffer has
    // to be refilled for each frame.
    plan_ = fftw_plan_dft_1d(static_cast<int>(kFftSize), buffer_, buffer_, FFTW_FORWARD, FFTW_ESTIMATE);
  }
  ~Transform() {
    std::lock_guard lock(planner_mutex());
    fftw_destroy_plan(plan_);
    fftw_free(buffer_);
  }
  Transform(const Transform&) = delete;
  Transform& operator=(const Transform&) = delete;
  fftw_complex* buffer() { return buffer_; }
  void run() { fftw_execute(plan_); }

 private:
  fftw_complex* buffer_;
  fftw_plan plan_;
};

namespace {

int64_t round_away(double v) {
  double r = std::round(v);
  if (std::isnan(r)) return 0;
  // Saturates before the cast, which is undefined for values outside the int64_t range.
  if (r >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (r <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

double correlation(const std::array<double, 12>& c, const std::array<double, 12>& profile, int tonic) {
  double mean = 0;
  for (double p : profile) mean += p;
  mean /= 12.0;
  std::array<double, 12> q{};
  // Puts the profile's tonic at pitch class `tonic`. The added 12 keeps the index non-negative:
  // tonic 2 and j 1 give -1, which becomes 11.
  for (int j = 0; j < 12; ++j) q[j] = profile[((j - tonic) % 12 + 12) % 12] - mean;
  double qq = 0, cc = 0, cq = 0;
  for (int j = 0; j < 12; ++j) {
    qq += q[j] * q[j];
    cc += c[j] * c[j];
    cq += c[j] * q[j];
  }
  double denominator = std::sqrt(qq * cc);
  // This is Pearson's coefficient only if c already has zero mean, as finish() makes it. A flat
  // chroma scores 0 instead of dividing by almost nothing.
  return denominator > kCurvatureFloor ? cq / denominator : 0.0;
}

}  // namespace

std::optional<KeyEstimate> detect_key(std::span<const float> mono, uint32_t sample_rate) {
  if (sample_rate == 0 || static_cast<double>(mono.size()) < 5.0 * static_cast<double>(sample_rate)) return std::nullopt;
  KeyBuilder builder(sample_rate);
  builder.add(mono);
  return builder.finish();
}

KeyBuilder::KeyBuilder(uint32_t sample_rate) : rate_(sample_rate) {
  if (sample_rate == 0) return;
  // Group size for the averaging: 44100 Hz gives 4 and an exact 11025 Hz, 48000 Hz also gives 4
  // but 12000 Hz, so the bin width below comes from the real reduced rate.
  d_ = static_cast<size_t>(std::max<int64_t>(round_away(sample_rate / kTargetRate), 1));
  const double rd = static_cast<double>(sample_rate) / static_cast<double>(d_);
  // Hz per bin, the factor being 1/4096. At 11025 Hz this is about 2.69, so bins 21 to 653 are
  // used.
  const double w = rd * 0.000244140625;
  k_lo_ = static_cast<int64_t>(std::ceil(kLowestHz / w));
  k_hi_ = std::min(static_cast<int64_t>(std::floor(kHighestHz / w)), kNyquistBin);
  // Leaves pitch_class_ empty, which makes add() count samples only and finish() return nothing.
  if (k_hi_ < k_lo_) return;
  pitch_class_.resize(static_cast<size_t>(k_hi_ - k_lo_ + 1));
  for (int64_t k = k_lo_; k <= k_hi_; ++k) {
    // Semitones from A at 440 Hz; the 9 shifts A to class 9 and C to 0, and the 12 offsets a
    // negative remainder. Middle C is -9, giving 12 % 12 = 0.
    int64_t semis = round_away(12.0 * std::log2(static_cast<double>(k) * w / 440.0));
    pitch_class_[k - k_lo_] = static_cast<int>(((semis % 12) + 9 + 12) % 12);
  }
  window_.resize(kFftSize);
  for (size_t n = 0; n < kFftSize; ++n) {
    double s = std::sin(std::numbers::pi * static_cast<double>(n) / static_cast<double>(kFftSize));
    window_[n] = s * s;
  }
}

KeyBuilder::~KeyBuilder() = default;

void KeyBuilder::add(std::span<const float> mono) {
  length_ += mono.size();
  if (pitch_class_.empty()) return;
  decimate(mono);
  size_t start = 0;
  for (; start + kFftSize <= y_.size(); start += kHop) add_frame(y_.data() + start);
  // Drops only what no later frame needs. With 5000 reduced samples one frame is read, 2048 are
  // erased and 2952 wait for the next block.
  y_.erase(y_.begin(), y_.begin() + static_cast<std::ptrdiff_t>(start));
}

// Means of `d_` samples each, in their order, a group split between two blocks included.
void KeyBuilder::decimate(std::span<const float> mono) {
  size_t i = 0;
  // Finishes the group left open by the previous block first, so block boundaries don't alter the
  // means.
  if (group_count_ > 0) {
    for (; i < mono.size() && group_count_ < d_; ++i, ++group_count_) group_sum_ += static_cast<double>(mono[i]);
    if (group_count_ < d_) return;
    y_.push_back(group_sum_ / static_cast<double>(d_));
    group_sum_ = 0;
    group_count_ = 0;
  }
  for (; i + d_ <= mono.size(); i += d_) {
    double sum = 0;
    for (size_t j = 0; j < d_; ++j) sum += static_cast<double>(mono[i + j]);
    y_.push_back(sum / static_cast<double>(d_));
  }
  for (; i < mono.size(); ++i, ++group_count_) group_sum_ += static_cast<double>(mono[i]);
}

void KeyBuilder::add_frame(const double* y) {
  double energy = 0;
  for (size_t n = 0; n < kFftSize; ++n) energy += y[n] * y[n];
  // Near-silent frames are left out of counted_ as well, so input with nothing louder yields no
  // key.
  if (energy < kSilentFrame) return;
  // Created at the first audible frame, so a builder that hears none never takes the planner lock.
  if (!fft_) fft_ = std::make_unique<Transform>();
  fftw_complex* buf = fft_->buffer();
  for (size_t n = 0; n < kFftSize; ++n) {
    buf[n][0] = y[n] * window_[n];
    buf[n][1] = 0;
  }
  fft_->run();
  for (int64_t k = k_lo_; k <= k_hi_; ++k) chroma_[pitch_class_[k - k_lo_]] += std::hypot(buf[k][0], buf[k][1]);
  ++counted_;
}

std::optional<KeyEstimate> KeyBuilder::finish() {
  if (rate_ == 0 || static_cast<double>(length_) < 5.0 * static_cast<double>(rate_)) return std::nullopt;
  if (counted_ == 0) return std::nullopt;
  const std::array<double, 12>& chroma = chroma_;
  double squares = 0;
  for (double v : chroma) squares += v * v;
  // Written as a negation so that a NaN total is refused too.
  if (!(squares > 0)) return std::nullopt;

  const double norm = std::sqrt(squares);
  std::array<double, 12> c{};
  double sum = 0;
  for (int j = 0; j < 12; ++j) {
    c[j] = chroma[j] / norm;
    sum += c[j];
  }
  for (double& v : c) v -= sum / 12.0;

  std::optional<int> best;  // candidate index: 0..11 major, 12..23 minor
  double best_r = 0, runner_up = -std::numeric_limits<double>::infinity();
  for (int candidate = 0; candidate < 24; ++candidate) {
    const double r = correlation(c, candidate < 12 ? kMajor : kMinor, candidate % 12);
    // The strict comparison keeps the earlier candidate on a tie. A displaced best becomes the
    // runner-up, since it was at least as high as the old one.
    if (!best || r > best_r) {
      if (best) runner_up = best_r;
      best = candidate;
      best_r = r;
    } else if (r > runner_up) {
      runner_up = r;
    }
  }
  if (!(best_r >= kAcceptance)) return std::nullopt;
  KeyEstimate key;
  key.key_camelot = *best < 12 ? kCamelotMajor[*best] : kCamelotMinor[*best - 12];
  // The lead over the second-best key sets the confidence: 0.82 against 0.70 gives 0.48, and a
  // lead of 0.25 or more gives 1.
  key.key_confidence = static_cast<float>(std::clamp((best_r - runner_up) * kConfidenceGain, 0.0, 1.0));
  return key;
}

}  // namespace tunevane::dj
