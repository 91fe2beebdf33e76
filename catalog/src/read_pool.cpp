#include "catalog/read_pool.hpp"

#include <algorithm>

namespace tunevane::catalog {

namespace {
constexpr const char* kReaderMapSql = "PRAGMA mmap_size=268435456";  // 256 MiB of address space
}  // namespace

ReadLease::ReadLease(ReadLease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), conn_(std::move(other.conn_)) {}

ReadLease::~ReadLease() {
  if (pool_) pool_->give_back(std::move(conn_));
}

Result<ReadLease> ReadPool::acquire() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      Connection conn = std::move(idle_.back());
      idle_.pop_back();
      return ReadLease(this, std::move(conn));
    }
  }
  TRY_ASSIGN(Connection conn, Connection::open(path_));
  // A wide search reads thousands of rows scattered over the file: through the kernel's
  // page cache mapped in, not copied page by page into each connection's small cache of
  // its own, it costs half as much, and the pooled readers share the memory.
  (void)conn.exec(kReaderMapSql);  // without it, reads go through the connection's cache as before
  {
    std::lock_guard lock(mutex_);
    peak_open_ = std::max(peak_open_, ++open_);
  }
  return ReadLease(this, std::move(conn));
}

void ReadPool::give_back(Connection conn) {
  // A connection left inside a transaction would hand the next reader a stale snapshot.
  const bool reusable = conn.is_open() && !conn.in_transaction();
  std::lock_guard lock(mutex_);
  if (reusable && idle_.size() < max_idle_) {
    idle_.push_back(std::move(conn));
    return;
  }
  --open_;
}

size_t ReadPool::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

size_t ReadPool::peak_open_count() const {
  std::lock_guard lock(mutex_);
  return peak_open_;
}

}  // namespace tunevane::catalog
