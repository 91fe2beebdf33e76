// The desktop's file chooser as a test meets it: the dialog GTK puts up for a page's
// open or save, found among the program's windows while the GTK loop runs.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <thread>

namespace tunevane::e2e {

// The visible file chooser dialog, once one is up within `timeout`; null otherwise.
inline GtkWidget* wait_for_file_chooser(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    GtkWidget* chooser = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* w = all; w != nullptr; w = w->next)
      if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) chooser = GTK_WIDGET(w->data);
    g_list_free(all);
    if (chooser != nullptr || std::chrono::steady_clock::now() > deadline) return chooser;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace tunevane::e2e
