// Plays a planned set of break tracks on the DJ engine by itself. The "dj-automix" thread
// ticks every 100 ms: it reads the engine's snapshot, decides under its session's lock and
// acts after releasing it; each track load runs on a short "dj-automix-load" thread. The
// start and the stop run on command threads. Lock order: the runner slot of DjHostState,
// then a runner's session or its track-info map, never those two together.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "catalog/dj_library_store.hpp"
#include "common/result.hpp"
#include "dj-engine/automix/automix_session.hpp"
#include "dj-engine/automix/planner.hpp"
#include "host-app/event_sink.hpp"
#include "host-app/states/dj_host_state.hpp"

namespace tunevane::app {

class App;

// The tracks a stopped set can go on with: the interrupted one first, each path once.
using AutomixResumePoint = std::vector<std::string>;

// What the runner thread, its load threads and the commands share.
struct AutomixShared {
  std::mutex session_mutex;
  dj::AutomixSession session;
  std::mutex tracks_mutex;
  std::map<std::string, dj::PlanTrack> tracks;  // path -> what the status shows of it
};

// What the runner's threads work with. The DJ state is held weakly: it owns the runner.
struct AutomixRunnerContext {
  std::string db_path;
  std::shared_ptr<EventSink> events;
  std::weak_ptr<DjHostState> dj;
  std::shared_ptr<DjEngineHandle> engine;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<AutomixShared> shared = std::make_shared<AutomixShared>();
  DjClock clock;
  // The tracks the set this one resumed had played, so a set resumed again leaves none
  // of them out of what has been played.
  std::vector<std::string> played_before;
};

// What a resumed set takes over from the stopped one: the tracks that one played and the
// place of its interrupted track (used when the set starts with that track).
struct AutomixResumeFrom {
  std::vector<std::string> played;
  std::optional<AutomixPlace> place;
};

// The contents of the runner slot. Dropping it stops and joins its thread.
struct AutomixRunner {
  AutomixRunnerContext context;
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;

  // Any thread. False once the thread has ended by itself (the engine stopped).
  bool running() const { return !finished->load(); }
  void stop_and_join();
  ~AutomixRunner();
};

// Blocking-pool thread. Plans `paths` in their order (starting with `start_with` when
// given) and starts the runner over them. Refuses a second runner before it plans.
Result<dj::AutomixPlan> spawn_automix_runner(App& app, const std::shared_ptr<DjHostState>& dj,
                                             const std::vector<std::string>& paths,
                                             const std::optional<std::string>& start_with,
                                             const std::optional<AutomixResumeFrom>& from = std::nullopt);
// Re-plans the break playlist (only logged when that fails), then starts over it.
Result<dj::AutomixPlan> replan_before_start(App& app, const std::shared_ptr<DjHostState>& dj,
                                            const std::optional<std::string>& start_with);

// The re-plan that writes a planned order into the break playlist; the plan commands
// provide it. Set once at start-up.
using AutomixReplanner =
    std::function<Status(App&, const std::shared_ptr<DjHostState>&, const std::optional<std::string>& start_with)>;
void set_automix_replanner(AutomixReplanner replanner);

// Any thread. Takes the runner out, saves the resume point, ends the thread and emits the
// idle status. False when there was none.
bool stop_automix_runner(DjHostState& dj);
// The stop in two halves, for a caller that must not wait for the thread under its own
// lock: the first takes the runner out, saves the resume point and raises the stop flag;
// the second joins the thread and emits the idle status.
std::shared_ptr<AutomixRunner> take_automix_runner(DjHostState& dj);
void finish_automix_stop(DjHostState& dj, std::shared_ptr<AutomixRunner> runner);

// Saves the tracks played before the one heard now and the resume point of `shared`,
// with that track's place. Mid-mix, the track heard now is the one the crossfader has
// passed the middle towards.
void capture_automix_resume_point(DjHostState& dj, const AutomixRunnerContext& context);

// What a running set would leave if it stopped now, without stopping it: the tracks
// played, the resume list and the place (the autosave keeps them with the show).
struct AutomixStopPoint {
  std::vector<std::string> played;
  AutomixResumePoint remaining;
  std::optional<AutomixPlace> place;
};
AutomixStopPoint automix_stop_point(DjHostState& dj, const AutomixRunnerContext& context);

// The status of the set now: the running set's, else the idle one (resumable or not).
std::string automix_status_json(DjHostState& dj);

// Carries out the actions in order: engine commands (a refusal is ignored), beat syncs,
// loads on threads of their own, publications.
void apply_automix_actions(const AutomixRunnerContext& context, const std::vector<dj::AutomixAction>& actions);

// The body of the "dj-automix" thread.
void automix_runner_loop(AutomixRunnerContext context, std::shared_ptr<std::atomic<bool>> finished);

// The "automix-state" payloads.
std::string automix_idle_status_json(bool resumable, const std::optional<std::string>& error = std::nullopt);
void emit_automix_state(EventSink& events, const std::string& status_json);
void publish_automix_state(EventSink& events, AutomixShared& shared, const std::optional<std::string>& error);
bool automix_resume_stored(DjHostState& dj);

// Any thread. A fresh analysis of `path` reaches the running set, if any: the track's
// entry takes the new tempo, grid, key and length (keeping its names), a transition not
// yet under way towards or from it is planned again, and "automix-state" shows it.
void apply_analysis_to_automix(DjHostState& dj, const std::string& path, const catalog::TrackAnalysis& row);

// Any thread. Whether the slot holds a runner whose thread lives.
bool automix_runner_alive(DjHostState& dj);

// Any thread. The path of the track a runner in the slot plays, or none.
std::optional<std::string> automix_current_path(DjHostState& dj);
// Any thread. The name of the track a live runner plays ("Artist - Title", or the title
// alone), as the phones show it; empty while no set plays.
std::string automix_current_name(DjHostState& dj);

}  // namespace tunevane::app
