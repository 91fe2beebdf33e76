// The cloud relay section of the Phones panel in the real main window under Xvfb, with a
// stand-in relay on 127.0.0.1 whose address the page keeps: the host connects, the page follows
// the link through the relay's request, its going away and its refusal of the sign-in;
// the host adds or declines what the relay asks for, and a host who disconnects sees the
// link as not connected.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "fake_relay.hpp"
#include "lsan_suppressions.hpp"
#include "shell_fixture.hpp"

namespace tunevane::e2e {
namespace {

namespace fs = std::filesystem;
using test_relay::FakeRelay;
using test_relay::Relay;

class CloudLinkPanel : public ShellTest {
 protected:
  static json value(const std::string& expression) {
    return json::parse(run_now("main", "return " + expression), nullptr, false);
  }
  static std::string text(const std::string& id) {
    const json t = value("document.getElementById(" + json(id).dump() + ")?.textContent ?? null");
    return t.is_string() ? t.get<std::string>() : "";
  }
  static bool wait_text(const std::string& id, const std::string& expected) {
    return pump_until([&] { return text(id) == expected; });
  }
  static void click(const std::string& id) {
    run_now("main", "document.getElementById(" + json(id).dump() + ").click(); return true");
  }

  // The window as a host opens it with the relay's address kept from before: the page
  // loads again and reads it.
  static void start_with_relay_setting(const std::string& address) {
    run_now("main", "localStorage.setItem('tunevane_cloud_relay_url', " + json(address).dump() + "); return true");
    shell::Window* main = shell_->find("main");
    ASSERT_NE(main, nullptr);
    webkit_web_view_reload(main->view);
    ASSERT_TRUE(pump_until([&] { return !main->page_ready; }, 20s));
    ASSERT_TRUE(pump_until([] { return run_now("main", kPageReadyScript) == "\"true\""; }, 60s));
    click("tab-lan");
    ASSERT_TRUE(pump_until([&] { return value("document.getElementById('cloud-relay-url')?.value") == address; }, 60s))
        << value("[document.getElementById('cloud-relay-url')?.value, localStorage.getItem('tunevane_cloud_relay_url'),"
                 " document.body.dataset.panel, document.querySelector('#notices .notice-text')?.textContent]");
    // Every text the link's cell shows, in order: some last only a moment.
    run_now("main", "window.__cloudStates = []; const cell = document.getElementById('cloud-link-state');"
                    "new MutationObserver((records) => { for (const r of records)"
                    "  for (const n of r.addedNodes) window.__cloudStates.push(n.textContent); })"
                    ".observe(cell, { childList: true }); return true");
  }
  static void connect_with(const std::string& token) {
    run_now("main", "document.getElementById('cloud-relay-token').value = " + json(token).dump() + "; return true");
    click("cloud-connect");
  }
  // The cell's texts so far, each run of one text once.
  static std::vector<std::string> cell_history() {
    std::vector<std::string> out;
    for (const auto& t : value("window.__cloudStates"))
      if (out.empty() || out.back() != t.get<std::string>()) out.push_back(t.get<std::string>());
    return out;
  }
};

TEST_F(CloudLinkPanel, HostConnectsToTheRelayAndTheSectionFollowsItsRequestsLossAndRefusal) {
  const fs::path library = data_->path() / "Karaoke";
  fs::create_directories(library);
  std::ofstream(library / "Madonna - Vogue.mp3") << "audio";
  std::ofstream(library / "Madonna - Vogue.cdg") << "graphics";
  ASSERT_TRUE(call("main", "scan_library_cmd", {{"libraryPath", library.string()}}).contains("ok"));
  const json page = call("main", "search_songs_cmd", {{"query", "vogue"}, {"page", 1}, {"pageSize", 5}});
  ASSERT_EQ(page["ok"]["songs"].size(), 1u) << page.dump();
  const int64_t song_id = page["ok"]["songs"][0]["id"];

  auto relay = std::make_unique<FakeRelay>(Relay::Echo);
  const uint16_t port = relay->port();
  const std::string address = "ws://127.0.0.1:" + std::to_string(port);
  relay->greet({json{{"type", "show_connected"}, {"show_id", "gig-1"}, {"show_code", "KJ42"}}.dump(),
                json{{"type", "new_request"}, {"singer_name", "Remote Ann"}, {"song_id", song_id}, {"artist", "Madonna"},
                     {"title", "Vogue"}, {"singer_count", 1}, {"singer_names", {"Remote Ann"}}}
                    .dump()});
  start_with_relay_setting(address);
  EXPECT_EQ(text("cloud-link-state"), "not connected");
  EXPECT_EQ(text("notices"), "") << "opening the window went wrong";

  connect_with("host-sign-in");
  ASSERT_TRUE(wait_text("cloud-link-state", "connected")) << text("notices");
  EXPECT_TRUE(wait_text("cloud-link-detail", "Connected to " + address + "/ws/host"));
  EXPECT_TRUE(wait_text("cloud-link-show", "Show code KJ42"));
  EXPECT_EQ(value("document.getElementById('cloud-relay-token').value"), "");
  EXPECT_EQ(relay->authorization(), "Bearer host-sign-in");
  EXPECT_EQ(relay->target(), "/ws/host");
  // The relay's request waits with the line; the host adds it and the singer is in line.
  ASSERT_TRUE(pump_until([] {
    return value("[...document.querySelectorAll('#phone-requests li')].map((li) => li.textContent)") ==
           json{"Remote AnnVogueMadonnaAdd to lineDecline"};
  })) << text("phone-requests");
  click("tab-show");
  run_now("main", "document.querySelector('#phone-requests li button.place').click(); return true");
  EXPECT_TRUE(pump_until([] {
    return value("[...document.querySelectorAll('#line tbody tr')].map((r) => [r.querySelector('.names').firstChild.textContent,"
                 " r.querySelector('.song').textContent])") == json::array({json::array({"Remote Ann", "Vogue — Madonna"})});
  })) << text("line") << text("notices");
  EXPECT_TRUE(pump_until([] { return value("document.querySelectorAll('#phone-requests li').length") == 0; }));
  EXPECT_EQ(call("main", "get_persisted_pending_requests")["ok"], json::array());
  EXPECT_TRUE(relay->wait_frames(1));
  click("tab-lan");

  // The relay goes away: the link is lost, then cannot connect, and no show is shown.
  relay.reset();
  EXPECT_TRUE(wait_text("cloud-link-state", "cannot connect, retrying"));
  EXPECT_TRUE(text("cloud-link-detail").starts_with("Cannot connect: ")) << text("cloud-link-detail");
  EXPECT_EQ(text("cloud-link-show"), "");
  EXPECT_EQ(cell_history(), (std::vector<std::string>{"connected", "disconnected, retrying", "cannot connect, retrying"}));

  // Back on the same address, it refuses the sign-in: the link stops for good.
  FakeRelay refusing(Relay::Refuse401, port);
  EXPECT_TRUE(wait_text("cloud-link-state", "refused: start again"));
  EXPECT_EQ(text("cloud-link-detail"), "Stopped: Authentication rejected: HTTP error: 401 Unauthorized");
  EXPECT_EQ(refusing.accepts(), 1);
  // The address the host connected to is kept for the next time.
  EXPECT_EQ(value("localStorage.getItem('tunevane_cloud_relay_url')"), address);
}

TEST_F(CloudLinkPanel, AHostWhoDisconnectsSeesTheLinkAsNotConnected) {
  FakeRelay relay(Relay::Echo);
  start_with_relay_setting("ws://127.0.0.1:" + std::to_string(relay.port()));
  // Without a sign-in token nothing is started.
  connect_with("");
  EXPECT_TRUE(pump_until([] { return text("notices").starts_with("The cloud relay: give its address"); }));
  EXPECT_EQ(relay.accepts(), 0);

  connect_with("host-sign-in");
  ASSERT_TRUE(wait_text("cloud-link-state", "connected"));
  click("cloud-disconnect");
  EXPECT_TRUE(wait_text("cloud-link-state", "not connected"));
  EXPECT_EQ(text("cloud-link-detail"), "Not connected");
}

TEST_F(CloudLinkPanel, ARequestForASongNotInTheCatalogCanOnlyBeDeclined) {
  FakeRelay relay(Relay::Echo);
  relay.greet({json{{"type", "new_request"}, {"singer_name", "Bo"}, {"song_id", 999}, {"artist", "Nobody"},
                    {"title", "Unknown Tune"}, {"singer_count", 1}, {"singer_names", {"Bo"}}}
                   .dump()});
  start_with_relay_setting("ws://127.0.0.1:" + std::to_string(relay.port()));
  connect_with("host-sign-in");
  ASSERT_TRUE(pump_until([] {
    return value("[...document.querySelectorAll('#phone-requests li')].map((li) => li.textContent)") ==
           json{"BoUnknown Tune (not in library)NobodyAdd to lineDecline"};
  })) << text("phone-requests");
  EXPECT_EQ(value("document.querySelector('#phone-requests li button.place').disabled"), true);

  click("tab-show");
  run_now("main", "document.querySelector('#phone-requests li button.decline').click(); return true");
  EXPECT_TRUE(pump_until([] { return value("document.querySelectorAll('#phone-requests li').length") == 0; }));
  EXPECT_EQ(call("main", "get_persisted_pending_requests")["ok"], json::array());
  EXPECT_EQ(value("[...document.querySelectorAll('#line .names')].some((n) => n.firstChild.textContent === 'Bo')"),
            false);
}

}  // namespace
}  // namespace tunevane::e2e
