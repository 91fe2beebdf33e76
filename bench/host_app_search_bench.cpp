// Searches as the front end makes them, through the dispatcher ("search_songs_cmd"), on
// catalogs of 3,000 and 200,000 songs, beside the statement the search runs through
// SQLite's C API in this process on the same file (a connection kept open, the statement
// prepared once, every row's columns read; timed to the microsecond); and a burst of 300 searches sent at once, with the
// threads, read connections and memory it takes.
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "catalog/schema.hpp"
#include "catalog/search.hpp"
#include "common/temp_dir.hpp"
#include "host-app/app.hpp"
#include "host-app/async_runtime.hpp"
#include "host-app/dispatcher.hpp"
#include "host-app/secret_store.hpp"
#include "host-app/setup.hpp"
#include "host-app/states/db_state.hpp"
#include "search_catalog.hpp"

namespace {

using namespace tunevane;
using namespace tunevane::app;

const char* const kQueries[] = {"love", "beyonce", "ac/dc", "love night", "artist 1234", "zzzz"};
constexpr int kPageSize = 50;
constexpr int kRounds = 300;

struct SearchApp {
  TempDir dir{"tunevane-bench-dispatch-search"};
  std::shared_ptr<App> app;
  std::string db_path;
};

SearchApp& search_app(int songs) {
  static std::map<int, std::unique_ptr<SearchApp>> apps;
  auto& slot = apps[songs];
  if (!slot) {
    slot = std::make_unique<SearchApp>();
    slot->app = App::create({nullptr, make_memory_secret_store()});
    if (!setup(*slot->app, SetupOptions{slot->dir.path() / "data"}).ok()) std::abort();
    slot->db_path = slot->app->paths().db_path.string();
    auto conn = std::move(catalog::open_catalog_db(slot->db_path)).value();
    bench::fill_search_catalog(conn, songs);
  }
  return *slot;
}

// One call in flight; wait() returns once it has been answered.
class Pending {
 public:
  Pending() : state_(std::make_shared<State>()) {}
  void start(App& app, const std::string& query) {
    auto state = state_;
    ReplyFunction reply = [state](const WebViewRef&, std::string_view, InvokeResponse r, uint32_t, uint32_t) {
      std::lock_guard lock(state->mutex);
      state->ok = r.ok;
      state->done = true;
      state->wake.notify_all();
    };
    nlohmann::json args = {{"query", query}, {"page", 1}, {"pageSize", kPageSize}};
    if (!invoke_handler(app, make_invocation(WebViewRef{"main", nullptr}, "search_songs_cmd", args, 1, 2, reply)))
      std::abort();
  }
  bool wait() {
    std::unique_lock lock(state_->mutex);
    state_->wake.wait(lock, [&] { return state_->done; });
    return state_->ok;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;
    bool ok = false;
  };
  std::shared_ptr<State> state_;
};

double percentile(std::vector<double> v, size_t p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[std::min(v.size() - 1, v.size() * p / 100)];
}
double p99(std::vector<double> v) { return percentile(std::move(v), 99); }

// The peer: the search's own statement on a plain SQLite connection of its own, opened
// once and prepared once, so that it pays only for running the statement and reading
// its rows, as the sqlite3 shell would, but timed with the same clock as ours.
class DirectStatement {
 public:
  DirectStatement(const std::string& db, const std::string& query) {
    if (sqlite3_open_v2(db.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) std::abort();
    const std::string sql = catalog::search_page_sql();
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) std::abort();
    fts_ = catalog::build_fts_query(query);
    run();  // the pages it needs, read once, as the dispatcher's pooled readers have them
  }
  ~DirectStatement() {
    sqlite3_finalize(stmt_);
    sqlite3_close(db_);
  }
  DirectStatement(const DirectStatement&) = delete;
  DirectStatement& operator=(const DirectStatement&) = delete;

  // One run in microseconds.
  double timed_run() {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  }

 private:
  void run() {
    sqlite3_bind_text(stmt_, 1, fts_.data(), static_cast<int>(fts_.size()), SQLITE_STATIC);
    sqlite3_bind_int64(stmt_, 2, kPageSize);
    sqlite3_bind_int64(stmt_, 3, 0);
    size_t bytes = 0;
    while (sqlite3_step(stmt_) == SQLITE_ROW)
      for (int c = 0; c < sqlite3_column_count(stmt_); ++c) bytes += static_cast<size_t>(sqlite3_column_bytes(stmt_, c));
    benchmark::DoNotOptimize(bytes);
    sqlite3_reset(stmt_);
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::string fts_;
};

// Each round calls through the dispatcher and waits for the answer; the direct statement
// runs as many times on the same file. The two take turns in chunks of ten, so that both
// see the same machine however its load moves.
void BM_SearchThroughDispatcherAgainstShell(benchmark::State& state) {
  SearchApp& s = search_app(static_cast<int>(state.range(0)));
  const std::string query = kQueries[state.range(1)];
  state.SetLabel(query);
  DirectStatement direct(s.db_path, query);
  constexpr int kChunk = 10;
  for (auto _ : state) {
    std::vector<double> ours, shell;
    for (int chunk = 0; chunk < kRounds / kChunk; ++chunk) {
      for (int i = 0; i < kChunk; ++i) {
        const auto start = std::chrono::steady_clock::now();
        Pending call;
        call.start(*s.app, query);
        if (!call.wait()) state.SkipWithError("search failed");
        ours.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
      }
      for (int i = 0; i < kChunk; ++i) shell.push_back(direct.timed_run());
    }
    state.counters["ours_p50_us"] = percentile(ours, 50);
    state.counters["direct_p50_us"] = percentile(shell, 50);
    state.counters["ours_p99_us"] = p99(ours);
    state.counters["direct_p99_us"] = p99(shell);
    state.counters["p99_ratio"] = p99(ours) / std::max(p99(shell), 1e-9);
    double load[1] = {0};
    if (getloadavg(load, 1) == 1) state.counters["load_average"] = load[0];
  }
}
BENCHMARK(BM_SearchThroughDispatcherAgainstShell)
    ->ArgsProduct({{3000, 200000}, {0, 1, 2, 3, 4, 5}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// A field of /proc/self/status, in its own unit (kB for memory).
long status_field(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(name) + ":";
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  return -1;
}

// 300 searches sent before any is answered, as a page of phones searching at once.
void BM_SearchBurst(benchmark::State& state) {
  SearchApp& s = search_app(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Warm: the runtime and a first reader exist before the burst, as in a running show.
    Pending warm;
    warm.start(*s.app, "love");
    warm.wait();
    const long threads_before = status_field("Threads");
    const long rss_before = status_field("VmRSS");
    { std::ofstream("/proc/self/clear_refs") << "5"; }  // the high-water mark starts again here
    std::atomic<bool> sampling{true};
    std::atomic<long> peak_threads{threads_before};
    std::thread sampler([&] {
      while (sampling) {
        peak_threads = std::max(peak_threads.load(), status_field("Threads"));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    const auto start = std::chrono::steady_clock::now();
    std::vector<Pending> calls(300);
    for (size_t i = 0; i < calls.size(); ++i) calls[i].start(*s.app, kQueries[i % std::size(kQueries)]);
    for (Pending& call : calls)
      if (!call.wait()) state.SkipWithError("search failed");
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    sampling = false;
    sampler.join();
    // The sampler is one of the threads it saw.
    state.counters["extra_threads"] = static_cast<double>(peak_threads - threads_before - 1);
    state.counters["read_threads"] = static_cast<double>(s.app->runtime().catalog_reads().thread_count());
    state.counters["read_connections"] =
        static_cast<double>(s.app->states().get<DbState>()->readers().peak_open_count());
    state.counters["rss_peak_delta_MiB"] = static_cast<double>(status_field("VmHWM") - rss_before) / 1024.0;
    state.counters["burst_ms"] = ms;
  }
}
BENCHMARK(BM_SearchBurst)->Arg(3000)->Arg(200000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
