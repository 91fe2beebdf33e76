// The host link against a fake relay on 127.0.0.1 (Beast, in this process): back-off,
// the end on 401, liveness with pings, the queue before the connect snapshot, token
// redaction, and "wss" trusting only a certificate that names the relay's host. The link runs on the real clock's steps but measures on a hand-moved
// clock, so every rule is checked exactly and nothing waits for real seconds.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.hpp"

#include "fake_relay.hpp"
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

// Upper bound in real time for waits on the link's or the relay's threads. A wait returns as soon
// as its condition holds, so the full 20 seconds pass only when a test is about to fail.
constexpr auto kWait = std::chrono::seconds(20);

// The time it tells is a fixed start plus an offset that moves only through advance(). The link
// reads it on the io thread while the test moves it from its own, so the offset and the read
// counter are atomics.
class ManualClock final : public LinkClock {
 public:
  std::chrono::steady_clock::time_point now() const override {
    reads_.fetch_add(1);
    return start_ + offset_.load();
  }
  // An atomic duration has no fetch_add, so this is a load followed by a store. That holds while a
  // single thread advances the clock; two at once could lose one of the steps.
  void advance(std::chrono::milliseconds d) { offset_ = offset_.load() + d; }
  // The link logs a failure before its back-off reads the clock for its start: moving
  // the clock in between would stretch that wait by the whole advance. Once the clock
  // has been read again after the log was seen, the back-off has its start.
  bool wait_for_a_read() const {
    // Starts from the present count, so reads made before this call don't satisfy the wait.
    const uint64_t seen = reads_.load();
    // The limit is taken from the real clock, because this one stands still until the test moves
    // it.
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
  // Mutable because now() is const in the interface and still has to count its calls.
  mutable std::atomic<uint64_t> reads_{0};
};

using test_relay::FakeRelay;
using test_relay::Relay;
using test_relay::WireFrame;

// Whether the socket of this process that is connected to 127.0.0.1:`port` sends
// without Nagle's delay; none when no such socket is open. The link's own socket, as the
// kernel holds it, not what the code meant to set.
std::optional<bool> no_delay_of_socket_to(uint16_t port) {
  // With the error code passed in, a directory that can't be opened gives an empty loop instead of
  // an exception.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    // Descriptors that aren't sockets, or aren't connected, fail getpeername and are skipped. The
    // family is checked before the address is read as IPv4.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 || peer.sin_family != AF_INET) continue;
    // The relay runs in this process too, so both ends of the connection are among the
    // descriptors. Only the link's end has the relay's port as its peer; the relay's end has it as
    // its local port. Port and address arrive in network byte order, hence the conversions.
    if (ntohs(peer.sin_port) != port || ntohl(peer.sin_addr.s_addr) != INADDR_LOOPBACK) continue;
    int on = 0;
    socklen_t on_size = sizeof on;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &on_size) != 0) continue;
    return on != 0;
  }
  // Kept apart from false, so that a test comparing with true also fails when no connection was
  // found.
  return std::nullopt;
}

// Runs the link on an io thread of its own. The link's callbacks append to events_, logs_ and
// heard_ under mutex_ and signal cv_, and the test thread blocks in the wait helpers until enough
// entries are there. The lists are never cleared, so a test that starts several links must count
// on from what earlier ones left.
class HostLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The guard must exist before the thread starts: without pending work, run() would return at
    // once and a link spawned later would never be driven.
    work_.emplace(io_.get_executor());
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // The link is told to stop while the io thread still runs. The join comes last and can't be
    // left out: the callbacks use members of this fixture, and destroying a thread that is still
    // joinable ends the process.
    if (link_) {
      link_->stop_requested = true;
      link_->close();
    }
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // Keeps the default timing of the link's kind and shortens just the two polling steps to 2 ms.
  // The delays under test stay at their real lengths and are measured on clock_, so a 20 s
  // back-off passes as soon as the test advances the clock that far.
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
    o.on_message = [this](protocol::ServerToHostMessage message, Sender<protocol::HostMessage>&) {
      std::lock_guard lock(mutex_);
      // Only the show's announcement is recorded; other messages just wake the waiting test.
      if (const auto* shown = message.get_if<protocol::ServerToHostMessage::ShowConnected>())
        heard_.push_back(shown->show_id);
      cv_.notify_all();
    };
    // The name "snapshot" marks this update, so a test can tell it from rotation updates it queued
    // itself.
    o.snapshot = [] {
      protocol::HostMessage::RotationUpdate snap;
      snap.kj_name = "snapshot";
      return std::optional<protocol::HostMessage>(snap);
    };
    spawn_host_link(link_, io_, std::move(o));
  }

  // Lets a test end its link early and start another. The stop flag is set before the close, so
  // whatever reacts to the close already finds the stop requested. The reset gives up the test's
  // reference only; the link's task may hold its own a little longer.
  void stop_link() {
    link_->stop_requested = true;
    link_->close();
    link_.reset();
  }

  bool wait_heard(size_t n) {
    // The predicate runs under the lock and also before the first sleep, so an entry added before
    // the call isn't missed. On a timeout the result is the predicate's last value.
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kWait, [&] { return heard_.size() >= n; });
  }
  bool wait_event_count(const std::string& prefix, size_t n) {
    std::unique_lock lock(mutex_);
    // The prefix is matched from the start of the entry, so "host-connected" doesn't count
    // "local-host-connected".
    return cv_.wait_for(lock, kWait, [&] { return count(events_, prefix) >= n; });
  }
  bool wait_log(const std::string& part, size_t n = 1) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kWait, [&] { return count_containing(logs_, part) >= n; });
  }
  // Hands out a copy, so the test can go through it while the link keeps appending.
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> logs() {
    std::lock_guard lock(mutex_);
    return logs_;
  }
  // Takes no lock itself: the wait helpers call it with mutex_ held, and tests pass it a copy.
  // Calling events() or logs() inside a wait's predicate would lock the same mutex twice.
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
  // One clock serves every link a test starts, and its time carries over from one to the next.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<HostLink> link_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<std::string> logs_;
  std::vector<std::string> heard_;  // show ids the relay announced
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
  // The token stays in the target, since the server has to receive it; redaction is for what is
  // shown or logged.
  EXPECT_EQ(plain->target, "/host?token=t");
  EXPECT_EQ(plain->host_header, "127.0.0.1:8080");
  auto tls = parse_link_url("wss://relay.example//ws/host?gig_id=7");
  ASSERT_TRUE(tls.ok());
  EXPECT_TRUE(tls->tls);
  // No port is given in the address, so the default for "wss" applies.
  EXPECT_EQ(tls->port, "443");
  // The doubled slash is passed on as written, not tidied.
  EXPECT_EQ(tls->target, "//ws/host?gig_id=7");
  // In turn: no scheme, a scheme that isn't a WebSocket one, an empty host, and a port above
  // 65535.
  for (const char* bad : {"relay.example/ws/host", "http://relay/ws/host", "ws://:80/x", "ws://h:99999/x"})
    EXPECT_FALSE(parse_link_url(bad).ok()) << bad;
}

TEST_F(HostLinkTest, CloudBackOffDoublesToTwentySecondsAndStartsAgainAfterAConnection) {
  FakeRelay relay(Relay::Refuse500);
  start(HostLinkKind::Cloud, "ws://127.0.0.1:" + std::to_string(relay.port()) + "/ws/host");
  // The delay doubles from 1 s; after 16 s it would be 32 s, so it is held at 20 s, and the second
  // 20 shows that it stays there.
  const std::vector<int> expected = {1, 2, 4, 8, 16, 20, 20};
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_TRUE(wait_log("Retrying in", i + 1)) << i;
    ASSERT_TRUE(clock_->wait_for_a_read()) << i;
    // The retry line is the last one logged, because no further attempt can start until the clock
    // is moved.
    const std::string line = logs().back();
    EXPECT_NE(line.find("Retrying in " + std::to_string(expected[i]) + "s..."), std::string::npos) << line;
    // Just short of the delay nothing happens; at the delay the next attempt runs.
    clock_->advance(std::chrono::seconds(expected[i]) - 1ms);
    let_run();
    // The first attempt fails before any waiting, so in round i there have been i + 1 failures.
    // One more here would mean the link retried early.
    EXPECT_EQ(count(events(), "host-connection-failed"), i + 1);
    clock_->advance(1ms);
  }
  // Seven delays were waited out after the first attempt, which makes eight failures.
  ASSERT_TRUE(wait_event_count("host-connection-failed", expected.size() + 1));
  // The relay takes the link and drops it at once; the attempt after that fails again.
  relay.set_mode(Relay::CloseAtOnce);
  ASSERT_TRUE(clock_->wait_for_a_read());
  clock_->advance(20s);
  ASSERT_TRUE(wait_event_count("host-connected", 1));
  // The mode is changed only after the connection was reported; any earlier and the attempt meant
  // to succeed could be refused.
  relay.set_mode(Relay::Refuse500);
  ASSERT_TRUE(wait_event_count("host-disconnected", 1));
  // The eight failures left eight retry lines, and the ninth belongs to the failure after the
  // drop. Its 1 s, where 20 s had been reached, shows that a connection resets the doubling.
  ASSERT_TRUE(wait_log("Retrying in", expected.size() + 2));
  EXPECT_NE(logs().back().find("Retrying in 1s..."), std::string::npos) << logs().back();
}

TEST_F(HostLinkTest, AnAnswerOf401EndsTheLinkForGood) {
  FakeRelay relay(Relay::Refuse401);
  start(HostLinkKind::Cloud, "ws://127.0.0.1:" + std::to_string(relay.port()) + "/ws/host", "sekret-token");
  ASSERT_TRUE(wait_event_count("host-connection-fatal", 1));
  EXPECT_EQ(relay.authorization(), "Bearer sekret-token");
  // Three times the longest back-off, so a link that still meant to retry would have done so.
  clock_->advance(60s);
  let_run();
  EXPECT_EQ(relay.accepts(), 1);
  EXPECT_EQ(count(events(), "host-connection-failed"), 0u);
  EXPECT_NE(events().back().find("Authentication rejected: HTTP error: 401"), std::string::npos) << events().back();
  for (const auto& line : logs()) EXPECT_EQ(line.find("sekret-token"), std::string::npos) << line;
  // Waited for, since the line may be logged a moment after the event was emitted.
  EXPECT_TRUE(wait_log("Not retrying."));
}

TEST_F(HostLinkTest, AServerThatAnswersPingsKeepsTheLinkAndASilentOneIsGivenUpAfter45Seconds) {
  {
    FakeRelay relay(Relay::Echo);
    start(HostLinkKind::Lan, "ws://127.0.0.1:" + std::to_string(relay.port()) + "/host?token=secret");
    ASSERT_TRUE(wait_event_count("local-host-connected", 1));
    // Five steps of 15 s make 75 s, well past the 45 s limit, so the link lives on only if the
    // answers count as traffic. Waiting for each ping before the next step keeps the clock from
    // jumping over several at once.
    for (int i = 1; i <= 5; ++i) {
      clock_->advance(15s);
      ASSERT_TRUE(relay.wait_pings(i)) << i;
    }
    EXPECT_EQ(relay.accepts(), 1);
    EXPECT_EQ(count_containing(logs(), "presumed dead"), 0u);
    EXPECT_EQ(relay.target(), "/host?token=secret");
    EXPECT_EQ(events().front(), "local-host-connected \"ws://127.0.0.1:" + std::to_string(relay.port()) +
                                    "/host?token=***\"");
    // The link is stopped before the relay goes out of scope, so the relay's end isn't taken for a
    // lost connection and retried.
    link_->stop_requested = true;
    link_->close();
    link_.reset();
  }
  FakeRelay silent(Relay::Silent);
  start(HostLinkKind::Lan, "ws://127.0.0.1:" + std::to_string(silent.port()) + "/host");
  // Two, because the first link's event is still in the list.
  ASSERT_TRUE(wait_event_count("local-host-connected", 2));
  // 44 s and then 1 s: the link must hold just below the limit and be given up exactly at it.
  clock_->advance(44s);
  let_run();
  EXPECT_EQ(silent.accepts(), 1);
  clock_->advance(1s);
  ASSERT_TRUE(wait_log("Host client: no traffic for 45s \u2014 link presumed dead. Reconnecting..."));
  // The clock isn't moved again, so the second connection shows that a link presumed dead is
  // replaced without a back-off.
  EXPECT_TRUE(silent.wait_accepts(2));
}

TEST_F(HostLinkTest, WhatWasQueuedWhileDownGoesFirstThenTheSnapshot) {
  FakeRelay relay(Relay::Refuse500);
  start(HostLinkKind::Lan, "ws://127.0.0.1:" + std::to_string(relay.port()) + "/host");
  // Once the first attempt has failed there is no connection, so what is sent next has to wait in
  // the queue.
  ASSERT_TRUE(wait_event_count("local-host-connection-failed", 1));
  for (uint32_t i = 0; i < 3; ++i) host_link_try_send(*link_, protocol::HostMessage::ApplauseTotal{i});

  relay.set_mode(Relay::Echo);
  ASSERT_TRUE(clock_->wait_for_a_read());
  clock_->advance(1s);
  // Three queued messages and the snapshot.
  ASSERT_TRUE(relay.wait_frames(4));
  auto frames = relay.frames();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(frames[i], "{\"type\":\"applause_total\",\"count\":" + std::to_string(i) + "}");
  EXPECT_NE(frames[3].find("\"kj_name\":\"snapshot\""), std::string::npos) << frames[3];
  // Sent while connected: straight through, after the snapshot.
  host_link_try_send(*link_, protocol::HostMessage::RemotePlay{});
  ASSERT_TRUE(relay.wait_frames(5));
  EXPECT_EQ(relay.frames().back(), "{\"type\":\"remote_play\"}");
}

TEST_F(HostLinkTest, TheQueueHolds256WhileDownAndTheSnapshotStillFollowsAFullQueue) {
  FakeRelay relay(Relay::Refuse500);
  start(HostLinkKind::Lan, "ws://127.0.0.1:" + std::to_string(relay.port()) + "/host");
  ASSERT_TRUE(wait_event_count("local-host-connection-failed", 1));
  std::vector<TrySendStatus> statuses;
  // Sends to the queue directly to get each status back. The first 256 fit and the 257th is turned
  // away.
  for (int i = 0; i < 257; ++i)
    statuses.push_back(link_->outbound().try_send(protocol::HostMessage::ApplauseTotal{static_cast<uint32_t>(i)}));
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), TrySendStatus::Sent), 256);
  EXPECT_EQ(statuses.back(), TrySendStatus::Full);

  relay.set_mode(Relay::Echo);
  ASSERT_TRUE(clock_->wait_for_a_read());
  clock_->advance(1s);
  // All 256 queued messages and the snapshot arrive, so the snapshot needs no free place in the
  // queue. The next message is sent only after that, when there is room for it again.
  ASSERT_TRUE(relay.wait_frames(257));
  host_link_try_send(*link_, protocol::HostMessage::RemotePlay{});
  ASSERT_TRUE(relay.wait_frames(258));
  auto frames = relay.frames();
  for (int i = 0; i < 256; ++i) EXPECT_EQ(frames[i], "{\"type\":\"applause_total\",\"count\":" + std::to_string(i) + "}");
  EXPECT_NE(frames[256].find("\"kj_name\":\"snapshot\""), std::string::npos) << frames[256];
  EXPECT_EQ(frames[257], "{\"type\":\"remote_play\"}");
}

TEST_F(HostLinkTest, WhileDownEachRotationReplacesTheOneWaitingAndOtherMessagesKeepTheirOrder) {
  FakeRelay relay(Relay::Refuse500);
  start(HostLinkKind::Lan, "ws://127.0.0.1:" + std::to_string(relay.port()) + "/host");
  ASSERT_TRUE(wait_event_count("local-host-connection-failed", 1));
  auto rotation = [](const std::string& kj) {
    protocol::HostMessage::RotationUpdate update;
    update.kj_name = kj;
    return protocol::HostMessage(update);
  };
  // A long evening without the relay: far more line changes than the queue holds.
  for (int i = 0; i < 600; ++i) {
    host_link_try_send(*link_, rotation("line " + std::to_string(i)));
    // True for 50, 150 and so on up to 550, which puts six other messages among the 600 rotations.
    if (i % 100 == 50) host_link_try_send(*link_, protocol::HostMessage::ApplauseTotal{static_cast<uint32_t>(i)});
  }
  // If every rotation took a place, 606 messages would have overrun the 256 places long before
  // this one.
  const auto waiting = link_->outbound().try_send(protocol::HostMessage::RemoteStop{});
  EXPECT_EQ(waiting, TrySendStatus::Sent) << "the line changes took one place between them";

  relay.set_mode(Relay::Echo);
  ASSERT_TRUE(clock_->wait_for_a_read());
  clock_->advance(1s);
  // Six totals, the stop and the snapshot. The rotation that was waiting doesn't arrive as a frame
  // of its own.
  ASSERT_TRUE(relay.wait_frames(8));
  // The wait above proves only that at least eight frames came; this pause gives a surplus one
  // time to show up before the exact count is checked.
  let_run();
  auto frames = relay.frames();
  ASSERT_EQ(frames.size(), 8u);
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(frames[i], "{\"type\":\"applause_total\",\"count\":" + std::to_string(i * 100 + 50) + "}");
  EXPECT_EQ(frames[6], "{\"type\":\"remote_stop\"}");
  EXPECT_NE(frames[7].find("\"kj_name\":\"snapshot\""), std::string::npos) << "the newest show, last: " << frames[7];
}

// Each update is one frame written whole; a socket that waits to fill a packet holds it
// until the server acknowledges the last one, and the phones see the line late.
TEST_F(HostLinkTest, TheLinksSocketSendsEachFrameAtOnce) {
  FakeRelay relay(Relay::Echo);
  start(HostLinkKind::Lan, "ws://127.0.0.1:" + std::to_string(relay.port()) + "/host");
  ASSERT_TRUE(wait_event_count("local-host-connected", 1));
  EXPECT_EQ(no_delay_of_socket_to(relay.port()), std::optional<bool>(true));
}

// A big show's update leaves as one whole frame: cut into the pieces of the write buffer
// it masks through, each piece took a round through the runtime before the server could
// read the update at all.
TEST_F(HostLinkTest, ABigShowsUpdateLeavesAsOneWholeFrame) {
  FakeRelay relay(Relay::Wire);
  start(HostLinkKind::Lan, "ws://127.0.0.1:" + std::to_string(relay.port()) + "/host");
  // The connection's snapshot first: a rotation update queued before it would be replaced.
  ASSERT_TRUE(relay.wait_frames(1)) << "the snapshot";
  protocol::HostMessage::RotationUpdate update;
  update.kj_name = std::string(60'000, 'k');
  // Serialized separately, to compare both the content and the length with what went over the
  // wire.
  const std::string text = protocol::HostMessage(update).to_json();
  host_link_try_send(*link_, protocol::HostMessage(update));
  ASSERT_TRUE(relay.wait_frames(2)) << "the snapshot, then the update";
  EXPECT_EQ(relay.frames().back(), text);
  const std::vector<WireFrame> wire = relay.wire_frames();
  ASSERT_EQ(wire.size(), 2u);
  // In WebSocket framing a split message starts with a frame whose fin bit is clear and goes on in
  // frames of opcode 0. A set fin bit, the text opcode 1 and the full length together show a
  // single frame.
  EXPECT_TRUE(wire.back().fin);
  EXPECT_EQ(wire.back().opcode, 1);
  EXPECT_EQ(wire.back().length, text.size());
}

// Answers keep coming while the link is let go, so its pump is busy waking the task
// right as the task ends: whichever thread holds the link last, it ends without taking
// the program with it.
TEST_F(HostLinkTest, ALinkLetGoWhileAnswersFlowEndsQuietly) {
  FakeRelay relay(Relay::Echo);
  const std::string url = "ws://127.0.0.1:" + std::to_string(relay.port()) + "/host";
  // Repeated because the outcome depends on how the threads happen to interleave. The relay and
  // the event list last through all rounds, so both counts below build on what is already there.
  for (size_t round = 1; round <= 30; ++round) {
    SCOPED_TRACE(round);
    start(HostLinkKind::Lan, url);
    ASSERT_TRUE(wait_event_count("local-host-connected", round));
    // A sender of its own, so the answering thread never touches link_, which stop_link() resets
    // meanwhile.
    Sender<protocol::HostMessage> answers = link_->own_sender();
    std::thread answering([&answers] {
      // A full queue doesn't end the loop, only a closed one, so the thread keeps sending right
      // through the shutdown.
      while (answers.try_send(protocol::HostMessage::ApplauseTotal{1}) != TrySendStatus::Closed)
        std::this_thread::yield();
    });
    // Kept for later instead of asserted here: a failed assertion returns from the test, and
    // leaving with the thread still joinable would end the process.
    const bool flowing = relay.wait_frames(relay.frames().size() + 20);
    // Taken before stop_link() drops the test's reference, to observe when the last holder lets go
    // without keeping the link alive.
    std::weak_ptr<HostLink> gone = link_;
    stop_link();
    answering.join();
    ASSERT_TRUE(flowing);
    const auto limit = std::chrono::steady_clock::now() + kWait;
    while (!gone.expired() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(gone.expired());
  }
}

TEST_F(HostLinkTest, ABearerTokenThatCannotBeAHeaderEndsTheLinkBeforeAnyAttempt) {
  FakeRelay relay(Relay::Echo);
  // A line break can't stand in a header value, so this token can't be sent as a bearer.
  start(HostLinkKind::Cloud, "ws://127.0.0.1:" + std::to_string(relay.port()) + "/ws/host", "bad\ntoken");
  ASSERT_TRUE(wait_event_count("host-connection-fatal", 1));
  EXPECT_EQ(events().back(), "host-connection-fatal \"Invalid session token\"");
  let_run();
  EXPECT_EQ(relay.accepts(), 0);
}

// The relay's certificates come from an authority made here. The link trusts the system's
// store only, which the test points at that authority alone.
class HostLinkTlsTest : public HostLinkTest {
 protected:
  // OpenSSL takes its default trust locations from these two variables, so this has to run before
  // the link starts. The file holds the authority. The directory replaces the system's and adds
  // nothing, since certificates there are looked up by hashed names. The settings remain for the
  // rest of the process.
  void trust(const test_relay::TestAuthority& authority) {
    const auto file = store_ / "authority.pem";
    std::ofstream(file) << authority.pem();
    setenv("SSL_CERT_FILE", file.c_str(), 1);
    setenv("SSL_CERT_DIR", store_.path().c_str(), 1);
  }
  std::string relay_url(const std::string& host, uint16_t port) {
    // Puts a recognizable token in the address, so the tests can look for it in events and logs.
    return "wss://" + host + ":" + std::to_string(port) + "/ws/host?token=url-secret";
  }

  TempDir store_{"tunevane-trust"};
};

TEST_F(HostLinkTlsTest, AWssLinkToARelayWhoseCertificateNamesItsHostConnectsSendsAndHears) {
  test_relay::TestAuthority authority("Tunevane test authority");
  trust(authority);
  auto tls = authority.server_context({"localhost"});
  FakeRelay relay(Relay::Echo, 0, tls.get());
  // Set before the link starts, so that the greeting is ready when it connects.
  relay.greet({R"({"type":"show_connected","show_id":"show-7","show_code":"KJ42"})"});
  start(HostLinkKind::Cloud, relay_url("localhost", relay.port()), "bearer-secret");

  ASSERT_TRUE(wait_event_count("host-connected", 1)) << (logs().empty() ? "" : logs().back());
  EXPECT_EQ(events().front(),
            "host-connected \"wss://localhost:" + std::to_string(relay.port()) + "/ws/host?token=***\"");
  ASSERT_TRUE(relay.wait_frames(1));
  EXPECT_NE(relay.frames()[0].find("\"kj_name\":\"snapshot\""), std::string::npos) << relay.frames()[0];
  EXPECT_EQ(relay.authorization(), "Bearer bearer-secret");
  // The relay gets the real token, although the event above shows it masked.
  EXPECT_EQ(relay.target(), "/ws/host?token=url-secret");
  // The show's id and code come from the relay's greeting, so they are read only once that message
  // was handled.
  ASSERT_TRUE(wait_heard(1));
  EXPECT_EQ(link_->show_id(), "show-7");
  EXPECT_EQ(link_->show_code(), "KJ42");
  host_link_try_send(*link_, protocol::HostMessage::RemotePlay{});
  ASSERT_TRUE(relay.wait_frames(2));
  EXPECT_EQ(relay.frames()[1], "{\"type\":\"remote_play\"}");
  EXPECT_EQ(relay.tls_failures(), 0);
  EXPECT_EQ(no_delay_of_socket_to(relay.port()), std::optional<bool>(true)) << "the relay's link waits to fill packets";
}

TEST_F(HostLinkTlsTest, ARelayNotNamedByItsCertificateOrVouchedForByAnUntrustedAuthorityIsRefused) {
  test_relay::TestAuthority authority("Tunevane test authority");
  test_relay::TestAuthority stranger("Unknown authority");
  trust(authority);
  // Each case has one thing wrong: in the first the authority is trusted but the host isn't named,
  // in the second the host is named but the authority isn't trusted.
  struct Case {
    const char* what;
    const test_relay::TestAuthority* signer;
    const char* host;
  };
  for (const Case& c : {Case{"an address the certificate does not name", &authority, "127.0.0.1"},
                        Case{"a certificate from an authority nobody trusts", &stranger, "localhost"}}) {
    SCOPED_TRACE(c.what);
    auto tls = c.signer->server_context({"localhost"});
    FakeRelay relay(Relay::Echo, 0, tls.get());
    // Failures of the previous case are still in the list, so the wait counts on from them: 0
    // before the first case, 1 before the second.
    const size_t failed = count(events(), "host-connection-failed");
    start(HostLinkKind::Cloud, relay_url(c.host, relay.port()), "bearer-secret");
    ASSERT_TRUE(wait_event_count("host-connection-failed", failed + 1));
    EXPECT_NE(events().back().find("certificate verify failed"), std::string::npos) << events().back();
    ASSERT_TRUE(relay.wait_tls_failures(1));
    EXPECT_EQ(relay.accepts(), 0) << "the link went past TLS";
    // Each case starts a new link, whose back-off begins at 1 s again, so this line appears once
    // more per case.
    ASSERT_TRUE(wait_log("Retrying in 1s...", failed + 1));
    EXPECT_NE(logs().back().find("wss://" + std::string(c.host) + ":" + std::to_string(relay.port()) +
                                 "/ws/host?token=***: "),
              std::string::npos)
        << logs().back();
    // Stopped while this case's relay still exists, so the link can't retry into the next case.
    stop_link();
  }
  EXPECT_EQ(count(events(), "host-connected"), 0u);
  // Covers the logs of both cases: neither the address's token nor the bearer may appear, even in
  // the text of a failure.
  for (const auto& line : logs()) {
    EXPECT_EQ(line.find("url-secret"), std::string::npos) << line;
    EXPECT_EQ(line.find("bearer-secret"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace tunevane::app
