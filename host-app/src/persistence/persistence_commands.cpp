#include "host-app/persistence/persistence_commands.hpp"

#include <mutex>

#include "host-app/persistence/pending_request_values.hpp"
#include "host-app/states.hpp"

namespace tunevane::app {
namespace {

// The front end's whole list replaces the held one, less what the line has settled and
// plus what it still waits for that the list left out.
Outcome sync_pending_requests(CommandCall& call) {
  auto show = call.state<LineShowState>();
  auto pending = call.state<PendingRequestsState>();
  const nlohmann::json& requests = call.arg<nlohmann::json>("requests");
  std::vector<nlohmann::json> incoming(requests.begin(), requests.end());
  std::lock_guard show_lock(show->mutex);
  std::lock_guard pending_lock(pending->mutex);
  persistence::apply_pending_request_values(show->show, pending->requests, std::move(incoming));
  return nullptr;
}

}  // namespace

void install_persistence_commands(CommandBodies& bodies) {
  bodies.set_now("sync_pending_requests", sync_pending_requests);
}

}  // namespace tunevane::app
