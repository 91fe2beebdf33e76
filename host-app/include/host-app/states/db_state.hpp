// The catalog database as a managed state: the file's path and the shared connection,
// opened on first use. Guarded by its one mutex; hold it for the length of one use of
// the shared connection. Threads that work long open connections of their own on the
// same path instead; short reads lease one from `readers()`, which needs no lock.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "catalog/read_pool.hpp"
#include "catalog/sqlite.hpp"
#include "common/result.hpp"
#include "host-app/state_kind.hpp"

namespace tunevane::app {

class DbState {
 public:
  explicit DbState(std::string path) : path_(std::move(path)), readers_(path_) {}

  std::mutex& mutex() { return mutex_; }

  // Lock held. The database file's path.
  const std::string& path() const { return path_; }

  // Lock held. The shared connection, opened and prepared (catalog schema, then the
  // settings table) on first use. A failure leaves the slot empty, so the next call
  // tries again; its text is the database's or the schema's.
  Result<catalog::Connection*> connection();

  // Lock held. Closes the shared connection; the next `connection()` opens it again.
  void close_connection() { connection_.reset(); }

  // Any thread, no lock: connections kept open on the same file for short reads.
  catalog::ReadPool& readers() { return readers_; }

 private:
  std::mutex mutex_;
  std::string path_;
  std::optional<catalog::Connection> connection_;
  catalog::ReadPool readers_;
};

template <>
struct ManagedState<DbState> {
  static constexpr StateKind kind = StateKind::DbState;
};

}  // namespace tunevane::app
