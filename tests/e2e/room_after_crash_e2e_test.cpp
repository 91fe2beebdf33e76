// The room after a crash: the real program (tunevane-harness) runs the singer server with a
// phone joined and the remote paired, and is killed outright; the desktop program then
// starts on the same data folder and runs the server again on the same address and port
// with the same pairing token (though a program on another data folder ran a server
// meanwhile), so the phone and the remote reconnect by themselves. The
// screens a host opens are written down while they are open, so such a start brings
// them back too.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "harness_process.hpp"
#include "lsan_suppressions.hpp"
#include "phone_view.hpp"
#include "shell_fixture.hpp"

namespace tunevane::e2e {
namespace {

namespace fs = std::filesystem;

class RoomAfterCrash : public FileDeviceShellTest {
 protected:
  static void SetUpTestSuite() {
    setenv("TUNEVANE_LAN_BIND_HOST", "127.0.0.1", 1);
    setenv("TUNEVANE_ROUTE_PROBE_TARGET", "127.0.0.1", 1);
    prepare_data_ = [](const fs::path& data) { crash_with_the_room_open(data); };
    FileDeviceShellTest::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    delete phone_;
    delete remote_;
    phone_ = remote_ = nullptr;
    FileDeviceShellTest::TearDownTestSuite();
  }

  static void crash_with_the_room_open(const fs::path& data) {
    Harness harness(data, false);
    const json started = harness.call("start_local_server", {{"port", 0}});
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    addr_ = started["ok"]["addr"];
    const std::string url = harness.call("get_remote_pairing_info")["ok"]["url"];
    token_ = url.substr(url.find("#token=") + 7);
    // The server listens on the loopback address alone here, whatever address it names.
    const std::string base = "http://127.0.0.1:" + std::to_string(started["ok"]["port"].get<int>());
    phone_ = new PhoneView(base + "/");
    ASSERT_TRUE(phone_->wait_value("document.body.dataset.ready", "true"));
    phone_->run("document.getElementById('stage-name').value = 'Ann';"
                "document.getElementById('join').requestSubmit(); return true");
    ASSERT_TRUE(phone_->wait_value("document.body.dataset.link", "open"));
    remote_ = new PhoneView(base + "/remote#token=" + token_);
    ASSERT_TRUE(remote_->wait_value("document.getElementById('status').textContent", "Connected"));

    harness.kill_now();
    ASSERT_TRUE(phone_->wait_value("document.body.dataset.link", "connecting"));
    ASSERT_TRUE(remote_->wait_value("document.getElementById('status').textContent", "Reconnecting…"));

    // Meanwhile a program on a data folder of its own, with the same keyring, runs a
    // server of its own: its token is not this room's.
    TempDir other("tunevane-other-room");
    Harness elsewhere(other.path(), false);
    ASSERT_TRUE(elsewhere.call("start_local_server", {{"port", 0}}).contains("ok"));
    elsewhere.end_cleanly();
  }

  static json saved_windows() {
    std::ifstream in(data_->path() / "data" / ".window-state.json");
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(text.str(), nullptr, false);
  }
  static bool saved_visible(const std::string& label, bool visible) {
    return pump_until([&] {
      const json states = saved_windows();
      return states.is_object() && states.contains(label) && states[label].value("visible", !visible) == visible;
    });
  }

  inline static std::string addr_, token_;
  inline static PhoneView* phone_ = nullptr;
  inline static PhoneView* remote_ = nullptr;
};

TEST_F(RoomAfterCrash, TheServerRunsAgainWhereItWasAndThePhoneAndTheRemoteReconnectByThemselves) {
  const json info = call("main", "get_server_info");
  ASSERT_TRUE(info["ok"].is_object()) << info.dump();
  EXPECT_EQ(info["ok"]["addr"], addr_);
  EXPECT_EQ(call("main", "get_remote_pairing_info")["ok"]["url"], "http://" + addr_ + "/remote#token=" + token_);

  // Nobody presses anything on either of them.
  EXPECT_TRUE(phone_->wait_value("document.body.dataset.link", "open"));
  EXPECT_TRUE(remote_->wait_value("document.getElementById('status').textContent", "Connected"));
  EXPECT_TRUE(pump_until([] { return call("main", "get_connected_singers")["ok"] == 1; }));
  // The Room panel shows the server running, as the host left it.
  EXPECT_TRUE(pump_until([] { return call("main", "get_server_info")["ok"]["connected"] == true; }));
}

// A host who ended the show starts the next one by hand: nothing comes up by itself.
TEST_F(RoomAfterCrash, AfterACleanExitTheServerWaitsForTheHost) {
  TempDir data("tunevane-clean-exit");
  {
    Harness harness(data.path(), false);
    ASSERT_TRUE(harness.call("start_local_server", {{"port", 0}}).contains("ok"));
    harness.end_cleanly();
  }
  Harness again(data.path(), false);
  EXPECT_EQ(again.call("get_server_info"), (json{{"id", 1}, {"ok", nullptr}}));
}

TEST_F(RoomAfterCrash, ScreensTheHostOpensAreWrittenDownWhileTheyAreOpen) {
  ASSERT_EQ(call("main", "toggle_lyrics_window")["ok"], true);
  ASSERT_EQ(call("main", "toggle_rotation_window")["ok"], true);
  // Without any exit: what a kill leaves behind is what the next start opens.
  EXPECT_TRUE(saved_visible("lyrics", true));
  EXPECT_TRUE(saved_visible("rotation", true));
  ASSERT_EQ(call("main", "toggle_lyrics_window")["ok"], false);
  EXPECT_TRUE(saved_visible("lyrics", false));
  EXPECT_TRUE(saved_visible("rotation", true));
  ASSERT_EQ(call("main", "toggle_rotation_window")["ok"], false);
}

}  // namespace
}  // namespace tunevane::e2e
