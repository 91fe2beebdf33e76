// Our own thin web-view shell over GTK 3 and WebKitGTK 4.1: windows by label, each with
// one web view showing the embedded front end; the app's own scheme that serves the
// assets and carries the command bridge; the "kjvideo" scheme; events to every view;
// the shell's own commands behind their grants; the window-state file; and the close
// rules of the program's windows. Main thread only, unless a method says otherwise.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "host-app/app.hpp"
#include "host-app/event_sink.hpp"
#include "host-app/invocation.hpp"
#include "host-app/startup_gate.hpp"
#include "shell/app_config.hpp"
#include "shell/bridge_request.hpp"
#include "shell/window_state.hpp"

namespace tunevane::shell {

class Shell;
class Updater;
class VideoServer;

// Events from any thread to every web view, in the order they were emitted: one queue,
// drained on the main loop.
class ShellEventSink final : public app::EventSink, public std::enable_shared_from_this<ShellEventSink> {
 public:
  // Any thread.
  void deliver(std::string_view name, std::string_view payload_json) override;
  // Main thread. Events before the first `attach` wait for it; those after `detach` are
  // dropped.
  void attach(Shell* shell);
  void detach();

 private:
  void post_drain();
  void drain();
  std::mutex mutex_;
  Shell* shell_ = nullptr;
  std::deque<std::pair<std::string, std::string>> queue_;
  bool drain_posted_ = false;
  bool attached_once_ = false;
};

// A window's own size and place, as it had them while neither maximised nor full screen.
struct NormalGeometry {
  int width = 0;
  int height = 0;
  std::optional<int> x;
  std::optional<int> y;
};

struct Window {
  WindowConfig config;
  GtkWindow* gtk = nullptr;
  WebKitWebView* view = nullptr;
  bool minimized = false;
  bool fullscreen = false;
  bool maximized = false;
  bool focused = false;
  bool page_ready = false;  // the document finished loading
  // Events sent while the page loads, (name, payload JSON) in the order sent; delivered
  // once it has loaded, so a view never misses what happened while it started.
  std::deque<std::pair<std::string, std::string>> held_events;
  bool held_overflow_logged = false;
  // The size to go back to, which a maximised window's own size does not tell: `normal`
  // is taken at each move or resize while GTK reports the window neither maximised nor
  // full screen; `geometry` is the latest move or resize, and `before` the one before
  // its size last changed. GTK reads the state when it handles an event, not as it was
  // when sent, so a program busy while the host resized and then maximised may report
  // the resize as maximised; `before` still holds it. Empty until shown this run.
  std::optional<NormalGeometry> normal;
  std::optional<NormalGeometry> geometry;
  std::optional<NormalGeometry> before;
};

class Shell {
 public:
  // After gtk_init. Registers the schemes on a web context of its own.
  Shell(std::shared_ptr<app::App> app, AppContext context, std::shared_ptr<ShellEventSink> events);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  app::App& app() { return *app_; }
  const AppContext& context() const { return context_; }

  // Where ".window-state.json" lives; set before the windows are created.
  void set_state_dir(std::filesystem::path dir);

  // Builds one window from its definition (hidden or shown as it says, then given its
  // saved state unless the deny list names it), or every window of the configuration in
  // its order; the first failure stops. A window's web view and page are made when it is
  // first shown (or a script is run in it): a window the host never opens costs no web
  // process and does not slow the start.
  Status create_window(const WindowConfig& config);
  Status create_windows();

  // Window requests by label. A label that names no window is an error.
  Window* find(std::string_view label);
  Window* find_by_view(WebKitWebView* view);
  std::vector<std::string> labels() const;
  Status show(std::string_view label);
  Status hide(std::string_view label);
  Status unminimize(std::string_view label);
  Status focus(std::string_view label);
  Status destroy(std::string_view label);
  Result<bool> is_visible(std::string_view label);
  Result<bool> is_fullscreen(std::string_view label);
  Status set_fullscreen(std::string_view label, bool on);

  // Starts the loopback server of the current video (before the windows are created, so
  // every page learns its address). A failure is logged: videos then do not show.
  void start_video_server();
  // "http://127.0.0.1:<port>/<secret>", or empty when the server is not running.
  std::string video_base_url() const;

  // Brings "main" forward: show, restore, focus; each failure ignored.
  void focus_main_window();

  // Runs `script` in a window's page as the body of an async function (so it may await
  // and return); `done` gets the returned value as JSON text, or the error.
  void evaluate(std::string_view label, const std::string& script, std::function<void(Result<std::string>)> done);

  // Delivers an event to every view, or to one window's view.
  void deliver_event(std::string_view name, std::string_view payload_json);
  void deliver_event_to(std::string_view label, std::string_view name, std::string_view payload_json);
  // GTK thread. The page's load state changed: a loaded page gets the events held for it.
  void set_page_ready(Window& window, bool ready);
  // GTK thread. Makes the window's web view and starts loading its page, once.
  void ensure_view(Window& window);
  // `gate` opens once the main window's page has loaded (or the program ends).
  void open_when_main_ready(std::shared_ptr<app::StartupGate> gate) { main_ready_gate_ = std::move(gate); }

  // GTK thread. A window was shown, hidden, moved or resized: the window states are
  // written a moment later, so that a start after a crash opens the screens where they were.
  void note_window_change();

  // Ends the event loop with `status`, after the window states are written. The exit
  // through the process commands skips the shut-down of closing "main".
  void request_exit(int status);
  // Execs the program anew with the same arguments; returns only on failure.
  Status restart();
  int exit_status() const { return exit_status_; }
  bool exiting() const { return exiting_; }

  // The command line, kept for `restart`.
  void set_command_line(std::vector<std::string> argv) { argv_ = std::move(argv); }

  // Called by the scheme layer.
  void handle_app_request(WebKitURISchemeRequest* request);
  void handle_video_request(WebKitURISchemeRequest* request);

  Updater& updater();

  // Called for a close request of a window: any window but "main" is only hidden (the
  // close is cancelled); closing "main" ends the program once its page agrees (it asks
  // the host while a show is running).
  void on_close_request(Window& window, bool& cancel);

 private:
  void shut_down_for_main_close();
  void save_window_states();
  void apply_saved_state(Window& window);
  void handle_bridge_call(WebKitURISchemeRequest* request, Window& window, std::string command);

  std::shared_ptr<app::App> app_;
  AppContext context_;
  std::shared_ptr<ShellEventSink> events_;
  std::shared_ptr<app::StartupGate> main_ready_gate_;
  WebKitWebContext* web_context_ = nullptr;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  std::vector<std::string> order_;
  std::filesystem::path state_dir_;
  WindowStates saved_states_;
  std::unique_ptr<Updater> updater_;
  std::unique_ptr<VideoServer> video_server_;
  // Taken at start: an installed update renames the new program over this path, while
  // /proc/self/exe goes on naming the old, deleted file.
  std::filesystem::path program_path_;
  std::vector<std::string> argv_;
  int exit_status_ = 0;
  bool exiting_ = false;
  bool close_pending_ = false;
  guint save_soon_source_ = 0;  // the pending write of the window states  // the main page is asked whether it may close
};

// Installs the bodies of the program's window commands (toggle and query "lyrics" and
// "rotation", full screen, `open_external`) into the app's command table. Before the
// first call.
void install_window_commands(app::App& app, Shell& shell);

// Hands the preview player the "preview" window (after setup, before the first call).
void install_preview_window(app::App& app, Shell& shell);

}  // namespace tunevane::shell
