// Break music between singers: the one-touch Flowgap play, skip and stop, the automix
// start and resume, and the stop with a fade that a singer's turn uses too. Playing the
// break playlist is always automix; these hand it a list of paths or a re-plan. The
// commands run on the blocking pool, except flowgap_stop (the receiving thread).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "dj-engine/automix/planner.hpp"
#include "host-app/command_bodies.hpp"
#include "host-app/states/dj_host_state.hpp"

namespace tunevane::app {

class App;

struct FlowgapStatus {
  std::optional<std::string> playing_path;  // deck A's when it plays, else deck B's
  bool automix_running = false;
  bool deck_playing = false;
  bool resume_available = false;
};

// Any thread; each lock taken alone.
FlowgapStatus flowgap_status_flags(DjHostState& dj);

// `paths` in order without those the last stopped set played (except `keep`); all of
// them when that leaves none.
std::vector<std::string> unplayed_break_tracks(DjHostState& dj, const std::vector<std::string>& paths,
                                               const std::optional<std::string>& keep);

// Blocking-pool thread. Goes on with the stopped set: the playlist's tracks it has not
// played, the interrupted track first (or `start_with`) and from its place; what it
// played still counts as played.
Result<dj::AutomixPlan> resume_break_set(App& app, const std::shared_ptr<DjHostState>& dj,
                                         const std::vector<std::string>& paths,
                                         const std::optional<std::string>& start_with);

// Any thread; returns at once. Fades the master out over `fade_secs` on a thread of its
// own and then pauses both decks (at once for 0 or less). True when a deck was playing.
bool flowgap_stop_with_fade(const std::shared_ptr<DjHostState>& dj, double fade_secs);

// automix_start, automix_resume, automix_stop and the automix controls, flowgap_play,
// flowgap_skip and flowgap_stop.
void install_automix_runner_commands(CommandBodies& bodies);

}  // namespace tunevane::app
