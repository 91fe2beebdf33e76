// The library watcher's and the duration cache's hot paths: handling a batch of new
// song files (a connection and a catalog write per file), the debouncer with many paths
// pending, and the in-memory request the line view makes under the show's locks.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "catalog/debounced_watcher.hpp"
#include "catalog/duration_cache.hpp"
#include "catalog/library_watcher.hpp"
#include "catalog/schema.hpp"
#include "common/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tunevane::catalog;
using tunevane::TempDir;

// A batch of loose MP3 files arriving at once, as a copied album folder does.
void BM_HandleAddedFiles(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  TempDir dir{"tunevane-bench-watch"};
  const fs::path lib = dir / "lib";
  fs::create_directories(lib);
  std::vector<PathChange> batch;
  for (int i = 0; i < files; ++i) {
    const fs::path path = lib / fmt::format("Artist {} - Title {}.mp3", i % 40, i);
    std::ofstream(path) << "audio";
    batch.push_back(PathChange{path.string(), ChangeKind::Settled});
  }
  const std::string db = (dir / "karaoke_catalog.db").string();
  (void)open_catalog_db(db);
  LibraryEventContext ctx{{}, lib.string(), db};
  for (auto _ : state) handle_library_events(ctx, batch);  // later rounds refresh the rows
  state.SetItemsProcessed(state.iterations() * files);
}
BENCHMARK(BM_HandleAddedFiles)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_DebouncerManyPaths(benchmark::State& state) {
  const int paths = static_cast<int>(state.range(0));
  std::vector<std::string> names;
  for (int i = 0; i < paths; ++i) names.push_back(fmt::format("/lib/Disc {}/Song {}.zip", i / 100, i));
  for (auto _ : state) {
    Debouncer d(std::chrono::milliseconds(2000));
    WatchTime t0{};
    for (const std::string& n : names) d.note(n, t0);
    for (const std::string& n : names) d.note(n, t0 + std::chrono::milliseconds(10));
    benchmark::DoNotOptimize(d.next_due());
    benchmark::DoNotOptimize(d.take_due(t0 + std::chrono::seconds(3)));
  }
  state.SetItemsProcessed(state.iterations() * paths);
}
BENCHMARK(BM_DebouncerManyPaths)->Arg(10000)->Unit(benchmark::kMillisecond);

// A line of 50 places with nothing to probe (every song failed within the minute):
// what a line view pays between probes.
void BM_DurationRequestNothingToProbe(benchmark::State& state) {
  DurationCache::Options options;
  options.start_probe = [](std::function<void()> probe) { probe(); };
  DurationCache cache(options);
  TempDir dir{"tunevane-bench-durations"};
  const std::string db = (dir / "karaoke_catalog.db").string();
  (void)open_catalog_db(db);
  std::vector<DurationCandidate> line;
  for (int i = 0; i < 50; ++i)
    line.push_back(DurationCandidate{fmt::format("00000000-0000-5000-8000-{:012}", i), fmt::format("gone/{}.zip", i)});
  cache.request(line, db, std::nullopt);  // all fail once: now recently failed
  for (auto _ : state) cache.request(line, db, std::nullopt);
  state.SetItemsProcessed(state.iterations() * 50);
}
BENCHMARK(BM_DurationRequestNothingToProbe);

}  // namespace
