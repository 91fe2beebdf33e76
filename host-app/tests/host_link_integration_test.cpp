// The host link against a fake relay on 127.0.0.1 (Beast, in this process): back-off,
// the end on 401, liveness with pings, the queue before the connect snapshot, token
// redaction. The link runs on the real clock's steps but measures on a hand-moved
// clock, so every rule is checked exactly and nothing waits for real seconds.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host-app/lan/host_link.hpp"
#include "host-app/link/host_link_task.hpp"

namespace tunevane::app {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kWait = std::chrono::seconds(20);

class ManualClock final : public LinkClock {
 public:
  std::chrono::steady_clock::time_point now() const override {
    reads_.fetch_add(1);
    return start_ + offset_.load();
  }
  void advance(std::chrono::milliseconds d) { offset_ = offset_.load() + d; }
  // The link logs a failure before its back-off reads the clock for its start: moving
  // the clock in between would stretch that wait by the whole advance. Once the clock
  // has been read again after the log was seen, the back-off has its start.
  bool wait_for_a_read() const {
    const uint64_t seen = reads_.load();
    const auto limit = std::chrono::steady_clock::now() + kWait;
    while (reads_.load() == seen) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<std::chrono::milliseconds> offset_{0ms};
  mutable std::atomic<uint64_t> reads_{0};
};

// What the relay does with a connection.
enum class Relay { Echo, Silent, Refuse401, Refuse500, CloseAtOnce };

// A relay on its own thread: accepts, answers as told, records what arrives.
class FakeRelay {
 public:
  explicit FakeRelay(Relay mode) : mode_(mode), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeRelay() {
    stop_ = true;
    boost::system::error_code ec;
    {
      // A blocked accept or read wakes on a shutdown, not on a close.
      std::lock_guard lock(mutex_);
      for (auto* s : sockets_) s->shutdown(tcp::socket::shutdown_both, ec);
    }
    tcp::socket waker(io_);
    waker.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
    if (thread_.joinable()) thread_.join();
    for (auto& t : sessions_) t.join();
  }

  uint16_t port() const { return port_; }
  void set_mode(Relay mode) { mode_ = mode; }
  int accepts() const { return accepts_.load(); }
  int pings() const { return pings_.load(); }
  std::vector<std::string> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::string authorization() const {
    std::lock_guard lock(mutex_);
    return authorization_;
  }
  std::string target() const {
    std::lock_guard lock(mutex_);
    return target_;
  }
  bool wait_frames(size_t n) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kWait, [&] { return frames_.size() >= n; });
  }
  bool wait_accepts(int n) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kWait, [&] { return accepts_.load() >= n; });
  }
  bool wait_pings(int n) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kWait, [&] { return pings_.load() >= n; });
  }

 private:
  void serve() {
    while (!stop_) {
      boost::system::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec || stop_) return;
      sessions_.emplace_back([this, s = std::move(socket)]() mutable { session(std::move(s)); });
    }
  }

  void session(tcp::socket socket) {
    {
      std::lock_guard lock(mutex_);
      sockets_.push_back(&socket);
    }
    run_session(socket);
    std::lock_guard lock(mutex_);
    std::erase(sockets_, &socket);
  }

  void run_session(tcp::socket& socket) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(socket, buffer, req, ec);
    if (ec) return;
    // The mode this connection was met with: the link may hear of its connection, and the
    // test change the mode, before this thread looks again.
    const Relay mode = mode_;
    {
      std::lock_guard lock(mutex_);
      authorization_ = std::string(req[http::field::authorization]);
      target_ = std::string(req.target());
      ++accepts_;
    }
    cv_.notify_all();
    if (mode == Relay::Refuse401 || mode == Relay::Refuse500) {
      http::response<http::string_body> res{
          mode == Relay::Refuse401 ? http::status::unauthorized : http::status::internal_server_error, req.version()};
      res.body() = "no";
      res.prepare_payload();
      http::write(socket, res, ec);
      return;
    }
    websocket::stream<tcp::socket&> ws(socket);
    ws.accept(req, ec);
    if (ec || mode == Relay::CloseAtOnce) return;
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) ++pings_;
      cv_.notify_all();
    });
    // A silent relay never reads, so it never answers a ping either.
    while (mode_ == Relay::Silent && !stop_) std::this_thread::sleep_for(5ms);
    for (;;) {
      beast::flat_buffer frame;
      ws.read(frame, ec);
      if (ec) return;
      std::lock_guard lock(mutex_);
      frames_.push_back(beast::buffers_to_string(frame.data()));
      cv_.notify_all();
    }
  }

  std::atomic<Relay> mode_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::vector<std::thread> sessions_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepts_{0};
  std::atomic<int> pings_{0};
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<tcp::socket*> sockets_;
  std::vector<std::string> frames_;
  std::string authorization_;
  std::string target_;
};

class HostLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_.emplace(io_.get_executor());
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    if (link_) {
      link_->stop_requested = true;
      link_->close();
    }
    work_.reset();
    io_.stop();
    thread_.join();
  }

  void start(HostLinkKind kind, const std::string& url, std::optional<std::string> bearer = std::nullopt) {
    link_ = std::make_shared<HostLink>(kind);
    HostLinkOptions o;
    o.kind = kind;
    o.url = url;
    o.bearer_token = std::move(bearer);
    o.timing = default_host_link_timing(kind);
    o.timing.quiet_step = 2ms;
    o.timing.back_off_step = 2ms;
    o.clock = clock_;
    o.emit = [this](std::string_view name, const nlohmann::json& payload) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::string(name) + " " + payload.dump());
      cv_.notify_all();
    };
    o.log = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      logs_.emplace_back(line);
      cv_.notify_all();
    };
    o.snapshot = [] {
      protocol::HostMessage::RotationUpdate snap;
      snap.kj_name = "snapshot";
      return std::optional<protocol::HostMessage>(snap);
    };
    spawn_host_link(link_, io_, std::move(o));
  }

  bool wait_event_count(const std::string& prefix, size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kWait, [&] { return count(events_, prefix) >= n; });
  }
  bool wait_log(const std::string& part, size_t n = 1) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kWait, [&] { return count_containing(logs_, part) >= n; });
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> logs() {
    std::lock_guard lock(mutex_);
    return logs_;
  }
  static size_t count(const std::vector<std::string>& v, const std::string& prefix) {
    return std::count_if(v.begin(), v.end(), [&](const std::string& s) { return s.starts_with(prefix); });
  }
  static size_t count_containing(const std::vector<std::string>& v, const std::string& part) {
    return std::count_if(v.begin(), v.end(), [&](const std::string& s) { return s.find(part) != std::string::npos; });
  }
  // Lets the link run a good number of its steps.
  void let_run() { std::this_thread::sleep_for(50ms); }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<HostLink> link_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<std::string> logs_;
};

TEST(HostLinkUrls, TokenIsRedactedAndAddressesAreRead) {
  EXPECT_EQ(redact_token("ws://h:1/host?token=abc&x=1"), "ws://h:1/host?token=***&x=1");
  EXPECT_EQ(redact_token("ws://h:1/host?token=abc"), "ws://h:1/host?token=***");
  EXPECT_EQ(redact_token("ws://h/?a=1&token=x&token=y"), "ws://h/?a=1&token=***&token=y");
  EXPECT_EQ(redact_token("wss://relay/ws/host"), "wss://relay/ws/host");

  auto plain = parse_link_url("ws://127.0.0.1:8080/host?token=t");
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->tls);
  EXPECT_EQ(plain->port, "8080");
  EXPECT_EQ(plain->target, "/host?token=t");
  EXPECT_EQ(plain->host_header, "127.0.0.1:8080");
  auto tls = parse_link_url("wss://relay.example//ws/host?gig_id=7");
  ASSERT_TRUE(tls.ok());
  EXPECT_TRUE(tls->tls);
  EXPECT_EQ(tls->port, "443");
  EXPECT_EQ(tls->target, "//ws/host?gig_id=7");
  for (const char* bad : {"relay.example/ws/host", "http://relay/ws/host", "ws://:80/x", "ws://h:99999/x"})
    EXPECT_FALSE(parse_link_url(bad).ok()) << bad;
}

TEST_F(HostLinkTest, CloudBackOffDoublesToTwentySecondsAndStartsAgainAfterAConnection) {
  FakeRelay relay(Relay::Refuse500);
  start(HostLinkKind::Cloud, "ws://127.0.0.1:" + std::to_string(relay.port()) + "/ws/host");
  const std::vector<int> expected = {1, 2, 4, 8, 16, 20, 20};
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_TRUE(wait_log("Retrying in", i + 1)) << i;
    ASSERT_TRUE(clock_->wait_for_a_read()) << i;
    const std::string line = logs().back();
    EXPECT_NE(line.find("Retrying in " + std::to_string(expected[i]) + "s..."), std::string::npos) << line;
    // Just short of the delay nothing happens; at the delay the next attempt runs.
    clock_->advance(std::chrono::seconds(expected[i]) - 1ms);
    let_run();
    EXPECT_EQ(count(events(), "host-connection-failed"), i + 1);
    clock_->advance(1ms);
  }
  ASSERT_TRUE(wait_event_count("host-connection-failed", expected.size() + 1));
  // The relay takes the link and drops it at once; the attempt after that fails again.
  relay.set_mode(Relay::CloseAtOnce);
  ASSERT_TRUE(clock_->wait_for_a_read());
  clock_->advance(20s);
  ASSERT_TRUE(wait_event_count("host-connected", 1));
  relay.set_mode(Relay::Refuse500);
  ASSERT_TRUE(wait_event_count("host-disconnected", 1));
  ASSERT_TRUE(wait_log("Retrying in", expected.size() + 2));
  EXPECT_NE(logs().back().find("Retrying in 1s..."), std::string::npos) << logs().back();
}

TEST_F(HostLinkTest, AnAnswerOf401EndsTheLinkForGood) {
  FakeRelay relay(Relay::Refuse401);
  start(HostLinkKind::Cloud, "ws://127.0.0.1:" + std::to_string(relay.port()) + "/ws/host", "sekret-token");
  ASSERT_TRUE(wait_event_count("host-connection-fatal", 1));
  EXPECT_EQ(relay.authorization(), "Bearer sekret-token");
  clock_->advance(60s);
  let_run();
  EXPECT_EQ(relay.accepts(), 1);
  EXPECT_EQ(count(events(), "host-connection-failed"), 0u);
  EXPECT_NE(events().back().find("Authentication rejected: HTTP error: 401"), std::string::npos) << events().back();
  for (const auto& line : logs()) EXPECT_EQ(line.find("sekret-token"), std::string::npos) << line;
  EXPECT_TRUE(wait_log("Not retrying."));
}

TEST_F(HostLinkTest, AServerThatAnswersPingsKeepsTheLinkAndASilentOneIsGivenUpAfter45Seconds) {
  {
    FakeRelay relay(Relay::Echo);
    start(HostLinkKind::Lan, "ws://127.0.0.1:" + std::to_string(relay.port()) + "/host?token=secret");
    ASSERT_TRUE(wait_event_count("local-host-connected", 1));
    for (int i = 1; i <= 5; ++i) {
      clock_->advance(15s);
      ASSERT_TRUE(relay.wait_pings(i)) << i;
    }
    EXPECT_EQ(relay.accepts(), 1);
    EXPECT_EQ(count_containing(logs(), "presumed dead"), 0u);
    EXPECT_EQ(relay.target(), "/host?token=secret");
    EXPECT_EQ(events().front(), "local-host-connected \"ws://127.0.0.1:" + std::to_string(relay.port()) +
                                    "/host?token=***\"");
    link_->stop_requested = true;
    link_->close();
    link_.reset();
  }
  FakeRelay silent(Relay::Silent);
  start(HostLinkKind::Lan, "ws://127.0.0.1:" + std::to_string(silent.port()) + "/host");
  ASSERT_TRUE(wait_event_count("local-host-connected", 2));
  clock_->advance(44s);
  let_run();
  EXPECT_EQ(silent.accepts(), 1);
  clock_->advance(1s);
  ASSERT_TRUE(wait_log("Host client: no traffic for 45s \u2014 link presumed dead. Reconnecting..."));
  EXPECT_TRUE(silent.wait_accepts(2));
}

TEST_F(HostLinkTest, WhatWasQueuedWhileDownGoesFirstThenTheSnapshot) {
  FakeRelay relay(Relay::Refuse500);
  start(HostLinkKind::Lan, "ws://127.0.0.1:" + std::to_string(relay.port()) + "/host");
  ASSERT_TRUE(wait_event_count("local-host-connection-failed", 1));
  for (uint32_t i = 0; i < 3; ++i) host_link_try_send(*link_, protocol::HostMessage::ApplauseTotal{i});

  relay.set_mode(Relay::Echo);
  ASSERT_TRUE(clock_->wait_for_a_read());
  clock_->advance(1s);
  ASSERT_TRUE(relay.wait_frames(4));
  auto frames = relay.frames();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(frames[i], "{\"type\":\"applause_total\",\"count\":" + std::to_string(i) + "}");
  EXPECT_NE(frames[3].find("\"kj_name\":\"snapshot\""), std::string::npos) << frames[3];
  // Sent while connected: straight through, after the snapshot.
  host_link_try_send(*link_, protocol::HostMessage::RemotePlay{});
  ASSERT_TRUE(relay.wait_frames(5));
  EXPECT_EQ(relay.frames().back(), "{\"type\":\"remote_play\"}");
}

TEST_F(HostLinkTest, TheQueueHolds256WhileDownAndAFullQueueLeavesNoRoomForTheSnapshot) {
  FakeRelay relay(Relay::Refuse500);
  start(HostLinkKind::Lan, "ws://127.0.0.1:" + std::to_string(relay.port()) + "/host");
  ASSERT_TRUE(wait_event_count("local-host-connection-failed", 1));
  std::vector<TrySendStatus> statuses;
  for (int i = 0; i < 257; ++i)
    statuses.push_back(link_->outbound().try_send(protocol::HostMessage::ApplauseTotal{static_cast<uint32_t>(i)}));
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), TrySendStatus::Sent), 256);
  EXPECT_EQ(statuses.back(), TrySendStatus::Full);

  relay.set_mode(Relay::Echo);
  ASSERT_TRUE(clock_->wait_for_a_read());
  clock_->advance(1s);
  ASSERT_TRUE(relay.wait_frames(256));
  host_link_try_send(*link_, protocol::HostMessage::RemotePlay{});
  ASSERT_TRUE(relay.wait_frames(257));
  auto frames = relay.frames();
  for (int i = 0; i < 256; ++i) EXPECT_EQ(frames[i], "{\"type\":\"applause_total\",\"count\":" + std::to_string(i) + "}");
  EXPECT_EQ(frames[256], "{\"type\":\"remote_play\"}");
}

TEST_F(HostLinkTest, ABearerTokenThatCannotBeAHeaderEndsTheLinkBeforeAnyAttempt) {
  FakeRelay relay(Relay::Echo);
  start(HostLinkKind::Cloud, "ws://127.0.0.1:" + std::to_string(relay.port()) + "/ws/host", "bad\ntoken");
  ASSERT_TRUE(wait_event_count("host-connection-fatal", 1));
  EXPECT_EQ(events().back(), "host-connection-fatal \"Invalid session token\"");
  let_run();
  EXPECT_EQ(relay.accepts(), 0);
}

}  // namespace
}  // namespace tunevane::app
