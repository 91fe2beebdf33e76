// A manual backup of a 10,000- and a 100,000-song catalog beside the floor the tools set:
// `sqlite3 … "VACUUM INTO …"` and `sha256sum` of the copy (goal: the backup within 1.3×
// of it). The backup streams: its peak memory above the resident size before it stays
// flat as the catalog grows ten times (counter rss_peak_delta_MiB). Also the reading of a
// backup (every digest again and the song count), which inspect and restore pay.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "catalog/schema.hpp"
#include "catalog/sqlite.hpp"
#include "common/temp_dir.hpp"
#include "host-app/backup/backup_folder.hpp"
#include "process_status.hpp"

namespace {

namespace fs = std::filesystem;
using tunevane::TempDir;
namespace backup = tunevane::app::backup;

struct Catalog {
  std::unique_ptr<TempDir> dir;
  fs::path db;
  fs::path dest;
};

// A catalog of `songs` rows with realistic names and paths, and a saved show beside it.
const Catalog& catalog_of(int64_t songs) {
  static std::map<int64_t, Catalog> made;
  auto it = made.find(songs);
  if (it != made.end()) return it->second;
  Catalog c;
  c.dir = std::make_unique<TempDir>("tunevane-bench-backup");
  c.db = c.dir->path() / "data" / "karaoke_catalog.db";
  c.dest = c.dir->path() / "backups";
  fs::create_directories(c.db.parent_path());
  fs::create_directories(c.dest);
  auto conn = tunevane::catalog::open_catalog_db(c.db.string());
  (void)conn->exec("BEGIN");
  auto insert = conn->prepare(
      "INSERT INTO songs (artist, title, filename, filepath, format, search_norm) VALUES (?1, ?2, ?3, ?4, 'zip', ?5)");
  for (int64_t i = 0; i < songs; ++i) {
    const std::string artist = fmt::format("Artist {}", i / 12);
    const std::string title = fmt::format("Title of song number {}", i);
    const std::string file = fmt::format("SC{:05}-{:02} - {} - {}.zip", i / 20, i % 20, artist, title);
    insert->reset();
    insert->bind_all(artist, title, file, fmt::format("Disc {}/{}", i / 500, file), artist + " " + title);
    (void)insert->run();
  }
  (void)conn->exec("COMMIT");
  std::ofstream(c.db.parent_path() / "session_state.json") << std::string(64 * 1024, ' ');
  return made.emplace(songs, std::move(c)).first->second;
}

void BM_VacuumIntoAndSha256sum(benchmark::State& state) {
  const Catalog& c = catalog_of(state.range(0));
  const fs::path out = c.dest / "copy.db";
  for (auto _ : state) {
    fs::remove(out);
    const std::string cmd = fmt::format("sqlite3 '{}' \"VACUUM INTO '{}'\" && sha256sum '{}' > /dev/null",
                                        c.db.string(), out.string(), out.string());
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sqlite3 or sha256sum failed");
  }
  fs::remove(out);
}
BENCHMARK(BM_VacuumIntoAndSha256sum)->ArgName("songs")->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_ManualBackup(benchmark::State& state) {
  const Catalog& c = catalog_of(state.range(0));
  long peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const long rss_before = tunevane::bench::status_field("VmRSS");
    tunevane::bench::restart_peak_memory();
    state.ResumeTiming();
    auto folder = backup::create_backup(c.db, c.dest, {{"app-theme", "dark"}});
    state.PauseTiming();
    if (!folder.ok()) state.SkipWithError(folder.error().c_str());
    peak = std::max(peak, tunevane::bench::status_field("VmHWM") - rss_before);
    if (folder.ok()) fs::remove_all(*folder);
    state.ResumeTiming();
  }
  state.counters["rss_peak_delta_MiB"] = static_cast<double>(peak) / 1024.0;
  state.counters["catalog_MiB"] = static_cast<double>(fs::file_size(c.db)) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ManualBackup)->ArgName("songs")->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_ReadBackup(benchmark::State& state) {
  const Catalog& c = catalog_of(state.range(0));
  auto folder = backup::create_backup(c.db, c.dest, {});
  if (!folder.ok()) {
    state.SkipWithError(folder.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto summary = backup::read_backup_manifest(*folder);
    if (!summary.ok()) state.SkipWithError(summary.error().c_str());
    benchmark::DoNotOptimize(summary);
  }
  fs::remove_all(*folder);
}
BENCHMARK(BM_ReadBackup)->ArgName("songs")->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
