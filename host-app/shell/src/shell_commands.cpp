// The shell's own commands, reached only after the grant check: app facts, events from
// the page, window queries and the few window requests the grants allow, dialogs,
// process exit and restart, and the updater. The updater's network and disk work runs
// on a thread of its own and answers from there.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "host-app/dispatcher.hpp"
#include "shell/updater.hpp"
#include "shell_internal.hpp"

namespace tunevane::shell {
namespace {

using nlohmann::json;

// One command while it is being handled. group and name are views into a string held by
// run_shell_command, so work that outlives that call must copy what it needs, as updater_command
// does.
struct Call {
  Shell& shell;
  Window& caller;
  app::Invocation invocation;
  std::string_view group;  // "window"
  std::string_view name;   // "hide"

  // A payload that is not a JSON object reads as an empty one, so the handlers can look up keys
  // without checking its type. The shared empty object is static because a reference to it is
  // returned.
  const json& args() const {
    static const json kEmpty = json::object();
    const auto* value = std::get_if<json>(&invocation.message.payload);
    return value != nullptr && value->is_object() ? *value : kEmpty;
  }
  // A value of the wrong type counts as missing: {"label": 5} gives the fallback, which for
  // target() is the caller's own label.
  std::string text(const char* key, std::string fallback = {}) const {
    auto it = args().find(key);
    return it != args().end() && it->is_string() ? it->get<std::string>() : fallback;
  }
  // The window a window command works on: "label" when given, else the caller.
  std::string target() const { return text("label", caller.config.label); }
  void ok(const json& value) const { app::answer_value(invocation.responder, value); }
  void fail(std::string_view message) const { app::answer_error(invocation.responder, message); }
  // Success carries no value, so the page gets JSON null; a failure passes on the error text.
  void status(const Status& s) const { s.ok() ? ok(nullptr) : fail(s.error()); }
};

json size_json(int w, int h) { return {{"width", w}, {"height", h}}; }

// Answers one question per name and falls through to the "not available" error when none matches.
// window_command sends it every name it does not handle itself.
void window_query(Call& c) {
  Window* w = c.shell.find(c.target());
  // Comes before the null check because the list of labels does not depend on the target window.
  if (c.name == "get_all_windows") return c.ok(c.shell.labels());
  if (w == nullptr) return c.fail(fmt::format("window {} not found", c.target()));
  GtkWindow* g = w->gtk;
  GtkWidget* widget = GTK_WIDGET(g);
  int a = 0, b = 0;
  std::string_view n = c.name;
  if (n == "title") return c.ok(gtk_window_get_title(g) ? gtk_window_get_title(g) : "");
  if (n == "is_visible") return c.ok(static_cast<bool>(gtk_widget_get_visible(widget)));
  // These three answers come from flags kept in Window, not from GTK. set_fullscreen sets its flag
  // at once, so the answer can run ahead of the window system.
  if (n == "is_fullscreen") return c.ok(w->fullscreen);
  if (n == "is_minimized") return c.ok(w->minimized);
  if (n == "is_maximized") return c.ok(w->maximized);
  if (n == "is_focused") return c.ok(static_cast<bool>(gtk_window_is_active(g)));
  if (n == "is_decorated") return c.ok(static_cast<bool>(gtk_window_get_decorated(g)));
  if (n == "is_resizable") return c.ok(static_cast<bool>(gtk_window_get_resizable(g)));
  if (n == "is_maximizable") return c.ok(w->config.maximizable);
  if (n == "is_minimizable") return c.ok(w->config.minimizable);
  if (n == "is_closable") return c.ok(static_cast<bool>(gtk_window_get_deletable(g)));
  if (n == "is_enabled") return c.ok(static_cast<bool>(gtk_widget_get_sensitive(widget)));
  if (n == "is_always_on_top") return c.ok(w->config.always_on_top);
  if (n == "scale_factor") return c.ok(gtk_widget_get_scale_factor(widget));
  // Both names get the same answer. GTK counts in logical pixels and the page is given device
  // pixels: 800 by 600 at scale 2 is answered as 1600 by 1200.
  if (n == "inner_size" || n == "outer_size") {
    gtk_window_get_size(g, &a, &b);
    int scale = gtk_widget_get_scale_factor(widget);
    return c.ok(size_json(a * scale, b * scale));
  }
  if (n == "inner_position" || n == "outer_position") {
    gtk_window_get_position(g, &a, &b);
    return c.ok({{"x", a}, {"y", b}});
  }
  if (n == "theme") {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return c.ok(dark ? "dark" : "light");
  }
  if (n == "internal_toggle_maximize") {
    // Only asks the window system for the change; the maximized flag that picks the direction is
    // not touched here.
    if (w->maximized) gtk_window_unmaximize(g);
    else gtk_window_maximize(g);
    return c.ok(nullptr);
  }
  c.fail(app::not_available_text(c.invocation.message.command));
}

void window_command(Call& c) {
  std::string_view n = c.name;
  if (n == "show") return c.status(c.shell.show(c.target()));
  if (n == "hide") {
    // The grant lets a window hide itself; a page that names another window, "main"
    // above all, would leave the host without the window it works in.
    if (c.target() != c.caller.config.label) {
      return c.fail(fmt::format("Command {} not allowed by ACL", c.invocation.message.command));
    }
    return c.status(c.shell.hide(c.target()));
  }
  if (n == "unminimize") return c.status(c.shell.unminimize(c.target()));
  if (n == "set_focus") return c.status(c.shell.focus(c.target()));
  window_query(c);
}

void app_command(Call& c) {
  const AppIdentity& id = c.shell.context().identity;
  std::string_view n = c.name;
  if (n == "version") return c.ok(id.version);
  if (n == "name") return c.ok(id.product_name);
  if (n == "identifier") return c.ok(id.identifier);
  if (n == "shell_version") return c.ok(fmt::format("webkitgtk {}.{}.{}", webkit_get_major_version(),
                                                    webkit_get_minor_version(), webkit_get_micro_version()));
  if (n == "bundle_type") return c.ok(nullptr);
  if (n == "supports_multiple_windows") return c.ok(true);
  // The page is told these succeeded although the shell keeps no record of listeners.
  if (n == "register_listener" || n == "remove_listener") return c.ok(nullptr);
  c.fail(app::not_available_text(c.invocation.message.command));
}

void event_command(Call& c) {
  std::string event = c.text("event");
  if (c.name == "listen" || c.name == "unlisten") return c.ok(nullptr);  // the page keeps its own listeners
  if (event.empty()) return c.fail("an event name is required");
  auto payload = c.args().find("payload");
  // A missing payload becomes the text null, because delivery pastes this string into a script as
  // an expression. The page then receives null as the payload.
  std::string payload_json = payload == c.args().end() ? "null" : payload->dump();
  if (c.name == "emit") {
    // Goes straight to the windows on this call and does not pass through the queue in
    // ShellEventSink.
    c.shell.deliver_event(event, payload_json);
  } else {
    std::string target = c.text("target");
    // deliver_event_to returns silently when the window is unknown, so without this check the page
    // would be told that its event was sent. A missing "target" reads as an empty label and is
    // looked up like any other.
    if (c.shell.find(target) == nullptr) return c.fail(fmt::format("window {} not found", target));
    c.shell.deliver_event_to(target, event, payload_json);
  }
  c.ok(nullptr);
}

void dialog_command(Call& c) {
  // The callbacks hold their own copy of the responder, so an answer that comes after this Call is
  // gone still reaches the page.
  auto responder = c.invocation.responder;
  if (c.name == "message") {
    std::string kind = c.text("kind", "info");
    // Buttons that ask for a choice override the kind the page gave: "warning" with "yesNo" is
    // shown as "question".
    if (c.text("buttons") == "okCancel" || c.text("buttons") == "yesNo") kind = "question";
    return show_message_dialog(c.caller.gtk, c.text("title"), c.text("message"), kind,
                               [responder](bool ok) { app::answer_value(responder, ok); });
  }
  // Every name other than "message" ends up here, and only "save" turns on the save form of the
  // dialog.
  run_file_dialog(c.caller.gtk, c.name == "save", c.args(),
                  [responder](json answer) { app::answer_value(responder, answer); });
}

void process_command(Call& c) {
  if (c.name == "exit") {
    auto code = c.args().find("code");
    // Only a whole number is taken as the exit status; a missing code, "3" or 2.5 all give 0.
    int status = code != c.args().end() && code->is_number_integer() ? code->get<int>() : 0;
    // Answered first, because request_exit may end the process on the spot when no main loop is
    // running.
    c.ok(nullptr);
    return c.shell.request_exit(status);
  }
  // A restart that works replaces the process and never returns, so reaching the next line means
  // it failed and only an error is left to answer.
  Status restarted = c.shell.restart();
  c.fail(restarted.error());
}

json offer_json(const UpdateOffer& offer, const AppIdentity& id) {
  return {{"version", offer.version}, {"current_version", id.version}, {"date", offer.pub_date}, {"body", offer.notes}};
}

void updater_command(Call& c) {
  // The first call creates the updater, so it is fetched here, before the thread starts. The
  // thread captures copies of the identity, name and responder because the Call is gone once this
  // function returns.
  Updater* updater = &c.shell.updater();
  AppIdentity id = c.shell.context().identity;
  std::string name(c.name);
  auto responder = c.invocation.responder;
  std::thread([updater, id, name, responder] {
    if (name == "check") {
      Result<std::optional<UpdateOffer>> offer = updater->check();
      if (!offer.ok()) return app::answer_error(responder, offer.error());
      // No update on offer is a normal result and is answered with null, not with an error.
      return app::answer_value(responder, *offer ? offer_json(**offer, id) : json(nullptr));
    }
    Status done = ok_status();
    if (name == "download" || name == "download_and_install") done = updater->download();
    // For "download_and_install" a failed download skips the install, and its error is the one
    // answered. "install" alone starts from the ok status set above.
    if (done.ok() && (name == "install" || name == "download_and_install")) done = updater->install();
    done.ok() ? app::answer_value(responder, nullptr) : app::answer_error(responder, done.error());
  }).detach();
}

}  // namespace

// Splits the command into group and name and hands it to that group's handler. The command must
// begin with "plugin:", which is cut off by its length alone.
void run_shell_command(Shell& shell, Window& window, app::Invocation&& invocation) {
  // A copy, since the invocation is moved into the Call below while group and name must keep
  // pointing at text that stays put.
  std::string full = invocation.message.command;  // "plugin:window|hide"
  std::string_view rest = std::string_view(full).substr(std::strlen("plugin:"));
  size_t bar = rest.find('|');
  // Without a bar the whole rest is the group and the name is empty: "plugin:app" gives "app" and
  // "", which app_command answers as not available.
  Call call{shell, window, std::move(invocation), rest.substr(0, bar),
            bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1)};
  if (call.group == "window") return window_command(call);
  if (call.group == "app") return app_command(call);
  if (call.group == "event") return event_command(call);
  if (call.group == "dialog") return dialog_command(call);
  if (call.group == "process") return process_command(call);
  if (call.group == "updater") return updater_command(call);
  call.fail(app::not_available_text(full));
}

}  // namespace tunevane::shell
