/*
 * Counts running work under a mutex; the destructor sets the exit flag, then waits up to limit_
 * for the count to reach zero.
 */
#include "common/exit_wait.hpp"

namespace tunevane {

ExitWait::~ExitWait() {
  std::unique_lock lock(mutex_);
  exiting_ = true;
  ended_.wait_for(lock, limit_, [this] { return count_ == 0; });
}

void ExitWait::started() {
  std::lock_guard lock(mutex_);
  ++count_;
}

void ExitWait::ended() {
  std::lock_guard lock(mutex_);
  --count_;
  // Notified under the mutex, so the woken destructor cannot go on to destroy ended_ during this
  // call.
  ended_.notify_all();
}

bool ExitWait::exiting() const {
  std::lock_guard lock(mutex_);
  return exiting_;
}

}  // namespace tunevane
