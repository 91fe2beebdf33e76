// A count of detached threads that a normal exit of the program waits for. Such a thread
// can outlive whatever started it, and its last steps would otherwise race the teardown
// of the libraries it uses (the thread pool, the audio layer) after `main` returns. Make
// the instance a function-local static first used before the first thread starts, so
// that it is torn down before those libraries are. Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tunevane {

class ExitWait {
 public:
  // `limit` bounds the wait: a thread stuck for good must not keep the program alive.
  explicit ExitWait(std::chrono::milliseconds limit) : limit_(limit) {}
  ExitWait(const ExitWait&) = delete;
  ExitWait& operator=(const ExitWait&) = delete;
  // Marks the exit begun, then waits up to the limit for every counted thread to end.
  ~ExitWait();

  void started();
  void ended();
  // True once the exit has begun: a thread should take on no new work.
  bool exiting() const;

 private:
  const std::chrono::milliseconds limit_;
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  int count_ = 0;
  bool exiting_ = false;
};

}  // namespace tunevane
