// The DJ output callback per 256-frame period at 48 kHz with both decks key-locked at
// rate 1.07, every effect and the EQ at work and a cue output at 44.1 kHz; the goal is a
// 99.9th percentile within a quarter of the period (1.33 ms). Also a 20-minute decode
// beside the ffmpeg program writing raw f32le, in turns: time and peak memory of each, the
// decode's beside the size of the samples it keeps.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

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

void BM_OutputCallbackPeriod(benchmark::State& state) {
  EngineRings rings;
  Mixer mixer(48000, rings);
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
  std::vector<float> out(512), cue_out(2 * 236);
  for (int i = 0; i < 200; ++i) mixer.output_callback(out.data(), out.size());
  std::vector<double> micros;
  micros.reserve(1 << 20);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    mixer.output_callback(out.data(), out.size());
    const auto t1 = std::chrono::steady_clock::now();
    cue(cue_out.data(), cue_out.size());
    micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    benchmark::DoNotOptimize(out.data());
  }
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))]; };
  state.counters["p50_us"] = at(0.5);
  state.counters["p99.9_us"] = at(0.999);
  state.counters["worst_us"] = micros.back();
  state.counters["budget_us"] = 256.0 / 48000.0 * 1e6 * 0.25;
}
BENCHMARK(BM_OutputCallbackPeriod)->Iterations(20000)->Unit(benchmark::kMicrosecond);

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
