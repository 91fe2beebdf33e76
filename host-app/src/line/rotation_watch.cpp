/*
 * Runs a background thread that checks the line's singers at a fixed period and reports expired
 * pauses and departure alerts as app events. Each pass gathers its report under the show's lock
 * and sends it out afterwards. The clock, the sleep and the server notice can be replaced through
 * the options.
 */
#include "host-app/rotation_watch.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <system_error>
#include <thread>

#include "common/json_writer.hpp"
#include "common/log.hpp"
#include "host-app/event_names.hpp"

namespace tunevane::app {

namespace {

// std::this_thread::sleep_for resumes after a signal for the time that is left.
bool sleep_period(std::chrono::seconds period) {
  std::this_thread::sleep_for(period);
  // Always true, so with this sleep only the end of the app stops the loop; a replacement can
  // return false to stop it.
  return true;
}

// {"singer_id", "name"} in that order; a name that is not UTF-8 cannot break the text.
std::string alert_json(const rotation::DepartureAlert& alert) {
  JsonWriter w;
  w.begin_object();
  w.key("singer_id").string_value(alert.singer.to_string());
  w.key("name").string_value(alert.name);
  w.end_object();
  return w.take();
}

std::string names_json(const std::vector<std::string>& names) {
  JsonWriter w;
  w.begin_array();
  for (const auto& name : names) w.string_value(name);
  w.end_array();
  return w.take();
}

}  // namespace

rotation::PresenceReport run_rotation_watch_pass(App& app, LineShowState& show, const RotationWatchOptions& options) {
  // Declared outside the block so that it outlives the lock and can be sent unlocked.
  rotation::PresenceReport report;
  {
    std::lock_guard lock(show.mutex);
    report = rotation::watch_presence(show.show, options.now ? options.now() : utc_now());
  }
  // The show is unlocked from here on: the server state's lock is never taken inside it.
  if (!report.expired_names.empty()) {
    log("Pause expired for: {}", fmt::join(report.expired_names, ", "));
    app.emit_json_text(kSingersPauseExpiredEvent, names_json(report.expired_names));
    if (options.send_pause_expired) {
      // The event above goes out even when no server state exists; only the server notice is
      // skipped.
      if (auto server = app.states().get<LocalServerState>()) {
        std::lock_guard lock(server->mutex);
        options.send_pause_expired(*server, report.expired_names);
      }
    }
  }
  for (const auto& alert : report.alerts) {
    const std::string object = alert_json(alert);
    log("Departure alert: {}", object);
    app.emit_json_text(kSingerDepartureAlertEvent, object);
  }
  return report;
}

void rotation_watch_loop(std::weak_ptr<App> app, std::shared_ptr<LineShowState> show, RotationWatchOptions options) {
  auto sleep = options.sleep ? options.sleep : sleep_period;
  // Sleeping comes first, so the first pass runs one full period after the start.
  while (sleep(rotation::kPresenceWatchPeriod)) {
    // The strong reference lasts for one pass only. During the sleep the thread holds just a weak
    // one, so it does not keep the app alive, while the show stays alive through its shared
    // pointer.
    std::shared_ptr<App> running = app.lock();
    if (!running) return;
    run_rotation_watch_pass(*running, *show, options);
  }
}

Status start_rotation_watch(const AppHandle& app, std::shared_ptr<LineShowState> show, RotationWatchOptions options) {
  try {
    // Detached, so nobody joins it. If the system cannot create the thread, the constructor throws
    // and the caller gets an error status.
    std::thread(rotation_watch_loop, std::weak_ptr<App>(app), std::move(show), std::move(options)).detach();
  } catch (const std::system_error& e) {
    return Error{fmt::format("could not start the presence watcher: {}", e.what())};
  }
  return ok_status();
}

}  // namespace tunevane::app
