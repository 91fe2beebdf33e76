// Rewriting a 200 MB karaoke package as the retitle does (every member read, renamed after
// the zip, written anew beside it, flushed and renamed over it) beside Python's `zipfile`
// doing the same to the same package in the same run (bench/package_rewrite_peer.py).
// Goals: the time within 1.5× of Python's (counter ratio_to_python), and the peak memory
// above the resident size before it under twice the decompressed size + 32 MiB (counters
// rss_peak_delta_MiB and memory_goal_MiB).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/temp_dir.hpp"
#include "common/zip_writer.hpp"
#include "stems/package_rewrite.hpp"
#include "process_status.hpp"

namespace {

namespace fs = std::filesystem;
using tunevane::TempDir;
namespace app = tunevane::app;

constexpr uint64_t kMiB = 1024 * 1024;

// CD+G packets compress well (mostly empty, a little graphics); MP3 frames do not.
std::vector<uint8_t> cdg_bytes(uint64_t size) {
  std::vector<uint8_t> out(size, 0);
  for (uint64_t i = 0; i + 24 <= size; i += 24 * 7)
    for (uint64_t k = 0; k < 20; ++k) out[i + k] = static_cast<uint8_t>((i / 24 + k) & 0x3F);
  return out;
}

std::vector<uint8_t> mp3_like_bytes(uint64_t size, uint64_t seed) {
  std::vector<uint8_t> out(size);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (uint64_t i = 0; i < size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    for (uint64_t k = 0; k < 8 && i + k < size; ++k) out[i + k] = static_cast<uint8_t>(x >> (8 * k));
  }
  return out;
}

struct Package {
  TempDir dir{"tunevane-bench-rewrite"};
  fs::path source;
  fs::path work;
  uint64_t decompressed = 0;
  std::vector<std::string> new_names;
};

// 40 MB of graphics and 160 MB of audio in three tracks, made once for the run.
const Package& package() {
  static Package* made = [] {
    auto* p = new Package;
    p->source = p->dir.path() / "source.zip";
    p->work = p->dir.path() / "QB-0042 - Ann & Bo - A Song Long Enough.zip";
    std::vector<std::pair<std::string, std::vector<uint8_t>>> members;
    members.emplace_back("Song.cdg", cdg_bytes(40 * 1000 * 1000));
    members.emplace_back("Song.mp3", mp3_like_bytes(80 * 1000 * 1000, 1));
    members.emplace_back("Song (vocals).mp3", mp3_like_bytes(40 * 1000 * 1000, 2));
    members.emplace_back("Song (harmony).mp3", mp3_like_bytes(40 * 1000 * 1000, 3));
    std::vector<tunevane::ZipMemberSource> sources;
    for (const auto& [name, data] : members) {
      sources.push_back({name, {}, &data});
      p->decompressed += data.size();
    }
    FILE* out = std::fopen(p->source.c_str(), "wb");
    if (out == nullptr || !tunevane::write_zip_members(fileno(out), sources, 1700000000).ok()) std::abort();
    std::fclose(out);
    std::vector<app::PackageEntry> named;
    for (const auto& [name, data] : members) named.push_back({name, {}});
    p->new_names = app::new_member_names(p->work, named);
    return p;
  }();
  return *made;
}

void fresh_copy(const Package& p) {
  fs::copy_file(p.source, p.work, fs::copy_options::overwrite_existing);
}

// Python's mean time for the rewrite in this run, for the ratio.
std::optional<double> python_seconds;

void BM_PythonZipfileRewrite(benchmark::State& state) {
  const Package& p = package();
  std::string cmd = fmt::format("python3 '{}/package_rewrite_peer.py' '{}'", TUNEVANE_BENCH_DIR, p.work.string());
  for (const std::string& name : p.new_names) cmd += fmt::format(" '{}'", name);
  double peak_kib = 0, total = 0;
  for (auto _ : state) {
    fresh_copy(p);
    FILE* peer = ::popen(cmd.c_str(), "r");
    double seconds = 0, maxrss = 0;
    const bool read = peer != nullptr && std::fscanf(peer, "%lf %lf", &seconds, &maxrss) == 2;
    if (peer == nullptr || ::pclose(peer) != 0 || !read) {
      state.SkipWithError("the Python peer failed");
      break;
    }
    state.SetIterationTime(seconds);
    total += seconds;
    peak_kib = std::max(peak_kib, maxrss);
  }
  python_seconds = total / static_cast<double>(state.iterations());
  state.counters["peak_rss_MiB"] = peak_kib / 1024.0;
  state.counters["package_MB"] = static_cast<double>(p.decompressed) / 1e6;
}
BENCHMARK(BM_PythonZipfileRewrite)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The retitle's own steps once the new title screen is back: read, rename, write anew.
tunevane::Status rewrite_as_the_retitle_does(const fs::path& package) {
  auto entries = app::read_package_entries(package);
  if (!entries.ok()) return std::move(entries).take_error();
  std::vector<std::string> names = app::new_member_names(package, *entries);
  for (size_t i = 0; i < entries->size(); ++i) (*entries)[i].name = std::move(names[i]);
  return app::rewrite_package_zip(package, *entries);
}

void BM_PackageRewrite(benchmark::State& state) {
  const Package& p = package();
  long peak_kib = 0;
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fresh_copy(p);
    const long rss_before = tunevane::bench::status_field("VmRSS");
    tunevane::bench::restart_peak_memory();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    const tunevane::Status rewritten = rewrite_as_the_retitle_does(p.work);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    if (!rewritten.ok()) {
      state.SkipWithError(rewritten.error().c_str());
      break;
    }
    peak_kib = std::max(peak_kib, tunevane::bench::status_field("VmHWM") - rss_before);
    state.ResumeTiming();
  }
  const double ours = total / static_cast<double>(state.iterations());
  state.counters["rss_peak_delta_MiB"] = static_cast<double>(peak_kib) / 1024.0;
  state.counters["memory_goal_MiB"] = 2.0 * static_cast<double>(p.decompressed) / kMiB + 32.0;
  if (python_seconds) {
    state.counters["python_ms"] = *python_seconds * 1000.0;
    state.counters["ratio_to_python"] = ours / *python_seconds;
  }
}
BENCHMARK(BM_PackageRewrite)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
