// Real WebSocket phones for the benchmarks that time what a phone sees: each joins a
// server's "/singer" under a name of its own, and every frame it gets afterwards is
// handed, with the moment it arrived, to the benchmark's listener. They run on a few
// threads of their own, each phone on a strand.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tunevane::bench {

namespace asio = boost::asio;
using PhoneClock = std::chrono::steady_clock;

template <typename Done>
bool wait_until(Done done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  for (auto deadline = PhoneClock::now() + limit; !done();) {
    if (PhoneClock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

class Phones {
 public:
  // Phone `index` got `frame` at `when`; called on the phones' threads.
  using Listener = std::function<void(int index, std::string_view frame, PhoneClock::time_point when)>;

  // Joined in batches: a server refuses many connections from one address that have not
  // said who they are yet (32 on ours), and a room fills over minutes, not in one instant.
  static constexpr int kJoinBatch = 25;

  Phones(uint16_t port, int count, const std::string& name_prefix, Listener listener)
      : port_(port), listener_(std::move(listener)) {
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
    for (int first = 0; first < count; first += kJoinBatch) {
      const int last = std::min(count, first + kJoinBatch);
      for (int i = first; i < last; ++i) {
        phones_.push_back(std::make_shared<Phone>(asio::make_strand(io_)));
        asio::co_spawn(phones_.back()->ws.get_executor(), run(phones_.back(), i, name_prefix + std::to_string(i)),
                       asio::detached);
      }
      if (!wait_until([&] { return joined_.load() == last; })) return;
    }
  }
  ~Phones() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  Phones(const Phones&) = delete;
  Phones& operator=(const Phones&) = delete;

  bool all_joined() const { return joined_.load() == static_cast<int>(phones_.size()); }

  // Any thread: queues `text` on phone `index`; one write is in flight at a time.
  void send(int index, std::string text) {
    auto phone = phones_.at(static_cast<size_t>(index));
    asio::post(phone->ws.get_executor(), [phone, text = std::move(text)]() mutable {
      phone->out.push_back(std::move(text));
      if (phone->out.size() == 1) write_next(phone);
    });
  }

 private:
  using Ws = boost::beast::websocket::stream<boost::beast::tcp_stream>;
  struct Phone {
    explicit Phone(asio::strand<asio::io_context::executor_type> strand) : ws(strand) {}
    Ws ws;
    std::deque<std::string> out;  // the front is being written
  };

  static void write_next(const std::shared_ptr<Phone>& phone) {
    phone->ws.async_write(asio::buffer(phone->out.front()), [phone](boost::system::error_code ec, size_t) {
      phone->out.pop_front();
      if (!ec && !phone->out.empty()) write_next(phone);
    });
  }

  asio::awaitable<void> run(std::shared_ptr<Phone> phone, int index, std::string name) {
    namespace beast = boost::beast;
    boost::system::error_code ec;
    auto& tcp = beast::get_lowest_layer(phone->ws);
    co_await tcp.async_connect({asio::ip::make_address("127.0.0.1"), port_}, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await phone->ws.async_handshake("127.0.0.1", "/singer", asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    phone->ws.text(true);
    const std::string hello =
        R"({"type":"connect_to_show","name":")" + name + R"(","device_id":"bench-)" + name + "\"}";
    co_await phone->ws.async_write(asio::buffer(hello), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    beast::flat_buffer buffer;
    co_await phone->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    ++joined_;
    for (;;) {
      buffer.consume(buffer.size());
      co_await phone->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      const auto now = PhoneClock::now();
      listener_(index, std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()), now);
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running_{io_.get_executor()};
  uint16_t port_;
  Listener listener_;
  std::atomic<int> joined_{0};
  std::vector<std::shared_ptr<Phone>> phones_;
  std::vector<std::thread> threads_;
};

}  // namespace tunevane::bench
