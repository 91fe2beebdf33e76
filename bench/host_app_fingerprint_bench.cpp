// Fingerprinting the first 120 s of a 44.1 kHz stereo track beside the fpcalc program on
// the same audio (`fpcalc -length 120`, which also decodes the WAV file it is given).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/temp_dir.hpp"
#include "host-app/identify/track_fingerprint.hpp"

namespace {

// Times the in-process fingerprint of samples held in memory, and the fpcalc program run as a
// child process on a WAV file. Both inputs are synthesised and last 180 s, longer than the 120 s
// fpcalc is told to read. track() makes a tone of swinging pitch, while sox writes a 200 to 1800
// Hz sweep.
constexpr uint32_t kRate = 44100;
constexpr double kSeconds = 180;

// Built on the first call and kept until the process ends: 44100 × 180 frames of two channels,
// 15,876,000 floats.
const std::vector<float>& track() {
  static const std::vector<float> samples = [] {
    std::vector<float> out(static_cast<size_t>(kRate * kSeconds) * 2);
    double phase = 0;
    for (size_t i = 0; i < out.size() / 2; ++i) {
      const double t = static_cast<double>(i) / kRate;
      // The pitch swings between 110 and 330 Hz. Adding up the phase sample by sample keeps the
      // wave continuous while the frequency changes.
      phase += 2 * M_PI * (220 + 110 * std::sin(t * 0.7)) / kRate;
      out[2 * i] = out[2 * i + 1] = static_cast<float>(0.5 * std::sin(phase));
    }
    return out;
  }();
  return samples;
}

void BM_ComputeTrackFingerprint(benchmark::State& state) {
  for (auto _ : state) {
    auto fp = tunevane::app::identify::compute_track_fingerprint(track(), kRate);
    if (!fp.ok()) state.SkipWithError(fp.error().c_str());
    benchmark::DoNotOptimize(fp);
  }
}
BENCHMARK(BM_ComputeTrackFingerprint)->Unit(benchmark::kMillisecond);

void BM_Fpcalc(benchmark::State& state) {
  tunevane::TempDir dir("tunevane-bench-fp");
  const std::string wav = (dir.path() / "track.wav").string();
  const std::string make = "sox -n -r 44100 -c 2 -b 16 '" + wav + "' synth 180 sine 200-1800 2>/dev/null";
  if (std::system(make.c_str()) != 0) {
    state.SkipWithError("sox failed");
    return;
  }
  // Each pass starts a shell and the program anew, so process start-up is part of the elapsed
  // time.
  const std::string cmd = "fpcalc -length 120 '" + wav + "' > /dev/null";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("fpcalc failed");
}
BENCHMARK(BM_Fpcalc)->Unit(benchmark::kMillisecond);

}  // namespace
