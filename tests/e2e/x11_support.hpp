// What the end-to-end tests ask of the X server: windows by title, their map state,
// size and hints, the close request a window manager sends, and a window manager of
// the test's own when none runs.
#pragma once

#include <X11/Xatom.h>
#include <fcntl.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tunevane::e2e {

// The build folder the tests run from (set by CTest), else the working directory.
inline std::string build_dir() {
  const char* dir = std::getenv("TUNEVANE_BUILD_DIR");
  return dir != nullptr ? dir : ".";
}
inline std::string program_path() { return build_dir() + "/host-app/tunevane"; }
inline std::string output_dir() { return build_dir() + "/tests/e2e"; }

// Polls `condition` until it holds or `timeout` passes; true when it held.
inline bool wait_for(const std::function<bool()>& condition,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

class XConnection {
 public:
  XConnection() : display_(XOpenDisplay(nullptr)) {}
  ~XConnection() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  Display* get() const { return display_; }
  explicit operator bool() const { return display_ != nullptr; }

  Atom atom(const char* name) const { return XInternAtom(display_, name, False); }

  std::string title(::Window w) const {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(display_, w, atom("_NET_WM_NAME"), 0, 1024, False, atom("UTF8_STRING"), &type, &format,
                           &count, &after, &data) == Success &&
        data != nullptr) {
      out.assign(reinterpret_cast<char*>(data), count);
      XFree(data);
      return out;
    }
    char* name = nullptr;
    if (XFetchName(display_, w, &name) && name != nullptr) {
      out = name;
      XFree(name);
    }
    return out;
  }

  // Every window in the tree whose title is exactly `title`.
  std::vector<::Window> find(const std::string& title) const {
    std::vector<::Window> found;
    collect(DefaultRootWindow(display_), title, found);
    return found;
  }

  // Windows of one process only: tests run side by side on one display.
  std::vector<::Window> find(const std::string& title, pid_t pid) const {
    std::vector<::Window> out;
    for (::Window w : find(title)) {
      if (window_pid(w) == pid) out.push_back(w);
    }
    return out;
  }

  std::vector<::Window> find_viewable(const std::string& title, pid_t pid) const {
    std::vector<::Window> out;
    for (::Window w : find(title, pid)) {
      if (viewable(w)) out.push_back(w);
    }
    return out;
  }

  pid_t window_pid(::Window w) const {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    pid_t pid = -1;
    if (XGetWindowProperty(display_, w, atom("_NET_WM_PID"), 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr) {
      if (count == 1) pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
      XFree(data);
    }
    return pid;
  }

  bool viewable(::Window w) const {
    XWindowAttributes a{};
    return XGetWindowAttributes(display_, w, &a) && a.map_state == IsViewable;
  }

  std::pair<int, int> size(::Window w) const {
    XWindowAttributes a{};
    XGetWindowAttributes(display_, w, &a);
    return {a.width, a.height};
  }

  std::vector<std::string> net_wm_state(::Window w) const {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::vector<std::string> names;
    if (XGetWindowProperty(display_, w, atom("_NET_WM_STATE"), 0, 64, False, XA_ATOM, &type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr) {
      auto* atoms = reinterpret_cast<Atom*>(data);
      for (unsigned long i = 0; i < count; ++i) {
        char* n = XGetAtomName(display_, atoms[i]);
        names.emplace_back(n);
        XFree(n);
      }
      XFree(data);
    }
    return names;
  }

  // The managed windows from bottom to top, as the window manager stacks them.
  std::vector<::Window> stacking() const {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::vector<::Window> out;
    if (XGetWindowProperty(display_, DefaultRootWindow(display_), atom("_NET_CLIENT_LIST_STACKING"), 0, 1024, False,
                           XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
        data != nullptr) {
      auto* windows = reinterpret_cast<::Window*>(data);
      out.assign(windows, windows + count);
      XFree(data);
    }
    return out;
  }

  std::optional<std::pair<int, int>> min_size(::Window w) const {
    XSizeHints hints{};
    long supplied = 0;
    if (!XGetWMNormalHints(display_, w, &hints, &supplied) || !(hints.flags & PMinSize)) return std::nullopt;
    return std::make_pair(hints.min_width, hints.min_height);
  }

  // The close request a window manager sends for the title bar's close button.
  void request_close(::Window w) const {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = atom("WM_PROTOCOLS");
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(atom("WM_DELETE_WINDOW"));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, w, False, NoEventMask, &e);
    XFlush(display_);
  }

  void iconify(::Window w) const {
    XIconifyWindow(display_, w, DefaultScreen(display_));
    XFlush(display_);
  }

  // The request a pager sends to have the window manager maximise a window.
  void maximize(::Window w) const {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = atom("_NET_WM_STATE");
    e.xclient.format = 32;
    e.xclient.data.l[0] = 1;  // add
    e.xclient.data.l[1] = static_cast<long>(atom("_NET_WM_STATE_MAXIMIZED_VERT"));
    e.xclient.data.l[2] = static_cast<long>(atom("_NET_WM_STATE_MAXIMIZED_HORZ"));
    e.xclient.data.l[3] = 1;  // from an application
    XSendEvent(display_, DefaultRootWindow(display_), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(display_);
  }

  bool window_manager_running() const {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    bool running = XGetWindowProperty(display_, DefaultRootWindow(display_), atom("_NET_SUPPORTING_WM_CHECK"), 0, 1,
                                      False, XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
                   data != nullptr && count == 1;
    if (data != nullptr) XFree(data);
    return running;
  }

 private:
  void collect(::Window w, const std::string& title, std::vector<::Window>& out) const {
    if (title_matches(w, title)) out.push_back(w);
    ::Window root, parent;
    ::Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(display_, w, &root, &parent, &children, &n)) return;
    for (unsigned int i = 0; i < n; ++i) collect(children[i], title, out);
    if (children != nullptr) XFree(children);
  }
  bool title_matches(::Window w, const std::string& t) const { return title(w) == t; }

  Display* display_;
};

// A child process of the test, ended by its own id when the test is done with it.
class ChildProcess {
 public:
  ChildProcess() = default;
  // `detached_io`: standard streams on /dev/null, for a process that may outlive the
  // test (the test runner waits until every holder of the output pipe is gone).
  // `output`: standard output and error written to this file instead.
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
               bool detached_io = false, const std::string& output = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    for (const std::string& e : extra_env) {
      std::string key = e.substr(0, e.find('=') + 1);
      std::erase_if(env, [&](const std::string& v) { return v.starts_with(key); });
      env.push_back(e);
    }
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (detached_io) {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    } else if (!output.empty()) {
      posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)), status_(other.status_) {}
  ChildProcess& operator=(ChildProcess&& other) noexcept {
    std::swap(pid_, other.pid_);
    std::swap(status_, other.status_);
    return *this;
  }
  ~ChildProcess() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0; }
  // Lets the process run on past this object.
  void release() { pid_ = -1; }
  pid_t pid() const { return pid_; }

  // The exit status once the process has ended within `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int raw = 0;
      pid_t r = waitpid(pid_, &raw, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return status_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Starts openbox when the display has no window manager. Test programs share the
// display and run side by side, so the one started here is left to end with the
// display (it exits when the test session's X server goes), never while another
// program's test relies on it. Call again before a step that needs the manager.
inline void ensure_window_manager() {
  XConnection x;
  if (!x || x.window_manager_running()) return;
  ChildProcess wm({"openbox", "--sm-disable"}, {}, true);
  wait_for([&] { return x.window_manager_running(); }, std::chrono::seconds(20));
  wm.release();
}

class WindowManager {
 public:
  WindowManager() { ensure_window_manager(); }
};

}  // namespace tunevane::e2e
