// What the shell's source files share: the web-view set-up, the signal wiring, the
// scheme handlers, dialogs and the single-instance hold. Main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "host-app/invocation.hpp"
#include "shell/shell.hpp"

namespace tunevane::shell {

// uri_schemes.cpp
void register_schemes(Shell& shell, WebKitWebContext* context);
// Finishes a scheme request with a status, headers and a body.
void finish_request(WebKitURISchemeRequest* request, int status, std::string_view content_type, std::string body,
                    const std::vector<std::pair<std::string, std::string>>& headers = {});
// True when the address is a page of the front end itself: the app's own origin, or the
// development server when the front end comes from there.
bool is_own_page_uri(std::string_view uri, const AppContext& context);
// True when the view shows a page of the front end itself.
bool shows_own_page(WebKitWebView* view, const AppContext& context);

// shell_signals (in bridge.cpp): the view of a window, its signals, its first page.
WebKitWebView* create_web_view(Shell& shell, Window& window, WebKitWebContext* context);
void connect_window_signals(Shell& shell, Window& window);
void load_front_end(Shell& shell, Window& window);

// shell_commands.cpp: a call of the shell's own commands that passed the grant check.
void run_shell_command(Shell& shell, Window& window, app::Invocation&& invocation);

// dialogs.cpp
void show_message_dialog(GtkWindow* parent, const std::string& title, const std::string& message,
                         std::string_view kind, std::function<void(bool)> done);
bool on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, GtkWindow* parent);
void run_file_dialog(GtkWindow* parent, bool save, const nlohmann::json& options,
                     std::function<void(nlohmann::json)> done);

// single_instance.cpp
void release_single_instance();

}  // namespace tunevane::shell
