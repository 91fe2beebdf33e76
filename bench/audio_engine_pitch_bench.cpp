// The pitch and tempo stage on one core: 30 s of a stereo 48 kHz song shifted by +2 or +3
// semitones (and, separately, slowed to 0.9), reported as a real-time factor (seconds of
// processing per second of audio; below 1 keeps up), as "x_realtime" (seconds of audio per
// second of processing; the goal is 40 or more) and as "x_rubberband" (how many times
// faster than the same change of the same input by Rubber Band's single-threaded R2 engine,
// timed once in the same run). Beside them, the `rubberband` command-line tool on its own
// (R2 and R3), which reads and writes WAV files, so its figure includes that file work.
// And the key change a host makes most, +2 semitones on 60 s of the stereo 48 kHz song,
// beside sox's `pitch 200` on the same samples (read from a WAV file, written nowhere), in
// turns in one run, medians (the goal: "vs_sox" at or below 1).
// The stage and its peer are timed in CPU seconds, the peer's as its process reports them.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <string>
#include <vector>

#include "audio-engine/pitch_tempo_source.hpp"
#include "audio-engine/sample_source.hpp"
#include "common/temp_dir.hpp"

namespace {

using namespace tunevane::audio;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint16_t kChannels = 2;
constexpr double kSeconds = 30.0;

// A song-like input: a chord with a little movement, so the vocoder has real partials to track.
std::vector<std::int16_t> song_of(double seconds) {
  const auto frames = static_cast<std::size_t>(seconds * kRate);
  std::vector<std::int16_t> out(frames * kChannels);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double v = 0.2 * std::sin(2 * std::numbers::pi * 220.0 * t) + 0.15 * std::sin(2 * std::numbers::pi * 277.2 * t) +
                     0.1 * std::sin(2 * std::numbers::pi * 329.6 * t * (1.0 + 0.002 * std::sin(t)));
    out[i * 2] = static_cast<std::int16_t>(v * 32767 * (0.8 + 0.2 * std::sin(t * 3)));
    out[i * 2 + 1] = static_cast<std::int16_t>(v * 32767 * (0.8 + 0.2 * std::cos(t * 3)));
  }
  return out;
}

const std::vector<std::int16_t>& song() {
  static const std::vector<std::int16_t> samples = song_of(kSeconds);
  return samples;
}

class MemorySource final : public DecodedSource {
 public:
  explicit MemorySource(const std::vector<std::int16_t>& s) : samples_(s) {}
  std::size_t read(std::int16_t* out, std::size_t count) override {
    const std::size_t n = std::min(count, samples_.size() - position_);
    std::copy_n(samples_.data() + position_, n, out);
    position_ += n;
    return n;
  }
  std::uint16_t channels() const override { return kChannels; }
  std::uint32_t sample_rate() const override { return kRate; }
  std::optional<Duration> total_duration() const override { return std::nullopt; }

 private:
  const std::vector<std::int16_t>& samples_;
  std::size_t position_ = 0;
};

void write_wav(const std::filesystem::path& path, const std::vector<std::int16_t>& samples);

// CPU seconds used so far by the child processes that have ended.
double children_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

// CPU seconds the `rubberband` tool takes for `options` on the song, timed once per option set;
// 0 when it did not run.
double rubberband_seconds(const std::string& options) {
  static std::map<std::string, double> timed;
  if (auto it = timed.find(options); it != timed.end()) return it->second;
  tunevane::TempDir dir("tunevane-bench");
  const auto in = dir / "in.wav", out = dir / "out.wav";
  write_wav(in, song());
  const std::string command = "rubberband -q --no-threads " + options + " " + in.string() + " " + out.string() +
                              " >/dev/null 2>&1";
  const double before = children_cpu_seconds();
  const bool ran = std::system(command.c_str()) == 0;
  return timed[options] = ran ? children_cpu_seconds() - before : 0.0;
}

void run_stage(benchmark::State& state, float semitones, float tempo, const std::string& rubberband_options) {
  const auto& input = song();
  std::vector<float> block(4096);
  for (auto _ : state) {
    PitchTempoSource stage(std::make_unique<MemorySource>(input), semitones, tempo);
    std::size_t total = 0;
    while (const std::size_t n = stage.read(block.data(), block.size())) {
      total += n;
      if (n < block.size()) break;
    }
    benchmark::DoNotOptimize(total);
    benchmark::DoNotOptimize(block.data());
  }
  state.counters["rtf"] = benchmark::Counter(static_cast<double>(state.iterations()) * kSeconds,
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kSeconds, benchmark::Counter::kIsRate);
  if (const double peer = rubberband_seconds(rubberband_options); peer > 0.0)
    state.counters["x_rubberband"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * peer, benchmark::Counter::kIsRate);
}

void BM_StagePitchUp2(benchmark::State& state) { run_stage(state, 2.0f, 1.0f, "-p 2"); }
void BM_StagePitchUp3(benchmark::State& state) { run_stage(state, 3.0f, 1.0f, "-p 3"); }
void BM_StageTempo09(benchmark::State& state) { run_stage(state, 0.0f, 0.9f, "-T 0.9"); }
void BM_StagePitchUp3Tempo11(benchmark::State& state) { run_stage(state, 3.0f, 1.1f, "-p 3 -T 1.1"); }
// CPU time, so that the figures hold on a busy machine; the peer is timed the same way.
BENCHMARK(BM_StagePitchUp2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StagePitchUp3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StageTempo09)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StagePitchUp3Tempo11)->Unit(benchmark::kMillisecond);

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The stage's CPU seconds for `semitones` on all of `input`.
double stage_cpu_seconds(const std::vector<std::int16_t>& input, float semitones) {
  std::vector<float> block(4096);
  const double start = thread_cpu_seconds();
  PitchTempoSource stage(std::make_unique<MemorySource>(input), semitones, 1.0f);
  std::size_t total = 0;
  while (const std::size_t n = stage.read(block.data(), block.size())) {
    total += n;
    if (n < block.size()) break;
  }
  benchmark::DoNotOptimize(total);
  return thread_cpu_seconds() - start;
}

void BM_StagePitchUp2VersusSox60s(benchmark::State& state) {
  const std::vector<std::int16_t> input = song_of(60.0);
  tunevane::TempDir dir("tunevane-bench");
  const auto in = dir / "in.wav";
  write_wav(in, input);
  const std::string command = "sox -q " + in.string() + " -n pitch 200 >/dev/null 2>&1";
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    ours.push_back(stage_cpu_seconds(input, 2.0f));
    const double before = children_cpu_seconds();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("sox did not run");
      return;
    }
    theirs.push_back(children_cpu_seconds() - before);
  }
  double load[1] = {0};
  state.counters["ours_cpu_s"] = median(ours);
  state.counters["sox_cpu_s"] = median(theirs);
  state.counters["vs_sox"] = median(ours) / median(theirs);
  state.counters["load_average"] = getloadavg(load, 1) == 1 ? load[0] : -1;
}
BENCHMARK(BM_StagePitchUp2VersusSox60s)->Unit(benchmark::kMillisecond)->Iterations(7);

void write_wav(const std::filesystem::path& path, const std::vector<std::int16_t>& samples) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  out.write("RIFF", 4);
  u32(36 + data_bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(kChannels);
  u32(kRate);
  u32(kRate * kChannels * 2);
  u16(kChannels * 2);
  u16(16);
  out.write("data", 4);
  u32(data_bytes);
  out.write(reinterpret_cast<const char*>(samples.data()), data_bytes);
}

void run_rubberband(benchmark::State& state, const std::string& options) {
  tunevane::TempDir dir("tunevane-bench");
  const auto in = dir / "in.wav", out = dir / "out.wav";
  write_wav(in, song());
  const std::string command = "rubberband -q " + options + " " + in.string() + " " + out.string() + " >/dev/null 2>&1";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("the rubberband command-line tool did not run");
      break;
    }
  }
  state.counters["rtf"] = benchmark::Counter(static_cast<double>(state.iterations()) * kSeconds,
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// One thread, as the stage runs (run the program under `taskset -c N` to keep both to one core).
void BM_RubberbandR2PitchUp3(benchmark::State& state) { run_rubberband(state, "--no-threads -p 3"); }
void BM_RubberbandR3PitchUp3(benchmark::State& state) { run_rubberband(state, "-3 -p 3"); }
void BM_RubberbandR2Tempo09(benchmark::State& state) { run_rubberband(state, "--no-threads -T 0.9"); }
BENCHMARK(BM_RubberbandR2PitchUp3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_RubberbandR3PitchUp3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_RubberbandR2Tempo09)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
