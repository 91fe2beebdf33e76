// A room on the program's own LAN server, through the real program and real clients on
// this machine's loopback addresses: after three hundred page loads kept alive, slow
// requests or quiet upgrades one more phone still joins at once; and under a limit of 64
// descriptors a flood of sockets leaves the show's autosave what it writes with.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "backup_test_support.hpp"
#include "harness_client.hpp"

namespace tunevane::app::testing {
namespace {

class LanCrowd : public ::testing::Test {
 protected:
  void start(const std::vector<std::string>& launcher = {}) {
    setenv("TUNEVANE_LAN_BIND_HOST", "127.0.0.1", 1);
    harness_ = std::make_unique<HarnessClient>(data(), std::vector<std::string>{"--autosave-ms", "200"}, launcher);
    port_ = std::to_string(harness_->call("start_local_server", {{"port", 0}})["port"].get<int>());
  }
  fs::path data() const { return dir_.path() / "data"; }
  // One case of the phone clients; "ok" when it holds.
  std::string clients(const std::string& name) {
    return command_output("/usr/bin/python3 ../../local-server/tests/clients/lan_clients.py " + name + " " + port_ +
                          " no-token " + dir_.path().string() + " 2>&1");
  }
  template <typename F>
  static bool until(F done) {
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60); !done();) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  size_t open_descriptors() const {
    size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(harness_->pid()) + "/fd", ec), end; !ec && it != end;
         it.increment(ec))
      ++n;
    return n;
  }

  TempDir dir_;
  std::unique_ptr<HarnessClient> harness_;
  std::string port_;
};

TEST_F(LanCrowd, APhoneJoinsAtOnceAfterEachCrowd) {
  start();
  for (const char* crowd : {"crowd_keepalive", "crowd_slow", "crowd_idle"}) EXPECT_EQ(clients(crowd), "ok\n") << crowd;
}

TEST_F(LanCrowd, UnderASmallDescriptorLimitAFloodLeavesTheAutosaveItsDescriptors) {
  start({"prlimit", "--nofile=64:64", "--"});
  const fs::path session = data() / "session_state.json";
  std::string flood;
  std::thread crowd([&] { flood = clients("flood_hold"); });
  const bool flooded = until([&] { return fs::exists(dir_.path() / "flooded"); });
  // The server takes sockets until only the reserve is left: a quarter of the 64.
  const bool filled = flooded && until([&] { return open_descriptors() >= 64 - 16 - 2; });
  std::vector<std::string> added;
  for (int i = 0; filled && i < 5; ++i) {
    const std::string name = "Singer " + std::to_string(i);
    harness_->call("add_singer", {{"name", name}});
    added.push_back(name);
    EXPECT_TRUE(until([&] { return file_bytes(session).find(name) != std::string::npos; }))
        << name << " was never saved while " << open_descriptors() << " descriptors were open";
  }
  const size_t during = open_descriptors();
  put_file(dir_.path() / "release", "");
  crowd.join();
  ASSERT_TRUE(flooded) << flood;
  ASSERT_TRUE(filled) << open_descriptors() << " descriptors open";
  EXPECT_LE(during, 64u - 16u + 4u) << "the reserve was taken by connections";
  EXPECT_EQ(flood, "ok\n");
  EXPECT_EQ(added.size(), 5u);
}

}  // namespace
}  // namespace tunevane::app::testing
