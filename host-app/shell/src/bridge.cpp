// The web view of each window and the command bridge: the app's own scheme serves the
// embedded assets (pages under the security policy) and turns each POST to "/ipc/<name>"
// into one Invocation, whose answer finishes the request on the main loop.
#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "host-app/dispatcher.hpp"
#include "shell/acl.hpp"
#include "shell/asset_index.hpp"
#include "shell/content_policy.hpp"
#include "shell/main_loop.hpp"
#include "shell_internal.hpp"

namespace tunevane::shell {
namespace {

constexpr size_t kMaxBridgeBody = 256u << 20;

Result<app::RawBytes> read_body(WebKitURISchemeRequest* request) {
  GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
  app::RawBytes bytes;
  if (in == nullptr) return bytes;
  char buffer[65536];
  for (;;) {
    GError* error = nullptr;
    gssize n = g_input_stream_read(in, buffer, sizeof buffer, nullptr, &error);
    if (n < 0) {
      std::string message = error ? error->message : "the request body could not be read";
      if (error) g_error_free(error);
      g_object_unref(in);
      return Error{message};
    }
    if (n == 0) break;
    if (bytes.size() + static_cast<size_t>(n) > kMaxBridgeBody) {
      g_object_unref(in);
      return Error{"the request body is too large"};
    }
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  g_object_unref(in);
  return bytes;
}

// Holds a scheme request until the call's one answer arrives, from any thread.
struct PendingRequest {
  explicit PendingRequest(WebKitURISchemeRequest* r) : request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))) {}
  ~PendingRequest() { g_object_unref(request); }
  WebKitURISchemeRequest* request;
};

void finish_answer(const std::shared_ptr<PendingRequest>& pending, app::InvokeResponse response) {
  int status = response.ok ? 200 : 400;
  if (response.is_json()) {
    finish_request(pending->request, status, "application/json", response.json_text());
  } else {
    const app::RawBytes& b = response.bytes();
    finish_request(pending->request, status, "application/octet-stream", std::string(b.begin(), b.end()));
  }
}

void refuse(WebKitURISchemeRequest* request, const SchemeRefusal& refusal) {
  finish_request(request, refusal.status, refusal.content_type, refusal.body);
}

// The engine's headers of a request, as it lists them.
std::vector<SchemeHeader> request_headers(SoupMessageHeaders* headers) {
  std::vector<SchemeHeader> out;
  if (headers == nullptr) return out;
  SoupMessageHeadersIter it;
  soup_message_headers_iter_init(&it, headers);
  const char* name;
  const char* value;
  while (soup_message_headers_iter_next(&it, &name, &value)) out.emplace_back(name, value);
  return out;
}

void serve_asset(Shell& shell, WebKitURISchemeRequest* request, Window* window, std::string key) {
  const AssetEntry* entry = find_asset(key);
  if (entry == nullptr) return finish_request(request, 404, "text/plain; charset=utf-8", "not found");
  Result<std::string> bytes = asset_bytes(*entry);
  if (!bytes.ok()) return finish_request(request, 500, "text/plain; charset=utf-8", bytes.error());
  std::vector<std::pair<std::string, std::string>> headers = {{"cache-control", "no-store"}};
  if (key.ends_with(".html")) {
    std::string nonce = make_nonce();
    std::vector<std::string> sources;
    for (std::string_view h : common_script_hashes()) sources.emplace_back(h);
    for (std::string_view h : page_script_hashes(key)) sources.emplace_back(h);
    if (!nonce.empty()) sources.push_back("'nonce-" + nonce + "'");
    headers.emplace_back("content-security-policy",
                         with_script_sources(shell.context().security.production_policy, sources));
    std::string label = window ? window->config.label : std::string();
    std::string html = mark_scripts(*bytes, nonce);
    *bytes = label.empty() ? html : add_window_label(html, label);
  }
  finish_request(request, 200, media_type_for(key), std::move(*bytes), headers);
}

// ---- web view signals ----

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  std::string_view uri = webkit_uri_request_get_uri(req);
  if (is_own_page_uri(uri, shell->context()) && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // A view never leaves the front end: web links go to the desktop's browser.
  if (webkit_navigation_action_is_user_gesture(action) && (uri.starts_with("http://") || uri.starts_with("https://"))) {
    std::string copy(uri);
    gchar* argv[] = {const_cast<gchar*>("xdg-open"), copy.data(), nullptr};
    g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr);
  }
  (void)view;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean on_script_dialog_signal(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  Window* window = shell->find_by_view(view);
  return on_script_dialog(view, dialog, window ? window->gtk : nullptr);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  Window* window = static_cast<Shell*>(data)->find_by_view(view);
  if (window != nullptr) static_cast<Shell*>(data)->set_page_ready(*window, event == WEBKIT_LOAD_FINISHED);
}

// The program's window whose top-level widget this is, if any.
Window* window_of_widget(Shell& shell, GtkWidget* widget) {
  for (const std::string& label : shell.labels()) {
    Window* window = shell.find(label);
    if (window != nullptr && GTK_WIDGET(window->gtk) == widget) return window;
  }
  return nullptr;
}

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  Window* window = window_of_widget(*shell, widget);
  if (window == nullptr) return FALSE;
  bool cancel = false;
  shell->on_close_request(*window, cancel);
  return cancel ? TRUE : FALSE;
}

gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer data) {
  Window* window = window_of_widget(*static_cast<Shell*>(data), widget);
  if (window == nullptr) return FALSE;
  GdkWindowState s = event->new_window_state;
  window->minimized = (s & GDK_WINDOW_STATE_ICONIFIED) != 0;
  window->maximized = (s & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  window->fullscreen = (s & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  window->focused = (s & GDK_WINDOW_STATE_FOCUSED) != 0;
  static_cast<Shell*>(data)->note_window_change();
  return FALSE;
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
  Window* window = window_of_widget(*static_cast<Shell*>(data), widget);
  if (window == nullptr) return FALSE;
  // The event's size, not the window's: GTK gives the window its new size only at the
  // next layout, after this signal.
  NormalGeometry g;
  g.width = event->width;
  g.height = event->height;
  int x = 0, y = 0;
  gtk_window_get_position(window->gtk, &x, &y);
  g.x = x;
  g.y = y;
  if (window->geometry && (window->geometry->width != g.width || window->geometry->height != g.height)) {
    window->before = window->geometry;
  }
  window->geometry = g;
  if (!window->maximized && !window->fullscreen) window->normal = g;
  static_cast<Shell*>(data)->note_window_change();
  return FALSE;
}

// Files dropped on a window whose shell handling is on reach its page as the shell's
// own event, and the view does not open them.
void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint,
                  guint time, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  Window* window = shell->find_by_view(WEBKIT_WEB_VIEW(widget));
  if (window == nullptr || !window->config.drag_drop) return;
  gchar** uris = gtk_selection_data_get_uris(selection);
  if (uris == nullptr) return;
  nlohmann::json paths = nlohmann::json::array();
  for (gchar** u = uris; *u != nullptr; ++u) {
    gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
    if (path != nullptr) paths.push_back(path);
    g_free(path);
  }
  g_strfreev(uris);
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  gtk_drag_finish(context, TRUE, FALSE, time);
  shell->deliver_event_to(window->config.label, "shell:drag-drop", nlohmann::json{{"paths", paths}}.dump());
}

}  // namespace

WebKitWebView* create_web_view(Shell& shell, Window& window, WebKitWebContext* context) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The video server's address and secret reach the program's own pages only: no view
  // ever navigates elsewhere.
  if (std::string base = shell.video_base_url(); !base.empty()) {
    std::string source = "window.__tunevaneVideoBase = " + nlohmann::json(base).dump() + ";";
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // With no developer tools, the terminal is where a page's failures (a listener that
  // threw, a view that could not start) can be read.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  // The host's window is forms and lists, drawn well enough on the CPU. Its layers cost
  // ~150 MiB of textures with a long show, and on a machine without a GPU driver two cores
  // for seconds at every start; the screens the room watches keep the GPU.
  if (window.config.label == "main")
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &shell);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog_signal), &shell);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &shell);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data), &shell);
  (void)window;
  return view;
}

// GTK destroys "main" itself once its close goes ahead; the record must not keep the
// freed widgets, or a late second launch or event drain would reach them.
void on_destroyed(GtkWidget* widget, gpointer data) {
  Window* window = window_of_widget(*static_cast<Shell*>(data), widget);
  if (window == nullptr) return;
  window->gtk = nullptr;
  window->view = nullptr;
}

void connect_window_signals(Shell& shell, Window& window) {
  g_signal_connect(window.gtk, "destroy", G_CALLBACK(on_destroyed), &shell);
  g_signal_connect(window.gtk, "delete-event", G_CALLBACK(on_delete), &shell);
  g_signal_connect(window.gtk, "window-state-event", G_CALLBACK(on_window_state), &shell);
  g_signal_connect(window.gtk, "configure-event", G_CALLBACK(on_configure), &shell);
}

void load_front_end(Shell& shell, Window& window) {
  std::string uri = shell.context().dev_frontend ? shell.context().dev_url + window.config.document
                                                 : std::string(kAppOrigin) + "/" + window.config.document;
  webkit_web_view_load_uri(window.view, uri.c_str());
}

void Shell::handle_app_request(WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  Window* window = view ? find_by_view(view) : nullptr;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  auto routed = route_app_request(webkit_uri_scheme_request_get_uri(request), webkit_uri_scheme_request_get_path(request),
                                  method ? std::optional<std::string_view>(method) : std::nullopt);
  if (auto* refusal = std::get_if<SchemeRefusal>(&routed)) return refuse(request, *refusal);
  if (auto* asset = std::get_if<AssetRequest>(&routed)) return serve_asset(*this, request, window, std::move(asset->key));
  // Commands are answered only for the front end's own pages in the program's windows.
  if (window == nullptr || !shows_own_page(view, context_)) {
    return refuse(request, bridge_refusal(403, "commands are answered only for the program's own pages"));
  }
  handle_bridge_call(request, *window, std::move(std::get<BridgeRoute>(routed).command));
}

void Shell::handle_bridge_call(WebKitURISchemeRequest* request, Window& window, std::string command) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  Result<app::RawBytes> body = read_body(request);
  if (!body.ok()) return refuse(request, bridge_refusal(400, body.error()));
  const char* type = headers ? soup_message_headers_get_content_type(headers, nullptr) : nullptr;
  auto read = read_bridge_call(std::move(command), type ? std::optional<std::string_view>(type) : std::nullopt,
                               request_headers(headers), std::move(*body));
  if (auto* refusal = std::get_if<SchemeRefusal>(&read)) return refuse(request, *refusal);
  BridgeCall& call = std::get<BridgeCall>(read);
  auto pending = std::make_shared<PendingRequest>(request);
  auto reply = [pending](const app::WebViewRef&, std::string_view, app::InvokeResponse response, uint32_t, uint32_t) {
    // WebKit is served on the main thread only; a task's answer goes there first.
    post_to_main([pending, response = std::move(response)]() mutable { finish_answer(pending, std::move(response)); });
  };
  app::Invocation invocation = app::make_invocation(app::WebViewRef{window.config.label, window.view}, call.command,
                                                    std::move(call.payload), call.callback, call.error, reply);
  invocation.message.headers = std::move(call.headers);
  const std::string& name = invocation.message.command;
  if (is_shell_command(name)) {
    Status allowed = check_shell_command(context_.grants, name, window.config.label, true);
    if (!allowed.ok()) return app::answer_error(invocation.responder, allowed.error());
    return run_shell_command(*this, window, std::move(invocation));
  }
  app::Responder responder = invocation.responder;
  const std::string not_found = app::command_not_found_text(name);
  if (!app::invoke_handler(*app_, std::move(invocation))) app::answer_error(responder, not_found);
}

}  // namespace tunevane::shell
