#include "host-app/dispatcher_commands.hpp"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <string>

#include "host-app/dispatcher.hpp"
#include "host-app/states.hpp"

namespace tunevane::app {
namespace {

// Only the list's pointers are copied under the lock; the text is written after, from
// values that nobody changes, as the one array the dispatcher would have written.
Outcome get_persisted_pending_requests(CommandCall& call) {
  auto pending = call.state<PendingRequestsState>();
  std::vector<HeldRequest> held;
  {
    std::lock_guard lock(pending->mutex);
    held = pending->requests;
  }
  std::string text = "[";
  try {
    for (const HeldRequest& request : held) {
      if (text.size() > 1) text += ',';
      text += request->dump();
    }
  } catch (const nlohmann::json::exception& e) {
    return Error{fmt::format("JSON error: {}", e.what())};
  }
  text += ']';
  return JsonText{std::move(text)};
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
