#include "host-app/persistence/persistence_commands.hpp"

#include <fmt/format.h>

#include <mutex>
#include <utility>
#include <vector>

#include "common/json_tree.hpp"
#include "host-app/persistence/pending_request_values.hpp"
#include "host-app/states.hpp"

namespace tunevane::app {
namespace {

// Each held request sits in the session file below the file's object and its list of
// requests, and the file is read back only so deep.
constexpr size_t kDeepestRequest = kJsonTreeMaxDepth - 2;

// Whether `value` nests arrays and objects more than `limit` levels deep. Walked without
// recursion, so no value can exhaust the stack here.
bool nests_deeper_than(const nlohmann::json& value, size_t limit) {
  std::vector<std::pair<const nlohmann::json*, size_t>> todo{{&value, 0}};
  while (!todo.empty()) {
    auto [v, depth] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    if (depth + 1 > limit) return true;
    for (const nlohmann::json& child : *v) todo.emplace_back(&child, depth + 1);
  }
  return false;
}

// The front end's whole list replaces the held one, less what the line has settled and
// plus what it still waits for that the list left out.
Outcome sync_pending_requests(CommandCall& call) {
  auto show = call.state<LineShowState>();
  auto pending = call.state<PendingRequestsState>();
  const nlohmann::json& requests = call.arg<nlohmann::json>("requests");
  // Taken, such a request would be written into a file that the next start cannot read,
  // and the whole show would be set aside with it.
  for (size_t i = 0; i < requests.size(); ++i) {
    if (nests_deeper_than(requests[i], kDeepestRequest))
      return Error{fmt::format("pending request {} nests deeper than the session file keeps (at most {} levels)", i,
                               kDeepestRequest)};
  }
  std::vector<HeldRequest> incoming;
  incoming.reserve(requests.size());
  for (const nlohmann::json& request : requests) incoming.push_back(hold_request(request));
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
