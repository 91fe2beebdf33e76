// Phones browsing the library at 100 searches a second, as the host link hands them to the
// desktop: each "browse_library" from the moment it was due until its "library_results"
// answer is on the link's outbound queue, on a catalog of 100,000 songs and a show of 200
// singers. The link's one thread only hands each search on; a handler that searched there
// would fall behind, and the time from the due moment shows the backlog.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/channel.hpp"
#include "host-app/app.hpp"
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
constexpr int kSearches = 1000;  // ten seconds at 100 a second
constexpr auto kEvery = std::chrono::milliseconds(10);

// What phones type: single words, two words, an accented artist, a prefix of a few
// letters, a word with no match, and the whole library's first page.
const char* const kQueries[] = {"love", "night fire", "beyonce", "dre", "queen", "zzzz", "", "blue road", "ac/dc", "summer"};

class NoEvents final : public EventSink {
 public:
  void deliver(std::string_view, std::string_view) override {}
};

using bench::percentile;

void BM_BrowseAtHundredASecond(benchmark::State& state) {
  static const std::unique_ptr<bench::LinkShow> show =
      bench::make_link_show("tunevane-bench-browse", std::make_shared<NoEvents>(), kSongs, kSingers);
  const std::string db_path = show->app->paths().db_path.string();
  std::vector<double> latencies_ms;
  for (auto _ : state) {
    auto [own, answers] = make_bounded_channel<protocol::HostMessage>(kHostOutboundCapacity);
    std::mutex mutex;
    std::map<std::string, Clock::time_point> answered;
    std::thread drain([&, rx = std::move(answers)]() mutable {
      while (auto m = rx.recv()) {
        const auto now = Clock::now();
        if (const auto* r = m->get_if<protocol::HostMessage::LibraryResults>()) {
          std::lock_guard lock(mutex);
          answered.emplace(r->request_id, now);
        }
      }
    });
    std::vector<Clock::time_point> due;
    const auto start = Clock::now();
    for (int k = 0; k < kSearches; ++k) {
      due.push_back(start + k * kEvery);
      std::this_thread::sleep_until(due.back());
      handle_server_to_host_message(
          *show->app, HostLinkKind::Lan, db_path, own,
          protocol::ServerToHostMessage::BrowseLibraryForwarded{
              std::to_string(k), fmt::format("Singer {}", k % kSingers), kQueries[k % std::size(kQueries)], 1 + k % 3, 50});
    }
    // Every answer in, or a minute gone.
    for (const auto deadline = Clock::now() + std::chrono::minutes(1); Clock::now() < deadline;) {
      {
        std::lock_guard lock(mutex);
        if (answered.size() == due.size()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    own = {};
    drain.join();
    if (answered.size() != due.size()) state.SkipWithError("a search was not answered");
    for (size_t k = 0; k < due.size(); ++k) {
      const auto it = answered.find(std::to_string(k));
      if (it != answered.end()) latencies_ms.push_back(std::chrono::duration<double, std::milli>(it->second - due[k]).count());
    }
  }
  // Each kind of query on its own line: the many-match words and the whole-library page
  // carry the tail.
  for (size_t q = 0; q < std::size(kQueries); ++q) {
    std::vector<double> v;
    for (size_t k = q; k < latencies_ms.size(); k += std::size(kQueries)) v.push_back(latencies_ms[k]);
    std::fprintf(stderr, "%-12s p50 %.1f p99 %.1f max %.1f\n", kQueries[q], percentile(v, 50), percentile(v, 99), percentile(v, 100));
  }
  state.counters["p50_ms"] = percentile(latencies_ms, 50);
  state.counters["p99_ms"] = percentile(latencies_ms, 99);
  state.counters["max_ms"] = percentile(latencies_ms, 100);
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load_average"] = load[0];
}
BENCHMARK(BM_BrowseAtHundredASecond)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
