// Holds back work that would compete with the program's start for the disk and the
// cores (the library watcher's first rescan) until the main window is ready. Opened
// once, by the shell when the main page has loaded or when the program ends; it never
// closes again. Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace tunevane::app {

class StartupGate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }

  // Returns once the gate is open or `stopping` says so; `stopping` is asked every
  // `poll`, so a watcher told to stop does not wait for the window.
  void wait(const std::function<bool()>& stopping,
            std::chrono::milliseconds poll = std::chrono::milliseconds(100)) {
    std::unique_lock lock(mutex_);
    while (!open_) {
      if (stopping && stopping()) return;
      opened_.wait_for(lock, poll);
    }
  }

  bool is_open() const {
    std::lock_guard lock(mutex_);
    return open_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

}  // namespace tunevane::app
