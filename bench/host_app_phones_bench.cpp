// Phones on the desktop's own LAN server, as a show meets them: the program set up in a
// folder of its own with a catalog of 100,000 songs and a line of 200 singers, its LAN
// server started through the dispatcher ("start_local_server"), so that the desktop's own
// host link carries every message between the two, and real WebSocket phones on
// 127.0.0.1. Every clock stops on a phone's socket, or on the desktop's own event.
//
//   FanOut/100, /1000   "add_singer" through the dispatcher until each phone has the
//                       rotation update that names the new singer; in turns with it, a
//                       Python `websockets` relay (bench/fanout_peer.py) given the same
//                       frame the phones got, from the host's write to each phone's copy.
//   Searches            50 phones, 100 "browse_library" a second in all, wide queries
//                       (a common word, about a tenth of the catalog) and narrow ones (an
//                       artist, a few letters, nothing, the library's first page), from
//                       when each was due until its "library_results" is on its phone.
//   Requests            200 phones, 100 "submit_request" a second in all, from when each
//                       was due until the desktop's "singer-request" event, while the page
//                       reads the pending list again after each, as its panels do; two runs.
// Counters in milliseconds; the load average at the end of each.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host-app/event_names.hpp"
#include "host-app/event_sink.hpp"
#include "link_show.hpp"
#include "phones.hpp"

namespace {

using namespace tunevane;
using namespace tunevane::app;
using bench::PhoneClock;
using bench::Phones;
using bench::percentile;
using bench::wait_until;
namespace asio = boost::asio;
namespace beast = boost::beast;

constexpr int kSongs = 100000;
constexpr int kSingers = 200;
constexpr auto kEvery = std::chrono::milliseconds(10);  // 100 a second

double ms(PhoneClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double load_average() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

// The desktop's events: whether its link is up, and when each song request reached it.
class DesktopEvents final : public EventSink {
 public:
  void deliver(std::string_view name, std::string_view payload) override {
    const auto now = PhoneClock::now();
    if (name == "local-host-connected") ++connected;
    if (name != kSingerRequestEvent) return;
    const auto record = nlohmann::json::parse(payload, nullptr, false);
    if (!record.is_object() || !record["song_id"].is_number_integer()) return;
    {
      std::lock_guard lock(mutex);
      requested[record["song_id"].get<int64_t>()] = now;
      ++announced;
    }
    wake.notify_all();
  }
  // Blocks until more than `seen` requests were announced; false after `limit`.
  bool wait_past(size_t seen, std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    return wake.wait_for(lock, limit, [&] { return announced > seen; });
  }
  std::atomic<int> connected{0};
  std::mutex mutex;
  std::condition_variable wake;
  std::map<int64_t, PhoneClock::time_point> requested;
  size_t announced = 0;
};

struct Desktop {
  std::shared_ptr<DesktopEvents> events = std::make_shared<DesktopEvents>();
  std::unique_ptr<bench::LinkShow> show;
  uint16_t port = 0;
};

// One desktop for every benchmark here: a catalog of this size takes a while to write.
Desktop* desktop() {
  static const std::unique_ptr<Desktop> made = []() -> std::unique_ptr<Desktop> {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;  // a thousand phones, each twice: ours and the peer's
    setrlimit(RLIMIT_NOFILE, &limit);
    setenv("TUNEVANE_LAN_BIND_HOST", "127.0.0.1", 1);
    auto d = std::make_unique<Desktop>();
    d->show = bench::make_link_show("tunevane-bench-phones", d->events, kSongs, kSingers);
    auto started = bench::call_command(*d->show->app, "start_local_server", {{"port", 0}});
    if (!started) return nullptr;
    d->port = static_cast<uint16_t>(nlohmann::json::parse(*started)["port"].get<int>());
    if (!wait_until([&] { return d->events->connected.load() > 0; })) return nullptr;
    return d;
  }();
  return made.get();
}

// Which round the phones are timing, and each phone's time of it.
struct Round {
  std::mutex mutex;
  std::string marker;
  PhoneClock::time_point start;
  std::vector<double> delay_ms;  // negative until the phone has it
  int got = 0;
  std::string frame;  // the first copy, for the peer

  void begin(std::string m, size_t phones) {
    std::lock_guard lock(mutex);
    marker = std::move(m);
    delay_ms.assign(phones, -1);
    got = 0;
    frame.clear();
    start = PhoneClock::now();
  }
  void seen(int index, std::string_view text, PhoneClock::time_point when) {
    std::lock_guard lock(mutex);
    if (marker.empty() || delay_ms[static_cast<size_t>(index)] >= 0 || text.find(marker) == std::string_view::npos) return;
    delay_ms[static_cast<size_t>(index)] = ms(when - start);
    if (got++ == 0) frame = text;
  }
  bool complete() {
    std::lock_guard lock(mutex);
    return got == static_cast<int>(delay_ms.size());
  }
};

// The peer: the relay runs as a process of its own; its host is a socket of ours.
class PythonRelay {
 public:
  PythonRelay() {
    process_ = popen("/usr/bin/python3 " TUNEVANE_BENCH_DIR "/fanout_peer.py", "r");
    unsigned port = 0;
    if (process_ && fscanf(process_, "%u", &port) == 1) port_ = static_cast<uint16_t>(port);
  }
  ~PythonRelay() {
    if (host_) host_->write(asio::buffer(std::string("quit")));
    host_.reset();
    if (process_) pclose(process_);
  }
  bool connect() {
    if (port_ == 0) return false;
    host_.emplace(io_);
    auto& tcp = beast::get_lowest_layer(*host_);
    tcp.connect({asio::ip::make_address("127.0.0.1"), port_});
    tcp.socket().set_option(asio::ip::tcp::no_delay(true));
    host_->handshake("127.0.0.1", "/host");
    host_->text(true);
    return true;
  }
  uint16_t port() const { return port_; }
  void send(const std::string& frame) { host_->write(asio::buffer(frame)); }

 private:
  FILE* process_ = nullptr;
  uint16_t port_ = 0;
  asio::io_context io_;
  std::optional<beast::websocket::stream<beast::tcp_stream>> host_;
};

void BM_FanOut(benchmark::State& state) {
  Desktop* d = desktop();
  if (!d) return state.SkipWithError("the desktop's LAN server did not start");
  const int count = static_cast<int>(state.range(0));
  constexpr int kRounds = 20;
  PythonRelay relay;
  if (!relay.connect()) return state.SkipWithError("the Python relay did not start");
  Round round;
  auto listen = [&](int i, std::string_view text, PhoneClock::time_point when) { round.seen(i, text, when); };
  Phones ours(d->port, count, "Phone ", listen);
  Phones peers(relay.port(), count, "Phone ", listen);
  if (!ours.all_joined() || !peers.all_joined()) return state.SkipWithError("the phones did not all join");
  // Beside each side's every phone, its first phone of each round: what the link and the
  // server cost before the fan-out begins.
  std::vector<double> ours_ms, relay_ms, ours_first, relay_first;
  static int names = 0;  // each run adds singers of its own to the one show
  std::string last_frame, last_marker;
  for (auto _ : state) {
    for (int turn = 0; turn < kRounds; ++turn) {
      // The same length for both markers: the relay's frame is ours, renamed.
      const std::string mine = fmt::format("Newcomer A{:05}", names);
      const std::string theirs = fmt::format("Newcomer B{:05}", names++);
      auto ours_round = [&]() -> bool {
        round.begin(mine, static_cast<size_t>(count));
        if (!bench::call_command(*d->show->app, "add_singer", {{"name", mine}})) return false;
        if (!wait_until([&] { return round.complete(); })) return false;
        ours_ms.insert(ours_ms.end(), round.delay_ms.begin(), round.delay_ms.end());
        ours_first.push_back(*std::min_element(round.delay_ms.begin(), round.delay_ms.end()));
        last_frame = round.frame;
        last_marker = mine;
        return true;
      };
      auto relay_round = [&]() -> bool {
        std::string frame = last_frame;
        for (size_t at = 0; (at = frame.find(last_marker, at)) != std::string::npos; at += theirs.size())
          frame.replace(at, last_marker.size(), theirs);
        round.begin(theirs, static_cast<size_t>(count));
        relay.send(frame);
        if (!wait_until([&] { return round.complete(); })) return false;
        relay_ms.insert(relay_ms.end(), round.delay_ms.begin(), round.delay_ms.end());
        relay_first.push_back(*std::min_element(round.delay_ms.begin(), round.delay_ms.end()));
        return true;
      };
      // Which of the two goes first turns, so neither always meets the other's wake; the
      // relay's frame is then the last one of ours, a singer shorter.
      const bool relay_first = turn % 2 == 1;
      const bool done = relay_first ? relay_round() && ours_round() : ours_round() && relay_round();
      if (!done) return state.SkipWithError("a phone missed the update");
    }
  }
  state.counters["ours_p50_ms"] = percentile(ours_ms, 50);
  state.counters["ours_p99_ms"] = percentile(ours_ms, 99);
  state.counters["ours_first_p50_ms"] = percentile(ours_first, 50);
  state.counters["relay_p50_ms"] = percentile(relay_ms, 50);
  state.counters["relay_first_p50_ms"] = percentile(relay_first, 50);
  state.counters["relay_p99_ms"] = percentile(relay_ms, 99);
  state.counters["p99_ratio"] = percentile(ours_ms, 99) / std::max(percentile(relay_ms, 99), 1e-9);
  state.counters["load_average"] = load_average();
}
BENCHMARK(BM_FanOut)->Arg(100)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

// Phones' searches, each answered on its own phone under its own id.
struct Query {
  const char* text;
  bool wide;
};
const Query kQueries[] = {{"love", true},    {"beyonce", false}, {"night", true},    {"artist 1234", false},
                          {"heart", true},   {"ac/dc", false},   {"fire", true},     {"zzzz", false},
                          {"dance", true},   {"", false}};

void BM_Searches(benchmark::State& state) {
  Desktop* d = desktop();
  if (!d) return state.SkipWithError("the desktop's LAN server did not start");
  constexpr int kPhones = 50;
  constexpr int kSearches = 1000;  // ten seconds
  std::mutex mutex;
  std::vector<PhoneClock::time_point> answered;
  Phones phones(d->port, kPhones, "Searcher ", [&](int, std::string_view text, PhoneClock::time_point when) {
    constexpr std::string_view kId = R"("type":"library_results","request_id":"q)";
    const size_t at = text.find(kId);
    if (at == std::string_view::npos) return;
    const size_t k = std::strtoul(text.substr(at + kId.size(), 12).data(), nullptr, 10);
    std::lock_guard lock(mutex);
    if (k < answered.size()) answered[k] = when;
  });
  if (!phones.all_joined()) return state.SkipWithError("the phones did not all join");
  std::vector<double> all, wide, narrow;
  for (auto _ : state) {
    {
      std::lock_guard lock(mutex);
      answered.assign(kSearches, {});
    }
    std::vector<PhoneClock::time_point> due;
    const auto start = PhoneClock::now();
    for (int k = 0; k < kSearches; ++k) {
      due.push_back(start + k * kEvery);
      std::this_thread::sleep_until(due.back());
      const Query& q = kQueries[k % std::size(kQueries)];
      phones.send(k % kPhones, nlohmann::json{{"type", "browse_library"},
                                              {"query", q.text},
                                              {"page", 1 + (k / 10) % 3},
                                              {"page_size", 50},
                                              {"request_id", fmt::format("q{}", k)}}
                                   .dump());
    }
    const bool all_in = wait_until([&] {
      std::lock_guard lock(mutex);
      return std::none_of(answered.begin(), answered.end(), [](auto t) { return t == PhoneClock::time_point{}; });
    });
    if (!all_in) return state.SkipWithError("a search was not answered");
    std::lock_guard lock(mutex);
    for (int k = 0; k < kSearches; ++k) {
      const double t = ms(answered[k] - due[k]);
      all.push_back(t);
      (kQueries[k % std::size(kQueries)].wide ? wide : narrow).push_back(t);
    }
  }
  state.counters["p50_ms"] = percentile(all, 50);
  state.counters["p99_ms"] = percentile(all, 99);
  state.counters["max_ms"] = percentile(all, 100);
  state.counters["wide_p99_ms"] = percentile(wide, 99);
  state.counters["narrow_p99_ms"] = percentile(narrow, 99);
  state.counters["load_average"] = load_average();
}
BENCHMARK(BM_Searches)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Requests(benchmark::State& state) {
  Desktop* d = desktop();
  if (!d) return state.SkipWithError("the desktop's LAN server did not start");
  constexpr int kPhones = kSingers;  // each phone a singer of the line, a few requests each
  constexpr int kRequests = 1000;    // ten seconds
  constexpr int kRuns = 2;
  Phones phones(d->port, kPhones, "Singer ", [](int, std::string_view, PhoneClock::time_point) {});
  if (!phones.all_joined()) return state.SkipWithError("the phones did not all join");
  static int sent = 0;  // song ids never repeat across runs
  auto& events = *d->events;
  for (auto _ : state) {
    for (int run = 0; run < kRuns; ++run) {
      // The page as it is: the show and the room panels each read the pending list again
      // after every "singer-request", on the shell's one main thread.
      size_t seen = 0;
      {
        std::lock_guard lock(events.mutex);
        seen = events.announced;
      }
      const size_t last = seen + kRequests;
      std::atomic<bool> page_failed{false};
      std::thread page([&, seen]() mutable {
        while (seen < last && events.wait_past(seen, std::chrono::seconds(30))) {
          {
            std::lock_guard lock(events.mutex);
            seen = events.announced;
          }
          for (int panel = 0; panel < 2; ++panel)
            if (!bench::call_command(*d->show->app, "get_persisted_pending_requests", nlohmann::json::object()))
              page_failed = true;
        }
      });
      std::map<int64_t, PhoneClock::time_point> due;
      const auto start = PhoneClock::now();
      for (int k = 0; k < kRequests; ++k, ++sent) {
        const auto when = start + k * kEvery;
        std::this_thread::sleep_until(when);
        const int64_t song = 1 + (static_cast<int64_t>(sent) * 97) % kSongs;
        due[song] = when;
        const int phone = (k * 7) % kPhones;
        const std::string name = fmt::format("Singer {}", phone);
        phones.send(phone, nlohmann::json{{"type", "submit_request"},
                                          {"song_id", song},
                                          {"singer_name", name},
                                          {"singer_count", 1},
                                          {"singer_names", {name}}}
                               .dump());
      }
      const bool all_in = wait_until([&] {
        std::lock_guard lock(events.mutex);
        return std::all_of(due.begin(), due.end(), [&](const auto& e) { return events.requested.contains(e.first); });
      });
      page.join();
      if (!all_in) return state.SkipWithError("a request did not reach the desktop");
      if (page_failed) return state.SkipWithError("a command of the page failed");
      std::vector<double> delays;
      std::lock_guard lock(events.mutex);
      for (const auto& [song, when] : due) delays.push_back(ms(events.requested[song] - when));
      const std::string run_name = fmt::format("run{}_", run + 1);
      state.counters[run_name + "p50_ms"] = percentile(delays, 50);
      state.counters[run_name + "p99_ms"] = percentile(delays, 99);
      state.counters[run_name + "max_ms"] = percentile(delays, 100);
    }
  }
  state.counters["load_average"] = load_average();
}
BENCHMARK(BM_Requests)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
