#include "catalog/read_pool.hpp"

#include <algorithm>
#include <system_error>

#include "common/log.hpp"

namespace tunevane::catalog {

namespace {
constexpr const char* kReaderMapSql = "PRAGMA mmap_size=268435456";  // 256 MiB of address space
}  // namespace

ReadLease::ReadLease(ReadLease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), conn_(std::move(other.conn_)) {}

ReadLease::~ReadLease() {
  if (pool_) pool_->give_back(std::move(conn_));
}

ReadPool::~ReadPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (closer_.joinable()) closer_.join();
}

Result<ReadLease> ReadPool::acquire() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      Connection conn = std::move(idle_.back().conn);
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
  if (!reusable || idle_.size() >= max_idle_) {
    --open_;
    return;
  }
  const bool was_empty = idle_.empty();
  idle_.push_back({std::move(conn), std::chrono::steady_clock::now()});
  if (!closer_.joinable() && !stopping_) {
    try {
      closer_ = std::thread(&ReadPool::close_unused, this);
    } catch (const std::system_error& e) {
      // The readers then stay open, as they did before they could close.
      log("The catalog's idle readers stay open: cannot start their thread: {}", e.what());
    }
  }
  // Only an empty pool has the thread waiting without a deadline.
  if (was_empty) wake_.notify_one();
}

void ReadPool::close_unused() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (idle_.empty()) {
      wake_.wait(lock);
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now < idle_.front().since + close_after_) {
      wake_.wait_until(lock, idle_.front().since + close_after_);
      continue;
    }
    auto unused = std::find_if(idle_.begin(), idle_.end(),
                               [&](const Waiting& w) { return now < w.since + close_after_; });
    std::vector<Waiting> closing(std::make_move_iterator(idle_.begin()), std::make_move_iterator(unused));
    idle_.erase(idle_.begin(), unused);
    open_ -= closing.size();
    // Closed outside the lock: a read that comes meanwhile does not wait for it.
    lock.unlock();
    closing.clear();
    lock.lock();
  }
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
