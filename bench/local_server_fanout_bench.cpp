// One rotation update fanned out to 100 and to 1,000 phones on loopback: the time from
// the host's frame to each phone's copy (p50 and p99), for our LAN server and for a plain
// Python `websockets` relay, both up at once with the same kind of clients and their
// rounds interleaved, so a change in the machine's load falls on both. The host's own
// socket sends without Nagle's delay, as a real host link does not wait to fill a packet.
// Beside them the floor of this machine and these clients: a relay that does nothing but
// frame the host's text once and hand it to each phone's socket with `send`.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
  static constexpr int kJoinBatch = 25;

  // In batches, each phone greeted before the next batch starts: the server refuses more
  // than 32 connections from one address that have not said who they are yet (and every
  // phone here comes from 127.0.0.1), as it should; a room fills up over minutes, not in
  // one instant.
  Phones(uint16_t port, int count) : port_(port), count_(count) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    for (int first = 0; first < count; first += kJoinBatch) {
      const int last = std::min(count, first + kJoinBatch);
      for (int i = first; i < last; ++i) asio::co_spawn(io_, phone(i), asio::detached);
      if (!wait([&] { return ready_.load() == last; })) break;
    }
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
  // Keeps the threads running while the batches are started.
  asio::executor_work_guard<asio::io_context::executor_type> keep_running_{io_.get_executor()};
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

// The least a relay can do: phones are greeted once, then every host frame is framed once
// and written to each phone's socket, on as many threads as our server has, with no
// parsing, queueing or wake-ups.
class FloorRelay {
 public:
  FloorRelay() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FloorRelay() {
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      socket.set_option(asio::ip::tcp::no_delay(true));
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
    auto ws = std::make_shared<Ws>(std::move(socket));
    beast::http::request<beast::http::string_body> request;
    beast::flat_buffer buffer;
    co_await beast::http::async_read(ws->next_layer(), buffer, request, asio::use_awaitable);
    co_await ws->async_accept(request, asio::use_awaitable);
    ws->text(true);
    const bool host = request.target().starts_with("/host");
    if (!host) {
      co_await ws->async_read(buffer, asio::use_awaitable);
      co_await ws->async_write(asio::buffer(std::string(R"({"type":"show_connected"})")), asio::use_awaitable);
      phones_.push_back(ws);  // kept open; the phones send nothing more
      co_return;
    }
    for (;;) {
      buffer.consume(buffer.size());
      co_await ws->async_read(buffer, asio::use_awaitable);
      const std::string text = beast::buffers_to_string(buffer.data());
      const std::string frame = header(text.size()) + text;
      // Spread over as many threads as our server runs, each sending to its share.
      const size_t threads = std::max(2u, std::thread::hardware_concurrency());
      std::vector<std::thread> senders;
      for (size_t t = 0; t < threads; ++t) {
        senders.emplace_back([&, t] {
          for (size_t i = t; i < phones_.size(); i += threads) send_all(phones_[i]->next_layer().socket().native_handle(), frame);
        });
      }
      for (auto& sender : senders) sender.join();
    }
  }

  static void send_all(int fd, const std::string& frame) {
    for (size_t sent = 0; sent < frame.size();) {
      const ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  // An unmasked, unfragmented text frame's header, as a server sends it.
  static std::string header(size_t size) {
    std::string h(1, static_cast<char>(0x81));
    if (size < 126) {
      h += static_cast<char>(size);
    } else if (size < 65536) {
      h += static_cast<char>(126);
      for (int shift = 8; shift >= 0; shift -= 8) h += static_cast<char>((size >> shift) & 0xff);
    } else {
      h += static_cast<char>(127);
      for (int shift = 56; shift >= 0; shift -= 8) h += static_cast<char>((size >> shift) & 0xff);
    }
    return h;
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  // Grown by the relay's thread alone; the senders read it while that thread waits for them.
  std::vector<std::shared_ptr<Ws>> phones_;
  std::thread thread_;
};

// One server under test: its phones, and the host's socket on it.
struct Side {
  Side(asio::io_context& io, uint16_t port, const std::string& host_path, int phones)
      : clients(port, phones), host(io), path(host_path) {
    beast::get_lowest_layer(host).connect({asio::ip::make_address("127.0.0.1"), port});
    beast::get_lowest_layer(host).socket().set_option(asio::ip::tcp::no_delay(true));
    host.handshake("127.0.0.1", host_path);
  }
  Phones clients;
  Ws host;
  std::string path;
  std::vector<double> all;
};

double load_average() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

// Rounds taken in turn on our server and on the Python relay; the iteration's time is
// the slower phone of our round.
void fan_out(benchmark::State& state, uint16_t our_port, const std::string& our_path, uint16_t peer_port) {
  const int phones = static_cast<int>(state.range(0));
  asio::io_context io;
  FloorRelay floor_relay;
  Side ours(io, our_port, our_path, phones);
  Side python(io, peer_port, "/host", phones);
  Side floor(io, floor_relay.port(), "/host", phones);
  if (!ours.clients.wait_ready() || !python.clients.wait_ready() || !floor.clients.wait_ready())
    return state.SkipWithError("the phones did not all join");
  int round = 0;
  auto one_round = [&](Side& side) -> std::optional<double> {
    auto update = tunevane::bench::rotation_snapshot(50);
    update.kj_name = "round-" + std::to_string(round++);
    const std::string frame = tunevane::protocol::HostMessage(update).to_json();
    auto times = side.clients.round(side.host, frame, "\"" + update.kj_name + "\"");
    if (times.empty()) return std::nullopt;
    side.all.insert(side.all.end(), times.begin(), times.end());
    return *std::max_element(times.begin(), times.end());
  };
  for (int turn = 0; state.KeepRunning(); ++turn) {
    // Which goes first turns too, so none always follows another's burst.
    Side* order[3] = {&ours, &python, &floor};
    std::rotate(order, order + turn % 3, order + 3);
    std::optional<double> ours_slowest;
    for (Side* side : order) {
      std::optional<double> slowest = one_round(*side);
      if (!slowest) return state.SkipWithError("a phone missed the update");
      if (side == &ours) ours_slowest = slowest;
    }
    state.SetIterationTime(*ours_slowest / 1e6);
  }
  python.host.write(asio::buffer(std::string("quit")));
  for (Side* side : {&ours, &python, &floor}) {
    const Figures figures{percentile(side->all, 0.5) / 1e3, percentile(side->all, 0.99) / 1e3};
    const std::string name = side == &ours ? "ours" : side == &python ? "python" : "floor";
    g_figures[phones][name] = figures;
    state.counters[name + "_p50_ms"] = figures.p50_ms;
    state.counters[name + "_p99_ms"] = figures.p99_ms;
  }
  state.counters["load_average"] = load_average();
}

void print_summary() {
  if (g_figures.empty()) return;
  std::printf("\nOne rotation update, host frame to each phone's copy (ms):\n");
  std::printf("%7s %10s %10s %12s %12s %11s %11s %16s\n", "phones", "ours p50", "ours p99", "python p50",
              "python p99", "floor p50", "floor p99", "p99 ours/python");
  for (const auto& [phones, by_server] : g_figures) {
    const Figures none;
    auto of = [&](const char* name) -> const Figures& {
      auto it = by_server.find(name);
      return it == by_server.end() ? none : it->second;
    };
    const Figures &o = of("ours"), &p = of("python"), &f = of("floor");
    std::printf("%7d %10.2f %10.2f %12.2f %12.2f %11.2f %11.2f", phones, o.p50_ms, o.p99_ms, p.p50_ms, p.p99_ms,
                f.p50_ms, f.p99_ms);
    if (o.p99_ms > 0 && p.p99_ms > 0) std::printf(" %16.2f", o.p99_ms / p.p99_ms);
    std::printf("\n");
  }
}

void BM_FanOutOursBesidePythonWebsockets(benchmark::State& state) {
  raise_file_limit();
  FILE* peer = popen("/usr/bin/python3 " TUNEVANE_BENCH_DIR "/fanout_peer.py", "r");
  if (!peer) return state.SkipWithError("the Python peer did not start");
  unsigned peer_port = 0;
  if (fscanf(peer, "%u", &peer_port) != 1) {
    pclose(peer);
    return state.SkipWithError("the Python peer printed no port");
  }
  tunevane::lan::ServerRuntime runtime;
  auto hub = std::make_shared<tunevane::lan::ServerHub>(kToken);
  auto server = tunevane::lan::LanServer::start(runtime, hub, {std::nullopt, false, "127.0.0.1", 0, "tunevane.app"});
  if (!server) {
    pclose(peer);
    return state.SkipWithError(server.error().c_str());
  }
  fan_out(state, (*server)->local_endpoint().port(), "/host?token=" + kToken, static_cast<uint16_t>(peer_port));
  pclose(peer);
  (*server)->stop();
  runtime.shut_down();
}

BENCHMARK(BM_FanOutOursBesidePythonWebsockets)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(kRounds)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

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
