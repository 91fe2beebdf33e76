#include "host-app/dispatcher_commands.hpp"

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

}  // namespace

void install_dispatcher_commands(CommandBodies& bodies) {
  bodies.set_now("get_persisted_pending_requests", get_persisted_pending_requests);
  bodies.set_now("take_session_recovery_note", take_session_recovery_note);
}

}  // namespace tunevane::app
