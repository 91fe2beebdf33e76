// Searches as the front end makes them, through the dispatcher ("search_songs_cmd"), on
// catalogs of 3,000 and 200,000 songs, beside the statement the search runs typed into
// the sqlite3 shell on the same file; and a burst of 300 searches sent at once, with the
// threads, read connections and memory it takes.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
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

std::string sql_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  return out + "'";
}

// The search's statement run `rounds` times by the sqlite3 shell, one time per run in
// microseconds. The shell shows its wall clock in whole milliseconds only, and its CPU
// time (user + system) in microseconds: a run of its one thread takes at least either.
std::vector<double> shell_runs(const std::string& db, const std::string& query, int rounds, const TempDir& scratch) {
  std::string sql = catalog::search_page_sql();
  auto put = [&sql](std::string_view value) { sql.replace(sql.find('?'), 1, value); };
  put(sql_literal(catalog::build_fts_query(query)));
  put(std::to_string(kPageSize));
  put("0");
  const std::string script = (scratch / "runs.sql").string();
  {
    std::ofstream out(script);
    // One run first, untimed: a fresh shell reads the schema and the pages the statement
    // needs, which the dispatcher's pooled connections did long ago.
    out << ".output /dev/null\n" << sql << ";\n.timer on\n";
    for (int i = 0; i < rounds; ++i) out << sql << ";\n";
  }
  const std::string command = fmt::format("sqlite3 -batch '{}' < '{}'", db, script);
  std::vector<double> runs;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return runs;
  char line[256];
  while (std::fgets(line, sizeof line, pipe)) {
    double real = 0, user = 0, sys = 0;
    if (std::sscanf(line, "Run Time: real %lf user %lf sys %lf", &real, &user, &sys) == 3)
      runs.push_back(std::max(real, user + sys) * 1e6);
  }
  ::pclose(pipe);
  return runs;
}

// Each round calls through the dispatcher and waits for the answer; the shell runs the
// same statement as many times on the same file. The two take turns in chunks of ten,
// so that both see the same machine however its load moves.
void BM_SearchThroughDispatcherAgainstShell(benchmark::State& state) {
  SearchApp& s = search_app(static_cast<int>(state.range(0)));
  const std::string query = kQueries[state.range(1)];
  state.SetLabel(query);
  TempDir scratch;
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
      std::vector<double> runs = shell_runs(s.db_path, query, kChunk, scratch);
      if (runs.size() != static_cast<size_t>(kChunk)) state.SkipWithError("the sqlite3 shell did not run");
      shell.insert(shell.end(), runs.begin(), runs.end());
    }
    state.counters["ours_p50_us"] = percentile(ours, 50);
    state.counters["shell_p50_us"] = percentile(shell, 50);
    state.counters["ours_p99_us"] = p99(ours);
    state.counters["shell_p99_us"] = p99(shell);
    state.counters["p99_ratio"] = p99(ours) / std::max(p99(shell), 1e-9);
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
