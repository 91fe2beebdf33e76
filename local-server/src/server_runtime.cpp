#include <algorithm>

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
  context_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

}  // namespace tunevane::lan
