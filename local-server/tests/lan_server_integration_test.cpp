// The LAN server on a real socket on 127.0.0.1, driven by real clients: curl for the
// plain routes, Python `websockets` phones and hosts for the two sockets.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.hpp"
#include "local-server/lan_server.hpp"
#include "local-server/server_hub.hpp"

namespace tunevane::lan {
namespace {

const std::string kToken = "5f0c8a8e-4d2e-4b61-9a52-7d4c3f2e1a90";

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return "popen failed";
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  int status = pclose(pipe);
  return (status == 0 ? "" : "exit " + std::to_string(status) + "\n") + out;
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

class LanServerTest : public ::testing::Test {
 protected:
  void start(bool with_app, bool kiosk, const std::function<void(LanServerOptions&)>& tune = {}) {
    std::optional<std::filesystem::path> app;
    if (with_app) {
      app = dir_.path() / ("app" + std::to_string(runs_++));
      write_file(*app / "index.html", "<!doctype html><title>app</title>");
      write_file(*app / "js" / "main.js", "export {};");
      write_file(*app / "style.css", "body{}");
      write_file(*app / "logo.svg", "<svg/>");
      write_file(dir_.path() / "secret.txt", "secret");
      std::filesystem::create_symlink(dir_.path() / "secret.txt", *app / "escape.txt");
      std::filesystem::create_directories(*app / "sub");
      write_file(*app / "sub" / "index.html", "sub index");
    }
    hub_ = std::make_shared<ServerHub>(kToken);
    LanServerOptions options{app, kiosk, "127.0.0.1", 0, "tunevane.app"};
    if (tune) tune(options);
    auto server = LanServer::start(runtime_, hub_, std::move(options));
    ASSERT_TRUE(server.ok()) << server.error();
    server_ = std::move(*server);
    base_ = "http://127.0.0.1:" + std::to_string(server_->local_endpoint().port());
  }

  std::string curl(const std::string& args) { return run("curl -s -i --max-time 20 " + args); }

  std::string clients(const std::string& name, const std::string& flags = "") {
    // The system Python, which carries the packaged websockets library.
    return run("/usr/bin/python3 clients/lan_clients.py " + name + " " +
               std::to_string(server_->local_endpoint().port()) + " " + kToken + " " + flags);
  }

  TempDir dir_;
  int runs_ = 0;
  ServerRuntime runtime_{2};
  std::shared_ptr<ServerHub> hub_;
  std::unique_ptr<LanServer> server_;
  std::string base_;
};

struct RouteCase {
  bool with_app;
  bool kiosk;
  std::string args;
  std::vector<std::string> expected;  // pieces the answer must hold
  std::vector<std::string> absent;
};

TEST_F(LanServerTest, PlainRoutesAnswerAsTheyShould) {
  const std::vector<RouteCase> cases = {
      {false, false, "/", {"200 OK", "text/plain; charset=utf-8", "Local Tunevane Karaoke server is running."}, {}},
      {false, false, "/health", {"200 OK", "\r\n\r\nOK"}, {}},
      {false, false, "-I /health", {"200 OK", "Content-Length: 2"}, {"\r\n\r\nOK"}},
      {false, false, "/nothing", {"404 Not Found", "Content-Length: 0"}, {}},
      {false, false, "-X POST /health", {"405", "Allow: GET,HEAD"}, {}},
      {false, false, "/remote", {"200 OK", "text/html; charset=utf-8", "tunevane_remote_token", "Tunevane"}, {}},
      {true, false, "/", {"200 OK", "text/html; charset=utf-8", "<title>app</title>"}, {}},
      {true, false, "/js/main.js", {"200 OK", "text/javascript"}, {}},
      {true, false, "/style.css", {"text/css"}, {}},
      {true, false, "/logo.svg", {"image/svg+xml"}, {}},
      {true, false, "/sub/", {"200 OK", "sub index"}, {}},
      {true, false, "-X DELETE /style.css", {"405", "Allow: GET,HEAD"}, {}},
      {true, false, "--path-as-is /../secret.txt", {"404"}, {"secret"}},
      {true, false, "--path-as-is /js/%2e%2e/%2e%2e/secret.txt", {"404"}, {"secret"}},
      {true, false, "/escape.txt", {"404"}, {"secret"}},
      {true, false, "/missing.js", {"404"}, {}},
      {true, true, "'/'", {"302 Found", "Location: /?kiosk=1&lan_only=1\r\n"}, {}},
      {true, true, "'/?a=1'", {"302", "Location: /?kiosk=1&lan_only=1&a=1\r\n"}, {}},
      {true, true, "'/?'", {"302", "Location: /?kiosk=1&lan_only=1\r\n"}, {}},
      {true, true, "'/index.html?lan_only=1'", {"302", "Location: /?kiosk=1&lan_only=1&lan_only=1\r\n"}, {}},
      {true, true, "'/?x=1&kiosk=1'", {"200 OK", "<title>app</title>"}, {}},
      {true, true, "'/index.html?kiosk=1'", {"200 OK", "<title>app</title>"}, {}},
      {true, true, "'/?kiosk=true'", {"302"}, {}},
      {true, true, "'/?KIOSK=1'", {"302"}, {}},
  };
  for (const auto& c : cases) {
    server_.reset();
    start(c.with_app, c.kiosk);
    std::string args = c.args;
    // The path is the last word; the base goes in front of it.
    auto space = args.rfind(' ');
    std::string path = space == std::string::npos ? args : args.substr(space + 1);
    std::string options = space == std::string::npos ? "" : args.substr(0, space + 1);
    bool quoted = !path.empty() && path.front() == '\'';
    std::string url = quoted ? "'" + base_ + path.substr(1) : base_ + path;
    std::string answer = curl(options + url);
    for (const auto& piece : c.expected) EXPECT_NE(answer.find(piece), std::string::npos) << c.args << "\n" << answer;
    for (const auto& piece : c.absent) EXPECT_EQ(answer.find(piece), std::string::npos) << c.args << "\n" << answer;
  }
}

class LanClientsTest : public LanServerTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(LanClientsTest, Holds) {
  start(false, false);
  EXPECT_EQ(clients(GetParam()), "ok\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, LanClientsTest,
                         ::testing::Values("host_refusals", "greetings", "host_table", "singer_refusals", "admission",
                                           "fault_mends", "bans", "slow_phone", "kiosk_rename", "kiosk_budget",
                                           "private_accounts", "search_answers"),
                         [](const auto& info) { return std::string(info.param); });

// The rules for sockets that do not say who they are, on a server that lets them be
// quiet for 2 s and keeps at most 3 of them at once.
TEST_F(LanServerTest, QuietSocketsAreDroppedAndKeptFew) {
  for (const char* name : {"first_frame", "crowd"}) {
    server_.reset();
    start(false, false, [&](LanServerOptions& o) {
      o.first_frame_timeout = std::string(name) == "first_frame" ? std::chrono::seconds(2) : std::chrono::minutes(10);
      o.max_unidentified = 3;
    });
    EXPECT_EQ(clients(name), "ok\n") << name;
  }
}

// The server's own end of each connection sends small frames at once.
TEST_F(LanServerTest, AcceptedSocketsSendWithoutDelay) {
  start(false, false);
  const uint16_t port = server_->local_endpoint().port();
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket client(io);
  client.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  const uint16_t client_port = client.local_endpoint().port();
  // The server runs in this process: its end is one of our own descriptors. The option is
  // set just after the accept, so a look in between finds it not yet set: look again.
  std::optional<int> no_delay;
  for (int attempt = 0; attempt < 400 && !(no_delay && *no_delay != 0); ++attempt) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      const int fd = std::stoi(entry.path().filename().string());
      sockaddr_in local{}, peer{};
      socklen_t length = sizeof local;
      if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET) continue;
      length = sizeof peer;
      if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
      if (ntohs(local.sin_port) != port || ntohs(peer.sin_port) != client_port) continue;
      int value = 0;
      length = sizeof value;
      if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length) == 0) no_delay = value;
    }
    if (!no_delay || *no_delay == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(no_delay.has_value()) << "the server's end of the connection was not found";
  EXPECT_NE(*no_delay, 0);
}

bool wait_for_file(const std::filesystem::path& path) {
  for (int i = 0; i < 400; ++i) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST_F(LanServerTest, ReplacedTokenEndsOldHostsAtTheirNextFrame) {
  start(false, false);
  std::string result;
  std::thread client([&] { result = clients("token_regeneration", dir_.path().string()); });
  bool connected = wait_for_file(dir_.path() / "connected");
  if (connected) {
    hub_->replace_token("0b9d0e38-2a6b-4f52-8c1e-3d9a7b6c5e41");
    std::ofstream(dir_.path() / "replaced") << "";
  }
  client.join();
  EXPECT_TRUE(connected) << result;
  EXPECT_EQ(result, "ok\n");
}

// The process's own descriptor limit, lowered for a while; put back however the test ends.
class LoweredDescriptorLimit {
 public:
  explicit LoweredDescriptorLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ok_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~LoweredDescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

bool settles(const std::function<bool()>& done) {
  for (int i = 0; i < 400; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Idle upgrades from another process take every descriptor the server may have, short of
// those kept for the program's own files: it says so once, does not try again while
// nothing has changed, and takes phones again once those sockets close.
TEST_F(LanServerTest, OutOfDescriptorsTheServerWaitsSaysSoOnceAndServesAgain) {
  std::mutex mutex;
  std::condition_variable said;
  std::vector<std::string> lines;
  start(false, false, [&](LanServerOptions& o) {
    o.descriptor_pause = std::chrono::hours(1);  // only a connection's end wakes the listener
    o.first_frame_timeout = std::chrono::hours(1);
    o.max_unidentified = 100000;
    o.max_unidentified_per_address = 100000;
    o.log = [&](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
      said.notify_all();
    };
  });
  auto line_count = [&] {
    std::lock_guard lock(mutex);
    return lines.size();
  };
  const size_t idle = open_descriptors();
  ASSERT_LT(idle, 40u) << "the test needs room under its limit of 64";

  std::string result;
  std::thread crowd([&] { result = clients("idle_crowd", dir_.path().string()); });
  // Made now and renamed when the crowd is to go: short of descriptors, this process
  // could not open a file to say so.
  std::ofstream(dir_.path() / "go-later") << "";
  std::ofstream(dir_.path() / "release-later") << "";
  auto raise = [&](const char* flag) {
    std::error_code ignored;
    std::filesystem::rename(dir_.path() / (std::string(flag) + "-later"), dir_.path() / flag, ignored);
  };
  auto release = [&] {
    raise("go");
    raise("release");
    if (crowd.joinable()) crowd.join();
  };
  // The crowd runs under the limit it started with, ours is lowered after it started, and
  // after the server let go of the crowd's first socket.
  const bool ready = wait_for_file(dir_.path() / "ready") && settles([&] { return open_descriptors() <= idle + 1; });
  if (!ready) {
    release();
    FAIL() << result;
  }
  {
    LoweredDescriptorLimit limit(64);
    if (!limit.ok()) {
      release();
      FAIL() << "the limit could not be lowered";
    }
    const auto shortage_began = std::chrono::steady_clock::now();
    raise("go");
    bool short_of_descriptors;
    {
      std::unique_lock lock(mutex);
      short_of_descriptors = said.wait_for(lock, std::chrono::seconds(60), [&] { return !lines.empty(); });
    }
    const bool all_connected = wait_for_file(dir_.path() / "connected");
    // The server stopped short of the last descriptors: the program's own files still open.
    const bool own_file_opens = std::ofstream(dir_.path() / "own-file").good();
    // More sockets came after the first refusal; none of them made the listener try again.
    const uint64_t refused = server_->refused_accepts();
    const auto shortage_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - shortage_began).count();
    const size_t said_lines = line_count();
    release();
    ASSERT_TRUE(short_of_descriptors) << result;
    ASSERT_TRUE(all_connected) << result;
    // The listener tries again only when a connection of its own ends or a quarter second
    // has passed, so a slow crowd may see a try or two more; a spinning loop makes millions.
    EXPECT_GE(refused, 1u);
    EXPECT_LE(refused, 2u + static_cast<uint64_t>(shortage_ms / 250)) << "in " << shortage_ms << " ms";
    EXPECT_EQ(said_lines, 1u);
    EXPECT_TRUE(own_file_opens) << "the connections took the descriptors kept for the program's own files";
    EXPECT_EQ(result, "ok\n");
    // Still under the low limit, the sockets gone, the server answers again.
    EXPECT_NE(curl(base_ + "/health").find("200 OK"), std::string::npos);
  }
  EXPECT_EQ(line_count(), 1u) << "one line for the whole shortage: " << ::testing::PrintToString(lines);
  std::lock_guard lock(mutex);
  if (!lines.empty()) {
    EXPECT_NE(lines[0].find("cannot take new connections"), std::string::npos) << lines[0];
  }
}

TEST_F(LanServerTest, StopTellsPhonesTheShowEndedBeforeTheyClose) {
  start(false, false);
  std::string result;
  std::thread client([&] { result = clients("show_ended", dir_.path().string()); });
  bool connected = wait_for_file(dir_.path() / "connected");
  hub_->publish_to_singers(protocol::ServerToSingerMessage::ShowEnded{"The host ended the show.", false});
  server_->stop();
  client.join();
  EXPECT_TRUE(connected) << result;
  EXPECT_EQ(result, "ok\n");
}

// The desktop takes its link for open as soon as it reads the answer to its upgrade, and
// phones' requests go through from then on: by that time the server counts it as the host.
TEST_F(LanServerTest, AHostIsCountedByTheTimeItReadsTheAnswerToItsUpgrade) {
  namespace beast = boost::beast;
  start(false, false);
  const uint16_t port = server_->local_endpoint().port();
  // The server's side of the upgrade races the client's: a few rounds give it its chances.
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    boost::asio::io_context io;
    beast::websocket::stream<beast::tcp_stream> host(io);
    beast::get_lowest_layer(host).expires_after(std::chrono::seconds(20));
    beast::get_lowest_layer(host).connect({boost::asio::ip::make_address("127.0.0.1"), port});
    host.handshake("127.0.0.1:" + std::to_string(port), "/host?token=" + kToken);
    EXPECT_TRUE(hub_->host_connected());
    boost::system::error_code ec;
    host.close(beast::websocket::close_code::normal, ec);
    ASSERT_TRUE(settles([&] { return !hub_->host_connected(); }));
  }
}

}  // namespace
}  // namespace tunevane::lan
