// The preview window as the preview player sees it: shown and placed on the main thread,
// kept above other windows with the keyboard focus handed back to "main", and hidden
// when the preview ends.
#include <fmt/format.h>

#include "common/log.hpp"
#include "common/json_writer.hpp"
#include "host-app/event_names.hpp"
#include "host-app/playback/preview_placement.hpp"
#include "host-app/playback/preview_player.hpp"
#include "host-app/states/preview_state.hpp"
#include "shell/main_loop.hpp"
#include "shell/shell.hpp"

namespace tunevane::shell {
namespace {

using app::ScreenRect;

// The outer frame when the window is on screen, else its own size.
std::pair<uint32_t, uint32_t> outer_size(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  // A window has no GdkWindow until it is realized, and a hidden one has no frame on screen to
  // measure, so both cases go on to the size GTK keeps for the window.
  if (gdk != nullptr && gtk_widget_get_visible(GTK_WIDGET(window))) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    if (frame.width > 0 && frame.height > 0) return {uint32_t(frame.width), uint32_t(frame.height)};
  }
  int w = 0, h = 0;
  gtk_window_get_size(window, &w, &h);
  // Callers count on a size that can be placed, so a missing width or height swaps both for the
  // preview's defaults: 0 by 300 gives the default pair, not a mix.
  if (w <= 0 || h <= 0) return {app::kPreviewDefaultWidth, app::kPreviewDefaultHeight};
  return {uint32_t(w), uint32_t(h)};
}

// Gives a rectangle only while "main" is really in view. A missing, minimized or hidden window
// yields nullopt, so the placement is never worked out from a spot the user can't see.
std::optional<ScreenRect> main_geometry(Window* main) {
  if (main == nullptr || main->gtk == nullptr || main->minimized) return std::nullopt;
  if (!gtk_widget_get_visible(GTK_WIDGET(main->gtk))) return std::nullopt;
  int x = 0, y = 0;
  // With GTK's default gravity this is the top left corner of the frame, so it belongs with the
  // outer size and not with the content size.
  gtk_window_get_position(main->gtk, &x, &y);
  const auto [w, h] = outer_size(main->gtk);
  if (w == 0 || h == 0) return std::nullopt;
  return ScreenRect{{x, y}, w, h};
}

// Tries the monitor "main" is on, then the primary one, then the first in the list, since a
// display need not name a primary monitor. With no monitor at all the placement has to do without
// a work area.
std::optional<ScreenRect> work_area(Window* main, GtkWindow* preview) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(preview));
  GdkMonitor* monitor = nullptr;
  if (main != nullptr && main->gtk != nullptr) {
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(main->gtk))) monitor = gdk_display_get_monitor_at_window(display, gdk);
  }
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  // Clamped before the cast, because -1 as uint32_t would become 4294967295.
  return ScreenRect{{area.x, area.y}, uint32_t(std::max(area.width, 0)), uint32_t(std::max(area.height, 0))};
}

class ShellPreviewWindow final : public app::PreviewWindow {
 public:
  explicit ShellPreviewWindow(Shell& shell) : shell_(&shell) {}

  // Returns nullopt on success and otherwise the text to report. Each step that fails ends the
  // call, except the return of focus at the end.
  std::optional<std::string> show() override {
    Window* preview = shell_->find(kPreviewWindow);
    if (preview == nullptr) return std::string(app::kPreviewWindowMissingText);
    Window* main = shell_->find(kMainWindow);
    if (Status s = shell_->unminimize(kPreviewWindow); !s.ok()) return fmt::format("could not restore the preview window: {}", s.error());
    const auto [w, h] = outer_size(preview->gtk);
    const app::ScreenPoint at = app::place_preview_window(w, h, main_geometry(main), work_area(main, preview->gtk));
    // Moved before it is shown, so that it does not first appear elsewhere and then jump.
    gtk_window_move(preview->gtk, at.x, at.y);
    if (Status s = shell_->show(kPreviewWindow); !s.ok()) return fmt::format("could not show the preview window: {}", s.error());
    gtk_window_set_keep_above(preview->gtk, TRUE);
    if (!gtk_widget_get_visible(GTK_WIDGET(preview->gtk))) return std::string("the preview window did not appear (the OS refused to show it)");
    // The preview is already up by now, so a failure here is only logged and the call still counts
    // as a success.
    if (main != nullptr) {
      if (Status s = shell_->focus(kMainWindow); !s.ok()) log("preview: returning focus to main failed: {}", s.error());
    }
    return std::nullopt;
  }

  void schedule_open() override {
    Shell* shell = shell_;
    post_to_main([this, shell] {
      std::optional<std::string> error = show();
      if (!error) return;
      log("preview: {}", *error);
      std::string payload;
      // The event carries JSON text, so the message is quoted and escaped into a JSON string
      // first.
      append_json_string(payload, *error);
      shell->app().emit_json_text(app::kPreviewWindowErrorEvent, payload);
    });
  }

  void schedule_hide() override {
    Shell* shell = shell_;
    post_to_main([shell] {
      // With no preview window there is nothing to hide, so this ends quietly instead of logging
      // the error that hide would return.
      if (shell->find(kPreviewWindow) == nullptr) return;
      if (Status s = shell->hide(kPreviewWindow); !s.ok()) log("preview: window hide failed: {}", s.error());
    });
  }

 private:
  Shell* shell_;
};

}  // namespace

void install_preview_window(app::App& app, Shell& shell) {
  if (auto preview = app.states().get<app::PreviewState>()) preview->window->fill(std::make_shared<ShellPreviewWindow>(shell));
}

}  // namespace tunevane::shell
