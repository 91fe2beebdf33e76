// The host side of the DJ engine: the one way to a running engine (`start_dj_engine`),
// the state forwarder that turns snapshots into "dj-state" and releases an idle engine,
// the stop sequence, and the helpers through which every DJ command reaches the engine.
// Any host thread; the locks of DjHostState are taken in its documented order.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "dj-engine/engine_types.hpp"
#include "host-app/event_sink.hpp"
#include "host-app/states/dj_host_state.hpp"

namespace tunevane::app {

class App;

// The catalog database path held by DbState.
std::string catalog_db_path(App& app);

// A running engine: the one in the slot, or one started on the configured devices.
// Blocks while a start is under way. The error is the user's text.
Result<std::shared_ptr<DjEngineHandle>> start_dj_engine(App& app, const std::shared_ptr<DjHostState>& dj);
// The same with what `App` would give: the database path and the event sink.
Result<std::shared_ptr<DjEngineHandle>> start_dj_engine(const std::string& db_path, std::shared_ptr<EventSink> events,
                                                        std::shared_ptr<DjHostState> dj);

// Takes the forwarder and the engine out and stops them; waits for the forwarder only
// once no lock is held.
void dj_stop_sequence(DjHostState& dj);

// The value of a settings key; none when unset, empty, or unreadable (logged).
std::optional<std::string> read_dj_setting(const std::string& db_path, const std::string& key);

// True when `name`, not blank, plays on the device of either output setting: the same
// name ignoring ASCII case and surrounding blanks, or a name ALSA takes to the same card
// and device (an alias, a copy, a plug over it). An unset or blank setting is the system's
// default device, which is where those outputs then play.
bool same_device_name(const std::string& name, const std::optional<std::string>& a,
                      const std::optional<std::string>& b);

// The compact JSON of a snapshot ("dj-state" and dj_get_snapshot).
std::string serialize_engine_snapshot(const dj::EngineSnapshot& snapshot);

// The engine in the slot, or "DJ engine is not running".
Result<std::shared_ptr<DjEngineHandle>> current_engine_handle(DjHostState& dj);
Status send_engine_command(DjHostState& dj, dj::EngineCommand command);
Status send_deck_command(DjHostState& dj, std::uint8_t deck, dj::DeckCommand command);
std::string invalid_deck_text(unsigned deck);

// The step of a 30-step fade, saturated before it becomes a clock duration.
std::chrono::steady_clock::duration fade_step(double fade_secs);

}  // namespace tunevane::app
