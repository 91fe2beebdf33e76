#include "host-app/app.hpp"

#include "host-app/async_runtime.hpp"
#include "host-app/secret_store.hpp"

namespace tunevane::app {

std::shared_ptr<App> App::create(AppOptions options) {
  return std::shared_ptr<App>(new App(std::move(options)));
}

App::App(AppOptions options)
    : events_(options.events ? std::move(options.events) : std::make_shared<NullEventSink>()),
      secrets_(options.secrets ? std::move(options.secrets) : make_libsecret_store()) {}

// The runtime goes first: its tasks may still hold states and emit events.
App::~App() { runtime_.reset(); }

AsyncRuntime& App::runtime() {
  std::call_once(runtime_once_, [this] { runtime_ = std::make_unique<AsyncRuntime>(); });
  return *runtime_;
}

}  // namespace tunevane::app
