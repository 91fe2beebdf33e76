// Connections kept open between reads of one catalog file, so that a search does not pay
// for opening the database each time. A lease hands a connection out and takes it back
// when dropped; at most `max_idle` wait between leases, any more close, and those that
// wait unused for `close_after` close too, by a thread of the pool's own.
// Any thread; the pool's own lock is held only to hand out and take back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "catalog/sqlite.hpp"
#include "common/result.hpp"

namespace tunevane::catalog {

class ReadPool;

class ReadLease {
 public:
  ReadLease(ReadLease&& other) noexcept;
  ReadLease& operator=(ReadLease&&) = delete;
  ReadLease(const ReadLease&) = delete;
  ~ReadLease();

  Connection& operator*() { return conn_; }
  Connection* operator->() { return &conn_; }

 private:
  friend class ReadPool;
  ReadLease(ReadPool* pool, Connection conn) : pool_(pool), conn_(std::move(conn)) {}
  ReadPool* pool_;
  Connection conn_;
};

class ReadPool {
 public:
  // A reader maps in far more of the file than it reads (the kernel maps the pages
  // around each one it faults in: a count of a 100,000-song catalog maps some 15 MiB),
  // and keeps it for as long as it is open. Once reads stop for this long, the idle
  // program gives that back; the next read opens a connection again.
  static constexpr std::chrono::milliseconds kCloseAfter{std::chrono::seconds(10)};

  explicit ReadPool(std::string path, size_t max_idle = 4, std::chrono::milliseconds close_after = kCloseAfter)
      : path_(std::move(path)), max_idle_(max_idle), close_after_(close_after) {}
  ~ReadPool();  // stops the closing thread; no lease may outlive the pool
  ReadPool(const ReadPool&) = delete;
  ReadPool& operator=(const ReadPool&) = delete;

  // A connection on the file, reused when one waits; a new one is opened without any
  // schema work (the program prepared the file at start). Fails with the database's text.
  Result<ReadLease> acquire();

  // For tests and diagnostics: connections waiting between leases.
  size_t idle_count() const;
  // The most connections open at once, leased or waiting, since the pool was made.
  size_t peak_open_count() const;

 private:
  friend class ReadLease;
  struct Waiting {
    Connection conn;
    std::chrono::steady_clock::time_point since;
  };

  void give_back(Connection conn);
  void close_unused();  // the closing thread's body

  const std::string path_;
  const size_t max_idle_;
  const std::chrono::milliseconds close_after_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  // In the order given back: a lease takes the newest, so the first has waited longest.
  std::vector<Waiting> idle_;
  size_t open_ = 0;
  size_t peak_open_ = 0;
  bool stopping_ = false;
  std::thread closer_;  // started at the first connection kept; joined before the rest goes
};

}  // namespace tunevane::catalog
