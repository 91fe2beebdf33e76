/*
 * Turns the state of a break music set into a record for the saved session, and back. Saving asks
 * a running runner for its stop point, or else takes the stored resume point and the played
 * tracks. Restoring only fills that same state; playing on is a separate step that must come after
 * it, because resume_break_set reads the place and the played tracks from there.
 */
#include "host-app/automix/break_music_save.hpp"

#include "common/log.hpp"
#include "host-app/app.hpp"
#include "host-app/automix/break_music.hpp"
#include "host-app/automix/candidates.hpp"
#include "host-app/automix/runner.hpp"
#include "host-app/dj/dj_host.hpp"

namespace tunevane::app {
namespace {

// Where the stopped set's track stands now: on its deck, paused where the fade-out
// ended, when the deck still holds it; else where it was when the set stopped.
double place_now(DjHostState& dj, const AutomixPlace& place) {
  // A place brought back by restore_break_music names no deck, so its saved seconds stand.
  if (!place.deck) return place.position_secs;
  std::shared_ptr<DjEngineHandle> engine;
  {
    std::lock_guard lock(dj.engine_mutex);
    engine = dj.engine;
  }
  if (!engine || !engine->running()) return place.position_secs;
  // The mask keeps the index at 0 or 1, the two decks there are.
  const dj::DeckSnapshot deck = engine->snapshot().decks[*place.deck & 1];
  // Once another track is loaded, the deck's position says nothing about this one.
  if (deck.track && deck.track->source_key == place.path) return deck.position_secs;
  return place.position_secs;
}

}  // namespace

// Empty when there is nothing to go on with. A runner that is still stored but no longer running
// is treated as a stopped set.
std::optional<persistence::SavedBreakMusic> saved_break_music(DjHostState& dj) {
  std::shared_ptr<AutomixRunner> runner;
  {
    std::lock_guard lock(dj.automix_runner_mutex);
    // The copied pointer keeps the runner and its context alive after the lock, while the stop
    // point is read.
    runner = dj.automix_runner;
  }
  persistence::SavedBreakMusic saved;
  if (runner && runner->running()) {
    AutomixStopPoint point = automix_stop_point(dj, runner->context);
    if (point.remaining.empty()) return std::nullopt;
    saved.playing = true;
    saved.tracks = std::move(point.remaining);
    saved.played = std::move(point.played);
    saved.position_secs = point.place ? point.place->position_secs : 0.0;
    return saved;
  }
  std::optional<AutomixPlace> place;
  {
    std::lock_guard lock(dj.automix_resume_mutex);
    if (!dj.automix_resume || dj.automix_resume->empty()) return std::nullopt;
    saved.tracks = *dj.automix_resume;
    // Copied under the same lock as the tracks, so that both belong to the same stop.
    place = dj.automix_resume_place;
  }
  {
    std::lock_guard lock(dj.automix_tracks_mutex);
    saved.played = dj.automix_tracks;
  }
  // The position is meant for the first saved track. A place that names another track is ignored,
  // and front() is valid because an empty list returned above.
  if (place && place->path == saved.tracks.front()) saved.position_secs = place_now(dj, *place);
  return saved;
}

// An empty record changes nothing, which also keeps front() below valid.
void restore_break_music(DjHostState& dj, const persistence::SavedBreakMusic& saved) {
  if (saved.tracks.empty()) return;
  {
    std::lock_guard lock(dj.automix_resume_mutex);
    dj.automix_resume = saved.tracks;
    dj.automix_resume_place = AutomixPlace{saved.tracks.front(), std::nullopt, saved.position_secs};
  }
  std::lock_guard lock(dj.automix_tracks_mutex);
  dj.automix_tracks = saved.played;
}

// The playlist is read anew, so edits made since the save count. On either failure the resume
// point stays, and the set can still be resumed by command.
void play_on_restored_break_music(App& app, const std::shared_ptr<DjHostState>& dj,
                                  const persistence::SavedBreakMusic& saved) {
  if (!saved.playing || saved.tracks.empty()) return;
  Result<std::vector<std::string>> paths = read_break_playlist_paths(catalog_db_path(app));
  if (!paths.ok()) {
    log("dj-automix: the break music could not play on after the start: {}", paths.error());
    return;
  }
  Result<dj::AutomixPlan> resumed = resume_break_set(app, dj, *paths, std::nullopt);
  if (!resumed.ok()) {
    log("dj-automix: the break music could not play on after the start: {}", resumed.error());
    return;
  }
  // Cleared only now that the resumed set has read it; left standing, it would offer the old place
  // again.
  std::lock_guard lock(dj->automix_resume_mutex);
  dj->automix_resume.reset();
  dj->automix_resume_place.reset();
}

}  // namespace tunevane::app
