// Song requests from phones at 100 a second, as the host link hands them to the desktop:
// each request, on the link's one thread, until its "singer-request" event, on a show
// of 200 singers and a catalog of 100,000 songs. The time counts from when the request
// was due, so a handler that falls behind shows its backlog.
//
// Beside the link, a page answers each event on a thread of its own, through the
// dispatcher, as the shell's main thread runs the page's commands:
//   front_end_sync:0  no page;
//   front_end_sync:1  the whole pending list read ("get_persisted_pending_requests") and
//                     applied again ("sync_pending_requests") after each event; no page of
//                     this front end sends that sync today, any caller that did would;
//   front_end_sync:2  the page as it is: the show and room panels each read the list
//                     again after each event.
// Counters: the event's delay (p50, p99, max), the page's answer to one event (p50,
// p99), the load average at the end.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/channel.hpp"
#include "host-app/app.hpp"
#include "host-app/event_names.hpp"
#include "host-app/event_sink.hpp"
#include "host-app/link/host_links.hpp"
#include "host-app/link/server_messages.hpp"
#include "link_show.hpp"

namespace {

using namespace tunevane;
using namespace tunevane::app;
using Clock = std::chrono::steady_clock;

constexpr int kSongs = 100000;
constexpr int kSingers = 200;
constexpr int kRequests = 1000;  // ten seconds at 100 a second
constexpr auto kEvery = std::chrono::milliseconds(10);

enum class PageMode { None = 0, WholeListSync = 1, Refresh = 2 };

// The times "singer-request" went out, in order; each wakes the page.
class RequestTimes final : public EventSink {
 public:
  void deliver(std::string_view name, std::string_view) override {
    if (name != kSingerRequestEvent) return;
    {
      std::lock_guard lock(mutex_);
      times_.push_back(Clock::now());
    }
    wake_.notify_all();
  }
  std::vector<Clock::time_point> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(times_, {});
  }
  // Blocks until at least `count` events went out; false when they did not within
  // `limit`.
  bool wait_for(size_t count, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return wake_.wait_for(lock, limit, [&] { return times_.size() >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Clock::time_point> times_;
};

// The page's answer to one event; false when a command failed.
bool answer_event(App& app, PageMode mode) {
  if (mode == PageMode::Refresh) {
    for (int panel = 0; panel < 2; ++panel)
      if (!bench::call_command(app, "get_persisted_pending_requests", nlohmann::json::object())) return false;
    return true;
  }
  auto list = bench::call_command(app, "get_persisted_pending_requests", nlohmann::json::object());
  if (!list) return false;
  return bench::call_command(app, "sync_pending_requests", {{"requests", nlohmann::json::parse(*list)}}).has_value();
}

// A fresh show each run (the pending list grows with every request), on one catalog.
struct Show {
  std::shared_ptr<RequestTimes> events = std::make_shared<RequestTimes>();
  std::unique_ptr<bench::LinkShow> show = bench::make_link_show("tunevane-bench-requests", events, kSongs, kSingers);
  std::shared_ptr<App>& app = show->app;
};

std::unique_ptr<Show> make_show() { return std::make_unique<Show>(); }

using bench::percentile;

void run(benchmark::State& state, PageMode mode) {
  std::vector<double> latencies_ms;
  std::vector<double> answers_ms;
  bool page_failed = false;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<Show> show = make_show();
    auto [own, answers] = make_bounded_channel<protocol::HostMessage>(kHostOutboundCapacity);
    std::thread drain([rx = std::move(answers)]() mutable {
      while (rx.recv()) {
      }
    });
    const std::string db_path = show->app->paths().db_path.string();
    // The page answers the events in order; when it falls behind, it answers the next
    // one as soon as it can, as the shell's main thread would.
    std::thread page;
    if (mode != PageMode::None)
      page = std::thread([&, app = show->app, events = show->events] {
        for (size_t k = 1; k <= static_cast<size_t>(kRequests); ++k) {
          if (!events->wait_for(k, std::chrono::seconds(30))) return;  // counted as not announced
          const auto begun = Clock::now();
          if (!answer_event(*app, mode)) page_failed = true;
          answers_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begun).count());
        }
      });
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
    }
    state.PauseTiming();
    if (page.joinable()) page.join();
    const std::vector<Clock::time_point> sent = show->events->take();
    if (sent.size() != due.size()) state.SkipWithError("a request was not announced");
    for (size_t i = 0; i < std::min(sent.size(), due.size()); ++i)
      latencies_ms.push_back(std::chrono::duration<double, std::milli>(sent[i] - due[i]).count());
    own = {};
    drain.join();
    show.reset();
    state.ResumeTiming();
  }
  if (page_failed) state.SkipWithError("a command of the page failed");
  state.counters["p50_ms"] = percentile(latencies_ms, 50);
  state.counters["p99_ms"] = percentile(latencies_ms, 99);
  state.counters["max_ms"] = percentile(latencies_ms, 100);
  if (mode != PageMode::None) {
    state.counters["page_p50_ms"] = percentile(answers_ms, 50);
    state.counters["page_p99_ms"] = percentile(answers_ms, 99);
  }
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load_average"] = load[0];
}

void BM_RequestsAtHundredASecond(benchmark::State& state) { run(state, static_cast<PageMode>(state.range(0))); }
BENCHMARK(BM_RequestsAtHundredASecond)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->ArgNames({"front_end_sync"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
