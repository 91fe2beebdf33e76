/*
 * Carries out the DJ commands: engine start and stop, deck transport, mixing, effects, headphone
 * cue and audio pushed in from outside. A body reads its arguments from the call, works on the
 * shared DjHostState and mostly ends by sending a command to the engine. Setting the crossfader or
 * the master gain first cancels a running fade, which would otherwise overwrite the new value at
 * its next step. install_dj_commands ties the bodies to their names and separates the quick ones
 * from those that may block.
 */
#include "host-app/dj/dj_commands.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <thread>

#include "catalog/schema.hpp"
#include "host-app/app.hpp"
#include "host-app/app_settings.hpp"
#include "host-app/automix/runner.hpp"
#include "host-app/dj/beat_sync.hpp"
#include "host-app/dj/dj_host.hpp"
#include "host-app/dj/track_loading.hpp"
#include "host-app/event_names.hpp"
#include "host-app/states.hpp"

namespace tunevane::app {
namespace {

namespace dc = dj::deck_cmd;
namespace ec = dj::engine_cmd;

// The common ending for commands with nothing to return: success is answered as JSON null, failure
// as the error text.
Outcome answer(const Status& s) { return s.ok() ? Outcome(nullptr) : Outcome::error(s.error()); }

std::uint8_t deck_arg(CommandCall& call) { return call.arg<uint8_t>("deck"); }

// Names are matched exactly, so "Low" is an error, and the EQ commands then send nothing to the
// deck.
Result<dj::EqBand> parse_eq_band(const std::string& name) {
  if (name == "low") return dj::EqBand::low;
  if (name == "mid") return dj::EqBand::mid;
  if (name == "high") return dj::EqBand::high;
  return Error{"unknown EQ band: " + name};
}

// A header value the shell may read as text: printable ASCII and tabs only.
std::optional<std::string_view> text_header(const CommandCall& call, std::string_view name) {
  // A value with other characters is treated as if the header were absent. The view points into
  // the call's own headers.
  auto v = call.invocation().message.header(name);
  if (!v) return std::nullopt;
  for (char c : *v)
    if (!(c == '\t' || (c >= ' ' && c <= '~'))) return std::nullopt;
  return v;
}

// A break set is stopped while the engine still plays its track, so the set keeps its
// interrupted track and place and "Play break music" goes on from there; left to find
// the engine gone, it would end with nothing to resume.
void stop_engine_keeping_break_set(DjHostState& dj) {
  std::shared_ptr<AutomixRunner> set = take_automix_runner(dj);
  dj_stop_sequence(dj);
  finish_automix_stop(dj, std::move(set));
}

Outcome dj_stop(CommandCall& call) {
  auto dj = call.state<DjHostState>();
  dj->engine_wanted.store(false);
  stop_engine_keeping_break_set(*dj);
  // Taken after the stop has finished, so this lock is not held while the engine winds down.
  std::lock_guard lock(dj->deck_paths_mutex);
  dj->deck_paths = {};
  return nullptr;
}

// Answers false and leaves the engine alone while a deck is playing; otherwise shuts it down and
// answers true, also when there was no engine. engine_wanted is cleared in both cases.
Outcome dj_release_if_idle(CommandCall& call) {
  auto dj = call.state<DjHostState>();
  dj->engine_wanted.store(false);
  // Kept outside the locked block so that the thread can be joined after engine_mutex is released.
  // Joining under the lock would hang if that thread were waiting for it.
  std::optional<DjForwarder> forwarder;
  {
    std::lock_guard lock(dj->engine_mutex);
    if (dj->engine && dj->engine->running()) {
      const auto snap = dj->engine->snapshot();
      for (const auto& d : snap.decks)
        if (d.state == dj::DeckPlayState::playing) return false;
    }
    {
      // This lock nests inside engine_mutex. Code that needs both must take them in the same
      // order.
      std::lock_guard flock(dj->state_forwarder_mutex);
      forwarder = std::exchange(dj->state_forwarder, std::nullopt);
    }
    // The stop flag is set before the join below, which waits for the thread to end.
    if (forwarder) forwarder->stop->store(true);
    // The shared pointer is emptied first, so whoever takes engine_mutex next finds no engine. A
    // handle copied earlier, as in dj_get_snapshot, stays valid memory until its holder lets go.
    if (auto engine = std::exchange(dj->engine, nullptr)) engine->shutdown();
  }
  if (forwarder && forwarder->thread.joinable()) forwarder->thread.join();
  return true;
}

Outcome dj_get_snapshot(CommandCall& call) {
  auto dj = call.state<DjHostState>();
  std::shared_ptr<DjEngineHandle> engine;
  {
    std::lock_guard lock(dj->engine_mutex);
    // Copying the handle lets the snapshot be taken and written out without engine_mutex, and
    // keeps the engine object alive if a stop comes in between.
    if (dj->engine && dj->engine->running()) engine = dj->engine;
  }
  if (!engine) return nullptr;
  return JsonText{serialize_engine_snapshot(engine->snapshot())};
}

Outcome dj_get_restored_deck_paths(CommandCall& call) {
  auto dj = call.state<DjHostState>();
  std::array<std::optional<std::string>, 2> paths;
  {
    std::lock_guard lock(dj->restored_deck_paths_mutex);
    // The paths are handed out once: a second call gets two nulls unless they have been filled
    // again.
    paths = std::exchange(dj->restored_deck_paths, {});
  }
  nlohmann::json out = nlohmann::json::array();
  // The position is the deck number, so an empty deck must appear as null: a path for deck 1 alone
  // gives [null, "path"].
  for (auto& p : paths) out.push_back(p ? nlohmann::json(*p) : nlohmann::json(nullptr));
  return out;
}

Outcome dj_list_output_devices(CommandCall& call) {
  // Looked up in the registry, where a missing state is allowed, so devices can be listed even
  // without a DjHostState; the ALSA layer is used then.
  auto dj = call.app().states().get<DjHostState>();
  auto layer = dj ? dj->audio_layer : dj::alsa_audio_layer();
  return nlohmann::json(dj::list_output_devices(*layer));
}

Outcome dj_sync(CommandCall& call) {
  auto dj = call.state<DjHostState>();
  const auto deck = deck_arg(call);
  // beat_sync_deck masks the deck number when it picks a snapshot, so 2 would read deck 0. The
  // range has to be checked before that call.
  if (deck > 1) return Outcome::error(invalid_deck_text(deck));
  auto engine = current_engine_handle(*dj);
  if (!engine.ok()) return Outcome::error(engine.error());
  auto synced = beat_sync_deck(**engine, deck);
  if (!synced.ok()) return Outcome::error(synced.error());
  return nlohmann::json{{"new_rate", synced->new_rate}, {"shift_secs", synced->shift_secs}};
}

Outcome dj_autofade(CommandCall& call) {
  auto dj = call.state<DjHostState>();
  auto engine = current_engine_handle(*dj);
  if (!engine.ok()) return Outcome::error(engine.error());
  const float start = (*engine)->snapshot().crossfader;
  // Heads for the far side: 0.3 goes to 1, while 0.5 and 0.7 go to 0.
  const float target = start < 0.5f ? 1.0f : 0.0f;
  const double secs = call.arg<double>("fadeSecs");
  // Every path takes the crossfader from a running sweep, the instant one too.
  const std::uint64_t generation = dj->crossfader_fade_generation.fetch_add(1) + 1;
  // Zero, negative and NaN durations all end up here and jump straight to the target.
  if (!(secs > 0)) return answer(send_engine_command(*dj, ec::SetCrossfader{target}));
  dj->fade_threads.spawn([sweep = CrossfaderSweep{dj, secs, generation, start, target}] { crossfader_sweep_thread(sweep); });
  return nullptr;
}

// The whole text must be a decimal number that fits 32 bits. "48000" is accepted; "48k", " 48000",
// "-1" and "4294967296" are not.
std::optional<std::uint32_t> parse_rate(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || text.front() == '+' || text.front() == '-')
    return std::nullopt;
  return value;
}

// The body is raw float samples, with the sample rate and the route in headers. Audio for a cue
// output that is not active is refused rather than sent to the master.
Outcome dj_aux_push(CommandCall& call) {
  auto dj = call.state<DjHostState>();
  auto engine = current_engine_handle(*dj);
  if (!engine.ok() || !(*engine)->running()) return Outcome::error("DJ engine is not running");
  const bool cue = text_header(call, "x-aux-route") == std::optional<std::string_view>("cue");
  if (cue && !(*engine)->snapshot().cue.active) return Outcome::error("Headphone output is unavailable");
  const auto* body = std::get_if<RawBytes>(&call.invocation().message.payload);
  // An empty push succeeds before the rate is looked at, so it needs no rate header.
  if (!body || body->empty()) return nullptr;
  const auto rate_text = text_header(call, "x-aux-rate");
  const auto rate = rate_text ? parse_rate(*rate_text) : std::nullopt;
  if (!rate) return Outcome::error("dj_aux_push: missing x-aux-rate header");
  // Bytes after the last whole sample are dropped: with 4-byte floats, 10 bytes give 2 samples.
  std::vector<float> samples(body->size() / sizeof(float));
  // Less than one sample is nothing to play (and nothing to copy from).
  if (samples.empty()) return nullptr;
  // Copied byte by byte because the payload is a byte buffer and need not be aligned for floats.
  std::memcpy(samples.data(), body->data(), samples.size() * sizeof(float));
  // A bad sample would poison the engine's filters and reach the device; it becomes 0 here.
  for (float& s : samples)
    if (!std::isfinite(s)) s = 0.0f;
  std::vector<float> converted;
  {
    // Each route has its own resampler, kept between calls, and its own lock. The two streams do
    // not mix their state, and neither waits for the other.
    auto& mutex = cue ? dj->aux_resampler_cue_mutex : dj->aux_resampler_master_mutex;
    auto& resampler = cue ? dj->aux_resampler_cue : dj->aux_resampler_master;
    std::lock_guard lock(mutex);
    // Never more than the ring can hold: a tiny sender rate cannot make the block huge.
    resampler.process(samples.data(), samples.size(), *rate, (*engine)->sample_rate(), converted,
                      dj::kAuxRingCapacity);
  }
  auto pushed = (*engine)->push_aux(converted.data(), converted.size(), cue ? dj::AuxRoute::cue : dj::AuxRoute::master);
  if (!pushed.ok()) return Outcome::error(pushed.error());
  return nullptr;
}

Outcome deck_command(CommandCall& call, dj::DeckCommand command) {
  return answer(send_deck_command(*call.state<DjHostState>(), deck_arg(call), std::move(command)));
}

Outcome dj_unload(CommandCall& call) {
  auto dj = call.state<DjHostState>();
  const auto deck = deck_arg(call);
  // The path is forgotten only after the unload has been sent, so a failed send leaves the record
  // as it was.
  if (auto sent = send_deck_command(*dj, deck, dc::Unload{}); !sent.ok()) return Outcome::error(sent.error());
  std::lock_guard lock(dj->deck_paths_mutex);
  dj->deck_paths[deck].reset();
  return nullptr;
}

Outcome dj_play(CommandCall& call) {
  auto audio = call.state<AudioState>();
  // A failed send is ignored: the deck is told to play whether or not the other player took the
  // stop.
  if (audio->cells->stop_before_dj_play.load()) (void)audio->commands.try_send(AudioCommand{AudioCommand::Stop{}});
  // Done before Play, so the deck starts at the restored gain. A deck number above 1 must not end
  // a fade; it is just passed on with the command.
  if (deck_arg(call) <= 1) end_master_fade_for_new_music(*call.state<DjHostState>());
  return deck_command(call, dc::Play{});
}

Outcome dj_nudge(CommandCall& call) {
  // The offset matters only while the nudge is active; ending one ignores it.
  if (call.arg<bool>("active")) return deck_command(call, dc::Nudge{call.arg<float>("offset")});
  return deck_command(call, dc::EndNudge{});
}

Outcome dj_set_eq(CommandCall& call) {
  auto band = parse_eq_band(call.arg<std::string>("band"));
  if (!band.ok()) return Outcome::error(band.error());
  return deck_command(call, dc::SetEq{call.arg<float>("gainDb"), *band});
}

Outcome dj_set_eq_kill(CommandCall& call) {
  auto band = parse_eq_band(call.arg<std::string>("band"));
  if (!band.ok()) return Outcome::error(band.error());
  return deck_command(call, dc::SetEqKill{call.arg<bool>("on"), *band});
}

Outcome dj_set_fx(CommandCall& call) {
  // One command carries the whole set, so changing a single effect means passing all thirteen
  // values again.
  dj::FxSettings fx;
  fx.filter = call.arg<float>("filter");
  fx.filter_wet = call.arg<float>("filterWet");
  fx.delay_wet = call.arg<float>("delayWet");
  fx.delay_beats = call.arg<float>("delayBeats");
  fx.delay_feedback = call.arg<float>("delayFeedback");
  fx.reverb_wet = call.arg<float>("reverbWet");
  fx.reverb_size = call.arg<float>("reverbSize");
  fx.flanger_wet = call.arg<float>("flangerWet");
  fx.flanger_depth = call.arg<float>("flangerDepth");
  fx.filter_on = call.arg<bool>("filterOn");
  fx.delay_on = call.arg<bool>("delayOn");
  fx.reverb_on = call.arg<bool>("reverbOn");
  fx.flanger_on = call.arg<bool>("flangerOn");
  return deck_command(call, dc::SetFx{fx});
}

Outcome dj_set_master_transform(CommandCall& call) {
  const float rate = call.arg<float>("rate"), pitch = call.arg<float>("pitch");
  // If either value is NaN or infinite, neither is sent.
  if (!std::isfinite(rate) || !std::isfinite(pitch)) return Outcome::error("Tempo and pitch must be finite");
  return answer(send_engine_command(*call.state<DjHostState>(), ec::SetMasterTransform{rate, pitch}));
}

Outcome dj_set_crossfader(CommandCall& call) {
  auto dj = call.state<DjHostState>();
  // Ends a running dj_autofade sweep, whose next step would pull the crossfader away from this
  // value.
  dj->crossfader_fade_generation.fetch_add(1);
  return answer(send_engine_command(*dj, ec::SetCrossfader{call.arg<float>("value")}));
}

Outcome dj_set_crossfader_curve(CommandCall& call) {
  const auto& name = call.arg<std::string>("curve");
  dj::CrossfaderCurve curve;
  if (name == "constant_power") curve = dj::CrossfaderCurve::constant_power;
  else if (name == "sharp") curve = dj::CrossfaderCurve::sharp;
  else if (name == "linear") curve = dj::CrossfaderCurve::linear;
  else return Outcome::error("unknown crossfader curve: " + name);
  return answer(send_engine_command(*call.state<DjHostState>(), ec::SetCrossfaderCurve{curve}));
}

Outcome dj_set_master_gain(CommandCall& call) {
  auto dj = call.state<DjHostState>();
  // Must come before the send. A fade still running would lower the new gain again, and a gain
  // saved by it could later be restored over this one.
  forget_master_fade(*dj);
  return answer(send_engine_command(*dj, ec::SetMasterGain{call.arg<float>("gain")}));
}

Outcome dj_set_cue_enabled(CommandCall& call) {
  auto dj = call.state<DjHostState>();
  const auto deck = deck_arg(call);
  // Checked before the engine is looked up, so a wrong deck gets its own error even when no engine
  // runs.
  if (deck > 1) return Outcome::error(invalid_deck_text(deck));
  auto engine = current_engine_handle(*dj);
  if (!engine.ok()) return Outcome::error(engine.error());
  if (!(*engine)->snapshot().cue.configured) {
    return Outcome::error(
        "No cue device configured \u2014 the cue needs its own output, separate from the karaoke and break-music devices "
        "(Settings \u2192 Headphone Cue Output)");
  }
  if (auto err = (*engine)->send(ec::SetCueEnabled{deck, call.arg<bool>("on")}))
    return Outcome::error(dj::engine_error_text(*err));
  return nullptr;
}

Outcome dj_start(CommandCall& call) {
  auto dj = call.state<DjHostState>();
  // Set before the start and left set if the start fails; dj_stop and dj_release_if_idle clear it.
  dj->engine_wanted.store(true);
  auto engine = start_dj_engine(call.app(), dj);
  return engine.ok() ? Outcome(nullptr) : Outcome::error(engine.error());
}

Outcome dj_load_track(CommandCall& call) {
  auto dj = call.state<DjHostState>();
  auto loaded = load_track_into_deck(call.app(), dj, deck_arg(call), call.arg<std::string>("filepath"));
  if (!loaded.ok()) return Outcome::error(loaded.error());
  return JsonText{deck_load_json(*loaded)};
}

Status save_dj_setting(const std::string& db_path, const std::string& key, const std::string& value) {
  auto conn = catalog::open_catalog_db(db_path);
  if (!conn.ok()) return std::move(conn).take_error();
  // Creates the table on first use, so a setting can be saved in a database that does not have it
  // yet.
  TRY(conn->exec("CREATE TABLE IF NOT EXISTS app_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)"));
  return write_setting(*conn, key, value);
}

Outcome dj_set_output_device(CommandCall& call) {
  auto dj = call.state<DjHostState>();
  const std::string db_path = catalog_db_path(call.app());
  // Saved before the engine is touched: if the write fails, a running engine carries on
  // undisturbed.
  if (auto saved = save_dj_setting(db_path, "dj_output_device", call.optional_arg<std::string>("device").value_or(""));
      !saved.ok()) {
    return Outcome::error(saved.error());
  }
  bool running = false;
  {
    // The lock covers just this reading and is released before the engine is stopped and started
    // again.
    std::lock_guard lock(dj->engine_mutex);
    running = dj->engine && dj->engine->running();
  }
  if (!running) return nullptr;
  // The engine is restarted to change device, and the stop goes through the helper so that a break
  // set can be resumed later.
  stop_engine_keeping_break_set(*dj);
  auto engine = start_dj_engine(call.app(), dj);
  if (engine.ok()) return nullptr;
  // The failure is reported twice: as an event to the app and as this command's own error. The
  // text says "Saved" because the new setting stays in the database.
  call.app().emit(kDjEngineErrorEvent, nlohmann::json{{"message", engine.error()}});
  return Outcome::error("Saved, but the DJ engine could not start on that device: " + engine.error());
}

Outcome dj_get_output_device(CommandCall& call) {
  // A setting that cannot be read is answered as null, not as an error.
  auto value = read_dj_setting(catalog_db_path(call.app()), "dj_output_device");
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

// The dispatcher finds a body by its command, so a name here must match the one in the command
// table.
void install_dj_commands(CommandBodies& b) {
  b.set_now("dj_stop", dj_stop);
  b.set_now("dj_release_if_idle", dj_release_if_idle);
  b.set_now("dj_get_snapshot", dj_get_snapshot);
  b.set_now("dj_get_restored_deck_paths", dj_get_restored_deck_paths);
  b.set_now("dj_list_output_devices", dj_list_output_devices);
  b.set_now("dj_sync", dj_sync);
  b.set_now("dj_autofade", dj_autofade);
  b.set_now("dj_aux_push", dj_aux_push);
  b.set_now("dj_unload", dj_unload);
  b.set_now("dj_play", dj_play);
  b.set_now("dj_pause", [](CommandCall& c) { return deck_command(c, dc::Pause{}); });
  // The short lambdas serve commands that just wrap one argument in a deck command; they share
  // deck_command's handling of the deck number and errors.
  b.set_now("dj_seek", [](CommandCall& c) { return deck_command(c, dc::Seek{c.arg<double>("positionSecs")}); });
  b.set_now("dj_set_rate", [](CommandCall& c) { return deck_command(c, dc::SetRate{c.arg<float>("rate")}); });
  b.set_now("dj_nudge", dj_nudge);
  b.set_now("dj_set_fader", [](CommandCall& c) { return deck_command(c, dc::SetFader{c.arg<float>("gain")}); });
  b.set_now("dj_set_eq", dj_set_eq);
  b.set_now("dj_set_eq_kill", dj_set_eq_kill);
  b.set_now("dj_set_fx", dj_set_fx);
  b.set_now("dj_set_keylock", [](CommandCall& c) { return deck_command(c, dc::SetKeylock{c.arg<bool>("on")}); });
  b.set_now("dj_set_master_transform", dj_set_master_transform);
  b.set_now("dj_set_crossfader", dj_set_crossfader);
  b.set_now("dj_set_crossfader_curve", dj_set_crossfader_curve);
  b.set_now("dj_set_master_gain", dj_set_master_gain);
  b.set_now("dj_set_cue_enabled", dj_set_cue_enabled);
  b.set_now("dj_set_cue_blend", [](CommandCall& c) {
    return answer(send_engine_command(*c.state<DjHostState>(), ec::SetCueBlend{c.arg<float>("value")}));
  });
  // These open the database, start the engine or load a track. Bodies run directly by the
  // dispatcher hold up the thread that made the call, so work of this length is registered as
  // blocking.
  b.set_blocking("dj_start", dj_start);
  b.set_blocking("dj_load_track", dj_load_track);
  b.set_blocking("dj_set_output_device", dj_set_output_device);
  b.set_blocking("dj_get_output_device", dj_get_output_device);
}

}  // namespace tunevane::app
