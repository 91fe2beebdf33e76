/*
 * Runs the host side of a two-deck DJ engine: it starts and stops the engine, passes commands to
 * it and turns its snapshots into JSON events. start_dj_engine launches an engine together with a
 * forwarder thread, which polls that engine, reports state and errors, and shuts it down once it
 * has been idle and unwanted for long enough. engine_mutex guards the engine slot and
 * state_forwarder_mutex the forwarder slot; where both are held, engine_mutex is taken first. The
 * forwarder may itself need engine_mutex, so its thread is joined only with that lock released.
 * Commands copy the shared handle under the lock and send after releasing it.
 */
#include "host-app/dj/dj_host.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <thread>

#include "audio-engine/output_device.hpp"
#include "catalog/schema.hpp"
#include "common/json_writer.hpp"
#include "common/log.hpp"
#include "host-app/app.hpp"
#include "host-app/app_settings.hpp"
#include "host-app/event_names.hpp"
#include "host-app/scheduling_json.hpp"
#include "host-app/states/db_state.hpp"

namespace tunevane::app {
namespace {

using namespace std::chrono_literals;
constexpr auto kForwarderPeriod = 33ms;
constexpr auto kIdleEmitPeriod = 500ms;
// Counted from the first idle pass of the forwarder, not from the last command or the last played
// frame.
constexpr auto kIdleRelease = 30s;

std::string trim(const std::string& s) {
  // Unicode white space at the ends: the ASCII set and the common multi-byte spaces.
  static const std::string kSpaces[] = {"\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
                                        "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86",
                                        "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
                                        "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
  std::string_view v(s);
  // Spaces of both kinds can alternate, so passes repeat until one removes nothing. For space,
  // U+00A0, space, "x", the first pass strips the space and then U+00A0, the second strips the
  // other space, and the third changes nothing and ends the loop.
  for (bool changed = true; changed;) {
    changed = false;
    while (!v.empty() && (v.front() == ' ' || (v.front() >= '\t' && v.front() <= '\r'))) v.remove_prefix(1), changed = true;
    while (!v.empty() && (v.back() == ' ' || (v.back() >= '\t' && v.back() <= '\r'))) v.remove_suffix(1), changed = true;
    for (const auto& sp : kSpaces) {
      if (v.starts_with(sp)) v.remove_prefix(sp.size()), changed = true;
      if (v.ends_with(sp)) v.remove_suffix(sp.size()), changed = true;
    }
  }
  return std::string(v);
}

void write_levels(JsonWriter& w, const dj::VuLevels& v) {
  w.begin_object();
  w.key("peak_l").float_value(v.peak_l).key("peak_r").float_value(v.peak_r);
  w.key("rms_l").float_value(v.rms_l).key("rms_r").float_value(v.rms_r);
  w.end_object();
}

// An empty optional becomes JSON null, so the key is still present. A float goes to float_value
// instead of being widened, since 0.1f as a double is 0.10000000149.
template <typename T>
void optional_float(JsonWriter& w, const std::optional<T>& v) {
  if (!v) {
    w.null_value();
  } else if constexpr (std::is_same_v<T, float>) {
    w.float_value(*v);
  } else {
    w.double_value(*v);
  }
}

void optional_text(JsonWriter& w, const dj::TextRef& t) {
  if (t) w.string_value(*t); else w.null_value();
}

void write_track(JsonWriter& w, const dj::DeckTrackInfo& t) {
  w.begin_object();
  w.key("source_key").string_value(t.source_key).key("title").string_value(t.title);
  w.key("artist").string_value(t.artist).key("duration_secs").double_value(t.duration_secs);
  // The comma operator guarantees that the key is written before the helper adds its value to the
  // same writer.
  w.key("bpm"), optional_float(w, t.bpm);
  w.key("bpm_confidence"), optional_float(w, t.bpm_confidence);
  w.key("beat_anchor_secs"), optional_float(w, t.beat_anchor_secs);
  w.key("beat_interval_secs"), optional_float(w, t.beat_interval_secs);
  w.key("grid_manual").bool_value(t.grid_manual);
  w.key("key_camelot");
  if (t.key_camelot) w.string_value(*t.key_camelot); else w.null_value();
  w.end_object();
}

const char* state_name(dj::DeckPlayState s) {
  switch (s) {
    case dj::DeckPlayState::empty: return "empty";
    case dj::DeckPlayState::stopped: return "stopped";
    case dj::DeckPlayState::playing: return "playing";
    // Covers paused and also any value not listed above, so the function returns a valid string
    // for every input.
    default: return "paused";
  }
}

void write_deck(JsonWriter& w, const dj::DeckSnapshot& d) {
  w.begin_object();
  w.key("state").string_value(state_name(d.state));
  w.key("track");
  if (d.track) write_track(w, *d.track); else w.null_value();
  w.key("position_secs").double_value(d.position_secs).key("rate").float_value(d.rate);
  w.key("nudge_active").bool_value(d.nudge_active).key("fader").float_value(d.fader);
  w.key("eq").begin_object();
  w.key("low_db").float_value(d.eq.low_db).key("mid_db").float_value(d.eq.mid_db).key("high_db").float_value(d.eq.high_db);
  w.key("kill_low").bool_value(d.eq.kill_low).key("kill_mid").bool_value(d.eq.kill_mid);
  w.key("kill_high").bool_value(d.eq.kill_high).end_object();
  w.key("vu"), write_levels(w, d.vu);
  w.key("keylock").bool_value(d.keylock);
  w.key("beat_phase"), optional_float(w, d.beat_phase);
  w.key("stretch_delay_secs").double_value(d.stretch_delay_secs).key("late_frames").uint_value(d.late_frames);
  w.end_object();
}

// True when at least one deck is in one of the given states; the two decks need not agree.
bool any_deck(const dj::EngineSnapshot& s, std::initializer_list<dj::DeckPlayState> states) {
  for (const auto& d : s.decks)
    if (std::find(states.begin(), states.end(), d.state) != states.end()) return true;
  return false;
}

// One forwarder per running engine; see start_dj_engine.
void dj_state_forwarder(std::shared_ptr<EventSink> events, std::shared_ptr<std::atomic<bool>> stop,
                        std::shared_ptr<DjEngineHandle> engine, std::shared_ptr<DjHostState> dj) {
  auto last_emit = dj->clock.now();
  // When the engine fell idle, while `idle` holds. (Not an optional: g++ 12 warns that
  // one here may be read uninitialised.)
  bool idle = false;
  std::chrono::steady_clock::time_point idle_since{};
  bool cue_error_told = false;
  bool cue_was_active = false;
  for (;;) {
    if (stop->load()) return;
    engine->collect_retired();
    // An engine that has stopped ends this thread. The flag is read again because a deliberate
    // stop may have arrived since the check above: dj_stop_sequence raises it before shutting the
    // engine down, so such a stop is not reported as an error.
    if (!engine->running()) {
      if (!stop->load()) events->emit(kDjEngineErrorEvent, nlohmann::json{{"message", "audio stream stopped"}});
      return;
    }
    const dj::EngineSnapshot snap = engine->snapshot();
    const auto now = dj->clock.now();
    // While a deck plays, each pass delivers a snapshot. Otherwise one goes out after 500 ms: with
    // passes 33 ms apart, 15 of them make 495 ms, so the 16th, at 528 ms, delivers.
    if (any_deck(snap, {dj::DeckPlayState::playing}) || now - last_emit >= kIdleEmitPeriod) {
      events->deliver(kDjStateEvent, serialize_engine_snapshot(snap));
      last_emit = now;
    }
    if (snap.cue.configured) {
      // Told once in the life of this forwarder: the flag is not cleared, so an error that stays
      // in the snapshots does not raise an event on each pass.
      if (snap.cue.error && !cue_error_told) {
        events->emit(kDjCueErrorEvent, nlohmann::json{{"message", *snap.cue.error}});
        cue_error_told = true;
      }
      // Reacts to the change from active to inactive only. A cue output that never became active
      // raises nothing here, because cue_was_active starts out false.
      if (cue_was_active && !snap.cue.active) {
        events->emit(kDjCueErrorEvent, nlohmann::json{{"message", "cue audio device stopped"}});
      }
      cue_was_active = snap.cue.active;
    }
    // A paused deck keeps the engine alive, since its position would be lost with it. Idle
    // therefore means that nobody wants the engine and both decks are empty or stopped.
    if (dj->engine_wanted.load() || any_deck(snap, {dj::DeckPlayState::playing, dj::DeckPlayState::paused})) {
      idle = false;
    } else if (!idle) {
      idle = true;
      idle_since = now;
    } else if (now - idle_since >= kIdleRelease) {
      // The decision is made again under the lock, because the snapshot is older: the engine may
      // have become wanted, been replaced by a newer one, or started a deck in the meantime.
      // Comparing the handles ensures that this thread releases only its own engine.
      std::unique_lock lock(dj->engine_mutex);
      if (!dj->engine_wanted.load() && dj->engine == engine &&
          !any_deck(engine->snapshot(), {dj::DeckPlayState::playing})) {
        // The slot is emptied first, so no new caller can pick up an engine about to stop. The
        // local handle keeps the object alive, which lets the shutdown run without holding up
        // those who need the mutex.
        dj->engine.reset();
        lock.unlock();
        stop->store(true);
        engine->shutdown();
        return;
      }
      lock.unlock();
      // A refused release starts the wait afresh: the next idle pass sets a new idle_since, and
      // another full period must go by.
      idle = false;
    }
    dj->clock.sleep(kForwarderPeriod);
  }
}

}  // namespace

DjClock DjClock::system() {
  return {[] { return std::chrono::steady_clock::now(); },
          [](std::chrono::steady_clock::duration d) { std::this_thread::sleep_for(d); }};
}

DjFadeThreads::~DjFadeThreads() { join(entries_); }

// Threads that have finished are collected on each call, so the list does not keep growing over a
// long session with many fades.
void DjFadeThreads::spawn(std::function<void()> body) {
  // Shared by the thread and its entry, because a detached thread can outlive the entry.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::vector<Entry> ended;
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->done->load()) {
      ended.push_back(std::move(*it));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  // The body, and the state it holds, go before the flag is raised: whoever joins then
  // finds nothing of the DJ side still used by this thread.
  std::thread thread([body = std::move(body), done]() mutable {
    body();
    body = nullptr;
    done->store(true);
  });
  entries_.push_back(Entry{std::move(thread), std::move(done)});
  // The mutex is still held here, but each of these threads has raised its flag as its last act,
  // so the wait is short.
  join(ended);
}

void DjFadeThreads::join_all() {
  std::vector<Entry> entries;
  {
    // The list is swapped out under the lock and joined outside it. A body that calls spawn
    // meanwhile can still take the mutex; otherwise it and this function would wait for each
    // other.
    std::lock_guard lock(mutex_);
    entries.swap(entries_);
  }
  join(entries);
}

void DjFadeThreads::join(std::vector<Entry>& entries) {
  for (Entry& e : entries) {
    if (!e.thread.joinable()) continue;
    // A thread cannot join itself, which can come up when a fade body drops the last reference to
    // the owner of this list. It is detached instead.
    if (e.thread.get_id() == std::this_thread::get_id()) {
      e.thread.detach();
    } else {
      e.thread.join();
    }
  }
  entries.clear();
}

// Gives an empty string when no DbState is registered. The returned string is built before the
// lock is released.
std::string catalog_db_path(App& app) {
  auto db = app.states().get<DbState>();
  if (!db) return {};
  std::lock_guard lock(db->mutex());
  return db->path();
}

// Opens a connection of its own for each call. A failure is logged and then looks the same to the
// caller as a setting that is missing or empty, so an unreadable setting does not prevent the
// engine from starting.
std::optional<std::string> read_dj_setting(const std::string& db_path, const std::string& key) {
  auto conn = catalog::open_catalog_db(db_path);
  if (!conn.ok()) {
    log("dj: failed to read device setting {}: {}", key, conn.error());
    return std::nullopt;
  }
  // With the table created first, a database that has never held settings reads as having no value
  // instead of failing.
  if (auto made = conn->exec("CREATE TABLE IF NOT EXISTS app_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
      !made.ok()) {
    log("dj: failed to read device setting {}: {}", key, made.error());
    return std::nullopt;
  }
  auto value = read_setting(*conn, key);
  if (!value.ok()) {
    log("dj: failed to read device setting {}: {}", key, value.error());
    return std::nullopt;
  }
  if (!*value || (*value)->empty()) return std::nullopt;
  return **value;
}

// True when the name matches either of the two outputs. An output that is unset or blank counts as
// "default": with a unset and b "Speakers", the name is compared with "default" and then with
// "Speakers".
bool same_device_name(const std::string& name, const std::optional<std::string>& a,
                      const std::optional<std::string>& b) {
  for (const auto* other : {&a, &b}) {
    const std::string output = *other ? trim(**other) : std::string();
    if (audio::same_output_device(trim(name), output.empty() ? "default" : output)) return true;
  }
  return false;
}

std::string serialize_engine_snapshot(const dj::EngineSnapshot& s) {
  JsonWriter w(1024);
  w.begin_object();
  w.key("decks").begin_array();
  // A deck object carries no index of its own, so its place in the array is what identifies it.
  write_deck(w, s.decks[0]);
  write_deck(w, s.decks[1]);
  w.end_array();
  w.key("crossfader").float_value(s.crossfader);
  w.key("crossfader_curve").string_value(dj::crossfader_curve_name(s.crossfader_curve));
  w.key("master_gain").float_value(s.master_gain).key("master_rate").float_value(s.master_rate);
  w.key("master_pitch").float_value(s.master_pitch);
  w.key("master_vu"), write_levels(w, s.master_vu);
  w.key("limiter_gain_reduction_db").float_value(s.limiter_gain_reduction_db);
  w.key("sample_rate").uint_value(s.sample_rate);
  w.key("device_name"), optional_text(w, s.device_name);
  w.key("cue").begin_object();
  w.key("configured").bool_value(s.cue.configured).key("active").bool_value(s.cue.active);
  w.key("error"), optional_text(w, s.cue.error);
  w.key("device_name"), optional_text(w, s.cue.device_name);
  w.key("sample_rate").uint_value(s.cue.sample_rate);
  w.key("deck_enabled").begin_array().bool_value(s.cue.deck_enabled[0]).bool_value(s.cue.deck_enabled[1]).end_array();
  w.key("blend").float_value(s.cue.blend);
  w.end_object();
  w.key("scheduling"), write_scheduling(w, s.scheduling);
  w.end_object();
  return w.take();
}

Result<std::shared_ptr<DjEngineHandle>> start_dj_engine(App& app, const std::shared_ptr<DjHostState>& dj) {
  return start_dj_engine(catalog_db_path(app), app.event_sink(), dj);
}

Result<std::shared_ptr<DjEngineHandle>> start_dj_engine(const std::string& db_path, std::shared_ptr<EventSink> events,
                                                        std::shared_ptr<DjHostState> dj) {
  std::optional<DjForwarder> old_forwarder;
  // Held from the check for a running engine until the new one is stored, so of two simultaneous
  // starts the second finds and returns the engine of the first.
  std::unique_lock engine_lock(dj->engine_mutex);
  // The old forwarder is waited for only after `engine` is released: its idle release
  // takes that lock, and waiting for it while holding the lock could never end.
  auto finish = [&](auto result) {
    // Each return below goes through here, so the old thread is joined on the failure paths too.
    engine_lock.unlock();
    if (old_forwarder && old_forwarder->thread.joinable()) old_forwarder->thread.join();
    return result;
  };
  if (dj->engine && dj->engine->running()) return finish(Result<std::shared_ptr<DjEngineHandle>>(dj->engine));
  if (auto old = std::exchange(dj->engine, nullptr)) old->shutdown();
  {
    std::lock_guard lock(dj->state_forwarder_mutex);
    old_forwarder = std::exchange(dj->state_forwarder, std::nullopt);
  }
  if (old_forwarder) old_forwarder->stop->store(true);
  dj::EngineConfig config;
  config.output_device = read_dj_setting(db_path, "dj_output_device");
  config.cue_device = read_dj_setting(db_path, "dj_cue_device");
  // A cue device that is also the karaoke or main output is dropped, and the engine starts without
  // one, so the cue signal does not land on an output the audience hears.
  if (config.cue_device) {
    const auto karaoke = read_dj_setting(db_path, "karaoke_output_device");
    if (same_device_name(*config.cue_device, karaoke, config.output_device)) config.cue_device.reset();
  }
  config.buffer_frames = 256;
  auto handle = DjEngineHandle::launch(config, dj->audio_layer);
  if (!handle.ok()) return finish(Result<std::shared_ptr<DjEngineHandle>>(std::move(handle).take_error()));
  DjForwarder forwarder{std::make_shared<std::atomic<bool>>(false), {}};
  // The thread holds shared references to the sink, the engine and the host state, so none of them
  // can go away while it runs.
  forwarder.thread = std::thread(dj_state_forwarder, events, forwarder.stop, *handle, dj);
  {
    std::lock_guard lock(dj->state_forwarder_mutex);
    // Assigning over a joinable thread would terminate the process. Joining it here could block
    // for good, as it may be waiting for engine_mutex, which this function holds.
    if (dj->state_forwarder && dj->state_forwarder->thread.joinable()) dj->state_forwarder->thread.detach();
    dj->state_forwarder = std::move(forwarder);
  }
  // Stored last, so a failed launch leaves the slot empty and a later start tries again.
  dj->engine = *handle;
  return finish(std::move(handle));
}

void dj_stop_sequence(DjHostState& dj) {
  std::optional<DjForwarder> forwarder;
  {
    std::lock_guard lock(dj.state_forwarder_mutex);
    forwarder = std::exchange(dj.state_forwarder, std::nullopt);
  }
  // Raised before the engine is shut down, so that the forwarder takes the stop as intended.
  if (forwarder) forwarder->stop->store(true);
  {
    std::lock_guard lock(dj.engine_mutex);
    if (auto engine = std::exchange(dj.engine, nullptr)) engine->shutdown();
  }
  // A fade of the stopped engine has nothing left to do: it ends at its next step, and
  // nothing it saved is put back into the next engine.
  dj.crossfader_fade_generation.fetch_add(1);
  {
    std::lock_guard lock(dj.master_fade_mutex);
    dj.master_fade_generation.fetch_add(1);
    dj.master_fade_saved_gain.reset();
  }
  // Joined with no lock held: the forwarder may be waiting for engine_mutex in its idle release,
  // and a fade body that sends a command needs it too.
  if (forwarder && forwarder->thread.joinable()) forwarder->thread.join();
  dj.fade_threads.join_all();
}

// The caller gets a shared handle, which keeps the engine object alive even if the slot is emptied
// right afterwards.
Result<std::shared_ptr<DjEngineHandle>> current_engine_handle(DjHostState& dj) {
  std::lock_guard lock(dj.engine_mutex);
  if (!dj.engine) return Error{"DJ engine is not running"};
  return dj.engine;
}

Status send_engine_command(DjHostState& dj, dj::EngineCommand command) {
  auto engine = current_engine_handle(dj);
  if (!engine.ok()) return std::move(engine).take_error();
  if (auto err = (*engine)->send(std::move(command))) return Error{dj::engine_error_text(*err)};
  return {};
}

std::string invalid_deck_text(unsigned deck) {
  return "invalid deck index: " + std::to_string(deck) + " (must be 0 or 1)";
}

Status send_deck_command(DjHostState& dj, std::uint8_t deck, dj::DeckCommand command) {
  // Checked before the engine is looked up, so a bad index is reported as such even when no engine
  // runs.
  if (deck > 1) return Error{invalid_deck_text(deck)};
  return send_engine_command(dj, dj::engine_cmd::ForDeck{deck, std::move(command)});
}

// Splits a fade into 30 steps of at least 1 ms: 3 s gives 100 ms a step, while 0.01 s would give
// 0.33 ms and is raised to 1 ms. Zero and negative lengths also end at 1 ms. NaN needs its own
// branch because clamp would pass it through.
std::chrono::steady_clock::duration fade_step(double fade_secs) {
  // Clamped in seconds first: a huge "fadeSecs" would overflow the clock's count.
  constexpr double kLongestStepSecs = 1e6;
  const double step = std::isnan(fade_secs) ? 0.001 : std::clamp(fade_secs / 30.0, 0.001, kLongestStepSecs);
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(step));
}

}  // namespace tunevane::app
