// Connections kept open between reads of one catalog file, so that a search does not pay
// for opening the database each time. A lease hands a connection out and takes it back
// when dropped; at most `max_idle` wait between leases, any more close.
// Any thread; the pool's own lock is held only to hand out and take back.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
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
  explicit ReadPool(std::string path, size_t max_idle = 4) : path_(std::move(path)), max_idle_(max_idle) {}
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
  void give_back(Connection conn);

  const std::string path_;
  const size_t max_idle_;
  mutable std::mutex mutex_;
  std::vector<Connection> idle_;
  size_t open_ = 0;
  size_t peak_open_ = 0;
};

}  // namespace tunevane::catalog
