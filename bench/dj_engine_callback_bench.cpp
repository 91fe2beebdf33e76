// The DJ output callback paced at its 256-frame period at 48 kHz, on a thread that asks for
// real-time scheduling, with both decks key-locked at rate 1.07 (their stretchers on their
// workers), every effect and the EQ at work and a cue output at 44.1 kHz, without and
// beside as many busy threads as cores: wall and thread CPU time per callback, with the
// scheduling it got; the goal is a 99.9th percentile within a quarter of the period
// (1.33 ms) under that load. Also a 20-minute decode
// beside the ffmpeg program writing raw f32le, in turns: time and peak memory of each, the
// decode's beside the size of the samples it keeps.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/realtime.hpp"
#include "dj-engine/mixer.hpp"
#include "dj-engine/source.hpp"

namespace {

using namespace tunevane::dj;

TrackRef sine(double hz, double secs, std::uint32_t rate, const char* path) {
  auto t = std::make_shared<DecodedTrack>();
  t->path = path;
  const auto frames = static_cast<std::size_t>(secs * rate);
  t->samples.resize(2 * frames);
  for (std::size_t i = 0; i < frames; ++i)
    t->samples[2 * i] = t->samples[2 * i + 1] = 0.4f * static_cast<float>(std::sin(2 * M_PI * hz * i / rate));
  t->sample_rate = rate;
  return t;
}

double thread_cpu_micros() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Busy threads, as many as `count`, until the load goes out of scope.
struct CpuLoad {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  explicit CpuLoad(unsigned count) {
    for (unsigned i = 0; i < count; ++i)
      threads.emplace_back([this] {
        volatile std::uint64_t x = 0;
        while (!stop.load(std::memory_order_relaxed)) x = x + 1;
      });
  }
  ~CpuLoad() {
    stop = true;
    for (auto& t : threads) t.join();
  }
};

struct PeriodTimes {
  std::vector<double> wall, cpu;
  std::string scheduling;
};

// The output callback called once a period, as a device would, on a thread that asks for
// real-time scheduling as the engine's output thread does.
PeriodTimes paced_periods(Mixer& mixer, CueCallback& cue, std::size_t periods) {
  PeriodTimes times;
  times.wall.reserve(periods);
  times.cpu.reserve(periods);
  std::thread callback([&] {
    times.scheduling = tunevane::request_realtime_scheduling(tunevane::kAudioCallbackPriority).text();
    std::vector<float> out(512), cue_out(2 * 236);
    constexpr auto kPeriod = std::chrono::nanoseconds(256'000'000'000LL / 48000);
    auto next = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < periods; ++i) {
      next += kPeriod;
      const auto now = std::chrono::steady_clock::now();
      if (now > next + kPeriod) next = now;  // late: go on from here, as a device would after an xrun
      std::this_thread::sleep_until(next);
      const double c0 = thread_cpu_micros();
      const auto t0 = std::chrono::steady_clock::now();
      mixer.output_callback(out.data(), out.size());
      const auto t1 = std::chrono::steady_clock::now();
      times.cpu.push_back(thread_cpu_micros() - c0);
      times.wall.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      cue(cue_out.data(), cue_out.size());
      benchmark::DoNotOptimize(out.data());
    }
  });
  callback.join();
  return times;
}

// Arg: 1 with as many busy threads as cores beside it, 0 without.
void BM_OutputCallbackPeriod(benchmark::State& state) {
  EngineRings rings;
  StretchRun run;
  run.ahead = true;
  run.on_worker_start = [] { (void)tunevane::request_realtime_scheduling(tunevane::kAudioWorkerPriority); };
  Mixer mixer(48000, rings, run);
  mixer.start_snapshots();
  SpscRing<float> cue_ring(kCueRingCapacity);
  mixer.attach_cue(&cue_ring, std::make_shared<std::atomic<bool>>(true), nullptr, 44100);
  CueCallback cue(cue_ring, 48000, 44100);
  FxSettings fx;
  fx.filter_on = fx.delay_on = fx.reverb_on = fx.flanger_on = true;
  fx.filter = 0.4f;
  fx.flanger_wet = 0.5f;
  const TrackRef tracks[2] = {sine(440, 600, 44100, "/a.wav"), sine(550, 600, 48000, "/b.wav")};
  for (std::uint8_t d = 0; d < 2; ++d) {
    rings.commands.push(engine_cmd::ForDeck{d, deck_cmd::Load{tracks[d], std::make_shared<DeckTrackInfo>()}});
    rings.commands.push(engine_cmd::ForDeck{d, deck_cmd::SetKeylock{true}});
    rings.commands.push(engine_cmd::ForDeck{d, deck_cmd::SetRate{1.07f}});
    rings.commands.push(engine_cmd::ForDeck{d, deck_cmd::SetFx{fx}});
    rings.commands.push(engine_cmd::ForDeck{d, deck_cmd::SetEq{3.0f, EqBand::mid}});
    rings.commands.push(engine_cmd::ForDeck{d, deck_cmd::Play{}});
    rings.commands.push(engine_cmd::SetCueEnabled{d, true});
  }
  const unsigned load_threads = state.range(0) != 0 ? std::max(1u, std::thread::hardware_concurrency()) : 0;
  PeriodTimes times;
  for (auto _ : state) {
    CpuLoad load(load_threads);
    (void)paced_periods(mixer, cue, 200);  // every stretcher engaged, primed and ahead
    times = paced_periods(mixer, cue, static_cast<std::size_t>(state.range(1)));
  }
  const auto at = [](std::vector<double>& v, double q) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
  };
  state.counters["p50_us"] = at(times.wall, 0.5);
  state.counters["p99.9_us"] = at(times.wall, 0.999);
  state.counters["worst_us"] = times.wall.back();
  state.counters["cpu_p50_us"] = at(times.cpu, 0.5);
  state.counters["cpu_p99.9_us"] = at(times.cpu, 0.999);
  state.counters["cpu_worst_us"] = times.cpu.back();
  state.counters["budget_us"] = 256.0 / 48000.0 * 1e6 * 0.25;
  state.counters["load_threads"] = load_threads;
  // Frames the key-lock workers had not made in time, heard as silence.
  state.counters["late_frames"] = static_cast<double>(mixer.deck(0).late_frames() + mixer.deck(1).late_frames());
  double load_average[1] = {0};
  if (getloadavg(load_average, 1) == 1) state.counters["load_average"] = load_average[0];
  state.SetLabel("callback " + times.scheduling);
}
BENCHMARK(BM_OutputCallbackPeriod)
    ->ArgNames({"load", "periods"})
    ->Args({0, 6000})
    ->Args({1, 6000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A 20-minute-less-a-little MP3, made once by the ffmpeg program.
const std::string& long_track() {
  static const std::string path = [] {
    const std::string p = (std::filesystem::temp_directory_path() / "tunevane-bench-long.mp3").string();
    if (!std::filesystem::exists(p)) {
      const std::string cmd = "ffmpeg -nostdin -y -loglevel error -f lavfi -i sine=f=440:d=1195:r=44100 -ac 2 -c:a libmp3lame '" + p + "'";
      if (std::system(cmd.c_str()) != 0) std::abort();
    }
    return p;
  }();
  return path;
}

struct ChildRun {
  double secs = 0;
  double peak_mib = 0;
};

// Runs `work` in a child; its time from fork to exit and its peak resident memory.
template <typename F>
ChildRun in_child(F work) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    work();
    _exit(0);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
          static_cast<double>(usage.ru_maxrss) / 1024.0};
}

// Ours and the ffmpeg program in turns, three times each; medians.
void BM_DecodeTwentyMinutesBesideFfmpeg(benchmark::State& state) {
  const std::string& path = long_track();
  std::vector<double> ours, theirs;
  double ours_peak = 0, theirs_peak = 0;
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      const ChildRun a = in_child([&] { benchmark::DoNotOptimize(decode_track(path)); });
      const ChildRun b = in_child([&] {
        execlp("ffmpeg", "ffmpeg", "-nostdin", "-loglevel", "error", "-i", path.c_str(), "-f", "f32le", "-ac", "2",
               "-y", "/dev/null", static_cast<char*>(nullptr));
      });
      ours.push_back(a.secs);
      theirs.push_back(b.secs);
      ours_peak = std::max(ours_peak, a.peak_mib);
      theirs_peak = std::max(theirs_peak, b.peak_mib);
    }
  }
  const double a = median(ours), b = median(theirs);
  state.counters["decode_ms"] = a * 1000;
  state.counters["ffmpeg_ms"] = b * 1000;
  state.counters["ratio_to_ffmpeg"] = a / b;
  state.counters["decode_peak_mib"] = ours_peak;
  state.counters["ffmpeg_peak_mib"] = theirs_peak;
  // The floor: the deck's own stereo floats, which the decode fills in place.
  state.counters["samples_mib"] = 1195.0 * 44100 * 2 * sizeof(float) / (1024.0 * 1024.0);
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load_average"] = load[0];
}
BENCHMARK(BM_DecodeTwentyMinutesBesideFfmpeg)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
