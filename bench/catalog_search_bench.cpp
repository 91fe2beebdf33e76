// Search latency on a catalog of 200,000 songs, beside the search's own statement (the
// page with its count, as `search_songs` runs it for a first page) prepared once and run
// directly on the database: the difference is what the catalog layer costs.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "catalog/schema.hpp"
#include "catalog/search.hpp"
#include "common/temp_dir.hpp"
#include "search_catalog.hpp"

namespace {

using tunevane::TempDir;
using namespace tunevane::catalog;

constexpr int kSongs = 200000;

struct Catalog {
  TempDir dir{"tunevane-bench-search"};
  Connection conn;
};

// Songs written as a scan writes them, versions grouped, the index rebuilt once.
Catalog& catalog() {
  static const std::unique_ptr<Catalog> db = [] {
    auto c = std::make_unique<Catalog>();
    c->conn = std::move(open_catalog_db((c->dir / "karaoke_catalog.db").string())).value();
    tunevane::bench::fill_search_catalog(c->conn, kSongs);
    return c;
  }();
  return *db;
}

const char* const kQueries[] = {"love", "beyonce", "ac/dc", "love night", "artist 1234", "zzzz"};

void BM_SearchSongs(benchmark::State& state) {
  Catalog& c = catalog();
  const char* query = kQueries[state.range(0)];
  state.SetLabel(query);
  for (auto _ : state) {
    auto page = search_songs(c.conn, query, 1, 50);
    if (!page.ok()) state.SkipWithError(page.error().c_str());
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_SearchSongs)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);

// The search's page statement (its rows carry the count), prepared once, with the same
// query text; a first page needs no other statement.
void BM_DirectFtsQuery(benchmark::State& state) {
  Catalog& c = catalog();
  const char* query = kQueries[state.range(0)];
  state.SetLabel(query);
  const std::string fts = build_fts_query(query);
  auto page = std::move(c.conn.prepare(search_page_sql())).value();
  for (auto _ : state) {
    page.reset();
    page.bind_all(fts, int64_t{50}, int64_t{0});
    int64_t rows = 0;
    while (*page.step()) ++rows;
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_DirectFtsQuery)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);

// The search and its own page statement run straight on the database, taken in turn
// within each round, so that both see the same machine: the ratio is what the
// catalog layer costs on top of the engine.
void BM_SearchAgainstDirect(benchmark::State& state) {
  Catalog& c = catalog();
  const char* query = kQueries[state.range(0)];
  state.SetLabel(query);
  const std::string fts = build_fts_query(query);
  auto page = std::move(c.conn.prepare(search_page_sql())).value();
  std::vector<double> ours, direct;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto found = search_songs(c.conn, query, 1, 50);
    benchmark::DoNotOptimize(found);
    ours.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    start = std::chrono::steady_clock::now();
    page.reset();
    page.bind_all(fts, int64_t{50}, int64_t{0});
    auto rows = collect_song_rows(page);
    benchmark::DoNotOptimize(rows);
    direct.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  auto p99 = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[std::min(v.size() - 1, v.size() * 99 / 100)];
  };
  state.counters["ours_p99_us"] = p99(ours);
  state.counters["direct_p99_us"] = p99(direct);
  state.counters["p99_ratio"] = p99(ours) / std::max(p99(direct), 1e-9);
}
BENCHMARK(BM_SearchAgainstDirect)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond)->Iterations(300);

void BM_Browse(benchmark::State& state) {
  Catalog& c = catalog();
  for (auto _ : state) {
    auto page = search_songs(c.conn, "", state.range(0), 50);
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_Browse)->Arg(1)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
