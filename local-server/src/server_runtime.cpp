#include <algorithm>
#include <chrono>
#include <thread>

#include "local-server/lan_server.hpp"

namespace tunevane::lan {

ServerRuntime::ServerRuntime(size_t threads) {
  if (threads == 0) threads = std::max<size_t>(2, std::thread::hardware_concurrency());
  work_.emplace(context_.get_executor());
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
}

ServerRuntime::~ServerRuntime() { shut_down(); }

void ServerRuntime::shut_down() {
  work_.reset();
  // Connections still sending what they hold (the show's end to every phone) finish and
  // close before the threads go; one that does not finish in time is cut off.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!threads_.empty() && !context_.stopped() && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  context_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

}  // namespace tunevane::lan
