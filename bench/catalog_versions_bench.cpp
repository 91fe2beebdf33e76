// Version groups on a large library: the full regroup that a scan ends with, on 100,000
// songs in 20,000 groups (from scratch, and again on groups that are already right),
// the orphan clean-up after a thousand songs left, and the near-duplicate report for one
// artist with 5,000 groups. "lock_ms" is how long the database's write lock was held:
// every other writer (the watcher, the host's edits) waits that long.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <random>

#include "catalog/near_duplicates.hpp"
#include "catalog/normalize.hpp"
#include "catalog/schema.hpp"
#include "catalog/sqlite.hpp"
#include "catalog/versions.hpp"
#include "common/temp_dir.hpp"

namespace {

using tunevane::Status;
using tunevane::TempDir;
using namespace tunevane::catalog;
using Clock = std::chrono::steady_clock;

constexpr int kGroups = 20000;
constexpr int kMembers = 3;       // 60,000 songs in groups
constexpr int kSingles = 40000;   // and 40,000 songs alone
const char* const kCodes[] = {"SC", "ZM", "CB", "PH", "SF"};

void check(const Status& st) {
  if (!st.ok()) {
    std::fprintf(stderr, "%s\n", st.error().c_str());
    std::abort();
  }
}

struct Catalog {
  std::unique_ptr<TempDir> dir = std::make_unique<TempDir>("tunevane-bench-versions");
  Connection conn;
};

Catalog& large_catalog() {
  static Catalog c = [] {
    Catalog cat;
    cat.conn = std::move(open_catalog_db((cat.dir->path() / "karaoke_catalog.db").string()).value());
    check(cat.conn.exec("BEGIN"));
    auto insert = cat.conn.prepare("INSERT INTO songs (artist, title, manufacturer_code, filename, filepath, group_key) "
                                   "VALUES (?, ?, ?, ?, ?, ?)");
    std::mt19937 rng(7);
    auto add = [&](const std::string& artist, const std::string& title, const char* code, int n) {
      const std::string path = fmt::format("{}/{} - {} - {}.zip", n % 300, code, artist, title);
      insert->reset();
      insert->bind_all(artist, title, code, path, path, group_key(artist, title));
      check(insert->run());
    };
    int n = 0;
    // Members of a group are not neighbours in id order, as a library scanned folder by
    // folder leaves them.
    for (int m = 0; m < kMembers; ++m)
      for (int g = 0; g < kGroups; ++g) add(fmt::format("Artist {}", g % 4000), fmt::format("Song {}", g), kCodes[rng() % 5], n++);
    for (int s = 0; s < kSingles; ++s) add(fmt::format("Solo {}", s % 5000), fmt::format("Alone {}", s), kCodes[rng() % 5], n++);
    check(cat.conn.exec("INSERT INTO manufacturer_pref (manufacturer_code, preference_order) VALUES ('ZM', 0), ('SC', 1)"));
    check(cat.conn.exec("COMMIT"));
    return cat;
  }();
  return c;
}

// Runs `work` inside a write transaction and reports how long the lock was held.
template <typename Work>
double locked_ms(Connection& conn, Work work) {
  const auto start = Clock::now();
  check(conn.exec("BEGIN IMMEDIATE"));
  check(work());
  check(conn.exec("COMMIT"));
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void ungroup(Connection& conn) {
  check(conn.exec("DELETE FROM song_versions; UPDATE songs SET version_group_id = 0, is_default_version = 1"));
}

void BM_RegroupFromScratch(benchmark::State& state) {
  Connection& conn = large_catalog().conn;
  double lock = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ungroup(conn);
    state.ResumeTiming();
    lock = locked_ms(conn, [&] { return regroup_all_versions(conn); });
  }
  state.counters["lock_ms"] = lock;
  state.counters["songs"] = kGroups * kMembers + kSingles;
}
BENCHMARK(BM_RegroupFromScratch)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_RegroupCurrentGroups(benchmark::State& state) {
  Connection& conn = large_catalog().conn;
  check(regroup_all_versions(conn));
  double lock = 0;
  for (auto _ : state) lock = locked_ms(conn, [&] { return regroup_all_versions(conn); });
  state.counters["lock_ms"] = lock;
}
BENCHMARK(BM_RegroupCurrentGroups)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_CleanupAfterRemovals(benchmark::State& state) {
  Connection& conn = large_catalog().conn;
  double lock = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ungroup(conn);
    check(regroup_all_versions(conn));
    // A thousand songs leave, the smallest member of a group among them; their rows
    // are set aside first so that the next round can put them back.
    check(conn.exec("CREATE TEMP TABLE IF NOT EXISTS gone AS SELECT * FROM songs WHERE 0;"
                    "DELETE FROM gone; INSERT INTO gone SELECT * FROM songs WHERE id % 60 = 1 LIMIT 1000;"
                    "DELETE FROM song_versions WHERE song_id IN (SELECT id FROM gone);"
                    "DELETE FROM songs WHERE id IN (SELECT id FROM gone)"));
    state.ResumeTiming();
    lock = locked_ms(conn, [&] { return cleanup_orphan_versions(conn); });
    state.PauseTiming();
    check(conn.exec("INSERT INTO songs SELECT * FROM gone"));
    state.ResumeTiming();
  }
  state.counters["lock_ms"] = lock;
}
BENCHMARK(BM_CleanupAfterRemovals)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_NearDuplicatesOneArtist(benchmark::State& state) {
  Catalog cat;
  cat.conn = std::move(open_catalog_db((cat.dir->path() / "karaoke_catalog.db").string()).value());
  check(cat.conn.exec("BEGIN"));
  auto insert = cat.conn.prepare("INSERT INTO songs (artist, title, filename, filepath, group_key) VALUES (?, ?, ?, ?, ?)");
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> letter('a', 'z'), length(5, 24);
  std::string previous;
  for (int g = 0; g < 5000; ++g) {
    std::string title;
    for (int i = length(rng); i > 0; --i) title.push_back(static_cast<char>(letter(rng)));
    if (g % 10 == 1) title = previous + "s";  // one title in ten is a plural of the one before
    previous = title;
    const std::string path = fmt::format("{}.zip", g);
    insert->reset();
    insert->bind_all("The Artist", title, path, path, group_key("The Artist", title));
    check(insert->run());
  }
  check(cat.conn.exec("COMMIT"));
  uint64_t pairs = 0;
  for (auto _ : state) {
    auto report = find_near_duplicates(cat.conn);
    pairs = report.value().total;
  }
  state.counters["groups"] = 5000;
  state.counters["pairs"] = static_cast<double>(pairs);
}
BENCHMARK(BM_NearDuplicatesOneArtist)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
