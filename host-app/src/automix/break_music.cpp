/*
 * Starts, resumes, plays, skips and stops break music. The commands read the playlist from the
 * database, take a status of runner, decks and resume point, and from that resume the stored
 * place, plan a fresh set or leave the decks as they are. The shared state sits in DjHostState
 * under several mutexes; this code takes them one after another, copies or resets what it needs,
 * and lets go before it starts a set or sends an engine command.
 */
#include "host-app/automix/break_music.hpp"

#include <algorithm>
#include <system_error>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "common/log.hpp"
#include "dj-engine/automix/planner.hpp"
#include "host-app/app.hpp"
#include "host-app/automix/candidates.hpp"
#include "host-app/automix/controls.hpp"
#include "host-app/automix/runner.hpp"
#include "host-app/command_call.hpp"
#include "host-app/dj/beat_sync.hpp"
#include "host-app/dj/dj_host.hpp"
#include "host-app/states/completion_settings.hpp"

namespace tunevane::app {
namespace {

constexpr const char* kEmptyPlaylist =
    "The break playlist is empty \u2014 choose a break-music folder on the DJ tab and make it the break playlist";

// Null stands for both no engine and a stopped one. The returned shared_ptr keeps the engine alive
// after the lock is gone, even if the state drops its own.
std::shared_ptr<DjEngineHandle> running_engine(DjHostState& dj) {
  std::lock_guard lock(dj.engine_mutex);
  if (dj.engine && dj.engine->running()) return dj.engine;
  return nullptr;
}

// Track list and place go under one lock, so no reader finds one without the other.
void clear_resume_point(DjHostState& dj) {
  std::lock_guard lock(dj.automix_resume_mutex);
  dj.automix_resume.reset();
  dj.automix_resume_place.reset();
}

// True when a deck plays the track the stopped set was interrupted on.
bool interrupted_track_playing(DjHostState& dj) {
  // Copied out first, so the resume mutex is free again before the engine is asked.
  std::optional<std::string> interrupted;
  {
    std::lock_guard lock(dj.automix_resume_mutex);
    if (dj.automix_resume_place) interrupted = dj.automix_resume_place->path;
  }
  std::shared_ptr<DjEngineHandle> engine = running_engine(dj);
  if (!interrupted || !engine) return false;
  const dj::EngineSnapshot snap = engine->snapshot();
  return std::any_of(snap.decks.begin(), snap.decks.end(), [&](const dj::DeckSnapshot& d) {
    // The same file merely loaded or paused on a deck does not count.
    return d.state == dj::DeckPlayState::playing && d.track && d.track->source_key == *interrupted;
  });
}

Outcome plan_answer(Result<dj::AutomixPlan> plan) {
  if (!plan.ok()) return Outcome::error(plan.error());
  return JsonText{dj::automix_plan_json(*plan)};
}

// Gives "1 track", but "0 tracks" and "2 tracks".
std::string track_count(std::size_t n) { return fmt::format("{} track{}", n, n == 1 ? "" : "s"); }

Result<std::vector<std::string>> break_paths(CommandCall& call) {
  return read_break_playlist_paths(catalog_db_path(call.app()));
}

// Without settings the length is 0, which flowgap_stop_with_fade takes as a pause at once.
double crossfade_length(App& app) {
  auto completion = app.states().get<CompletionSettings>();
  if (!completion) return 0.0;
  std::lock_guard lock(completion->mutex);
  return completion->crossfade_secs;
}

// The resume point is dropped before anything can fail, so even a start that ends in an error
// leaves nothing to resume. With replan set, the playlist is not read here but left to
// replan_before_start.
Outcome automix_start(CommandCall& call) {
  auto dj = call.state<DjHostState>();
  clear_resume_point(*dj);
  const std::optional<std::string> start_with = call.optional_arg<std::string>("startWith");
  if (call.optional_arg<bool>("replan").value_or(false))
    return plan_answer(replan_before_start(call.app(), dj, start_with));
  auto paths = break_paths(call);
  if (!paths.ok()) return Outcome::error(paths.error());
  return plan_answer(spawn_automix_runner(call.app(), dj, *paths, start_with));
}

// Unlike automix_start, this keeps the resume point until the new set has a plan, so a failed
// resume can be tried again.
Outcome automix_resume(CommandCall& call) {
  auto dj = call.state<DjHostState>();
  if (!automix_resume_stored(*dj)) return Outcome::error("Nothing to resume \u2014 start a set first");
  auto paths = break_paths(call);
  if (!paths.ok()) return Outcome::error(paths.error());
  auto plan = resume_break_set(call.app(), dj, *paths, call.optional_arg<std::string>("startWith"));
  if (plan.ok()) clear_resume_point(*dj);
  return plan_answer(std::move(plan));
}

// The cases are tried in order: runner active, deck playing, empty playlist, resume point, fresh
// set. Music that already plays is thus reported as playing even if the playlist has been emptied
// meanwhile.
Outcome flowgap_play(CommandCall& call) {
  auto dj = call.state<DjHostState>();
  auto paths = break_paths(call);
  if (!paths.ok()) return Outcome::error(paths.error());
  const FlowgapStatus status = flowgap_status_flags(*dj);
  if (status.automix_running) return std::string("Break music is already playing");
  if (status.deck_playing) {
    // A stopped set's track still playing (the stop's fade under way) had nothing after
    // it: the set goes on with it, on the deck that plays it, and the fade gives way.
    if (!paths->empty() && status.resume_available && interrupted_track_playing(*dj)) {
      auto resumed = resume_break_set(call.app(), dj, *paths, std::nullopt);
      // Only after the call, which reads the resume point, and on failure too, so the next play
      // does not try the same place again.
      clear_resume_point(*dj);
      if (resumed.ok()) return fmt::format("Break music resumed ({})", track_count(resumed->tracks.size()));
      // The set did not go on, but the deck still plays; ending the fade keeps it from being
      // paused.
      end_master_fade_for_new_music(*dj);
      return Outcome::error(resumed.error());
    }
    // The decks play on; a fade-out under way must not pause them at its end.
    end_master_fade_for_new_music(*dj);
    return std::string("Break music is already playing");
  }
  if (paths->empty()) return Outcome::error(kEmptyPlaylist);
  if (status.resume_available) {
    auto resumed = resume_break_set(call.app(), dj, *paths, std::nullopt);
    clear_resume_point(*dj);
    // A failed resume is not reported: control falls through to a fresh set, and only that one's
    // error reaches the caller.
    if (resumed.ok()) return fmt::format("Break music resumed ({})", track_count(resumed->tracks.size()));
  }
  auto started = replan_before_start(call.app(), dj, std::nullopt);
  if (!started.ok()) return Outcome::error(started.error());
  return fmt::format("Break music started ({})", track_count(started->tracks.size()));
}

// The track after the playing one in the playlist, wrapping; the first otherwise.
std::string track_after(const std::vector<std::string>& paths, const std::optional<std::string>& playing) {
  if (playing) {
    auto it = std::find(paths.begin(), paths.end(), *playing);
    if (it != paths.end() && it + 1 != paths.end()) return *(it + 1);
  }
  // The list must not be empty, which flowgap_skip checks first. With A, B, C, playing B gives C;
  // playing C, an unlisted track or nothing gives A.
  return paths.front();
}

// With a runner this only leaves a request for it; without one it starts a new set at the next
// track.
Outcome flowgap_skip(CommandCall& call) {
  auto dj = call.state<DjHostState>();
  auto paths = break_paths(call);
  if (!paths.ok()) return Outcome::error(paths.error());
  const FlowgapStatus status = flowgap_status_flags(*dj);
  if (status.automix_running) {
    // The runner may have gone since the status was taken, so the request can still find none.
    if (!raise_skip_request(*dj)) return Outcome::error("Automix is not running");
    return std::string("Skipping to the next break track");
  }
  if (paths->empty()) return Outcome::error(kEmptyPlaylist);
  // Worked out from the status taken above, so pausing the decks next does not lose which track
  // was playing.
  const std::string start = track_after(*paths, status.playing_path);
  if (status.deck_playing)
    if (auto engine = current_engine_handle(*dj); engine.ok()) (void)(*engine)->send(dj::engine_cmd::PauseAll{});
  clear_resume_point(*dj);
  auto started = replan_before_start(call.app(), dj, start);
  if (!started.ok()) return Outcome::error(started.error());
  return std::string("Break music started at the next track");
}

Outcome flowgap_stop(CommandCall& call) {
  auto dj = call.state<DjHostState>();
  const double fade = crossfade_length(call.app());
  // Two separate statements on purpose: joined in one `||` expression, a runner that was stopped
  // would keep the fade from being started.
  const bool stopped = stop_automix_runner(*dj);
  const bool faded = flowgap_stop_with_fade(dj, fade);
  return std::string(stopped || faded ? "Break music stopped (fading out)" : "No break music is playing");
}

}  // namespace

// Each part is read under its own lock, one after the other, so the parts may be moments apart.
// Callers must cope with a runner or deck that has changed since.
FlowgapStatus flowgap_status_flags(DjHostState& dj) {
  FlowgapStatus status;
  {
    std::lock_guard lock(dj.automix_runner_mutex);
    status.automix_running = dj.automix_runner && dj.automix_runner->running();
  }
  if (std::shared_ptr<DjEngineHandle> engine = running_engine(dj)) {
    const dj::EngineSnapshot snap = engine->snapshot();
    const bool a = snap.decks[0].state == dj::DeckPlayState::playing;
    const bool b = snap.decks[1].state == dj::DeckPlayState::playing;
    std::array<std::optional<std::string>, 2> paths;
    {
      std::lock_guard lock(dj.deck_paths_mutex);
      paths = dj.deck_paths;
    }
    // When both decks play, deck 0 gives the path if it has one, else deck 1. If deck 0 plays
    // alone without a known path, playing_path stays empty although deck_playing is true.
    if (a && paths[0]) {
      status.playing_path = paths[0];
    } else if (b) {
      status.playing_path = paths[1];
    }
    status.deck_playing = a || b;
  }
  status.resume_available = automix_resume_stored(dj);
  return status;
}

// Keeps the playlist's order. From A, B, C, D with A and B played and B to keep, B, C, D remain.
// If nothing remains, the whole playlist comes back, so the set can start over.
std::vector<std::string> unplayed_break_tracks(DjHostState& dj, const std::vector<std::string>& paths,
                                               const std::optional<std::string>& keep) {
  std::unordered_set<std::string> played;
  {
    std::lock_guard lock(dj.automix_tracks_mutex);
    played.insert(dj.automix_tracks.begin(), dj.automix_tracks.end());
  }
  std::vector<std::string> out;
  for (const std::string& p : paths)
    if ((keep && p == *keep) || !played.count(p)) out.push_back(p);
  return out.empty() ? paths : out;
}

// Gathers place and played tracks from the shared state, settles the first track and the list, and
// spawns the runner. It leaves the resume point standing; each caller clears it by its own rule.
Result<dj::AutomixPlan> resume_break_set(App& app, const std::shared_ptr<DjHostState>& dj,
                                         const std::vector<std::string>& paths,
                                         const std::optional<std::string>& start_with) {
  AutomixResumeFrom from;
  {
    std::lock_guard lock(dj->automix_resume_mutex);
    from.place = dj->automix_resume_place;
  }
  {
    std::lock_guard lock(dj->automix_tracks_mutex);
    from.played = dj->automix_tracks;
  }
  // The interrupted track goes on first, from its place, wherever the playlist has it.
  std::optional<std::string> first = start_with;
  // A start track named by the caller wins. The interrupted one is taken only while the playlist
  // still lists it.
  if (!first && from.place && std::find(paths.begin(), paths.end(), from.place->path) != paths.end())
    first = from.place->path;
  // The first track is passed as the one to keep, since the interrupted track may itself be among
  // those already played.
  std::vector<std::string> list = unplayed_break_tracks(*dj, paths, first);
  // The first track does not count as played, because it is about to go on again. With A and B
  // both played and B first, not everything counts as played, so the played list is handed on
  // whole and B alone is the list.
  const auto played = [&](const std::string& p) {
    return std::find(from.played.begin(), from.played.end(), p) != from.played.end() && (!first || p != *first);
  };
  // Every track played: the playlist starts over, and nothing counts as played yet.
  if (std::all_of(paths.begin(), paths.end(), played)) from.played.clear();
  // Only a start track from outside the playlist gets here; one that is listed was already kept
  // above.
  if (first && std::find(list.begin(), list.end(), *first) == list.end()) list.insert(list.begin(), *first);
  return spawn_automix_runner(app, dj, list, first, from);
}

// True when a playing deck was paused or a fade begun; false when there was no running engine or
// no deck playing.
bool flowgap_stop_with_fade(const std::shared_ptr<DjHostState>& dj, double fade_secs) {
  std::shared_ptr<DjEngineHandle> engine = running_engine(*dj);
  if (!engine) return false;
  const dj::EngineSnapshot snap = engine->snapshot();
  if (snap.decks[0].state != dj::DeckPlayState::playing && snap.decks[1].state != dj::DeckPlayState::playing)
    return false;
  // Written as a negation so that NaN, for which each comparison is false, also pauses at once.
  if (!(fade_secs > 0)) {
    (void)engine->send(dj::engine_cmd::PauseAll{});
    return true;
  }
  // Claimed before the thread exists, starting from the gain in a fresh snapshot rather than from
  // full level.
  MasterFadeOut fade = claim_master_fade_out(dj, fade_secs, engine->snapshot().master_gain);
  try {
    // The lambda holds its own copy of the fade, since this function returns while the thread is
    // still at work.
    dj->fade_threads.spawn([fade] { master_fade_out_thread(fade); });
  } catch (const std::system_error& e) {
    // Without its thread the fade cannot run; the music stops at once instead.
    log("dj-automix: failed to start the fade-out: {}", e.what());
    (void)engine->send(dj::engine_cmd::PauseAll{});
    // The fade was already claimed above, so it is given up again; no thread is there to finish
    // it.
    end_master_fade_for_new_music(*dj);
  }
  return true;
}

// The four commands that read the playlist or plan a set are registered as blocking; flowgap_stop
// does neither.
void install_automix_runner_commands(CommandBodies& bodies) {
  bodies.set_blocking("automix_start", automix_start);
  bodies.set_blocking("automix_resume", automix_resume);
  bodies.set_blocking("flowgap_play", flowgap_play);
  bodies.set_blocking("flowgap_skip", flowgap_skip);
  bodies.set_now("flowgap_stop", flowgap_stop);
  install_automix_control_commands(bodies);
}

}  // namespace tunevane::app
