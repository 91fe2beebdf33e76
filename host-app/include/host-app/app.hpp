// The running application as the core sees it: the managed-state registry, the event
// sink that reaches every window, the command bodies, the secret store and the async
// runtime. Created once by the program's entry (the desktop shell or the harness),
// filled by `setup`, and shared by handle with every thread that needs it.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "host-app/command_bodies.hpp"
#include "host-app/event_sink.hpp"
#include "host-app/state_registry.hpp"

namespace tunevane::app {

class AsyncRuntime;
class SecretStore;

// Where the application's files live, formed by `setup`.
struct AppPaths {
  std::filesystem::path data_dir;      // empty when there is none (working-directory fallback)
  std::filesystem::path db_path;       // "karaoke_catalog.db" in the data directory
  std::filesystem::path session_path;  // "session_state.json" beside the database
  // "Quillbox Stems" beside the database: the stems fetched for listening, which the
  // windows' media player reads from the shell's loopback server.
  std::filesystem::path stems_dir;
};

struct AppOptions {
  std::shared_ptr<EventSink> events;   // null: events are dropped
  std::shared_ptr<SecretStore> secrets;  // null: the Secret Service through libsecret
};

class App : public std::enable_shared_from_this<App> {
 public:
  static std::shared_ptr<App> create(AppOptions options = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Any thread.
  StateRegistry& states() { return states_; }
  const StateRegistry& states() const { return states_; }

  // Any thread: emits to every window.
  void emit(std::string_view name, const nlohmann::json& payload) { events_->emit(name, payload); }
  void emit_json_text(std::string_view name, std::string_view payload_json) {
    events_->deliver(name, payload_json);
  }
  EventSink& events() { return *events_; }
  // Any thread. For a thread that the App's own end stops and waits for: holding the
  // sink rather than the App, such a thread can never be the one to end the App.
  std::shared_ptr<EventSink> event_sink() const { return events_; }

  // Installed during setup, read by the dispatcher (see command_bodies.hpp).
  CommandBodies& commands() { return commands_; }
  const CommandBodies& commands() const { return commands_; }

  // Any thread. The API-key store.
  SecretStore& secrets() { return *secrets_; }

  // Any thread. The async runtime, created on first use and kept until the App ends.
  AsyncRuntime& runtime();

  // Set once by `setup`; read-only afterwards.
  const AppPaths& paths() const { return paths_; }
  void set_paths(AppPaths paths) { paths_ = std::move(paths); }

  std::shared_ptr<App> handle() { return shared_from_this(); }

 private:
  explicit App(AppOptions options);

  StateRegistry states_;
  std::shared_ptr<EventSink> events_;
  std::shared_ptr<SecretStore> secrets_;
  CommandBodies commands_;
  AppPaths paths_;
  std::once_flag runtime_once_;
  std::unique_ptr<AsyncRuntime> runtime_;
};

// A cloneable handle to the running application, for threads that emit events or look
// states up.
using AppHandle = std::shared_ptr<App>;

}  // namespace tunevane::app
