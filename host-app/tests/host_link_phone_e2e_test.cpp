// Phones on the program's own LAN server, over real sockets on 127.0.0.1: a request
// reaches the host as a pending record resolved in the catalog, a search never lists a
// blocked song and is answered to its phone alone, a tip thank-you or an expired pause
// reaches only the phone it names, and a new pairing token moves the desktop's own link
// over to it.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

#include "common/temp_dir.hpp"
#include "common/text.hpp"
#include "harness_client.hpp"
#include "host-app/link/link_commands.hpp"
#include "local-server/broadcast.hpp"
#include "local-server/server_hub.hpp"
#include "requests_test_support.hpp"

namespace tunevane::app::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using nlohmann::json;

// A phone: one WebSocket on "/singer", read with a deadline.
class Phone {
 public:
  Phone(uint16_t port, const std::string& name) : ws_(io_) {
    auto& tcp = beast::get_lowest_layer(ws_);
    tcp.connect({asio::ip::make_address("127.0.0.1"), port});
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/singer");
    send({{"type", "connect_to_show"}, {"name", name}, {"device_id", "dev-" + name}});
  }
  void send(const json& message) { ws_.write(asio::buffer(message.dump())); }
  // The next message of that type, skipping the others.
  json next(const std::string& type) {
    for (;;) {
      beast::flat_buffer buffer;
      beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(20));
      ws_.read(buffer);
      json m = json::parse(beast::buffers_to_string(buffer.data()));
      if (m["type"] == type) return m;
    }
  }
  // How the connection ends, the messages before it skipped: websocket::error::closed
  // after a close frame, another error for a socket that just dropped.
  boost::system::error_code end() {
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(20));
    for (;;) {
      beast::flat_buffer buffer;
      boost::system::error_code ec;
      ws_.read(buffer, ec);
      if (ec) return ec;
    }
  }
  // The first message of one of these types.
  json first_of(const std::vector<std::string>& types) {
    for (;;) {
      json m = next_any();
      if (std::find(types.begin(), types.end(), m["type"]) != types.end()) return m;
    }
  }

 private:
  json next_any() {
    beast::flat_buffer buffer;
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(20));
    ws_.read(buffer);
    return json::parse(beast::buffers_to_string(buffer.data()));
  }
  asio::io_context io_;
  websocket::stream<beast::tcp_stream> ws_;
};

// What the server answers a host client's handshake on "/host" with: 101 when it takes it.
unsigned host_handshake_status(uint16_t port, const std::string& token) {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws(io);
  beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(20));
  beast::get_lowest_layer(ws).connect({asio::ip::make_address("127.0.0.1"), port});
  websocket::response_type res;
  boost::system::error_code ec;
  ws.handshake(res, "127.0.0.1:" + std::to_string(port), "/host?token=" + token, ec);
  if (!ec) ws.close(websocket::close_code::normal, ec);
  return res.result_int();
}

std::string token_of(const json& pairing) {
  const std::string url = pairing["url"];
  return url.substr(url.find("#token=") + 7);
}

class PhoneLink : public RequestShow {
 protected:
  void SetUp() override {
    setenv("TUNEVANE_LAN_BIND_HOST", "127.0.0.1", 1);
    RequestShow::SetUp();
    json info = ok("start_local_server", {{"port", 0}});
    port_ = static_cast<uint16_t>(info["port"].get<int>());
    ASSERT_TRUE(wait([&] { return !events("local-host-connected").empty(); }));
  }
  void TearDown() override { ok("stop_local_server"); }

  bool wait(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  int64_t song_id_of(const std::string& artist) {
    auto conn = catalog::Connection::open(app_->paths().db_path.string());
    auto stmt = conn->prepare("SELECT id FROM songs WHERE artist = ?1 ORDER BY is_default_version DESC, id");
    stmt->bind(1, artist);
    EXPECT_TRUE(*stmt->step());
    return stmt->column_int64(0);
  }

  size_t host_clients() {
    auto server = app_->states().get<LocalServerState>();
    std::lock_guard lock(server->mutex);
    return server->hub ? server->hub->host_tx().subscriber_count() : 0;
  }

  // The server's own end of a connection of this process to its port; -1 when there is
  // none. Before any phone joins, the only one is the desktop's link.
  int server_end_of_a_connection() const {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      const int fd = std::stoi(entry.path().filename().string());
      sockaddr_in local{}, peer{};
      socklen_t length = sizeof local;
      if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET) continue;
      length = sizeof peer;
      if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
      if (ntohs(local.sin_port) == port_) return fd;
    }
    return -1;
  }

  uint16_t port_ = 0;
};

TEST_F(PhoneLink, ARequestFromAPhoneBecomesAResolvedPendingRecord) {
  Phone ann(port_, "Ann");
  ann.next("show_connected");
  ann.send({{"type", "submit_request"}, {"song_id", song_id_of("ABBA")}, {"artist", "abba"}, {"title", "waterloo"},
            {"singer_name", "Ann"}, {"singer_count", 1}, {"singer_names", {"Ann"}}});
  ASSERT_TRUE(wait([&] { return !events("singer-request").empty(); }));
  json record = json::parse(events("singer-request").front());
  EXPECT_EQ(record["singer_name"], "Ann");
  EXPECT_EQ(record["title"], "Waterloo");
  EXPECT_EQ(record["filepath"], "ABBA - Waterloo.zip");
  auto pending = app_->states().get<PendingRequestsState>();
  std::lock_guard lock(pending->mutex);
  ASSERT_EQ(pending->requests.size(), 1u);
  EXPECT_EQ(pending->requests[0]->at("rotation_reservation_id"), record["key"]);
}

// One phone sends thousands of requests at once while another asks for one song: the
// flood is turned back at the phone once it has many waiting, and the other phone's
// request still reaches the desktop.
TEST_F(PhoneLink, AFloodOfRequestsFromOnePhoneLosesNoOtherPhonesRequest) {
  Phone ann(port_, "Ann");
  Phone bob(port_, "Bob");
  ann.next("show_connected");
  bob.next("show_connected");
  // Long titles fill the socket between the server and the desktop, so that an unchecked
  // flood runs ahead of the desktop by more than the server holds for it.
  const std::string padding(1000, 'x');
  auto flood = [&](int from, int count) {
    for (int i = from; i < from + count; ++i)
      ann.send({{"type", "submit_request"}, {"song_id", 1}, {"artist", "Flood"}, {"title", fmt::format("{} {}", i, padding)},
                {"singer_name", "Ann"}, {"singer_count", 1}, {"singer_names", {"Ann"}}});
  };
  flood(0, 1500);
  bob.send({{"type", "submit_request"}, {"song_id", song_id_of("ABBA")}, {"artist", "ABBA"}, {"title", "Waterloo"},
            {"singer_name", "Bob"}, {"singer_count", 1}, {"singer_names", {"Bob"}}});
  flood(1500, 1500);

  auto bobs = [&] {
    for (const auto& payload : events("singer-request"))
      if (json::parse(payload)["singer_name"] == "Bob") return true;
    return false;
  };
  EXPECT_TRUE(wait(bobs)) << events("singer-request").size() << " requests reached the desktop";
  const json refused = ann.next("request_rejected");
  EXPECT_EQ(refused["singer_name"], "Ann");
  EXPECT_EQ(refused["reason"],
            "You have 20 songs waiting for the host already. Ask for more once the host has placed some of them.");
}

TEST_F(PhoneLink, ANewPairingTokenEndsTheDesktopsConnectionAndLinksItAgainWithTheNewToken) {
  const std::string old_token = token_of(ok("get_remote_pairing_info"));
  Phone ann(port_, "Ann");
  ann.next("show_connected");
  ASSERT_TRUE(wait([&] { return host_clients() == 1; }));

  const std::string new_token = token_of(ok("regenerate_remote_token"));
  ASSERT_NE(new_token, old_token);
  ASSERT_TRUE(wait([&] { return events("local-host-connected").size() == 2; }));
  EXPECT_EQ(events("local-host-connected").back(),
            json("ws://127.0.0.1:" + std::to_string(port_) + "/host?token=***").dump());
  // The new link asks the phone's request through; by then the old connection is gone.
  ann.send({{"type", "submit_request"}, {"song_id", song_id_of("Toto")}, {"artist", "Toto"}, {"title", "Africa"},
            {"singer_name", "Ann"}, {"singer_count", 1}, {"singer_names", {"Ann"}}});
  ASSERT_TRUE(wait([&] { return !events("singer-request").empty(); }));
  EXPECT_TRUE(wait([&] { return host_clients() == 1; }));
  // A stopped link says nothing; the new one was never refused.
  EXPECT_TRUE(events("local-host-disconnected").empty());
  EXPECT_TRUE(events("local-host-connection-fatal").empty());
  EXPECT_EQ(host_handshake_status(port_, old_token), 401u);
  EXPECT_EQ(host_handshake_status(port_, new_token), 101u);
}

TEST_F(PhoneLink, APhoneNeverFindsABlockedSong) {
  {
    std::lock_guard lock(show_->mutex);
    show_->show.blocked_songs[song_key("Toto", "Africa")] = "Toto - Africa";
  }
  Phone ann(port_, "Ann");
  ann.next("show_connected");
  ann.send({{"type", "browse_library"}, {"query", ""}, {"page", 1}, {"page_size", 50}, {"request_id", "b1"}});
  json results = ann.next("library_results");
  EXPECT_EQ(results["request_id"], "b1");
  ASSERT_FALSE(results["songs"].empty());
  for (const auto& song : results["songs"]) EXPECT_NE(song["title"], "Africa");
}

// Every phone numbers its searches the same way ("search-1" first): each still gets its
// own answer under its own id, and no phone hears another's.
TEST_F(PhoneLink, ASearchIsAnsweredOnlyToThePhoneThatAsked) {
  Phone ann(port_, "Ann");
  Phone bob(port_, "Bob");
  ann.next("show_connected");
  bob.next("show_connected");
  ann.send({{"type", "browse_library"}, {"query", "abba"}, {"page", 1}, {"page_size", 50}, {"request_id", "search-1"}});
  bob.send({{"type", "browse_library"}, {"query", "toto"}, {"page", 1}, {"page_size", 50}, {"request_id", "search-1"}});
  struct Case {
    Phone* phone;
    const char* artist;
  };
  for (const Case& c : {Case{&ann, "ABBA"}, Case{&bob, "Toto"}}) {
    SCOPED_TRACE(c.artist);
    json results = c.phone->next("library_results");
    EXPECT_EQ(results["request_id"], "search-1");
    EXPECT_EQ(results["total_count"], 1);
    ASSERT_EQ(results["songs"].size(), 1u);
    EXPECT_EQ(results["songs"][0]["artist"], c.artist);
  }
  // A message for everyone closes the round: nothing more came before it.
  ok("toggle_requests_accepting", {{"accepting", false}});
  for (Phone* phone : {&ann, &bob}) {
    for (;;) {
      json m = phone->first_of({"library_results", "requests_toggled"});
      ASSERT_NE(m["type"], "library_results") << "another phone's answer: " << m;
      if (m["accepting"] == false) break;
    }
  }
}

// The server's side of the desktop's link drops while a phone's search and its answer
// are on their way: the program goes on, the link comes back by itself, and the phone is
// answered again once it has, its request too.
TEST_F(PhoneLink, ALinkDroppedWhileASearchIsOnItsWayComesBackAndThePhoneIsAnsweredAgain) {
  const int server_end = server_end_of_a_connection();
  ASSERT_GE(server_end, 0);
  Phone ann(port_, "Ann");
  ann.next("show_connected");
  ann.send({{"type", "browse_library"}, {"query", "abba"}, {"page", 1}, {"page_size", 50}, {"request_id", "search-1"}});
  ASSERT_EQ(::shutdown(server_end, SHUT_RDWR), 0);

  ASSERT_TRUE(wait([&] { return events("local-host-connected").size() == 2; }));
  EXPECT_EQ(events("local-host-disconnected").size(), 1u);
  // The first search may have gone down with the connection; the next one is answered.
  ann.send({{"type", "browse_library"}, {"query", "toto"}, {"page", 1}, {"page_size", 50}, {"request_id", "search-2"}});
  for (;;) {
    json results = ann.next("library_results");
    if (results["request_id"] != "search-2") continue;
    ASSERT_EQ(results["songs"].size(), 1u);
    EXPECT_EQ(results["songs"][0]["artist"], "Toto");
    break;
  }
  ann.send({{"type", "submit_request"}, {"song_id", song_id_of("Toto")}, {"artist", "Toto"}, {"title", "Africa"},
            {"singer_name", "Ann"}, {"singer_count", 1}, {"singer_names", {"Ann"}}});
  ASSERT_TRUE(wait([&] { return !events("singer-request").empty(); }));
  EXPECT_EQ(json::parse(events("singer-request").front())["title"], "Africa");
}

TEST_F(PhoneLink, ThanksAndExpiredPausesReachOnlyThePhoneTheyName) {
  Phone ann(port_, "Ann");
  Phone bob(port_, "Bob");
  ann.next("show_connected");
  bob.next("show_connected");
  // A phone that joins before the link has opened requests is greeted with them closed.
  // What the server sends everyone comes after a phone's greeting, so once each phone has
  // seen requests opened its greeting is behind it.
  ok("toggle_requests_accepting", {{"accepting", true}});
  for (Phone* phone : {&ann, &bob})
    while (phone->next("requests_toggled")["accepting"] != true) {
    }
  EXPECT_TRUE(ok("broadcast_tip_thank_you_cmd", {{"singerName", "Ann"}, {"amount", "$5"}}).is_null());
  {
    auto server = app_->states().get<LocalServerState>();
    std::lock_guard lock(server->mutex);
    send_pause_expired(*server, {"Ann"});
  }
  // A message for everyone closes the round: Bob sees it first, Ann after her own two.
  // The link's own start-up state (requests open) can still reach a phone, so the round's
  // toggle closes requests and is told apart by that.
  ok("toggle_requests_accepting", {{"accepting", false}});
  const std::vector<std::string> round = {"tip_thank_you", "pause_expired", "requests_toggled"};
  auto next_of_round = [&](Phone& phone) {
    for (;;) {
      json m = phone.first_of(round);
      if (m["type"] != "requests_toggled" || m["accepting"] == false) return m;
    }
  };
  EXPECT_EQ(next_of_round(ann), json({{"type", "tip_thank_you"}, {"singer_name", "Ann"}, {"amount", "$5"}}));
  EXPECT_EQ(next_of_round(ann), json({{"type", "pause_expired"}, {"singer_name", "Ann"}}));
  EXPECT_EQ(next_of_round(bob), json({{"type", "requests_toggled"}, {"accepting", false}}));
}

// The program's end, as the main window's close ends it: a phone hears the show ended,
// then a close frame, and answers it, instead of a socket that drops like a lost network.
TEST(ProgramEnd, PhonesHearTheShowEndedThenACloseFrame) {
  setenv("TUNEVANE_LAN_BIND_HOST", "127.0.0.1", 1);
  TempDir dir("tunevane-phones-at-exit");
  HarnessClient harness(dir.path() / "data");
  const json info = harness.call("start_local_server", {{"port", 0}});
  Phone ann(static_cast<uint16_t>(info["port"].get<int>()), "Ann");
  ann.next("show_connected");
  json ended;
  boost::system::error_code end;
  std::thread phone([&] {
    ended = ann.next("show_ended");
    end = ann.end();
  });
  EXPECT_EQ(harness.finish(), 0);
  phone.join();
  EXPECT_EQ(ended, json({{"type", "show_ended"}, {"reason", "The host ended the show."}, {"host_lost", false}}));
  EXPECT_EQ(end, websocket::error::closed) << end.message();
}

}  // namespace
}  // namespace tunevane::app::testing
