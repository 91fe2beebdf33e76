#include "shell/shell.hpp"

#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <thread>

#include "common/log.hpp"
#include "host-app/setup.hpp"
#include "host-app/states/local_server_state.hpp"
#include "shell/main_loop.hpp"
#include "shell/updater.hpp"
#include "shell/video_server.hpp"
#include "shell_internal.hpp"

namespace tunevane::shell {
namespace {

constexpr auto kExitWatchdog = std::chrono::milliseconds(500);

Error no_window(std::string_view label) { return Error{fmt::format("window {} not found", label)}; }

GdkPixbuf* icon_pixbuf(const WindowIcon& icon) {
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, WindowIcon::kSize,
                                                WindowIcon::kSize, WindowIcon::kSize * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

std::string json_string(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

// The file an update replaces and a restart runs: the AppImage when the program runs
// from one, else the program itself.
std::filesystem::path running_program_path() {
  if (const char* appimage = std::getenv("APPIMAGE"); appimage != nullptr && appimage[0] == '/') return appimage;
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::filesystem::path(std::string(path, static_cast<size_t>(n))) : std::filesystem::path();
}

// What a maximised or full-screen window had before it filled the screen: the size
// before its latest change of size (the change that filled the screen), else the last
// one seen while it was reported neither maximised nor full screen.
std::optional<NormalGeometry> normal_geometry(const Window& window) {
  for (const std::optional<NormalGeometry>& g : {window.before, window.normal}) {
    if (g && g->width > 0 && g->height > 0) return g;
  }
  return std::nullopt;
}

}  // namespace

// ---- events ----

void ShellEventSink::deliver(std::string_view name, std::string_view payload_json) {
  std::lock_guard lock(mutex_);
  if (shell_ == nullptr) {
    // The setup routine may run while the shell is still being made; what it says then is
    // the shell's once it is attached.
    if (!attached_once_) queue_.emplace_back(std::string(name), std::string(payload_json));
    return;
  }
  queue_.emplace_back(std::string(name), std::string(payload_json));
  post_drain();
}

// Caller holds the lock.
void ShellEventSink::post_drain() {
  if (drain_posted_) return;
  drain_posted_ = true;
  // A sink may go before the main loop runs the drain (a test's app ends while events
  // still flow); the drain then finds nothing to deliver to.
  post_to_main([weak = weak_from_this()] {
    if (std::shared_ptr<ShellEventSink> self = weak.lock()) self->drain();
  });
}

void ShellEventSink::attach(Shell* shell) {
  std::lock_guard lock(mutex_);
  shell_ = shell;
  attached_once_ = true;
  if (!queue_.empty()) post_drain();
}

void ShellEventSink::detach() {
  std::lock_guard lock(mutex_);
  shell_ = nullptr;
  queue_.clear();
}

void ShellEventSink::drain() {
  // Taken in one batch and delivered outside the lock: an emitter never waits on a view.
  std::deque<std::pair<std::string, std::string>> batch;
  Shell* shell;
  {
    std::lock_guard lock(mutex_);
    batch.swap(queue_);
    drain_posted_ = false;
    shell = shell_;
  }
  if (shell == nullptr) return;
  for (const auto& [name, payload] : batch) shell->deliver_event(name, payload);
}

// ---- the shell ----

Shell::Shell(std::shared_ptr<app::App> app, AppContext context, std::shared_ptr<ShellEventSink> events)
    : app_(std::move(app)), context_(std::move(context)), events_(std::move(events)),
      program_path_(running_program_path()) {
  web_context_ = webkit_web_context_new();
  register_schemes(*this, web_context_);
  if (events_) events_->attach(this);
}

void Shell::start_video_server() {
  auto audio = app_->states().get<app::AudioState>();
  if (!audio) return;
  Result<std::unique_ptr<VideoServer>> server = VideoServer::start(audio->cells, app_->paths().stems_dir);
  if (!server.ok()) return log("Videos cannot be shown: {}", server.error());
  video_server_ = std::move(server).value();
}

std::string Shell::video_base_url() const { return video_server_ ? video_server_->base_url() : std::string(); }

Shell::~Shell() {
  if (save_soon_source_ != 0) g_source_remove(save_soon_source_);
  if (main_ready_gate_) main_ready_gate_->open();
  video_server_.reset();
  if (events_) events_->detach();
  for (const std::string& label : order_) {
    auto it = windows_.find(label);
    if (it != windows_.end() && it->second->gtk != nullptr) gtk_widget_destroy(GTK_WIDGET(it->second->gtk));
  }
  windows_.clear();
  g_object_unref(web_context_);
}

void Shell::set_state_dir(std::filesystem::path dir) {
  state_dir_ = std::move(dir);
  saved_states_ = load_window_states(state_dir_ / context_.window_state.file_name);
}

Status Shell::create_windows() {
  for (const WindowConfig& config : context_.windows) TRY(create_window(config));
  // Screens brought back from the last run are mapped after "main" and would land on top
  // of it; the host's own window comes back in front.
  Window* main = find("main");
  bool others_shown = false;
  for (const std::string& label : order_) {
    Window* w = find(label);
    if (w != main && w != nullptr && gtk_widget_get_visible(GTK_WIDGET(w->gtk))) others_shown = true;
  }
  if (main != nullptr && others_shown && gtk_widget_get_visible(GTK_WIDGET(main->gtk))) gtk_window_present(main->gtk);
  return ok_status();
}

Status Shell::create_window(const WindowConfig& config) {
  if (windows_.count(config.label) != 0) return Error{fmt::format("a window labelled {} already exists", config.label)};
  auto window = std::make_unique<Window>();
  window->config = config;
  window->gtk = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  if (window->gtk == nullptr) return Error{fmt::format("window {} could not be created", config.label)};
  GtkWindow* w = window->gtk;
  gtk_window_set_title(w, config.title.c_str());
  gtk_window_set_default_size(w, static_cast<int>(config.width), static_cast<int>(config.height));
  if (config.min_width || config.min_height) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(config.min_width.value_or(0));
    hints.min_height = static_cast<int>(config.min_height.value_or(0));
    gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(w, config.resizable);
  gtk_window_set_deletable(w, config.closable);
  gtk_window_set_decorated(w, config.decorations);
  gtk_window_set_keep_above(w, config.always_on_top);
  gtk_window_set_skip_taskbar_hint(w, config.skip_taskbar);
  gtk_window_set_skip_pager_hint(w, config.skip_taskbar);
  gtk_window_set_accept_focus(w, true);
  gtk_window_set_focus_on_map(w, config.focus);
  GdkPixbuf* icon = icon_pixbuf(context_.icon);
  gtk_window_set_icon(w, icon);
  g_object_unref(icon);

  connect_window_signals(*this, *window);
  // Every way of showing a window passes here, before it is drawn.
  g_signal_connect(w, "show", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
                     auto* shell = static_cast<Shell*>(data);
                     for (const std::string& label : shell->labels())
                       if (Window* window = shell->find(label); GTK_WIDGET(window->gtk) == widget)
                         return shell->ensure_view(*window);
                   }),
                   this);

  Window& ref = *window;
  windows_.emplace(config.label, std::move(window));
  order_.push_back(config.label);
  if (config.maximized) gtk_window_maximize(w);
  if (config.fullscreen) gtk_window_fullscreen(w);
  if (config.visible) gtk_widget_show(GTK_WIDGET(w));
  apply_saved_state(ref);
  return ok_status();
}

void Shell::ensure_view(Window& window) {
  if (window.view != nullptr || window.gtk == nullptr) return;
  window.view = create_web_view(*this, window, web_context_);
  gtk_container_add(GTK_CONTAINER(window.gtk), GTK_WIDGET(window.view));
  gtk_widget_show(GTK_WIDGET(window.view));
  load_front_end(*this, window);
}

void Shell::apply_saved_state(Window& window) {
  const auto& deny = context_.window_state.deny_list;
  if (std::find(deny.begin(), deny.end(), window.config.label) != deny.end()) return;
  auto it = saved_states_.find(window.config.label);
  if (it == saved_states_.end()) return;
  const WindowGeometry& g = it->second;
  GtkWindow* w = window.gtk;
  if (g.width > 0 && g.height > 0) gtk_window_resize(w, g.width, g.height);
  if (g.x && g.y) gtk_window_move(w, *g.x, *g.y);
  gtk_window_set_decorated(w, g.decorated);
  if (g.maximized) gtk_window_maximize(w);
  if (g.fullscreen) gtk_window_fullscreen(w);
  if (g.visible) {
    gtk_widget_show(GTK_WIDGET(w));
  } else {
    gtk_widget_hide(GTK_WIDGET(w));
  }
}

void Shell::save_window_states() {
  if (state_dir_.empty()) return;
  WindowStates states = saved_states_;
  const auto& deny = context_.window_state.deny_list;
  for (const std::string& label : order_) {
    if (std::find(deny.begin(), deny.end(), label) != deny.end()) continue;
    Window* window = find(label);
    if (window == nullptr || window->gtk == nullptr) continue;
    WindowGeometry g;
    auto old = states.find(label);
    if (window->maximized || window->fullscreen) {
      // A maximised or full-screen window fills the screen; what is kept is the size and
      // place it goes back to, so that leaving that state after a restart still works:
      // the last one it had this run, else the one it came back with.
      if (std::optional<NormalGeometry> normal = normal_geometry(*window)) {
        g.width = normal->width;
        g.height = normal->height;
        g.x = normal->x;
        g.y = normal->y;
      } else if (old != states.end() && old->second.width > 0 && old->second.height > 0) {
        g.width = old->second.width;
        g.height = old->second.height;
        g.x = old->second.x;
        g.y = old->second.y;
      } else {
        g.width = static_cast<int>(window->config.width);
        g.height = static_cast<int>(window->config.height);
      }
    } else {
      gtk_window_get_size(window->gtk, &g.width, &g.height);
      if (gtk_widget_get_visible(GTK_WIDGET(window->gtk))) {
        int x = 0, y = 0;
        gtk_window_get_position(window->gtk, &x, &y);
        g.x = x;
        g.y = y;
      } else if (old != states.end()) {
        g.x = old->second.x;
        g.y = old->second.y;
      }
    }
    g.maximized = window->maximized;
    g.fullscreen = window->fullscreen;
    g.visible = gtk_widget_get_visible(GTK_WIDGET(window->gtk));
    g.decorated = gtk_window_get_decorated(window->gtk);
    states[label] = g;
  }
  Status saved = shell::save_window_states(state_dir_ / context_.window_state.file_name, states);
  if (!saved.ok()) log("Window states could not be saved: {}", saved.error());
  saved_states_ = std::move(states);
}

Window* Shell::find(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() || it->second->gtk == nullptr ? nullptr : it->second.get();
}

Window* Shell::find_by_view(WebKitWebView* view) {
  for (auto& [label, window] : windows_) {
    if (window->view == view && window->gtk != nullptr) return window.get();
  }
  return nullptr;
}

std::vector<std::string> Shell::labels() const {
  std::vector<std::string> out;
  for (const std::string& label : order_) {
    auto it = windows_.find(label);
    if (it != windows_.end() && it->second->gtk != nullptr) out.push_back(label);
  }
  return out;
}

Status Shell::show(std::string_view label) {
  Window* w = find(label);
  if (w == nullptr) return no_window(label);
  gtk_widget_show(GTK_WIDGET(w->gtk));
  note_window_change();
  return ok_status();
}

Status Shell::hide(std::string_view label) {
  Window* w = find(label);
  if (w == nullptr) return no_window(label);
  gtk_widget_hide(GTK_WIDGET(w->gtk));
  note_window_change();
  return ok_status();
}

namespace {
// A window dragged across the screen sends configure events by the hundred: one write
// after they settle.
constexpr guint kWindowStateSaveDelayMs = 500;
}  // namespace

void Shell::note_window_change() {
  if (save_soon_source_ != 0 || exiting_ || state_dir_.empty()) return;
  save_soon_source_ = g_timeout_add(kWindowStateSaveDelayMs, [](gpointer data) -> gboolean {
    auto* self = static_cast<Shell*>(data);
    self->save_soon_source_ = 0;
    if (!self->exiting_) self->save_window_states();
    return G_SOURCE_REMOVE;
  }, this);
}

Status Shell::unminimize(std::string_view label) {
  Window* w = find(label);
  if (w == nullptr) return no_window(label);
  gtk_window_deiconify(w->gtk);
  return ok_status();
}

Status Shell::focus(std::string_view label) {
  Window* w = find(label);
  if (w == nullptr) return no_window(label);
  gtk_window_present_with_time(w->gtk, GDK_CURRENT_TIME);
  return ok_status();
}

Status Shell::destroy(std::string_view label) {
  Window* w = find(label);
  if (w == nullptr) return no_window(label);
  GtkWindow* gtk = w->gtk;
  w->gtk = nullptr;
  w->view = nullptr;
  gtk_widget_destroy(GTK_WIDGET(gtk));
  return ok_status();
}

Result<bool> Shell::is_visible(std::string_view label) {
  Window* w = find(label);
  if (w == nullptr) return no_window(label);
  return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w->gtk)));
}

Result<bool> Shell::is_fullscreen(std::string_view label) {
  Window* w = find(label);
  if (w == nullptr) return no_window(label);
  return w->fullscreen;
}

Status Shell::set_fullscreen(std::string_view label, bool on) {
  Window* w = find(label);
  if (w == nullptr) return no_window(label);
  if (on) {
    gtk_window_fullscreen(w->gtk);
  } else {
    gtk_window_unfullscreen(w->gtk);
  }
  // The window system confirms later; the answer reflects the request at once.
  w->fullscreen = on;
  return ok_status();
}

void Shell::focus_main_window() {
  if (find(kMainWindow) == nullptr) return;
  (void)show(kMainWindow);
  (void)unminimize(kMainWindow);
  (void)focus(kMainWindow);
}

void Shell::evaluate(std::string_view label, const std::string& script, std::function<void(Result<std::string>)> done) {
  Window* w = find(label);
  if (w == nullptr) return done(no_window(label));
  ensure_view(*w);
  auto* boxed = new std::function<void(Result<std::string>)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(Result<std::string>)>> callback(
            static_cast<std::function<void(Result<std::string>)>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          std::string message = error ? error->message : "the script failed";
          if (error) g_error_free(error);
          return (*callback)(Error{message});
        }
        char* json = jsc_value_to_json(value, 0);
        std::string text = json ? json : "null";
        g_free(json);
        g_object_unref(value);
        (*callback)(std::move(text));
      },
      boxed);
}

void Shell::deliver_event(std::string_view name, std::string_view payload_json) {
  for (const std::string& label : order_) deliver_event_to(label, name, payload_json);
}

namespace {

// A page that never loads must not hold events without end: past this many the oldest go.
constexpr size_t kMaxHeldEvents = 20000;

void evaluate_delivery(WebKitWebView* view, std::string_view name, std::string_view payload_json) {
  // The payload is JSON text, which is a JavaScript expression as it stands. A page whose
  // bridge has not run yet keeps the event in a list the bridge takes over when it starts.
  std::string script = "(window.__tunevane ? window.__tunevane.deliver : (n, p) => (window.__tunevaneEarly = window.__tunevaneEarly || [])"
                       ".push([n, p]))(" + json_string(name) + "," + std::string(payload_json) + ");";
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

}  // namespace

void Shell::deliver_event_to(std::string_view label, std::string_view name, std::string_view payload_json) {
  Window* w = find(label);
  // A page not made yet reads the program's state when it loads, as every page does; what
  // happened before it was made is not its news (and would pile up without end).
  if (w == nullptr || w->view == nullptr) return;
  if (w->page_ready) {
    evaluate_delivery(w->view, name, payload_json);
    return;
  }
  if (w->held_events.size() == kMaxHeldEvents) {
    if (!w->held_overflow_logged) log("window {}: its page is still loading; the oldest held events are dropped", label);
    w->held_overflow_logged = true;
    w->held_events.pop_front();
  }
  w->held_events.emplace_back(std::string(name), std::string(payload_json));
}

void Shell::set_page_ready(Window& window, bool ready) {
  window.page_ready = ready;
  if (!ready) return;
  if (main_ready_gate_ && window.config.label == kMainWindow) main_ready_gate_->open();
  std::deque<std::pair<std::string, std::string>> held;
  held.swap(window.held_events);
  for (const auto& [name, payload] : held) evaluate_delivery(window.view, name, payload);
}

void Shell::request_exit(int status) {
  if (exiting_) return;
  exiting_ = true;
  if (main_ready_gate_) main_ready_gate_->open();
  exit_status_ = status;
  save_window_states();
  // Every way out keeps the show: the front end's exit, the update's restart and the
  // main window's close alike.
  app::save_show_at_exit(*app_);
  if (gtk_main_level() > 0) {
    gtk_main_quit();
  } else {
    // No loop to end: the clean-up is done, so the process ends here.
    std::fflush(nullptr);
    std::_Exit(status);
  }
}

Status Shell::restart() {
  save_window_states();
  app::save_show_at_exit(*app_);
  release_single_instance();
  std::vector<char*> args;
  for (std::string& a : argv_) args.push_back(a.data());
  if (args.empty()) {
    static char name[] = "tunevane";
    args.push_back(name);
  }
  args.push_back(nullptr);
  std::fflush(nullptr);
  ::execv(program_path_.empty() ? "/proc/self/exe" : program_path_.c_str(), args.data());
  return Error{fmt::format("the program could not be restarted: {}", std::strerror(errno))};
}

namespace {
constexpr std::string_view kMayCloseScript =
    "return typeof window.__tunevaneMayClose === 'function' ? await window.__tunevaneMayClose() : true";
}  // namespace

void Shell::on_close_request(Window& window, bool& cancel) {
  if (window.config.label != kMainWindow) {
    cancel = true;
    (void)hide(window.config.label);
    return;
  }
  // The page knows whether a show is running and asks the host before it ends; its
  // answer comes later, so the close waits for it. A page that cannot answer (not
  // loaded yet, or broken) does not keep the host from closing.
  if (!window.page_ready && !close_pending_) {
    cancel = false;
    shut_down_for_main_close();
    return;
  }
  cancel = true;
  if (close_pending_ || exiting_) return;
  close_pending_ = true;
  evaluate(kMainWindow, std::string(kMayCloseScript), [this](Result<std::string> answer) {
    close_pending_ = false;
    if (answer.ok() && *answer == "false") return;
    shut_down_for_main_close();
  });
}

void Shell::shut_down_for_main_close() {
  // The states are taken while every window still stands, so visibility is kept.
  save_window_states();
  for (const std::string& label : labels()) {
    if (label != kMainWindow) (void)destroy(label);
  }
  if (auto server = app_->states().get<app::LocalServerState>()) {
    std::lock_guard lock(server->mutex);
    // Every connected phone is told "The host ended the show." before the server stops.
    app::end_show_for_exit(*server);
  }
  request_exit(0);
  std::thread([] {
    std::this_thread::sleep_for(kExitWatchdog);
    std::fflush(nullptr);
    std::_Exit(0);
  }).detach();
}

Updater& Shell::updater() {
  if (!updater_) {
    updater_ = std::make_unique<Updater>(updater_settings(context_), context_.identity.semantic_version,
                                         make_https_fetcher(), program_path_);
  }
  return *updater_;
}

}  // namespace tunevane::shell
