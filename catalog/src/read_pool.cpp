#include "catalog/read_pool.hpp"

namespace tunevane::catalog {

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
  return ReadLease(this, std::move(conn));
}

void ReadPool::give_back(Connection conn) {
  // A connection left inside a transaction would hand the next reader a stale snapshot.
  if (!conn.is_open() || conn.in_transaction()) return;
  std::lock_guard lock(mutex_);
  if (idle_.size() < max_idle_) idle_.push_back(std::move(conn));
}

size_t ReadPool::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

}  // namespace tunevane::catalog
