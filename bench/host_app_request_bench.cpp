// Song requests from phones at 100 a second, as the host link hands them to the desktop:
// each request, on the link's one thread, until its "singer-request" event, on a show
// of 200 singers and a catalog of 100,000 songs. The time counts from when the request
// was due, so a handler that falls behind shows its backlog. Also the front end's sync
// of the whole pending list that follows each event ("sync_pending_requests").
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "catalog/schema.hpp"
#include "common/channel.hpp"
#include "common/temp_dir.hpp"
#include "host-app/app.hpp"
#include "host-app/event_names.hpp"
#include "host-app/event_sink.hpp"
#include "host-app/link/host_links.hpp"
#include "host-app/link/server_messages.hpp"
#include "host-app/persistence/pending_request_values.hpp"
#include "host-app/secret_store.hpp"
#include "host-app/setup.hpp"
#include "host-app/states/line_show_state.hpp"
#include "host-app/states/pending_requests_state.hpp"
#include "search_catalog.hpp"

namespace {

using namespace tunevane;
using namespace tunevane::app;
using Clock = std::chrono::steady_clock;

constexpr int kSongs = 100000;
constexpr int kSingers = 200;
constexpr int kRequests = 1000;  // ten seconds at 100 a second
constexpr auto kEvery = std::chrono::milliseconds(10);

// The times "singer-request" went out, in order.
class RequestTimes final : public EventSink {
 public:
  void deliver(std::string_view name, std::string_view) override {
    if (name != kSingerRequestEvent) return;
    std::lock_guard lock(mutex_);
    times_.push_back(Clock::now());
  }
  std::vector<Clock::time_point> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(times_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<Clock::time_point> times_;
};

struct Show {
  TempDir dir{"tunevane-bench-requests"};
  std::shared_ptr<RequestTimes> events = std::make_shared<RequestTimes>();
  std::shared_ptr<App> app;
};

// A fresh show each run (the pending list grows with every request), on one catalog.
std::unique_ptr<Show> make_show() {
  auto s = std::make_unique<Show>();
  s->app = App::create({s->events, make_memory_secret_store()});
  if (!setup(*s->app, SetupOptions{s->dir.path() / "data"}).ok()) std::abort();
  auto conn = std::move(catalog::open_catalog_db(s->app->paths().db_path.string())).value();
  bench::fill_search_catalog(conn, kSongs);
  auto line = s->app->states().get<LineShowState>();
  std::lock_guard lock(line->mutex);
  for (int i = 0; i < kSingers; ++i) (void)line->show.add_singer(fmt::format("Singer {}", i));
  return s;
}

double percentile(std::vector<double> v, size_t p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[std::min(v.size() - 1, v.size() * p / 100)];
}

// `sync_front_end`: after each request the front end's whole pending list is applied
// again, as the page does when it sees the event.
void run(benchmark::State& state, bool sync_front_end) {
  std::vector<double> latencies_ms;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<Show> show = make_show();
    auto [own, answers] = make_bounded_channel<protocol::HostMessage>(kHostOutboundCapacity);
    std::thread drain([rx = std::move(answers)]() mutable {
      while (rx.recv()) {
      }
    });
    const std::string db_path = show->app->paths().db_path.string();
    auto line = show->app->states().get<LineShowState>();
    auto pending = show->app->states().get<PendingRequestsState>();
    state.ResumeTiming();
    std::vector<Clock::time_point> due;
    const auto start = Clock::now();
    for (int k = 0; k < kRequests; ++k) {
      due.push_back(start + k * kEvery);
      std::this_thread::sleep_until(due.back());
      const std::string name = fmt::format("Singer {}", (k * 7) % kSingers);
      handle_server_to_host_message(*show->app, HostLinkKind::Lan, db_path, own,
                                    protocol::ServerToHostMessage::NewRequest{
                                        name, std::nullopt, 1 + (k * 97) % kSongs, "", "", 1, {name}, std::nullopt});
      if (sync_front_end) {
        std::lock_guard show_lock(line->mutex);
        std::lock_guard list_lock(pending->mutex);
        std::vector<nlohmann::json> list = pending->requests;
        persistence::apply_pending_request_values(line->show, pending->requests, std::move(list));
      }
    }
    state.PauseTiming();
    const std::vector<Clock::time_point> sent = show->events->take();
    if (sent.size() != due.size()) state.SkipWithError("a request was not announced");
    for (size_t i = 0; i < std::min(sent.size(), due.size()); ++i)
      latencies_ms.push_back(std::chrono::duration<double, std::milli>(sent[i] - due[i]).count());
    own = {};
    drain.join();
    show.reset();
    state.ResumeTiming();
  }
  state.counters["p50_ms"] = percentile(latencies_ms, 50);
  state.counters["p99_ms"] = percentile(latencies_ms, 99);
  state.counters["max_ms"] = percentile(latencies_ms, 100);
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load_average"] = load[0];
}

void BM_RequestsAtHundredASecond(benchmark::State& state) { run(state, state.range(0) != 0); }
BENCHMARK(BM_RequestsAtHundredASecond)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"front_end_sync"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
