// The LAN singer server on one TCP port: plain HTTP routes (health, the remote page,
// the singer app's files), "/singer" for phones and "/host" for host clients. It runs
// on a `ServerRuntime` of its own; every connection is a session on its own strand with
// one write in flight, sharing the `ServerHub`.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/result.hpp"
#include "local-server/server_hub.hpp"

namespace tunevane::lan {

// A multi-threaded I/O runtime. Any thread that is not one of its own may create it,
// post to it and shut it down; shutting down ends every task still on it.
class ServerRuntime {
 public:
  explicit ServerRuntime(size_t threads = 0);  // 0: one per core, at least two
  ~ServerRuntime();
  ServerRuntime(const ServerRuntime&) = delete;
  ServerRuntime& operator=(const ServerRuntime&) = delete;

  boost::asio::io_context& context() { return context_; }
  // Idempotent. Not from a thread of this runtime.
  void shut_down();

 private:
  boost::asio::io_context context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

struct LanServerOptions {
  std::optional<std::filesystem::path> app_folder;  // the singer web app, when it has an index.html
  bool kiosk = false;
  std::string bind_host = "0.0.0.0";
  uint16_t port = 0;            // 0: the system picks one
  std::string service_domain;   // whose names the origin check accepts

  // A phone's socket that has sent no first frame this long after its upgrade is dropped.
  std::chrono::milliseconds first_frame_timeout{10000};
  // Phones' upgrades that have not yet sent their first frame, in all and from one source
  // address; past either, an upgrade is answered 503 and closed. Plain HTTP (a page load,
  // /health) and host clients, whose token says who they are, take no place.
  size_t max_unidentified = 256;
  size_t max_unidentified_per_address = 32;
  // Descriptors kept free for the program's own files (at most a quarter of the process's
  // limit): short of them, connections wait in the backlog.
  size_t descriptor_reserve = 32;
  // Short of descriptors, the listener waits this long before it tries again, unless a
  // connection of its own ends first.
  std::chrono::milliseconds descriptor_pause{250};
  // Where the server's diagnostic lines go; standard error when empty.
  std::function<void(const std::string&)> log = {};
};

// One running server. Stopping it closes the listener and lets every connection end
// once it has sent what was published before the stop.
class LanServer {
 public:
  // Binds and starts serving. Any thread but the runtime's own; the error is the
  // system's text (for a port in use, its text for that).
  static Result<std::unique_ptr<LanServer>> start(ServerRuntime& runtime, std::shared_ptr<ServerHub> hub,
                                                  LanServerOptions options);
  ~LanServer();

  boost::asio::ip::tcp::endpoint local_endpoint() const { return endpoint_; }
  // Times since the start the listener stopped taking connections for want of
  // descriptors (the system's refusal or the reserve); any thread.
  uint64_t refused_accepts() const;
  const std::shared_ptr<ServerHub>& hub() const { return hub_; }
  // The shutdown signal; idempotent, any thread.
  void stop();
  // After `stop`: waits until every phone and host client has closed, each after what was
  // published before the stop and a close frame, or until `limit` has passed; false then.
  // Not from a thread of the runtime.
  bool wait_until_closed(std::chrono::milliseconds limit) const;

  class Listener;

 private:
  LanServer() = default;
  std::shared_ptr<ServerHub> hub_;
  std::shared_ptr<Listener> listener_;
  boost::asio::ip::tcp::endpoint endpoint_;
  uint64_t refused_at_stop_ = 0;
};

}  // namespace tunevane::lan
