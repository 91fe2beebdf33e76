// A phone's browser in the test's own process: a WebKitGTK view in a window of a phone's
// width under Xvfb, with a storage of its own, so two phones do not share a name.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>

#include "shell_fixture.hpp"

namespace tunevane::e2e {

class PhoneView {
 public:
  PhoneView(const std::string& url, int width = 360, int height = 740) {
    context_ = webkit_web_context_new_ephemeral();
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context_));
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    webkit_web_view_load_uri(view_, url.c_str());
  }
  ~PhoneView() {
    gtk_widget_destroy(window_);
    g_object_unref(context_);
  }
  PhoneView(const PhoneView&) = delete;
  PhoneView& operator=(const PhoneView&) = delete;

  // The JSON text an async function body returns in the page, or its error.
  std::string run(const std::string& body) {
    auto out = std::make_shared<std::optional<std::string>>();
    auto* keep = new std::shared_ptr<std::optional<std::string>>(out);
    webkit_web_view_call_async_javascript_function(
        view_, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<std::optional<std::string>>> slot(
              static_cast<std::shared_ptr<std::optional<std::string>>*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value == nullptr) {
            **slot = std::string("error: ") + (error ? error->message : "the script failed");
            if (error) g_error_free(error);
            return;
          }
          char* json = jsc_value_to_json(value, 0);
          **slot = json ? json : "null";
          g_free(json);
          g_object_unref(value);
        },
        keep);
    pump_until([&] { return out->has_value(); });
    return out->value_or("timed out");
  }

  nlohmann::json value(const std::string& expression) {
    return nlohmann::json::parse(run("return " + expression), nullptr, false);
  }
  bool wait_value(const std::string& expression, const nlohmann::json& expected) {
    return pump_until([&] { return value(expression) == expected; });
  }
  // A press of a finger on the element `selector` at its middle, held for `hold`; false
  // when the page has no such element in view.
  bool press(const std::string& selector, std::chrono::milliseconds hold = std::chrono::milliseconds(150)) {
    const nlohmann::json where = value("(() => { const e = document.querySelector(" + nlohmann::json(selector).dump() +
                                       "); if (!e) return null; const r = e.getBoundingClientRect();"
                                       " return [r.left + r.width / 2, r.top + r.height / 2, r.width]; })()");
    if (!where.is_array() || where[2].get<double>() <= 0) return false;
    press_pointer(GTK_WIDGET(view_), where[0].get<double>(), where[1].get<double>(), hold);
    return true;
  }
  void press_key(guint keyval, guint modifiers = 0) {
    tunevane::e2e::press_key(window_, GTK_WIDGET(view_), keyval, modifiers);
  }

 private:
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
};

}  // namespace tunevane::e2e
