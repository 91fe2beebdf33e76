// The cloud relay section of the main window's Phones panel in the real web view under
// Xvfb: the host types the relay's address and a token and clicks "Connect to cloud"; a
// relay on 127.0.0.1 that refuses the token ends the link, and the panel says so without
// ever showing the token; the address is remembered, the token is not.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <thread>

#include "shell_fixture.hpp"

namespace tunevane::e2e {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Answers one WebSocket handshake with 401.
class RefusingRelay {
 public:
  RefusingRelay() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec) return;
      beast::flat_buffer buffer;
      http::request<http::string_body> req;
      http::read(socket, buffer, req, ec);
      authorization_ = std::string(req[http::field::authorization]);
      http::response<http::string_body> res{http::status::unauthorized, req.version()};
      res.prepare_payload();
      http::write(socket, res, ec);
    });
  }
  ~RefusingRelay() { thread_.join(); }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string authorization() const { return authorization_; }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::string authorization_;
};

class CloudLinkPanel : public ShellTest {
 protected:
  static std::string text_of(const std::string& id) {
    json parsed = json::parse(run_now("main", "return document.getElementById(" + json(id).dump() + ")?.textContent || ''"),
                              nullptr, false);
    return parsed.is_string() ? parsed.get<std::string>() : "";
  }
  static void type(const std::string& id, const std::string& value) {
    run_now("main", "const el = document.getElementById(" + json(id).dump() + "); el.value = " + json(value).dump() +
                        "; el.dispatchEvent(new Event('input')); return true;");
  }
  static void click(const std::string& id) {
    run_now("main", "document.getElementById(" + json(id).dump() + ").click(); return true;");
  }
};

TEST_F(CloudLinkPanel, ARelayThatRefusesTheTokenStopsTheCloudLinkAndThePanelSaysSo) {
  ASSERT_TRUE(pump_until([&] { return run_now("main", "return !!document.getElementById('tab-lan')") == "true"; }));
  click("tab-lan");
  ASSERT_TRUE(pump_until([&] { return run_now("main", "return !!document.getElementById('cloud-connect')") == "true"; }));
  EXPECT_EQ(text_of("cloud-link-detail"), "Not connected");

  // An address no link can open is refused at once.
  type("cloud-relay-url", "https://relay.example");
  type("cloud-relay-token", "tok");
  click("cloud-connect");
  ASSERT_TRUE(pump_until([&] { return run_now("main", "return document.body.textContent").find("ws:// or wss://") !=
                                      std::string::npos; }));

  RefusingRelay relay;
  const std::string url = "ws://127.0.0.1:" + std::to_string(relay.port());
  type("cloud-relay-url", url);
  type("cloud-relay-token", "host-sign-in-token");
  click("cloud-connect");
  ASSERT_TRUE(pump_until([&] { return text_of("cloud-link-detail").starts_with("Stopped"); }));
  EXPECT_NE(text_of("cloud-link-detail").find("Authentication rejected: HTTP error: 401"), std::string::npos)
      << text_of("cloud-link-detail");
  EXPECT_EQ(text_of("cloud-link-state"), "refused: start again");
  EXPECT_EQ(relay.authorization(), "Bearer host-sign-in-token");
  EXPECT_EQ(run_now("main", "return document.getElementById('cloud-relay-token').value"), "\"\"");
  EXPECT_EQ(run_now("main", "return document.body.textContent").find("host-sign-in-token"), std::string::npos);
  EXPECT_EQ(call("main", "get_app_setting", {{"key", "cloud_relay_url"}}), json({{"ok", url}}));

  click("cloud-disconnect");
  ASSERT_TRUE(pump_until([&] { return text_of("cloud-link-detail") == "Not connected"; }));
}

}  // namespace
}  // namespace tunevane::e2e
