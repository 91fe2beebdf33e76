// The LAN server's commands on the program's own states: which address phones are shown,
// the hotspot answer, the show state pushed to the links, and a real server started on
// 127.0.0.1 with a real phone that hears the show end.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "host-app/lan/lan_commands.hpp"
#include "requests_test_support.hpp"

namespace tunevane::app::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Checks the condition before looking at the clock, so one that already holds costs no wait. After
// 30 seconds it gives up and answers false, leaving the caller to report it.
bool wait_for(const std::function<bool()>& condition) {
  for (auto deadline = std::chrono::steady_clock::now() + 30s; !condition();) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

struct HostCase {
  // None and an empty text both mean no preference, as the last case shows.
  std::optional<std::string> preferred;
  std::optional<std::string> probed;  // what the route probe reports; none: it failed
  std::vector<std::string> interfaces;
  std::string expected;
};

TEST(LanHostChoice, FollowsPreferenceProbeThenPrivateThenAnyUsableAddress) {
  const std::vector<HostCase> cases = {
      {"192.168.1.20", "10.0.0.5", {"10.0.0.5", "192.168.1.20"}, "192.168.1.20"},
      {std::nullopt, "192.168.1.20", {"10.0.0.5", "192.168.1.20"}, "192.168.1.20"},
      // A probe that lands on loopback or link-local is no answer.
      {std::nullopt, "127.0.0.1", {"10.0.0.5"}, "10.0.0.5"},
      {std::nullopt, "169.254.3.4", {"100.64.1.2", "10.0.0.5"}, "10.0.0.5"},
      {std::nullopt, std::nullopt, {"127.0.0.1", "10.0.0.5", "192.168.1.20"}, "10.0.0.5"},
      {std::nullopt, std::nullopt, {"100.64.1.2"}, "100.64.1.2"},
      {std::nullopt, std::nullopt, {"127.0.0.1", "169.254.1.2"}, "0.0.0.0"},
      {std::nullopt, std::nullopt, {}, "0.0.0.0"},
      {"", std::nullopt, {"172.20.0.3"}, "172.20.0.3"},
  };
  for (const auto& c : cases) {
    // Counts the calls, because a preferred address must be taken without asking the probe at all.
    int probes = 0;
    auto probe = [&] {
      ++probes;
      return c.probed;
    };
    EXPECT_EQ(choose_lan_host(c.preferred, probe, c.interfaces), c.expected)
        << c.preferred.value_or("-") << " / " << c.probed.value_or("-");
    if (c.preferred && !c.preferred->empty()) {
      EXPECT_EQ(probes, 0) << "a preferred address needs no probe";
    }
  }
}

TEST(LanHostChoice, ProbeReportsTheLoopbackRouteWithoutAnyPeer) {
  // A UDP connect only picks a route: towards 127.0.0.1 the local end is loopback.
  EXPECT_EQ(probe_route_address("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(probe_route_address("not an address"), std::nullopt);
}

// An unusable address gives an empty text in one form and no value in the other. Port 65536 is one
// past the highest, and "80x" shows that the whole port text must be a number. Host names and IPv6
// addresses are turned down too.
TEST(LanAddressForms, QrDataAndJoinUrlOnlyForUsableLanAddresses) {
  struct Case {
    std::string addr;
    std::string qr;
    std::optional<std::string> join;
  };
  const std::vector<Case> cases = {
      {"192.168.1.20:8080", "ws://192.168.1.20:8080/singer", "http://192.168.1.20:8080/"},
      {"100.64.1.2:1", "ws://100.64.1.2:1/singer", "http://100.64.1.2:1/"},
      {"0.0.0.0:8080", "", std::nullopt},
      {"127.0.0.1:8080", "", std::nullopt},
      {"169.254.1.2:8080", "", std::nullopt},
      {"255.255.255.255:80", "", std::nullopt},
      {"192.168.1.20:65536", "", std::nullopt},
      {"192.168.1.20:80x", "", std::nullopt},
      {"192.168.1.20", "", std::nullopt},
      {"karaoke.local:80", "", std::nullopt},
      {"[fe80::1]:80", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(singer_qr_data(c.addr), c.qr) << c.addr;
    EXPECT_EQ(lan_join_url(c.addr), c.join) << c.addr;
  }
}

// Adds to the request fixture a local server kept on loopback and a second link, so that tests can
// compare what each link is sent. Both links sit in the local server's state, under its mutex.
class LanCommands : public RequestShow {
 protected:
  void SetUp() override {
    // The server listens on loopback only in tests, and the route probe stays on it.
    setenv("TUNEVANE_LAN_BIND_HOST", "127.0.0.1", 1);
    setenv("TUNEVANE_ROUTE_PROBE_TARGET", "127.0.0.1", 1);
    // The base setup comes after the variables, so that anything it starts already sees them.
    RequestShow::SetUp();
  }
  void TearDown() override {
    // Stopping is harmless when no server runs, so this needs no check. The variables are cleared
    // afterwards so that later tests in the process do not inherit them.
    call(*app_, "stop_local_server");
    unsetenv("TUNEVANE_LAN_BIND_HOST");
    unsetenv("TUNEVANE_ROUTE_PROBE_TARGET");
  }

  // A singer with a library song, queued without a word to the phones.
  void queue_library_song(const char* singer) {
    rotation::LineSong song{rotation::RequestId::random(), rotation::SongId::random(), singer};
    // The file entry is stored under the song's id before the song is queued, so the song can be
    // found as soon as it is in the line.
    files_->files[song.song_id.to_string()] = SongFileInfo{"Toto - Africa.zip", "Africa", "Toto"};
    std::lock_guard lock(show_->mutex);
    ASSERT_TRUE(show_->show.line.queue_song(show_->show.add_singer(singer).singer, song).ok());
  }
  // Gives one wait per row, in line order, so one comparison checks the length of the line as
  // well.
  static std::vector<json> line_waits(const std::string& update) {
    const json parsed = json::parse(update);
    std::vector<json> out;
    for (const auto& row : parsed["line"]) out.push_back(row["wait_secs"]);
    return out;
  }

  // A second link the test reads, standing for the cloud relay.
  void link_cloud() {
    // The sending end goes into the link and the receiving end stays with the fixture, where the
    // test reads it in place of a relay.
    auto [tx, rx] = make_bounded_channel<protocol::HostMessage>(kHostOutboundCapacity);
    cloud_rx_ = std::make_unique<Receiver<protocol::HostMessage>>(std::move(rx));
    auto server = app_->states().get<LocalServerState>();
    std::lock_guard lock(server->mutex);
    server->cloud_link = std::make_shared<HostLinkHandle>(std::move(tx));
  }
  // Empties the channel without waiting, so each call returns only what was queued since the last
  // one.
  std::vector<std::string> cloud_sent() {
    std::vector<std::string> out;
    for (;;) {
      auto got = cloud_rx_->try_recv();
      if (got.status != RecvStatus::Received) break;
      out.push_back(got.value->to_json());
    }
    return out;
  }
  void unlink() {
    auto server = app_->states().get<LocalServerState>();
    std::lock_guard lock(server->mutex);
    server->lan_link.reset();
    server->cloud_link.reset();
  }

  std::unique_ptr<Receiver<protocol::HostMessage>> cloud_rx_;
};

TEST_F(LanCommands, HotspotChecksItsInputAndAnswersThatThisPlatformOpensNone) {
  const std::string ssid_text = "Enter a Wi-Fi name of 1–32 UTF-8 bytes, without control characters.";
  const std::string password_text = "Use a hotspot password of 8–63 printable ASCII characters.";
  const std::string good = "karaoke1";
  std::string utf8_33;
  // The euro sign takes three bytes in UTF-8, so 11 of them make 33 bytes. The name is refused
  // although it has far fewer than 32 characters, because the limit counts bytes.
  for (int i = 0; i < 11; ++i) utf8_33 += "\u20ac";
  struct Case {
    json args;
    std::string error;  // empty: the unsupported status
  };
  // The edges are tried on both sides: 32 and 33 bytes for the name, 7, 63 and 64 characters for
  // the password. A missing name or password gets the same answer as a wrong one, actions must
  // match in case, and U+0085 counts as a control character.
  const std::vector<Case> cases = {
      {{{"action", "status"}}, ""},
      {{{"action", "stop"}}, ""},
      {{{"action", "start"}, {"ssid", "Stage Left"}, {"password", good}}, ""},
      {{{"action", "Start"}}, "Unknown hotspot action."},
      {{{"action", "STATUS"}}, "Unknown hotspot action."},
      {{{"action", "start"}, {"password", good}}, ssid_text},
      {{{"action", "start"}, {"ssid", "Stage"}}, password_text},
      {{{"action", "start"}, {"ssid", std::string(32, 'a')}, {"password", good}}, ""},
      {{{"action", "start"}, {"ssid", std::string(33, 'a')}, {"password", good}}, ssid_text},
      {{{"action", "start"}, {"ssid", utf8_33}, {"password", good}}, ssid_text},
      {{{"action", "start"}, {"ssid", "   "}, {"password", good}}, ssid_text},
      {{{"action", "start"}, {"ssid", "a\tb"}, {"password", good}}, ssid_text},
      {{{"action", "start"}, {"ssid", "a\u0085b"}, {"password", good}}, ssid_text},
      {{{"action", "start"}, {"ssid", "Stage"}, {"password", "1234567"}}, password_text},
      {{{"action", "start"}, {"ssid", "Stage"}, {"password", std::string(63, 'p')}}, ""},
      {{{"action", "start"}, {"ssid", "Stage"}, {"password", std::string(64, 'p')}}, password_text},
      {{{"action", "start"}, {"ssid", "Stage"}, {"password", "with space"}}, ""},
      {{{"action", "start"}, {"ssid", "Stage"}, {"password", "caf\u00e9caf\u00e9"}}, password_text},
      // Only the name's fault is told when both are wrong.
      {{{"action", "start"}, {"ssid", ""}, {"password", "x"}}, ssid_text},
      {{{"action", "status"}, {"preferredIp", "192.168.1.5"}}, ""},
      {{{"action", "status"}, {"preferredIp", ""}}, ""},
      {{{"action", "status"}, {"preferredIp", "192.168.1.5:8080"}}, "Select a valid IPv4 network."},
      {{{"action", "status"}, {"preferredIp", "fe80::1"}}, "Select a valid IPv4 network."},
      {{{"action", "status"}, {"preferredIp", "abc"}}, "Select a valid IPv4 network."},
  };
  for (const auto& c : cases) {
    Answer a = call(*app_, "hotspot_control", c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(a.ok) << c.args.dump() << ": " << a.json_text;
      // Valid input gets the same status text whatever the action was, so a start that passes the
      // checks still reports that nothing was opened.
      EXPECT_EQ(a.json_text, unsupported_hotspot_status().dump()) << c.args.dump();
    } else {
      EXPECT_EQ(a.error(), c.error) << c.args.dump();
    }
  }
  EXPECT_EQ(call(*app_, "hotspot_control", json::object()).ok, false) << "the action is required";
}

TEST_F(LanCommands, ResendShowStateQueuesLineRequestsFlagAndBansOnEachLinkInOrder) {
  add_singer("Ann");
  {
    std::lock_guard lock(show_->mutex);
    // The ban has no account, which must reach the phones as an explicit null and not as a missing
    // field.
    show_->show.banned_singers.push_back({"Rex", "dev-9", std::nullopt});
  }
  // Without links nothing is queued, and the command still answers.
  unlink();
  EXPECT_TRUE(ok("resend_show_state", {{"accepting", false}}).is_null());
  link_lan();
  link_cloud();
  EXPECT_TRUE(ok("resend_show_state", {{"accepting", false}}).is_null());
  // Reading a link empties it, so three messages on each show that the earlier call without links
  // left nothing behind.
  for (const auto& messages : {sent(), cloud_sent()}) {
    ASSERT_EQ(messages.size(), 3u);
    json update = json::parse(messages[0]);
    EXPECT_EQ(update["type"], "rotation_update");
    ASSERT_EQ(update["line"].size(), 1u);
    EXPECT_EQ(update["line"][0]["names"], json{"Ann"});
    EXPECT_EQ(messages[1], R"({"type":"requests_toggled","accepting":false})");
    EXPECT_EQ(messages[2], R"({"type":"set_banned_singers","banned":[{"name":"Rex","device_id":"dev-9","account_id":null}]})");
  }
  EXPECT_FALSE(call(*app_, "resend_show_state").ok) << "the flag is required";
  // The refused call must queue nothing, not even the parts that do not depend on the flag.
  EXPECT_TRUE(sent().empty());
}

// Phones linked before the line's lengths are measured get them in one line update once
// the probe ends, none for a length that changes no wait they show, and the push and the
// re-send count the same lengths.
TEST_F(LanCommands, PhonesGetTheMeasuredWaitsOnceAndThePushAndTheResendCountThem) {
  // Three singers with a library song each; the library's songs last 20 s.
  for (const char* name : {"Ann", "Bob", "Cy"}) ASSERT_NO_FATAL_FAILURE(queue_library_song(name));
  link_lan();
  ok("resend_show_state", {{"accepting", true}});
  const auto before = sent_of("rotation_update");
  ASSERT_EQ(before.size(), 1u);
  // A wait is the sum of the songs ahead. An unmeasured song counts as 240 seconds, which gives 0,
  // 240 and 480.
  EXPECT_EQ(line_waits(before[0]), (std::vector<json>{0, 240, 480})) << "not measured yet";

  run_held_probes();
  const auto measured = sent();
  ASSERT_EQ(measured.size(), 1u) << "one update for the probe's three lengths";
  // The same sums with the measured 20 seconds a song.
  EXPECT_EQ(line_waits(measured[0]), (std::vector<json>{0, 20, 40}));

  // The last singer's song is measured after: no wait the phones show changes.
  ASSERT_NO_FATAL_FAILURE(queue_library_song("Dee"));
  ok("get_line_view");
  run_held_probes();
  // A song's length only matters to the singers behind it, and nobody stands behind Dee. Her own
  // wait is the three songs ahead, 3 x 20 = 60, and does not depend on her song.
  EXPECT_EQ(sent(), std::vector<std::string>{});
  EXPECT_EQ(ok("get_line_view")["slots"][3]["wait_secs"], 60);

  // This setting is used because changing it pushes a line update, which can then be held against
  // the one from the re-send.
  ASSERT_TRUE(ok("set_show_applause", {{"showApplause", true}}).is_boolean());
  const auto pushed = sent_of("rotation_update");
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(line_waits(pushed[0]), (std::vector<json>{0, 20, 40, 60}));
  ok("resend_show_state", {{"accepting", true}});
  const auto resent = sent_of("rotation_update");
  ASSERT_EQ(resent.size(), 1u);
  EXPECT_EQ(resent[0], pushed[0]) << "the re-send and the push build the same snapshot";
}

TEST_F(LanCommands, StartAnswersTheRunningServerAndRefusesUnavailableNetworks) {
  EXPECT_TRUE(ok("get_server_info").is_null());
  EXPECT_EQ(ok("get_connected_singers"), 0);
  EXPECT_EQ(error("get_remote_pairing_info"), "Local server is not running");
  EXPECT_EQ(error("regenerate_remote_token"), "Local server is not running");

  // Port 0 lets the system pick a free port, so the real one has to be read from the answer.
  json info = ok("start_local_server", {{"port", 0}, {"preferredIp", ""}, {"forceKiosk", nullptr}});
  const int port = info["port"];
  ASSERT_GT(port, 0);
  EXPECT_EQ(info["addr"].get<std::string>().substr(info["addr"].get<std::string>().rfind(':') + 1),
            std::to_string(port));
  EXPECT_EQ(info["connected"], true);
  EXPECT_TRUE(info["cloud_qr_data"].is_null());
  EXPECT_EQ(info["kiosk_only"], false);
  EXPECT_TRUE(info["join_qr_svg"].get<std::string>().starts_with("<svg")) << "the join code comes with the answer";

  // The last address is well formed but belongs to no interface here. All five are refused while a
  // server runs, and the checks after the loop show that it was left untouched.
  for (const char* ip : {"127.0.0.1", "169.254.1.2", "0.0.0.0", "192.168.1.5:8080", "203.0.113.77"}) {
    EXPECT_EQ(error("start_local_server", {{"port", 0}, {"preferredIp", ip}}), kNetworkUnavailableText) << ip;
  }
  // The same kiosk flag keeps the running server, its port and its token.
  json pairing = ok("get_remote_pairing_info");
  EXPECT_TRUE(pairing["qr_svg"].get<std::string>().starts_with("<svg"));
  // Port 1 is asked for, but the running server is answered with its own port.
  EXPECT_EQ(ok("start_local_server", {{"port", 1}})["port"], port);
  EXPECT_EQ(ok("get_remote_pairing_info"), pairing);
  EXPECT_EQ(pairing["url"].get<std::string>().find("/remote#token="), pairing["addr"].get<std::string>().size() + 7);

  json regenerated = ok("regenerate_remote_token");
  EXPECT_NE(regenerated["url"], pairing["url"]);
  EXPECT_EQ(regenerated["addr"], pairing["addr"]);

  // A different kiosk flag cannot be met by the running server, so this one is replaced and the
  // old pairing link ends with it.
  json kiosk = ok("start_local_server", {{"port", 0}, {"forceKiosk", true}});
  EXPECT_EQ(kiosk["kiosk_only"], true);
  EXPECT_NE(ok("get_remote_pairing_info")["url"], regenerated["url"]) << "a new server makes a new token";
  EXPECT_EQ(ok("get_server_info")["kiosk_only"], true);

  EXPECT_TRUE(ok("stop_local_server").is_null());
  EXPECT_TRUE(ok("get_server_info").is_null());
  EXPECT_TRUE(ok("stop_local_server").is_null());
}

TEST_F(LanCommands, DesktopLinkConnectsAndStopTellsConnectedPhonesTheShowEnded) {
  json info = ok("start_local_server", {{"port", 0}});
  const std::string port = std::to_string(info["port"].get<int>());
  ASSERT_TRUE(wait_for([&] { return !events("local-host-connected").empty(); })) << "the desktop's own link";
  EXPECT_EQ(ok("get_server_info")["connected"], true);

  // The 6 is the length of "token=", so only the token itself is left.
  const std::string token = ok("get_remote_pairing_info")["url"].get<std::string>().substr(
      ok("get_remote_pairing_info")["url"].get<std::string>().find("token=") + 6);
  const std::filesystem::path flags = dir_ / "flags";
  std::filesystem::create_directories(flags);
  int status = -1;
  // The client runs as a separate program and the call blocks until it exits, so it needs its own
  // thread. Its path is relative, so the test depends on the directory it is started from. The
  // status may be read only after the join.
  std::thread phone([&] {
    std::string command = "/usr/bin/python3 ../../local-server/tests/clients/lan_clients.py show_ended " + port + " " +
                          token + " " + flags.string();
    status = std::system(command.c_str());
  });
  // The result is kept and checked after the join. An assertion that returned here would destroy a
  // thread still joinable, and that terminates the whole test program.
  const bool joined = wait_for([&] { return std::filesystem::exists(flags / "connected"); });
  if (joined) {
    EXPECT_EQ(ok("get_connected_singers"), 1);
  }
  ok("stop_local_server");
  phone.join();
  EXPECT_TRUE(joined);
  EXPECT_EQ(status, 0) << "the phone heard show_ended and was closed";
}

}  // namespace
}  // namespace tunevane::app::testing

namespace tunevane::app::testing {
namespace {

// The dark modules of an SVG drawn as one "Mx,yh1v1h-1z" square per module.
std::set<std::pair<int, int>> dark_modules(const std::string& svg) {
  std::set<std::pair<int, int>> dark;
  for (size_t at = svg.find('M'); at != std::string::npos; at = svg.find('M', at + 1)) {
    int x = 0, y = 0;
    // Both numbers must be read for a module to count. "M4,4h1v1h-1z" gives the pair 4,4, in
    // drawing coordinates that include the quiet zone.
    if (std::sscanf(svg.c_str() + at, "M%d,%d", &x, &y) == 2) dark.insert({x, y});
  }
  return dark;
}

// A finder pattern: a dark 7x7 ring, a light ring inside it, and a dark 3x3 core.
bool finder_at(const std::set<std::pair<int, int>>& dark, int left, int top) {
  for (int y = 0; y < 7; ++y) {
    for (int x = 0; x < 7; ++x) {
      // This is the distance from the centre in square rings: 3 is the dark border, 2 the light
      // ring, 1 and 0 the core. At x 1, y 3 it is 2, so that module must be light.
      const int ring = std::max(std::abs(x - 3), std::abs(y - 3));
      if (dark.count({left + x, top + y}) != (ring != 2)) return false;
    }
  }
  return true;
}

TEST(JoinQrCode, DrawsAVersionTwoCodeWithItsFindersInsideTheQuietZone) {
  auto svg = qr_code_svg("http://192.168.1.20:8080/");
  ASSERT_TRUE(svg.ok()) << svg.error();
  // 25 bytes at the medium level need version 2: 25 modules and 4 of quiet zone a side.
  EXPECT_NE(svg->find("viewBox=\"0 0 33 33\""), std::string::npos) << *svg;
  const auto dark = dark_modules(*svg);
  EXPECT_TRUE(finder_at(dark, 4, 4));
  // 4 + 25 - 7 = 22, so this finder covers columns 22 to 28, the last seven inside the quiet zone.
  EXPECT_TRUE(finder_at(dark, 4 + 25 - 7, 4));
  EXPECT_TRUE(finder_at(dark, 4, 4 + 25 - 7));
  // A QR code has finders in three corners only. Their absence from the fourth shows that the
  // drawing is not turned or mirrored.
  EXPECT_FALSE(finder_at(dark, 4 + 25 - 7, 4 + 25 - 7));
  for (const auto& [x, y] : dark) {
    EXPECT_TRUE(x >= 4 && x < 29 && y >= 4 && y < 29) << "a module in the quiet zone: " << x << "," << y;
  }
}

TEST(JoinQrCode, RefusesWhatNoCodeShouldHold) {
  EXPECT_EQ(qr_code_svg("").error(), "Nothing to put in the QR code");
  EXPECT_EQ(qr_code_svg(std::string(1025, 'a')).error(), "That text is too long for a QR code");
  // The length is given because a text built from the literal alone would stop at the zero byte
  // and become a plain "a".
  EXPECT_EQ(qr_code_svg(std::string("a\0b", 3)).error(), "The QR code could not be made");
}

}  // namespace
}  // namespace tunevane::app::testing
