// The presence watcher: a background thread that looks at the live show every 30 s,
// reports pauses that ran out ("singers-pause-expired", and "pause_expired" to the
// phones) and phones away too long ("singer-departure-alert"). It marks what it reports
// in the show, so each is reported once, also across restarts; it never moves anyone.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "common/time.hpp"
#include "host-app/app.hpp"
#include "host-app/states/line_show_state.hpp"
#include "host-app/states/local_server_state.hpp"
#include "rotation-engine/presence_watch.hpp"

namespace tunevane::app {

struct RotationWatchOptions {
  // The current UTC time; the system clock when empty.
  std::function<UtcTime()> now;
  // Waits one period before each pass and returns true, or returns false to end the
  // loop. Empty: sleeps the whole period (resuming after signals) and never ends.
  std::function<bool(std::chrono::seconds)> sleep;
  // Puts one "pause_expired" message per name on every host link that exists, never
  // waiting; called with the server state locked and the show unlocked. Empty until
  // the host links are built: nothing is sent.
  std::function<void(LocalServerState& locked, const std::vector<std::string>& names)> send_pause_expired;
};

// One pass: marks and collects under the show's lock, then (with no lock held) writes the
// diagnostic lines, emits the events and hands the names to the host links. Any thread.
rotation::PresenceReport run_rotation_watch_pass(App& app, LineShowState& show, const RotationWatchOptions& options);

// The thread body: a pass after every period, for as long as the application lives (it
// holds the application weakly, so the last owner ends it) and `sleep` says go on.
void rotation_watch_loop(std::weak_ptr<App> app, std::shared_ptr<LineShowState> show, RotationWatchOptions options);

// Starts the loop on a detached thread of its own. Fails when no thread can be started.
Status start_rotation_watch(const AppHandle& app, std::shared_ptr<LineShowState> show,
                            RotationWatchOptions options = {});

}  // namespace tunevane::app
