/*
 * Queues work on GLib's default main context at default priority, where it runs once in a later
 * turn and is then freed.
 */
#include "shell/main_loop.hpp"

#include <glib.h>

namespace tunevane::shell {

void post_to_main(std::function<void()> work) {
  auto* boxed = new std::function<void()>(std::move(work));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace tunevane::shell
