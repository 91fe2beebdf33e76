#include "host-app/dispatcher_commands.hpp"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <string>

#include "host-app/dispatcher.hpp"
#include "host-app/states.hpp"

namespace tunevane::app {
namespace {

Outcome get_persisted_pending_requests(CommandCall& call) {
  auto pending = call.state<PendingRequestsState>();
  std::vector<nlohmann::json> copy;
  {
    std::lock_guard lock(pending->mutex);
    copy = pending->requests;
  }
  return nlohmann::json(std::move(copy));
}

Outcome take_session_recovery_note(CommandCall& call) {
  std::optional<std::string> note = call.state<RecoveryNoteState>()->take();
  return note ? nlohmann::json(*note) : nlohmann::json(nullptr);
}

void clear_deck_paths(DjHostState& dj, std::optional<uint8_t> only_deck) {
  std::lock_guard lock(dj.deck_paths_mutex);
  for (size_t i = 0; i < dj.deck_paths.size(); ++i)
    if (!only_deck || *only_deck == i) dj.deck_paths[i].reset();
}

Outcome dj_stop(CommandCall& call) {
  auto dj = call.state<DjHostState>();
  dj->active.exchange(false);
  std::shared_ptr<DjEngineHandle> engine;
  {
    std::lock_guard lock(dj->engine_mutex);
    engine = std::move(dj->engine);
  }
  engine.reset();  // the engine shuts down with its last handle
  clear_deck_paths(*dj, std::nullopt);
  return nullptr;
}

Outcome dj_unload(CommandCall& call) {
  auto dj = call.state<DjHostState>();
  uint8_t deck = call.arg<uint8_t>("deck");
  if (deck > 1) return Error{fmt::format("invalid deck index: {} (must be 0 or 1)", deck)};
  std::lock_guard lock(dj->engine_mutex);
  if (!dj->engine) return Error{"DJ engine is not running"};
  // Unloading a running engine's deck is the engine side's own body; it replaces this
  // one when the engine is built in.
  return Error{not_available_text(call.command())};
}

}  // namespace

void install_dispatcher_commands(CommandBodies& bodies) {
  bodies.set_now("get_persisted_pending_requests", get_persisted_pending_requests);
  bodies.set_now("take_session_recovery_note", take_session_recovery_note);
  bodies.set_now("dj_stop", dj_stop);
  bodies.set_now("dj_unload", dj_unload);
}

}  // namespace tunevane::app
