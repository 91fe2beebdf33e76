// The DJ side's analysis of a decoded break track, the waveform strip it keeps in the
// catalog, and the beat grid of a DJ's taps. The first byte picks which. A track is a
// rate (one of the rates files come in, or any) and a block of stereo samples tiled a
// number of times, so that a short input reaches the seconds of sound the tempo and key
// need; as from the decoder, samples that are not finite become 0. Any crash or sanitizer
// report is a finding; so is a result outside the ranges the analysis promises, a strip
// blob that does not read back as itself, and a tap grid outside its tempo range or
// anchored outside its beat.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dj-engine/analysis/tap_grid.hpp"
#include "dj-engine/analysis/track_analysis.hpp"
#include "dj-engine/analysis/waveform_strip.hpp"
#include "scratch_dir.hpp"

namespace {

using namespace tunevane::dj;
using tunevane::fuzzing::finding;

constexpr uint32_t kRates[] = {44100, 48000, 22050, 8000, 96000, 192000, 11025, 1000, 1, 3};
// Enough for the key's five seconds at the lower rates, not so much that a run crawls.
constexpr size_t kMaxSamples = 1 << 20;

std::string_view as_text(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

template <typename T>
std::vector<T> values_of(const uint8_t* data, size_t size) {
  std::vector<T> out(size / sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), data, out.size() * sizeof(T));
  return out;
}

bool camelot(const std::string& key) {
  if (key.size() < 2 || key.size() > 3 || (key.back() != 'A' && key.back() != 'B')) return false;
  const int number = std::atoi(key.substr(0, key.size() - 1).c_str());
  return number >= 1 && number <= 12 && std::to_string(number) == key.substr(0, key.size() - 1);
}

void track(const uint8_t* data, size_t size) {
  if (size < 5) return;
  uint32_t rate = 0;
  if (data[0] < std::size(kRates))
    rate = kRates[data[0]];
  else
    rate = uint32_t{data[1]} << 16 | uint32_t{data[2]} << 8 | data[3];
  const size_t tiles = 1 + data[4] % 64;
  std::vector<float> block = values_of<float>(data + 5, size - 5);
  for (float& s : block)
    if (!std::isfinite(s)) s = 0;
  std::vector<float> samples;
  for (size_t t = 0; t < tiles && samples.size() + block.size() <= kMaxSamples; ++t)
    samples.insert(samples.end(), block.begin(), block.end());

  const TrackAnalysisResult result = analyze_track(samples, rate);
  const std::string_view text = as_text(data, size);
  const size_t frames = samples.size() / 2;
  if (result.waveform.peaks.size() != result.waveform.rms.size()) finding("a strip of unequal peaks and rms", text);
  if (rate != 0 && frames != 0) {
    const uint64_t bins = (uint64_t{frames} * kWaveformBinsPerSec + rate - 1) / rate;
    if (result.waveform.peaks.size() != bins) finding("a strip of another length than the track's", text);
    if (result.duration_secs != static_cast<double>(frames) / rate) finding("a duration that is not the track's", text);
  }
  if (const auto& t = result.tempo) {
    if (!(t->bpm >= 70 && t->bpm <= 180)) finding("a tempo outside 70..180", text);
    if (!(t->bpm_confidence >= 0 && t->bpm_confidence <= 1)) finding("a tempo confidence outside 0..1", text);
    if (!(t->beat_anchor_secs >= 0 && t->beat_anchor_secs < t->beat_interval_secs))
      finding("a beat anchored outside its beat", text);
  }
  if (const auto& k = result.key) {
    if (!camelot(k->key_camelot)) finding("a key that is no Camelot code", text);
    if (!(k->key_confidence >= 0 && k->key_confidence <= 1)) finding("a key confidence outside 0..1", text);
  }
  auto blob = result.waveform.to_blob();
  auto strip = WaveformStrip::from_blob(blob);
  if (!strip || *strip != result.waveform) finding("a computed strip does not read back", text);
}

void blob(const uint8_t* data, size_t size) {
  auto strip = WaveformStrip::from_blob(std::span<const uint8_t>(data, size));
  if (!strip) return;
  if (strip->to_blob() != std::vector<uint8_t>(data, data + size)) finding("a stored strip does not read back", as_text(data, size));
}

void taps(const uint8_t* data, size_t size) {
  if (size < 1) return;
  std::optional<double> analysed;
  std::vector<double> times = values_of<double>(data + 1, size - 1);
  if ((data[0] & 1) && !times.empty()) {
    analysed = times.back();
    times.pop_back();
  }
  auto grid = grid_from_taps(times, analysed);
  if (!grid) return;
  if (!(grid->interval_secs >= 60.0 / 220 - 1e-12 && grid->interval_secs <= 1.2))
    finding("a tap grid outside 50..220 BPM", as_text(data, size));
  if (!(grid->anchor_secs >= 0 && grid->anchor_secs < grid->interval_secs))
    finding("a tap grid anchored outside its beat", as_text(data, size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  switch (data[0] % 3) {
    case 0: track(data + 1, size - 1); break;
    case 1: blob(data + 1, size - 1); break;
    default: taps(data + 1, size - 1); break;
  }
  return 0;
}
