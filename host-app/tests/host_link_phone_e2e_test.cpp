// Phones on the program's own LAN server, over real sockets on 127.0.0.1: a request
// reaches the host as a pending record resolved in the catalog, a search never lists a
// blocked song, and a tip thank-you or an expired pause reaches only the phone it names.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdlib>

#include "common/text.hpp"
#include "host-app/link/link_commands.hpp"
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
  EXPECT_EQ(pending->requests[0]["rotation_reservation_id"], record["key"]);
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

TEST_F(PhoneLink, ThanksAndExpiredPausesReachOnlyThePhoneTheyName) {
  Phone ann(port_, "Ann");
  Phone bob(port_, "Bob");
  ann.next("show_connected");
  bob.next("show_connected");
  EXPECT_TRUE(ok("broadcast_tip_thank_you_cmd", {{"singerName", "Ann"}, {"amount", "$5"}}).is_null());
  {
    auto server = app_->states().get<LocalServerState>();
    std::lock_guard lock(server->mutex);
    send_pause_expired(*server, {"Ann"});
  }
  // A message for everyone closes the round: Bob sees it first, Ann after her own two.
  ok("toggle_requests_accepting", {{"accepting", true}});
  const std::vector<std::string> round = {"tip_thank_you", "pause_expired", "requests_toggled"};
  EXPECT_EQ(ann.first_of(round), json({{"type", "tip_thank_you"}, {"singer_name", "Ann"}, {"amount", "$5"}}));
  EXPECT_EQ(ann.first_of(round), json({{"type", "pause_expired"}, {"singer_name", "Ann"}}));
  EXPECT_EQ(bob.first_of(round)["type"], "requests_toggled");
}

}  // namespace
}  // namespace tunevane::app::testing
