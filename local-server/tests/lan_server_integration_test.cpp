// The LAN server on a real socket on 127.0.0.1, driven by real clients: curl for the
// plain routes, Python `websockets` phones and hosts for the two sockets.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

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
  void start(bool with_app, bool kiosk) {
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
    auto server = LanServer::start(runtime_, hub_, LanServerOptions{app, kiosk, "127.0.0.1", 0, "tunevane.app"});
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
                                           "fault_mends", "slow_phone"),
                         [](const auto& info) { return std::string(info.param); });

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

}  // namespace
}  // namespace tunevane::lan
