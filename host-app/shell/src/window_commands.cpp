// The program's window commands: show, hide and query "lyrics" and "rotation", full
// screen for any window, and web links handed to the desktop's browser. Answered at
// once on the main thread.
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>

#include <fmt/format.h>

#include "host-app/command_bodies.hpp"
#include "host-app/command_call.hpp"
#include "shell/shell.hpp"

// POSIX leaves it to the program to declare this. It is passed to posix_spawnp so that the opener
// starts with the host's own environment.
extern char** environ;

namespace tunevane::shell {
namespace {

using app::CommandCall;
using app::Outcome;

// Flips the window's visibility and answers the new state, true for shown. The lookup comes first
// so that a missing window gets the caller's wording instead of an error from the visibility
// query.
Outcome toggle(Shell& shell, std::string_view label, const char* not_found) {
  if (shell.find(label) == nullptr) return Outcome::error(not_found);
  Result<bool> visible = shell.is_visible(label);
  if (!visible.ok()) return Outcome::error(visible.error());
  if (*visible) {
    Status hidden = shell.hide(label);
    return hidden.ok() ? Outcome(false) : Outcome::error(hidden.error());
  }
  // Showing comes before focusing. If focusing fails the answer is an error although the window
  // has been shown, so an error does not mean that nothing changed.
  if (Status s = shell.show(label); !s.ok()) return Outcome::error(s.error());
  if (Status s = shell.focus(label); !s.ok()) return Outcome::error(s.error());
  return Outcome(true);
}

// A window that does not exist counts as hidden here, where toggle reports an error. An error
// comes back only when an existing window cannot be queried.
Outcome visible_or_false(Shell& shell, std::string_view label) {
  if (shell.find(label) == nullptr) return Outcome(false);
  Result<bool> visible = shell.is_visible(label);
  return visible.ok() ? Outcome(*visible) : Outcome::error(visible.error());
}

// Sets a wanted state instead of flipping it, so repeating the call asks for the same state again.
// Success answers null, and focus is taken only when showing.
Outcome set_lyrics_visible(Shell& shell, bool visible) {
  if (shell.find(kLyricsWindow) == nullptr) return Outcome::error("Lyrics window not found");
  if (!visible) return app::null_or_error(shell.hide(kLyricsWindow));
  if (Status s = shell.show(kLyricsWindow); !s.ok()) return Outcome::error(s.error());
  return app::null_or_error(shell.focus(kLyricsWindow));
}

// The label comes from the caller, so the message is built from it. The answer is the state that
// was requested, not one read back after the change.
Outcome toggle_fullscreen(Shell& shell, const std::string& label) {
  if (shell.find(label) == nullptr) return Outcome::error(fmt::format("{} window not found", label));
  Result<bool> full = shell.is_fullscreen(label);
  if (!full.ok()) return Outcome::error(full.error());
  bool now = !*full;
  if (Status s = shell.set_fullscreen(label, now); !s.ok()) return Outcome::error(s.error());
  // Focus is taken only on entering full screen. Its failure is dropped because the mode has
  // already changed and the answer must say so.
  if (now) (void)shell.focus(label);
  return Outcome(now);
}

// The opener gets the URL as its one argument, with no shell between, so no character
// of the URL means anything to anyone but the browser.
Outcome open_external(const std::string& url) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return Outcome::error("Only http(s) URLs can be opened");
  }
  std::string program = "xdg-open";
  // argv needs writable char pointers, hence the local copies. They have to live only until
  // posix_spawnp returns.
  std::string arg = url;
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ);
  // posix_spawnp returns the error number itself and does not promise to set errno, so rc goes to
  // strerror.
  if (rc != 0) return Outcome::error(fmt::format("Failed to open browser: {}", std::strerror(rc)));
  // Reaped on the main loop; its exit status is the desktop's business.
  g_child_watch_add(pid, [](GPid child, gint, gpointer) { g_spawn_close_pid(child); }, nullptr);
  return Outcome(nullptr);
}

}  // namespace

void install_window_commands(app::App& app, Shell& shell) {
  app::CommandBodies& bodies = app.commands();
  // The command bodies keep this pointer after the function returns, so the shell must outlive
  // every call of them.
  Shell* s = &shell;
  bodies.set_now("toggle_lyrics_window", [s](CommandCall&) { return toggle(*s, kLyricsWindow, "Lyrics window not found"); });
  bodies.set_now("toggle_rotation_window",
                 [s](CommandCall&) { return toggle(*s, kRotationWindow, "Rotation window not found"); });
  bodies.set_now("get_lyrics_window_visible", [s](CommandCall&) { return visible_or_false(*s, kLyricsWindow); });
  bodies.set_now("get_rotation_window_visible", [s](CommandCall&) { return visible_or_false(*s, kRotationWindow); });
  bodies.set_now("set_lyrics_window_visible",
                 [s](CommandCall& call) { return set_lyrics_visible(*s, call.arg<bool>("visible")); });
  bodies.set_now("toggle_window_fullscreen",
                 [s](CommandCall& call) { return toggle_fullscreen(*s, call.arg<std::string>("label")); });
  bodies.set_now("open_external", [](CommandCall& call) { return open_external(call.arg<std::string>("url")); });
  install_preview_window(app, shell);
  shell.start_video_server();
}

}  // namespace tunevane::shell
