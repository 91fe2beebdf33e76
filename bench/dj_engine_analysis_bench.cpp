// Break-track analysis: analysing a four-minute track (WAV and MP3) as the DJ library does,
// beside its decode, and beside `aubio tempo` and `aubio onset` on the same file, in turns
// in the same run (counters times_faster_than_aubio, ratio_to_aubio and cores), and
// `analyze_track` per minute of audio with the TBB pool held to 1, 2 and 8 threads.
// After the benchmarks, an accuracy report on tracks rendered from MIDI at known tempos
// and keys (bench/analysis_accuracy_tracks.py: fluidsynth with the FluidR3 GM soundfont,
// then libmp3lame): what the analysis finds beside what was written, for WAV and MP3.
// The report is read, never judged: nothing in it fails the run.
//
// Flags of our own: --accuracy_report=only runs the report alone, =skip leaves it out.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <tbb/global_control.h>
#include <tbb/info.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.hpp"
#include "dj-engine/analysis/track_analysis.hpp"
#include "dj-engine/source.hpp"

namespace {

using namespace tunevane::dj;
using Clock = std::chrono::steady_clock;

enum class Format { wav, mp3 };

// One row of the generator's tracks.tsv.
struct RenderedTrack {
  std::string name;
  double bpm = 0;
  std::string key_name;  // "F# major"
  std::string camelot;   // "2B"
  int beats = 0;         // written beats, the first at 0 s
  std::string wav;
  std::string mp3;

  const std::string& file(Format f) const { return f == Format::wav ? wav : mp3; }
};

struct RenderedSet {
  tunevane::TempDir dir{"tunevane-bench-analysis"};
  std::vector<RenderedTrack> tracks;
  std::string error;
};

std::unique_ptr<RenderedSet> render_set(bool long_track) {
  auto set = std::make_unique<RenderedSet>();
  const std::string cmd = fmt::format("python3 '{}/analysis_accuracy_tracks.py' '{}'{}", TUNEVANE_BENCH_DIR,
                                      set->dir.path().string(), long_track ? " --long" : "");
  if (std::system(cmd.c_str()) != 0) {
    set->error = "the track generator failed (fluidsynth, fluid-soundfont-gm and ffmpeg are needed)";
    return set;
  }
  std::ifstream in(set->dir.path() / "tracks.tsv");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream row(line);
    RenderedTrack t;
    std::string bpm, beats;
    std::getline(row, t.name, '\t');
    std::getline(row, bpm, '\t');
    std::getline(row, t.key_name, '\t');
    std::getline(row, t.camelot, '\t');
    std::getline(row, beats, '\t');
    std::getline(row, t.wav, '\t');
    std::getline(row, t.mp3, '\t');
    t.bpm = std::atof(bpm.c_str());
    t.beats = std::atoi(beats.c_str());
    set->tracks.push_back(std::move(t));
  }
  if (set->tracks.empty()) set->error = "the track generator listed no tracks";
  return set;
}

std::shared_ptr<DecodedTrack> decode_or_null(const std::string& path, std::string& error) {
  auto decoded = decode_track(path);
  if (auto* e = std::get_if<SourceError>(&decoded)) {
    error = e->text();
    return nullptr;
  }
  return std::get<std::shared_ptr<DecodedTrack>>(std::move(decoded));
}

// The four-minute track, rendered once for the run; its WAV decoded once for the
// per-minute benchmarks.
const RenderedSet& long_set() {
  static const std::unique_ptr<RenderedSet> set = render_set(true);
  return *set;
}

const DecodedTrack* long_decoded(std::string& error) {
  static std::string decode_error;
  static const std::shared_ptr<DecodedTrack> track = [] {
    const RenderedSet& set = long_set();
    if (!set.error.empty()) {
      decode_error = set.error;
      return std::shared_ptr<DecodedTrack>();
    }
    return decode_or_null(set.tracks.front().wav, decode_error);
  }();
  error = decode_error;
  return track.get();
}

double audio_minutes(const DecodedTrack& t) {
  return static_cast<double>(t.frames()) / static_cast<double>(t.sample_rate) / 60.0;
}

// aubio's closing line is "<bpm> bpm"; none when it failed.
std::optional<double> aubio_bpm(const std::string& path) {
  const std::string cmd = fmt::format("aubio tempo -i '{}' 2>/dev/null", path);
  FILE* peer = ::popen(cmd.c_str(), "r");
  if (peer == nullptr) return std::nullopt;
  std::optional<double> bpm;
  char line[256];
  while (std::fgets(line, sizeof line, peer) != nullptr) {
    double v = 0;
    if (std::sscanf(line, "%lf bpm", &v) == 1) bpm = v;
  }
  if (::pclose(peer) != 0) return std::nullopt;
  return bpm;
}

// How long one aubio command takes on the file; none when it failed.
std::optional<double> aubio_seconds(const char* command, const std::string& path) {
  const std::string cmd = fmt::format("aubio {} -i '{}' >/dev/null 2>&1", command, path);
  const auto start = Clock::now();
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// What the DJ library does for a new break track (the file analysed beside its decode,
// `analyze_file`), in turns with what aubio needs for the same: its tempo and its onsets,
// each a run of its own over the file. Beside them the same figures found one step after
// the other (decode the whole track, then analyse it: whole_ms), as the library did before.
void BM_AnalysisBesideAubio(benchmark::State& state, Format format) {
  const RenderedSet& set = long_set();
  if (!set.error.empty()) return state.SkipWithError(set.error.c_str());
  const std::string& path = set.tracks.front().file(format);
  std::vector<double> decode, analyze, whole, ours, aubio;
  double minutes = 0;
  for (auto _ : state) {
    const std::optional<double> tempo = aubio_seconds("tempo", path);
    const std::optional<double> onset = aubio_seconds("onset", path);
    if (!tempo || !onset) return state.SkipWithError("aubio failed (aubio-tools is needed)");
    aubio.push_back(*tempo + *onset);

    const auto start = Clock::now();
    auto streamed = analyze_file(path);
    const auto streamed_end = Clock::now();
    if (auto* e = std::get_if<SourceError>(&streamed)) return state.SkipWithError(e->text().c_str());
    benchmark::DoNotOptimize(streamed);
    ours.push_back(std::chrono::duration<double>(streamed_end - start).count());
    state.SetIterationTime(ours.back());

    const auto whole_start = Clock::now();
    std::string error;
    const std::shared_ptr<DecodedTrack> track = decode_or_null(path, error);
    if (!track) return state.SkipWithError(error.c_str());
    const auto decoded = Clock::now();
    TrackAnalysisResult result = analyze_track(track->samples, track->sample_rate);
    benchmark::DoNotOptimize(result);
    const auto analysed = Clock::now();
    decode.push_back(std::chrono::duration<double>(decoded - whole_start).count());
    analyze.push_back(std::chrono::duration<double>(analysed - decoded).count());
    whole.push_back(std::chrono::duration<double>(analysed - whole_start).count());
    minutes = audio_minutes(*track);
    const TrackAnalysisResult& beside = std::get<TrackAnalysisResult>(streamed);
    if (result.tempo) state.counters["bpm"] = result.tempo->bpm;
    const bool same = beside.waveform == result.waveform && beside.duration_secs == result.duration_secs &&
                      beside.tempo.has_value() == result.tempo.has_value() &&
                      (!result.tempo || (beside.tempo->bpm == result.tempo->bpm &&
                                         beside.tempo->bpm_confidence == result.tempo->bpm_confidence &&
                                         beside.tempo->beat_anchor_secs == result.tempo->beat_anchor_secs)) &&
                      beside.key.has_value() == result.key.has_value() &&
                      (!result.key || (beside.key->key_camelot == result.key->key_camelot &&
                                       beside.key->key_confidence == result.key->key_confidence));
    if (!same) return state.SkipWithError("the analysis beside the decode found other figures than the whole track's");
  }
  state.counters["ours_ms"] = median(ours) * 1000.0;
  state.counters["whole_ms"] = median(whole) * 1000.0;
  state.counters["decode_ms"] = median(decode) * 1000.0;
  state.counters["analyze_ms"] = median(analyze) * 1000.0;
  state.counters["aubio_ms"] = median(aubio) * 1000.0;
  state.counters["ratio_to_aubio"] = median(ours) / median(aubio);
  state.counters["times_faster_than_aubio"] = median(aubio) / median(ours);
  state.counters["whole_times_faster"] = median(aubio) / median(whole);
  state.counters["audio_min"] = minutes;
  state.counters["cores"] = std::thread::hardware_concurrency();
  state.counters["tbb_threads"] = tbb::info::default_concurrency();
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load_average"] = load[0];
}
BENCHMARK_CAPTURE(BM_AnalysisBesideAubio, wav, Format::wav)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AnalysisBesideAubio, mp3, Format::mp3)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// The analysis alone with the pool held to state.range(0) threads (the caller's among them).
void BM_AnalyzePerMinute(benchmark::State& state) {
  std::string error;
  const DecodedTrack* track = long_decoded(error);
  if (track == nullptr) return state.SkipWithError(error.c_str());
  const auto threads = static_cast<size_t>(state.range(0));
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
  double total = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    TrackAnalysisResult result = analyze_track(track->samples, track->sample_rate);
    benchmark::DoNotOptimize(result);
    total += std::chrono::duration<double>(Clock::now() - start).count();
  }
  state.counters["ms_per_audio_min"] = total / static_cast<double>(state.iterations()) * 1000.0 / audio_minutes(*track);
  state.counters["cores"] = std::thread::hardware_concurrency();
}
BENCHMARK(BM_AnalyzePerMinute)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Arg(8)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---- The accuracy report ----

std::string tempo_relation(double found, double expected) {
  constexpr double kTolerance = 0.02;
  for (const auto& [factor, name] : {std::pair{1.0, "no"}, {0.5, "half"}, {2.0, "double"}})
    if (std::fabs(found / (expected * factor) - 1.0) <= kTolerance) return name;
  return "off";
}

struct Camelot {
  int number = 0;
  char letter = 0;
};

std::optional<Camelot> parse_camelot(const std::string& code) {
  Camelot c;
  if (std::sscanf(code.c_str(), "%d%c", &c.number, &c.letter) != 2) return std::nullopt;
  return c;
}

// How a found key stands to the written one, in the terms DJs mix by.
std::string key_relation(const std::string& found, const std::string& expected) {
  const auto f = parse_camelot(found), e = parse_camelot(expected);
  if (!f || !e) return "none";
  const int step = ((f->number - e->number) % 12 + 12) % 12;
  if (f->letter == e->letter) {
    if (step == 0) return "exact";
    if (step == 1 || step == 11) return "fifth";
    return "wrong";
  }
  if (step == 0) return "relative";
  // The parallel key shares the tonic: the major sits three numbers above its minor.
  if ((e->letter == 'A' && step == 3) || (e->letter == 'B' && step == 9)) return "parallel";
  return "wrong";
}

struct GridOffset {
  double mean_ms = 0;   // signed: the found grid late (+) or early (-)
  double worst_ms = 0;  // largest distance, where a wrong tempo shows as drift
};

// The found beats against the written ones, beat by beat over the music: a grid that
// starts right but runs at the wrong tempo drifts, which its anchor alone would hide. A
// grid at double tempo is held against the written eighths, one at half tempo against
// whichever written beats it falls near.
GridOffset grid_offset(const TempoEstimate& found, const RenderedTrack& t) {
  const double written = 60.0 / t.bpm;
  const double end = t.beats * written;
  const bool doubled = std::fabs(written / found.beat_interval_secs - 2.0) < 0.1;
  const double reference = doubled ? written / 2 : written;
  GridOffset out;
  int counted = 0;
  for (double at = found.beat_anchor_secs; at < end; at += found.beat_interval_secs) {
    const double ms = (at - std::round(at / reference) * reference) * 1000.0;
    out.mean_ms += ms;
    out.worst_ms = std::max(out.worst_ms, std::fabs(ms));
    ++counted;
  }
  if (counted > 0) out.mean_ms /= counted;
  return out;
}

constexpr const char* kRowFormat = "{:<15} {:>4} {:>6} {:>4} {:<9} {:>8} {:>5} {:<7} {:>7} {:>6} {:>5} {:>5} {:<9} {:>7}\n";

void print_report_row(const RenderedTrack& t, const char* format, const TrackAnalysisResult& r, std::optional<double> aubio) {
  const std::string found_bpm = r.tempo ? fmt::format("{:.2f}", r.tempo->bpm) : "-";
  const std::string bpm_conf = r.tempo ? fmt::format("{:.2f}", r.tempo->bpm_confidence) : "-";
  const std::string octave = r.tempo ? tempo_relation(r.tempo->bpm, t.bpm) : "none";
  const std::optional<GridOffset> grid = r.tempo ? std::optional(grid_offset(*r.tempo, t)) : std::nullopt;
  const std::string grid_mean = grid ? fmt::format("{:+.1f}", grid->mean_ms) : "-";
  const std::string grid_worst = grid ? fmt::format("{:.1f}", grid->worst_ms) : "-";
  const std::string found_key = r.key ? r.key->key_camelot : "-";
  const std::string key_conf = r.key ? fmt::format("{:.2f}", r.key->key_confidence) : "-";
  const std::string aubio_text = aubio ? fmt::format("{:.2f}", *aubio) : "-";
  fmt::print(kRowFormat, t.name, format, fmt::format("{:.1f}", t.bpm), t.camelot, t.key_name, found_bpm, bpm_conf,
             octave, grid_mean, grid_worst, found_key, key_conf, key_relation(found_key, t.camelot), aubio_text);
}

int print_accuracy_report() {
  const std::unique_ptr<RenderedSet> set = render_set(false);
  if (!set->error.empty()) {
    fmt::print(stderr, "accuracy report: {}\n", set->error);
    return 1;
  }
  fmt::print("\nAnalysis accuracy on tracks rendered from MIDI (fluidsynth, FluidR3 GM; MP3 by libmp3lame 192k)\n");
  fmt::print("cores {}, TBB threads {}\n", std::thread::hardware_concurrency(), tbb::info::default_concurrency());
  fmt::print("octave: no = same tempo within 2%, half/double = the octave error, off = neither\n");
  fmt::print("grid, worst: the found beats against the written ones, mean signed and largest distance in ms\n");
  fmt::print("key: exact, relative, parallel, fifth (a Camelot step) or wrong; aubio: `aubio tempo` on the same file\n\n");
  fmt::print(kRowFormat, "track", "file", "bpm", "key", "key name", "found", "conf", "octave", "grid", "worst",
             "found", "conf", "key", "aubio");
  for (const RenderedTrack& t : set->tracks) {
    for (const auto& [format, label] : {std::pair{Format::wav, "wav"}, {Format::mp3, "mp3"}}) {
      std::string error;
      const std::shared_ptr<DecodedTrack> track = decode_or_null(t.file(format), error);
      if (!track) {
        fmt::print("{:<15} {:>4} decode failed: {}\n", t.name, label, error);
        continue;
      }
      print_report_row(t, label, analyze_track(track->samples, track->sample_rate), aubio_bpm(t.file(format)));
    }
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace

// Our own main: the accuracy report follows the benchmarks, and our flag is taken out
// before Google Benchmark reads the rest.
int main(int argc, char** argv) {
  std::string report = "after";
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    constexpr const char* kFlag = "--accuracy_report=";
    if (std::strncmp(argv[i], kFlag, std::strlen(kFlag)) == 0)
      report = argv[i] + std::strlen(kFlag);
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  if (report != "after" && report != "only" && report != "skip") {
    fmt::print(stderr, "--accuracy_report takes only or skip\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (report != "only") benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::fflush(stdout);
  return report == "skip" ? 0 : print_accuracy_report();
}
