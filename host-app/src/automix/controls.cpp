/*
 * Steers an automix set that is already running: stop, skip, choose the next track, halt at once,
 * and report status. A skip only leaves a request in the shared session, while choosing a track
 * rewrites the playlist of deck 0 and then has the plan refreshed. The halt takes the runner out
 * of the shared state, joins its thread and applies the last actions itself. Where the runner
 * mutex and the session mutex are held together, the runner's comes first.
 */
#include "host-app/automix/controls.hpp"

#include <algorithm>

#include "catalog/dj_library_store.hpp"
#include "catalog/schema.hpp"
#include "dj-engine/automix/automix_session.hpp"
#include "host-app/app.hpp"
#include "host-app/automix/replan.hpp"
#include "host-app/automix/runner.hpp"
#include "host-app/command_call.hpp"
#include "host-app/dj/dj_host.hpp"
#include "host-app/dj/library/dj_library_commands.hpp"

namespace tunevane::app {
namespace {

constexpr const char* kNotRunning = "Automix is not running";

// When no runner was there to stop, the idle status is sent from here, so listeners still hear
// back.
Outcome automix_stop(CommandCall& call) {
  auto dj = call.state<DjHostState>();
  if (!stop_automix_runner(*dj))
    emit_automix_state(call.app().events(), automix_idle_status_json(automix_resume_stored(*dj)));
  return nullptr;
}

Outcome automix_skip_next(CommandCall& call) {
  if (!raise_skip_request(*call.state<DjHostState>())) return Outcome::error(kNotRunning);
  return nullptr;
}

// Takes the entry of `filepath` out and puts it right after `current`, or first when
// `current` is gone or was the only other entry. False when the path is not listed.
bool move_after_current(std::vector<catalog::DeckTrack>& list, const std::string& filepath,
                        const std::string& current) {
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& t) { return t.filepath == filepath; });
  if (it == list.end()) return false;
  catalog::DeckTrack moved = std::move(*it);
  list.erase(it);
  // Looked up only after the erase, which invalidates iterators at and behind the removed entry.
  auto cur = std::find_if(list.begin(), list.end(), [&](const auto& t) { return t.filepath == current; });
  // With A, B, C, D and B current, moving D gives A, B, D, C.
  list.insert(cur == list.end() ? list.begin() : cur + 1, std::move(moved));
  return true;
}

// Needs a running set, since "next" is measured from its current track; without one the playlist
// is left untouched.
Outcome automix_set_next(CommandCall& call) {
  auto dj = call.state<DjHostState>();
  const std::optional<std::string> current = automix_current_path(*dj);
  if (!current) return Outcome::error(kNotRunning);
  const std::string& filepath = call.arg<std::string>("filepath");
  auto conn = catalog::open_catalog_db(catalog_db_path(call.app()));
  if (!conn.ok()) return Outcome::error(conn.error());
  // Set from inside the edit: a path that is not listed returns the list unchanged and the write
  // still succeeds, so only this flag tells the cases apart.
  bool moved = false;
  // Through the library's serialised edit, so a track added meanwhile is never dropped.
  Status written = catalog::edit_deck_playlist(*conn, 0, [&](std::vector<catalog::DeckTrack> list) {
    moved = move_after_current(list, filepath, *current);
    return Result<std::vector<catalog::DeckTrack>>(std::move(list));
  });
  if (!written.ok()) return Outcome::error(written.error());
  if (!moved) return Outcome::error("Track is not on the break playlist");
  // Sent only after the write went through, so that listeners and the new plan read the new order.
  emit_deck_playlist_updated(call.app().events(), 0);
  refresh_automix_plan(call.app());
  return nullptr;
}

// Order matters throughout: take the runner, note the resume point, join the thread, then halt the
// session and send its actions.
Outcome automix_panic(CommandCall& call) {
  auto dj = call.state<DjHostState>();
  std::shared_ptr<AutomixRunner> runner;
  {
    std::lock_guard lock(dj->automix_runner_mutex);
    // The exchange lets just one caller have the runner; a second halt finds null and reports that
    // nothing runs. The local pointer keeps the context valid to the end.
    runner = std::exchange(dj->automix_runner, nullptr);
  }
  if (!runner) return Outcome::error(kNotRunning);
  AutomixRunnerContext& c = runner->context;
  // Before the halt, which changes the session this place is read from.
  capture_automix_resume_point(*dj, c);
  // The thread goes first: a tick it had decided before the halt would otherwise land
  // after it and play on the deck the halt just paused.
  runner->stop_and_join();
  if (auto engine = current_engine_handle(*dj); engine.ok()) {
    std::vector<dj::AutomixAction> actions;
    {
      std::lock_guard lock(c.shared->session_mutex);
      // The actions are worked out under the session lock but applied after it is released.
      actions = dj::halt_automix_session(c.shared->session, (*engine)->snapshot());
    }
    // A copy of the context, pointed at the engine in use now, which may no longer be the one the
    // runner started with.
    AutomixRunnerContext now = c;
    now.engine = *engine;
    apply_automix_actions(now, actions);
  }
  emit_automix_state(*c.events, automix_idle_status_json(automix_resume_stored(*dj)));
  if (dj->break_track_changed) dj->break_track_changed();
  return nullptr;
}

Outcome automix_get_status(CommandCall& call) { return JsonText{automix_status_json(*call.state<DjHostState>())}; }

Outcome automix_can_undo(CommandCall& call) {
  auto dj = call.state<DjHostState>();
  std::lock_guard lock(dj->automix_undo_plan_mutex);
  return dj->automix_undo_plan.has_value();
}

}  // namespace

// True means a runner was there, whatever the session made of the request. The runner mutex stays
// held, so automix_panic cannot take the runner away while its session is being changed.
bool raise_skip_request(DjHostState& dj) {
  std::lock_guard lock(dj.automix_runner_mutex);
  if (!dj.automix_runner) return false;
  AutomixShared& shared = *dj.automix_runner->context.shared;
  std::lock_guard session_lock(shared.session_mutex);
  (void)dj::request_automix_skip(shared.session);
  return true;
}

// automix_set_next opens and writes the database, hence its blocking registration.
void install_automix_control_commands(CommandBodies& bodies) {
  bodies.set_now("automix_stop", automix_stop);
  bodies.set_now("automix_skip_next", automix_skip_next);
  bodies.set_blocking("automix_set_next", automix_set_next);
  bodies.set_now("automix_panic", automix_panic);
  bodies.set_now("automix_can_undo", automix_can_undo);
  bodies.set_now("automix_get_status", automix_get_status);
}

}  // namespace tunevane::app
