/*
 * Runs an automatic set: a background thread looks at the engine about ten times a second, lets
 * the session decide, and turns the decisions into deck commands, track loads and status events.
 * spawn_automix_runner claims the slot in the DJ state, plans, starts the music and stores the
 * runner; take_automix_runner and then finish_automix_stop end it and leave a resume point.
 * Session and track details are shared with load threads and status readers, each behind its own
 * mutex. Where the runner mutex is needed too, it is taken first.
 */
#include "host-app/automix/runner.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "common/json_writer.hpp"
#include "common/log.hpp"
#include "host-app/app.hpp"
#include "host-app/automix/candidates.hpp"
#include "host-app/dj/beat_sync.hpp"
#include "host-app/dj/dj_host.hpp"
#include "host-app/dj/track_loading.hpp"
#include "host-app/event_names.hpp"

namespace tunevane::app {
namespace {

using namespace std::chrono_literals;
namespace act = dj::automix_action;
constexpr auto kTick = 100ms;

std::mutex& replanner_mutex() {
  static std::mutex m;
  return m;
}
AutomixReplanner& replanner_slot() {
  static AutomixReplanner r;
  return r;
}

// Clears the slot's "starting" mark on every way out of a start.
class StartingMark {
 public:
  explicit StartingMark(DjHostState& dj) : dj_(dj) {}
  ~StartingMark() {
    std::lock_guard lock(dj_.automix_runner_mutex);
    dj_.automix_runner_starting = false;
    dj_.automix_runner_start_cancelled = false;
  }
  StartingMark(const StartingMark&) = delete;
  StartingMark& operator=(const StartingMark&) = delete;

 private:
  DjHostState& dj_;
};

// Step 1 of a start: refuses while a runner lives or another start is under way; an
// ended runner is taken out (and joined after the lock) without a resume point.
Status claim_runner_slot(DjHostState& dj) {
  std::shared_ptr<AutomixRunner> ended;
  {
    std::lock_guard lock(dj.automix_runner_mutex);
    if (dj.automix_runner_starting || (dj.automix_runner && dj.automix_runner->running()))
      return Error{"Automix is already running"};
    ended = std::exchange(dj.automix_runner, nullptr);
    dj.automix_runner_starting = true;
    dj.automix_runner_start_cancelled = false;
  }
  if (ended) ended->stop_and_join();
  return ok_status();
}

void send(const AutomixRunnerContext& c, dj::EngineCommand command) { (void)c.engine->send(std::move(command)); }

void send_deck(const AutomixRunnerContext& c, std::uint8_t deck, dj::DeckCommand command) {
  send(c, dj::engine_cmd::ForDeck{deck, std::move(command)});
}

// Holds copies, because the detached thread outlives the call that started it. The ticket goes
// back to the session with the result.
struct LoadJob {
  AutomixRunnerContext context;
  std::string path;
  std::uint8_t deck = 0;
  dj::AutomixLoadTicket ticket;
};

void automix_load_thread(LoadJob job) {
  pthread_setname_np(pthread_self(), "dj-automix-load");
  // The context holds the host state weakly. Locking it here keeps it alive for the whole load,
  // and a host already gone ends the job.
  std::shared_ptr<DjHostState> dj = job.context.dj.lock();
  if (!dj) return;
  const std::shared_ptr<std::atomic<bool>> stop = job.context.stop;
  auto loaded = load_track_into_deck(job.context.db_path, job.context.events, dj, job.deck, job.path,
                                     [&] { return !stop->load(); });
  AutomixShared& shared = *job.context.shared;
  if (loaded.ok()) {
    std::lock_guard lock(shared.session_mutex);
    (void)dj::note_automix_load_done(shared.session, job.deck, job.ticket);
    return;
  }
  // The load of a set that has ended is nobody's concern any more.
  if (stop->load()) return;
  log("dj-automix: load failed for {}: {}", job.path, loaded.error());
  {
    std::lock_guard lock(shared.session_mutex);
    (void)dj::note_automix_load_failed(shared.session, job.deck, job.ticket, job.path);
  }
  publish_automix_state(*job.context.events, shared, fmt::format("Failed to load {}: {}", job.path, loaded.error()));
}

void start_load(const AutomixRunnerContext& c, const act::Load& load) {
  // std::thread throws when no thread can be made. Let through from a tick, that would end the
  // whole set in automix_runner_loop's handler, so it is only logged here.
  try {
    std::thread(automix_load_thread, LoadJob{c, load.path, load.deck, load.ticket}).detach();
  } catch (const std::system_error& e) {
    log("dj-automix: failed to spawn load thread: {}", e.what());
  }
}

void write_optional(JsonWriter& w, const std::optional<std::string>& v) {
  if (v) {
    w.string_value(*v);
  } else {
    w.null_value();
  }
}
void write_optional(JsonWriter& w, const std::optional<double>& v) {
  if (v) {
    w.double_value(*v);
  } else {
    w.null_value();
  }
}

dj::PlanTrack bare_plan_track(const std::string& path) {
  dj::PlanTrack t;
  t.filepath = path;
  auto [artist, title] = label_from_path(path);
  t.artist = std::move(artist);
  t.title = std::move(title);
  return t;
}

// Writes the same keys in the same order as automix_idle_status_json; a key added to one belongs
// in the other too. Absent values become null rather than being left out.
std::string running_status_json(const dj::AutomixLiveStatus& s, const std::vector<dj::PlanTrack>& upcoming,
                                const std::optional<std::string>& error) {
  JsonWriter w;
  w.begin_object().key("running").bool_value(true);
  w.key("phase").string_value(dj::automix_phase_name(s.phase));
  w.key("current_deck").uint_value(s.current_deck);
  w.key("current_filepath");
  write_optional(w, s.current_path);
  w.key("next_filepath");
  write_optional(w, s.next_path);
  w.key("transition_start_secs");
  write_optional(w, s.transition_start_secs);
  w.key("transition_duration_secs");
  write_optional(w, s.transition_duration_secs);
  w.key("transition");
  if (s.transition) {
    w.string_value(dj::transition_kind_name(*s.transition));
  } else {
    w.null_value();
  }
  w.key("upcoming").begin_array();
  for (const dj::PlanTrack& t : upcoming) dj::write_plan_track_json(w, t);
  w.end_array();
  w.key("error");
  write_optional(w, error);
  w.key("resumable").bool_value(false);
  w.end_object();
  return w.take();
}

// The status of a running set; the track-info map stays locked in `tracks_lock`.
std::string live_status_json(AutomixShared& shared, const std::optional<std::string>& error,
                             std::unique_lock<std::mutex>& tracks_lock) {
  dj::AutomixLiveStatus status;
  {
    std::lock_guard lock(shared.session_mutex);
    status = shared.session.status();
  }
  tracks_lock = std::unique_lock(shared.tracks_mutex);
  std::vector<dj::PlanTrack> upcoming;
  for (const std::string& path : status.upcoming_paths) {
    auto it = shared.tracks.find(path);
    upcoming.push_back(it != shared.tracks.end() ? it->second : bare_plan_track(path));
  }
  return running_status_json(status, upcoming, error);
}

// Plans the set in the playlist's order and builds its runner, engine started.
struct PreparedStart {
  dj::PlanOutcome outcome;
  std::shared_ptr<DjEngineHandle> engine;
  std::vector<std::string> unanalysed;  // tracks without a current analysis
};
Result<PreparedStart> prepare_start(App& app, const std::shared_ptr<DjHostState>& dj,
                                    const std::vector<std::string>& paths, const std::optional<std::string>& start_with) {
  PreparedStart p;
  CandidateLoad load = load_automix_candidates(catalog_db_path(app), paths, [&p](const std::string&, const std::string& path) {
    p.unanalysed.push_back(path);
  });
  p.outcome = plan_candidate_load(std::move(load), start_with, 0, dj::PlanMode::keep_order);
  // Checked before the engine is started, so a playlist with nothing to play leaves it alone.
  if (p.outcome.order.empty()) return Error{"No playable tracks in the playlist"};
  dj->engine_wanted.exchange(true);
  TRY_ASSIGN(p.engine, start_dj_engine(app, dj));
  return p;
}

}  // namespace

void AutomixRunner::stop_and_join() {
  context.stop->store(true);
  if (!thread.joinable()) return;
  // The last owner may let go on the set's own thread, where join would wait for itself and throws
  // instead. Detaching is enough, since the loop has its own copies of the context and the
  // finished flag.
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

// A std::thread destroyed while joinable ends the process, so even a runner that never reached the
// slot is stopped here.
AutomixRunner::~AutomixRunner() { stop_and_join(); }

void set_automix_replanner(AutomixReplanner replanner) {
  std::lock_guard lock(replanner_mutex());
  replanner_slot() = std::move(replanner);
}

// Order matters. The claim comes first and keeps other starts out while planning and engine start
// run without the runner lock. The opening actions go out before the thread exists, so its first
// tick sees a session already begun. The runner is stored last, and a failure after the claim
// leaves the slot empty and the starting mark cleared.
Result<dj::AutomixPlan> spawn_automix_runner(App& app, const std::shared_ptr<DjHostState>& dj,
                                             const std::vector<std::string>& paths,
                                             const std::optional<std::string>& start_with,
                                             const std::optional<AutomixResumeFrom>& from) {
  TRY(claim_runner_slot(*dj));
  // Only after a successful claim: on a refused one, its destructor would clear the mark of the
  // start that is under way.
  StartingMark mark(*dj);
  TRY_ASSIGN(PreparedStart prepared, prepare_start(app, dj, paths, start_with));

  auto runner = std::make_shared<AutomixRunner>();
  AutomixRunnerContext& c = runner->context;
  c.db_path = catalog_db_path(app);
  c.events = app.event_sink();
  c.dj = dj;
  c.engine = prepared.engine;
  c.clock = dj->clock;
  if (from) c.played_before = from->played;
  for (const dj::AutomixCandidate& t : prepared.outcome.order)
    c.shared->tracks.insert_or_assign(t.filepath, dj::plan_track_from_candidate(t));
  std::vector<dj::AutomixAction> start_actions;
  {
    std::lock_guard lock(c.shared->session_mutex);
    c.shared->session = dj::make_automix_session(prepared.outcome.order);
    // The saved position belongs to one track, so it counts only if the plan still opens with that
    // track. With a place of A at 93.5 s and a plan that opens with B, start_at_secs keeps its
    // default.
    if (from && from->place && !prepared.outcome.order.empty() &&
        prepared.outcome.order.front().filepath == from->place->path)
      c.shared->session.start_at_secs = from->place->position_secs;
    start_actions = dj::begin_automix_session(c.shared->session, c.engine->snapshot());
  }
  // Music starts here: an earlier fade-out must neither pause it nor leave it quiet.
  end_master_fade_for_new_music(*dj);
  // Outside the session lock, because a publishing action and the load threads take that lock
  // themselves.
  apply_automix_actions(c, start_actions);
  {
    std::lock_guard lock(dj->automix_undo_plan_mutex);
    dj->automix_undo_plan.reset();
  }
  try {
    runner->thread = std::thread(automix_runner_loop, c, runner->finished);
  } catch (const std::system_error& e) {
    return Error{fmt::format("failed to spawn automix runner: {}", e.what())};
  }
  bool cancelled = false;
  {
    // The flag is read and the slot filled under one lock. A stop in take_automix_runner therefore
    // either finds the runner or has already set the flag; with two locks it could fall between
    // them and the set would play on.
    std::lock_guard lock(dj->automix_runner_mutex);
    cancelled = dj->automix_runner_start_cancelled;
    if (!cancelled) dj->automix_runner = runner;
  }
  if (cancelled) {
    // A stop came while this start was under way: it stops this set as well.
    capture_automix_resume_point(*dj, c);
    finish_automix_stop(*dj, std::move(runner));
    return Error{"Automix was stopped while it started"};
  }
  // Asked for only now that the set is in its slot: an analysis that ended before would
  // find no set to reach, and the track would mix as one without a beat grid.
  if (dj->analysis.request)
    for (const std::string& path : prepared.unanalysed) dj->analysis.request(c.db_path, path);
  return std::move(prepared.outcome.plan);
}

Result<dj::AutomixPlan> replan_before_start(App& app, const std::shared_ptr<DjHostState>& dj,
                                            const std::optional<std::string>& start_with) {
  AutomixReplanner replanner;
  {
    std::lock_guard lock(replanner_mutex());
    replanner = replanner_slot();
  }
  Status planned = replanner ? replanner(app, dj, start_with) : Status{Error{"no planner in this build"}};
  // Not fatal: the set then starts from the playlist as it stands.
  if (!planned.ok()) log("dj-automix: re-plan before start failed: {}", planned.error());
  TRY_ASSIGN(std::vector<std::string> paths, read_break_playlist_paths(catalog_db_path(app)));
  return spawn_automix_runner(app, dj, paths, start_with);
}

// First half of a stop: empties the slot, keeps the resume point and raises the flag, but does not
// wait. The caller passes the result to finish_automix_stop. Null means that no runner was stored,
// even if a start under way has just been cancelled.
std::shared_ptr<AutomixRunner> take_automix_runner(DjHostState& dj) {
  std::shared_ptr<AutomixRunner> runner;
  {
    std::lock_guard lock(dj.automix_runner_mutex);
    runner = std::exchange(dj.automix_runner, nullptr);
    // A start under way would store its runner after this stop: it ends that set too.
    if (dj.automix_runner_starting) dj.automix_runner_start_cancelled = true;
  }
  if (!runner) return nullptr;
  capture_automix_resume_point(dj, runner->context);
  runner->context.stop->store(true);
  return runner;
}

// Joined first, so the loop cannot publish a running status after the idle one when the stop comes
// from another thread. The resume point must be captured by now, since the status says whether one
// is stored.
void finish_automix_stop(DjHostState& dj, std::shared_ptr<AutomixRunner> runner) {
  if (!runner) return;
  runner->stop_and_join();
  emit_automix_state(*runner->context.events, automix_idle_status_json(automix_resume_stored(dj)));
  if (dj.break_track_changed) dj.break_track_changed();
}

bool stop_automix_runner(DjHostState& dj) {
  std::shared_ptr<AutomixRunner> runner = take_automix_runner(dj);
  if (!runner) return false;
  finish_automix_stop(dj, std::move(runner));
  return true;
}

// Splits the order into what has been played, what remains and where the cut fell. Take A, B, C
// with current_index 1 on deck 0, in transition with the crossfader at 0.7: heard becomes 2 on
// deck 1, so A and B are played, and C remains and is the place. At 0.3 only A is played, and B
// and C remain.
AutomixStopPoint automix_stop_point(DjHostState&, const AutomixRunnerContext& c) {
  const dj::EngineSnapshot snap = c.engine->snapshot();
  AutomixStopPoint point{c.played_before, {}, std::nullopt};
  std::lock_guard lock(c.shared->session_mutex);
  const dj::AutomixSession& s = c.shared->session;
  // The index may have reached the end of a set that has run out. Then the whole order counts as
  // played, none remains and there is no place.
  std::size_t heard = std::min(s.current_index, s.order.size());
  std::uint8_t deck = s.current_deck;
  // Past the middle of a mix the room hears the incoming track: that one was cut off,
  // and the outgoing one has been played.
  if (s.phase == dj::AutomixPhase::transitioning && s.current_index + 1 < s.order.size()) {
    const bool towards_b = s.current_deck == 0;
    // Deck 0 lies at the low end of the crossfader. Exactly 0.5 counts as the incoming track in
    // both directions.
    if (towards_b ? snap.crossfader >= 0.5f : snap.crossfader <= 0.5f) {
      heard = s.current_index + 1;
      deck = s.current_deck == 0 ? 1 : 0;
    }
  }
  std::unordered_set<std::string> seen(point.played.begin(), point.played.end());
  for (std::size_t i = 0; i < heard; ++i)
    if (seen.insert(s.order[i].filepath).second) point.played.push_back(s.order[i].filepath);
  // A second set, because a path may be in both lists: from A, B, A cut off in B, A is played and
  // also remains.
  std::unordered_set<std::string> listed;
  for (std::size_t i = heard; i < s.order.size(); ++i)
    if (listed.insert(s.order[i].filepath).second) point.remaining.push_back(s.order[i].filepath);
  if (heard < s.order.size()) {
    const std::string& path = s.order[heard].filepath;
    const dj::DeckSnapshot& d = snap.decks[deck];
    // The deck may still hold another track, or none, if the load had not finished. Its position
    // would mean nothing for this path, so the place then has no deck and starts at 0.
    const bool on_deck = d.track && d.track->source_key == path;
    point.place = AutomixPlace{path, on_deck ? std::optional<std::uint8_t>(deck) : std::nullopt,
                               on_deck ? d.position_secs : 0.0};
    // Played in an earlier set and cut off again in this one: still to be heard out.
    std::erase(point.played, path);
  }
  return point;
}

// Played tracks and the resume point are stored under separate locks, one after the other.
// Remaining paths and place change together, so a reader holding automix_resume_mutex does not
// pair one stop's list with another's place. With nothing remaining both are cleared, and
// automix_resume_stored then answers false.
void capture_automix_resume_point(DjHostState& dj, const AutomixRunnerContext& context) {
  AutomixStopPoint point = automix_stop_point(dj, context);
  {
    std::lock_guard lock(dj.automix_tracks_mutex);
    dj.automix_tracks = std::move(point.played);
  }
  std::lock_guard lock(dj.automix_resume_mutex);
  if (point.remaining.empty()) {
    dj.automix_resume.reset();
    dj.automix_resume_place.reset();
  } else {
    dj.automix_resume = std::move(point.remaining);
    dj.automix_resume_place = std::move(point.place);
  }
}

// Sends the actions in their given order. Callers must not hold session_mutex or tracks_mutex,
// since publishing takes both in turn. A sync that fails is logged and the actions after it still
// go out.
void apply_automix_actions(const AutomixRunnerContext& c, const std::vector<dj::AutomixAction>& actions) {
  for (const dj::AutomixAction& action : actions) {
    std::visit(
        [&](const auto& a) {
          using A = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<A, act::Load>) {
            start_load(c, a);
          } else if constexpr (std::is_same_v<A, act::Play>) {
            send_deck(c, a.deck, dj::deck_cmd::Play{});
          } else if constexpr (std::is_same_v<A, act::Pause>) {
            send_deck(c, a.deck, dj::deck_cmd::Pause{});
          } else if constexpr (std::is_same_v<A, act::Seek>) {
            send_deck(c, a.deck, dj::deck_cmd::Seek{a.secs});
          } else if constexpr (std::is_same_v<A, act::SetRate>) {
            send_deck(c, a.deck, dj::deck_cmd::SetRate{a.rate});
          } else if constexpr (std::is_same_v<A, act::BeatSync>) {
            auto synced = beat_sync_deck(*c.engine, a.deck);
            if (!synced.ok()) log("dj-automix: sync failed on deck {}: {}", a.deck, synced.error());
          } else if constexpr (std::is_same_v<A, act::SetCrossfader>) {
            send(c, dj::engine_cmd::SetCrossfader{a.position});
          } else if constexpr (std::is_same_v<A, act::SetCrossfaderCurve>) {
            send(c, dj::engine_cmd::SetCrossfaderCurve{a.curve});
          } else if constexpr (std::is_same_v<A, act::SetFader>) {
            send_deck(c, a.deck, dj::deck_cmd::SetFader{a.level});
          } else if constexpr (std::is_same_v<A, act::SetEqLow>) {
            send_deck(c, a.deck, dj::deck_cmd::SetEq{a.gain_db, dj::EqBand::low});
          } else {
            // Catch-all: an action type added without a branch of its own would compile and merely
            // publish the state.
            publish_automix_state(*c.events, *c.shared, std::nullopt);
          }
        },
        action);
  }
}

namespace {

void tell_break_track_changed(const AutomixRunnerContext& c) {
  if (std::shared_ptr<DjHostState> dj = c.dj.lock(); dj && dj->break_track_changed) dj->break_track_changed();
}

// One tick takes a snapshot, decides on it under the session lock, then acts without the lock.
// heard starts empty, so the first tick reports the opening track; when the index passes the end,
// current is empty and that change is reported once as well. A stop is noticed after the tick in
// progress and its sleep.
void run_ticks(const AutomixRunnerContext& c) {
  std::optional<std::string> heard;
  while (!c.stop->load()) {
    if (!c.engine->running()) {
      // A wanted stop stays silent here, because finish_automix_stop sends the idle status itself.
      if (!c.stop->load()) emit_automix_state(*c.events, automix_idle_status_json(false, "DJ engine stopped"));
      break;
    }
    const dj::EngineSnapshot snapshot = c.engine->snapshot();
    std::vector<dj::AutomixAction> actions;
    std::optional<std::string> current;
    {
      std::lock_guard lock(c.shared->session_mutex);
      actions = dj::decide_automix_tick(c.shared->session, snapshot);
      const dj::AutomixSession& s = c.shared->session;
      if (s.current_index < s.order.size()) current = s.order[s.current_index].filepath;
    }
    apply_automix_actions(c, actions);
    if (current != heard) {
      heard = std::move(current);
      tell_break_track_changed(c);
    }
    c.clock.sleep(kTick);
  }
}

}  // namespace

void automix_runner_loop(AutomixRunnerContext c, std::shared_ptr<std::atomic<bool>> finished) {
  pthread_setname_np(pthread_self(), "dj-automix");
  // An exception that left a thread function would end the process.
  try {
    run_ticks(c);
  } catch (const std::exception& e) {
    // The set ends; the stop that follows still completes.
    log("dj-automix: runner failed: {}", e.what());
  }
  // Last step on both ways out, so a set flag means that the loop is done with the shared state.
  finished->store(true);
}

std::string automix_idle_status_json(bool resumable, const std::optional<std::string>& error) {
  JsonWriter w;
  w.begin_object().key("running").bool_value(false).key("phase").string_value("idle");
  for (const char* k : {"current_deck", "current_filepath", "next_filepath", "transition_start_secs",
                        "transition_duration_secs", "transition"})
    w.key(k).null_value();
  w.key("upcoming").begin_array().end_array().key("error");
  write_optional(w, error);
  w.key("resumable").bool_value(resumable).end_object();
  return w.take();
}

void emit_automix_state(EventSink& events, const std::string& status_json) {
  events.deliver(kAutomixStateEvent, status_json);
}

// The event is delivered with tracks_mutex held, so a handler must not ask for the status on the
// same thread: automix_status_json would wait for that mutex. Callers must not hold it or
// session_mutex either.
void publish_automix_state(EventSink& events, AutomixShared& shared, const std::optional<std::string>& error) {
  std::unique_lock<std::mutex> tracks_lock;
  // Emitted before the map is let go, so two publications never reach the windows in
  // the other order.
  const std::string text = live_status_json(shared, error, tracks_lock);
  emit_automix_state(events, text);
}

// The copied pointer keeps the runner alive after the lock ends, even if a stop empties the slot
// meanwhile. A runner in the slot that no longer runs reads as idle.
std::string automix_status_json(DjHostState& dj) {
  std::shared_ptr<AutomixRunner> runner;
  {
    std::lock_guard lock(dj.automix_runner_mutex);
    runner = dj.automix_runner;
  }
  if (!runner || !runner->running()) return automix_idle_status_json(automix_resume_stored(dj));
  std::unique_lock<std::mutex> tracks_lock;
  return live_status_json(*runner->context.shared, std::nullopt, tracks_lock);
}

bool automix_resume_stored(DjHostState& dj) {
  std::lock_guard lock(dj.automix_resume_mutex);
  return dj.automix_resume.has_value();
}

void apply_analysis_to_automix(DjHostState& dj, const std::string& path, const catalog::TrackAnalysis& row) {
  // Held throughout, so the set cannot be taken out halfway. Session and track details are locked
  // one after the other inside it.
  std::lock_guard slot_lock(dj.automix_runner_mutex);
  if (!dj.automix_runner) return;
  const AutomixRunnerContext& c = dj.automix_runner->context;
  dj::AutomixCandidate track = candidate_from_analysis(path, row);
  {
    std::lock_guard lock(c.shared->session_mutex);
    const auto& order = c.shared->session.order;
    const auto it = std::find_if(order.begin(), order.end(), [&](const dj::SessionTrack& t) { return t.filepath == path; });
    if (it == order.end()) return;
    // The names came from the playlist (perhaps identified); the analysis has only the
    // file's name to offer.
    track.title = it->title;
    track.artist = it->artist;
    (void)dj::update_session_track(c.shared->session, track);
  }
  {
    std::lock_guard lock(c.shared->tracks_mutex);
    c.shared->tracks.insert_or_assign(path, dj::plan_track_from_candidate(track));
  }
  publish_automix_state(*c.events, *c.shared, std::nullopt);
}

// A start still under way counts as not alive, because its runner enters the slot only near the
// end.
bool automix_runner_alive(DjHostState& dj) {
  std::lock_guard lock(dj.automix_runner_mutex);
  return dj.automix_runner && dj.automix_runner->running();
}

std::optional<std::string> automix_current_path(DjHostState& dj) {
  std::lock_guard lock(dj.automix_runner_mutex);
  if (!dj.automix_runner) return std::nullopt;
  AutomixShared& shared = *dj.automix_runner->context.shared;
  std::lock_guard session_lock(shared.session_mutex);
  const auto& s = shared.session;
  if (s.current_index >= s.order.size()) return std::nullopt;
  return s.order[s.current_index].filepath;
}

// Empty without a running set or past its last track. Artist Ann with title Sun gives Ann - Sun, a
// missing artist gives just Sun, and a missing title falls back to the second part of the path's
// label, leaving the artist out.
std::string automix_current_name(DjHostState& dj) {
  std::lock_guard lock(dj.automix_runner_mutex);
  if (!dj.automix_runner || !dj.automix_runner->running()) return {};
  AutomixShared& shared = *dj.automix_runner->context.shared;
  std::lock_guard session_lock(shared.session_mutex);
  const auto& s = shared.session;
  if (s.current_index >= s.order.size()) return {};
  const dj::SessionTrack& t = s.order[s.current_index];
  if (t.title.empty()) return label_from_path(t.filepath).second;
  return t.artist.empty() ? t.title : t.artist + " - " + t.title;
}

}  // namespace tunevane::app
