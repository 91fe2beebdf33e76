// The library scan against the floor set by the file system: walking and stat-ing the
// same tree of 100,000 song files. Also the rescan of an unchanged tree, which must
// find nothing to write.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <fstream>
#include <memory>

#include "catalog/library_scan.hpp"
#include "common/log.hpp"
#include "common/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tunevane::TempDir;
using namespace tunevane::catalog;

constexpr int kSongsPerFolder = 100;

void touch(const fs::path& path, size_t size) {
  std::ofstream out(path, std::ios::binary);
  if (size) out << std::string(size, 'x');
}

// `songs` song files in folders of 100: zips, MP3s with and without CD+G files, videos.
std::unique_ptr<TempDir> make_library(int songs) {
  auto d = std::make_unique<TempDir>("tunevane-bench-library");
  for (int f = 0; f < songs / kSongsPerFolder; ++f) {
    fs::path folder = d->path() / fmt::format("Genre {}", f % 20) / fmt::format("Disc SC{:04}", f);
    fs::create_directories(folder);
    for (int s = 0; s < kSongsPerFolder; ++s) {
      std::string stem = fmt::format("SC{:04}-{:02} - Artist {} - Title {} {}", f, s, (f * 7 + s) % 3000, s, f);
      switch (s % 10) {
        case 0: case 1: case 2: case 3: touch(folder / (stem + ".zip"), s); break;
        case 4: case 5: case 6: touch(folder / (stem + ".mp3"), s); touch(folder / (stem + ".cdg"), s); break;
        case 7: case 8: touch(folder / (stem + ".mp3"), s); break;
        default: touch(folder / (stem + ".mp4"), s); break;
      }
    }
  }
  return d;
}

const TempDir& library() {
  static const std::unique_ptr<TempDir> dir = make_library(100000);
  return *dir;
}

ScanCallbacks quiet() {
  ScanCallbacks cb;
  cb.diagnostic = [](std::string_view) {};
  return cb;
}

void BM_WalkAndStatTree(benchmark::State& state) {
  const fs::path root = library().path();
  for (auto _ : state) {
    size_t files = 0;
    uint64_t bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      struct stat st;
      if (::lstat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        ++files;
        bytes += static_cast<uint64_t>(st.st_size);
      }
    }
    benchmark::DoNotOptimize(bytes);
    state.counters["files"] = static_cast<double>(files);
  }
}
BENCHMARK(BM_WalkAndStatTree)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ColdScan(benchmark::State& state) {
  const std::string root = library().path().string();
  for (auto _ : state) {
    state.PauseTiming();
    TempDir db;
    std::string path = (db / "karaoke_catalog.db").string();
    state.ResumeTiming();
    auto outcome = scan_library(path, root, quiet());
    if (!outcome.ok()) state.SkipWithError(outcome.error().c_str());
    else state.counters["songs"] = static_cast<double>(outcome->songs_imported);
  }
}
BENCHMARK(BM_ColdScan)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_NoChangeRescan(benchmark::State& state) {
  const std::string root = library().path().string();
  TempDir db;
  std::string path = (db / "karaoke_catalog.db").string();
  if (!scan_library(path, root, quiet()).ok()) state.SkipWithError("first scan failed");
  for (auto _ : state) {
    auto outcome = scan_library(path, root, quiet());
    if (!outcome.ok() || outcome->songs_imported != 0) state.SkipWithError("rescan wrote songs");
  }
}
BENCHMARK(BM_NoChangeRescan)->Unit(benchmark::kMillisecond)->Iterations(3);

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The scan beside its floor in the same run: `find` walking the same tree and printing
// each file's size and path. The ratios are what the scan costs on top of the walk.
void BM_ScanAgainstFind(benchmark::State& state) {
  static std::map<int64_t, std::unique_ptr<TempDir>> libraries;
  auto& lib = libraries[state.range(0)];
  if (!lib) lib = make_library(static_cast<int>(state.range(0)));
  const std::string root = lib->path().string();
  const std::string find = fmt::format("find '{}' -type f -printf '%s %p\\n' > /dev/null", root);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (std::system(find.c_str()) != 0) state.SkipWithError("find failed");
    const double walk = seconds_since(start);
    TempDir db;
    const std::string path = (db / "karaoke_catalog.db").string();
    start = std::chrono::steady_clock::now();
    auto cold = scan_library(path, root, quiet());
    const double cold_s = seconds_since(start);
    start = std::chrono::steady_clock::now();
    auto again = scan_library(path, root, quiet());
    const double rescan_s = seconds_since(start);
    if (!cold.ok() || !again.ok() || again->songs_imported != 0) state.SkipWithError("scan failed");
    state.counters["find_ms"] = walk * 1e3;
    state.counters["cold_ms"] = cold_s * 1e3;
    state.counters["rescan_ms"] = rescan_s * 1e3;
    state.counters["cold_vs_find"] = cold_s / walk;
    state.counters["rescan_vs_find"] = rescan_s / walk;
  }
}
BENCHMARK(BM_ScanAgainstFind)->Arg(30000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
