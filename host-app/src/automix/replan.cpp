/*
 * Brings a set that is under way in line with the playlist as it is now stored, after dropping the
 * saved undo order. The candidates load without the runner lock, which is then taken again and the
 * slot checked anew.
 */
#include "host-app/automix/replan.hpp"

#include "host-app/app.hpp"
#include "host-app/automix/candidates.hpp"
#include "host-app/automix/runner.hpp"
#include "host-app/dj/dj_host.hpp"

namespace tunevane::app {

void refresh_automix_plan(App& app) {
  // The app's own DJ state, which is the process's one outside tests.
  std::shared_ptr<DjHostState> dj = app.states().get<DjHostState>();
  if (!dj) return;
  {
    std::lock_guard lock(dj->automix_undo_plan_mutex);
    dj->automix_undo_plan.reset();
  }
  {
    std::lock_guard lock(dj->automix_runner_mutex);
    if (!dj->automix_runner) return;
  }
  auto paths = read_break_playlist_paths(catalog_db_path(app));
  if (!paths.ok()) return;
  CandidateLoad loaded = load_automix_candidates(app, *dj, *paths);

  // Held to the end, so no stop can take the runner out while shared is in use.
  std::lock_guard lock(dj->automix_runner_mutex);
  if (!dj->automix_runner) return;
  AutomixShared& shared = *dj->automix_runner->context.shared;
  {
    // Filled before the session changes, so a status built from the new order finds its track
    // details.
    std::lock_guard tracks_lock(shared.tracks_mutex);
    for (const dj::AutomixCandidate& c : loaded.candidates)
      shared.tracks.insert_or_assign(c.filepath, dj::plan_track_from_candidate(c));
  }
  {
    std::lock_guard session_lock(shared.session_mutex);
    dj::replan_automix_session(shared.session, loaded.candidates);
  }
  publish_automix_state(*dj->automix_runner->context.events, shared, std::nullopt);
}

}  // namespace tunevane::app
