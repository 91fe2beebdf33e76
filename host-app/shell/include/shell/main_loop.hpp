// The one way other threads reach GTK: a closure posted to the GTK main loop. Any
// thread; the closure runs on the main thread, in posting order.
#pragma once

#include <functional>

namespace tunevane::shell {

void post_to_main(std::function<void()> work);

}  // namespace tunevane::shell
