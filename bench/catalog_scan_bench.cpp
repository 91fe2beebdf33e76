// The library scan against the floor set by the file system: walking and stat-ing the
// same tree of 100,000 song files. Also the rescan of an unchanged tree, which must
// find nothing to write.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "catalog/library_scan.hpp"
#include "common/log.hpp"
#include "common/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tunevane::TempDir;
using namespace tunevane::catalog;

constexpr int kFolders = 1000;
constexpr int kSongsPerFolder = 100;

void touch(const fs::path& path, size_t size) {
  std::ofstream out(path, std::ios::binary);
  if (size) out << std::string(size, 'x');
}

// 100,000 songs in 1000 folders of 100: zips, MP3s with and without CD+G files, videos.
const TempDir& library() {
  static const auto dir = [] {
    auto d = std::make_unique<TempDir>("tunevane-bench-library");
    for (int f = 0; f < kFolders; ++f) {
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
  }();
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

}  // namespace
