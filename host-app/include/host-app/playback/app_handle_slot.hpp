// Where long-lived threads that start before the application handle exists find it: the
// audio thread emits its events and looks up the selected gig through it. Filled once by
// setup; held weakly, so such a thread never keeps the application alive. Any thread.
#pragma once

#include <memory>
#include <mutex>

#include "host-app/app.hpp"

namespace tunevane::app {

class AppHandleSlot {
 public:
  void fill(const AppHandle& app) {
    std::lock_guard lock(mutex_);
    app_ = app;
  }
  // Runs `use` with the application, or not at all when there is none; the slot stays
  // locked meanwhile.
  template <typename F>
  bool with_app(F&& use) {
    std::lock_guard lock(mutex_);
    AppHandle app = app_.lock();
    if (!app) return false;
    use(*app);
    return true;
  }

 private:
  std::mutex mutex_;
  std::weak_ptr<App> app_;
};

}  // namespace tunevane::app
