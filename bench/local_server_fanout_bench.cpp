// One rotation update fanned out to 200 and to 1,000 phones on loopback: the time from
// the host's frame to each phone's copy (p50 and p99), for our LAN server and, in the
// same run and with the same clients, for a plain Python `websockets` relay.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "local-server/lan_server.hpp"
#include "local-server/server_hub.hpp"
#include "rotation_snapshot.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;
using Ws = beast::websocket::stream<beast::tcp_stream>;

constexpr int kRounds = 10;
const std::string kToken = "5f0c8a8e-4d2e-4b61-9a52-7d4c3f2e1a90";

// The phones: each joins, waits for its greeting, then times every frame of the current
// round from the moment the host sent it.
class Phones {
 public:
  Phones(uint16_t port, int count) : port_(port), count_(count) {
    for (int i = 0; i < count; ++i) asio::co_spawn(io_, phone(i), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Phones() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  bool wait_ready() { return wait([&] { return ready_.load() == count_; }); }

  // Sends `frame` on `host` and answers the delivery times in microseconds, or nothing
  // when a phone never got it.
  std::vector<double> round(Ws& host, const std::string& frame, const std::string& marker) {
    {
      std::lock_guard lock(mutex_);
      marker_ = marker;
      times_.clear();
      sent_ = Clock::now();
    }
    host.write(asio::buffer(frame));
    if (!wait([&] {
          std::lock_guard lock(mutex_);
          return static_cast<int>(times_.size()) == count_;
        }))
      return {};
    std::lock_guard lock(mutex_);
    return times_;
  }

 private:
  template <typename F>
  static bool wait(F done) {
    for (auto deadline = Clock::now() + std::chrono::seconds(60); !done();) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }

  asio::awaitable<void> phone(int i) {
    Ws ws(co_await asio::this_coro::executor);
    co_await beast::get_lowest_layer(ws).async_connect({asio::ip::make_address("127.0.0.1"), port_}, asio::use_awaitable);
    co_await ws.async_handshake("127.0.0.1", "/singer", asio::use_awaitable);
    std::string hello = R"({"type":"connect_to_show","name":"Phone )" + std::to_string(i) + R"(","device_id":"dev-)" +
                        std::to_string(i) + "\"}";
    co_await ws.async_write(asio::buffer(hello), asio::use_awaitable);
    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, asio::use_awaitable);
    ++ready_;
    for (;;) {
      buffer.consume(buffer.size());
      co_await ws.async_read(buffer, asio::use_awaitable);
      auto now = Clock::now();
      std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
      std::lock_guard lock(mutex_);
      if (!marker_.empty() && text.find(marker_) != std::string_view::npos)
        times_.push_back(std::chrono::duration<double, std::micro>(now - sent_).count());
    }
  }

  asio::io_context io_;
  uint16_t port_;
  int count_;
  std::atomic<int> ready_{0};
  std::mutex mutex_;
  std::string marker_;
  Clock::time_point sent_;
  std::vector<double> times_;
  std::vector<std::thread> threads_;
};

// p50 and p99 in milliseconds, by server and number of phones, for the table at the end.
struct Figures {
  double p50_ms = 0;
  double p99_ms = 0;
};
std::map<int, std::map<std::string, Figures>> g_figures;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void raise_file_limit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// Runs the rounds against a server on `port` whose host socket answers on `host_path`.
void fan_out(benchmark::State& state, uint16_t port, const std::string& host_path, const std::string& server) {
  const int phones = static_cast<int>(state.range(0));
  Phones clients(port, phones);
  if (!clients.wait_ready()) return state.SkipWithError("the phones did not all join");
  asio::io_context io;
  Ws host(io);
  beast::get_lowest_layer(host).connect({asio::ip::make_address("127.0.0.1"), port});
  host.handshake("127.0.0.1", host_path);
  std::vector<double> all;
  int round = 0;
  for (auto _ : state) {
    auto update = tunevane::bench::rotation_snapshot(50);
    update.kj_name = "round-" + std::to_string(round++);
    const std::string frame = tunevane::protocol::HostMessage(update).to_json();
    auto times = clients.round(host, frame, "\"" + update.kj_name + "\"");
    if (times.empty()) return state.SkipWithError("a phone missed the update");
    state.SetIterationTime(*std::max_element(times.begin(), times.end()) / 1e6);
    all.insert(all.end(), times.begin(), times.end());
  }
  if (host_path == "/host") host.write(asio::buffer(std::string("quit")));
  const Figures figures{percentile(all, 0.5) / 1e3, percentile(all, 0.99) / 1e3};
  g_figures[phones][server] = figures;
  state.counters["p50_ms"] = figures.p50_ms;
  state.counters["p99_ms"] = figures.p99_ms;
}

void print_summary() {
  if (g_figures.empty()) return;
  std::printf("\nOne rotation update, host frame to each phone's copy (ms):\n");
  std::printf("%7s %10s %10s %12s %12s %16s\n", "phones", "ours p50", "ours p99", "python p50", "python p99",
              "p99 ours/python");
  for (const auto& [phones, by_server] : g_figures) {
    auto ours = by_server.find("ours");
    auto python = by_server.find("python");
    const Figures none;
    const Figures& o = ours == by_server.end() ? none : ours->second;
    const Figures& p = python == by_server.end() ? none : python->second;
    std::printf("%7d %10.2f %10.2f %12.2f %12.2f", phones, o.p50_ms, o.p99_ms, p.p50_ms, p.p99_ms);
    if (o.p99_ms > 0 && p.p99_ms > 0) std::printf(" %16.2f", o.p99_ms / p.p99_ms);
    std::printf("\n");
  }
}

void BM_FanOutOurServer(benchmark::State& state) {
  raise_file_limit();
  tunevane::lan::ServerRuntime runtime;
  auto hub = std::make_shared<tunevane::lan::ServerHub>(kToken);
  auto server = tunevane::lan::LanServer::start(runtime, hub, {std::nullopt, false, "127.0.0.1", 0, "tunevane.app"});
  if (!server) return state.SkipWithError(server.error().c_str());
  fan_out(state, (*server)->local_endpoint().port(), "/host?token=" + kToken, "ours");
  (*server)->stop();
  runtime.shut_down();
}

void BM_FanOutPythonWebsockets(benchmark::State& state) {
  raise_file_limit();
  FILE* peer = popen("/usr/bin/python3 " TUNEVANE_BENCH_DIR "/fanout_peer.py", "r");
  if (!peer) return state.SkipWithError("the Python peer did not start");
  unsigned port = 0;
  if (fscanf(peer, "%u", &port) != 1) {
    pclose(peer);
    return state.SkipWithError("the Python peer printed no port");
  }
  fan_out(state, static_cast<uint16_t>(port), "/host", "python");
  pclose(peer);
}

// Side by side for each count of phones, so a change in the machine's load falls on both.
BENCHMARK(BM_FanOutOurServer)->Arg(200)->Iterations(kRounds)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FanOutPythonWebsockets)->Arg(200)->Iterations(kRounds)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FanOutOurServer)->Arg(1000)->Iterations(kRounds)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FanOutPythonWebsockets)->Arg(1000)->Iterations(kRounds)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

// Our own main: the table that sets the two servers side by side comes after every run.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  print_summary();
  benchmark::Shutdown();
  return 0;
}
