// The held remote song requests and the line's book of them, kept in step. The requests
// are plain JSON values, stored as they arrived; the line knows each by its reservation
// key, with the names of the singers it may belong to. Callers hold the `LineShow` lock
// and then the `PendingRequestsState` lock (the start-up restore, before either is
// shared, holds none). Pure logic; never fails.
#pragma once

#include <nlohmann/json.hpp>

#include <concepts>
#include <optional>
#include <string>
#include <vector>

#include "host-app/states/pending_requests_state.hpp"
#include "rotation-engine/line_show.hpp"

namespace tunevane::app::persistence {

// The reservation key of a held request: `rotation_reservation_id` when the object has
// it, else `key`; none when the chosen member is not a string or the value is no object.
std::optional<std::string> request_key_of(const nlohmann::json& value);

// The names the request may belong to, duplicates kept: `singer_name`, `assignTo`, then
// the strings of `singer_names`; members of another type are skipped one by one.
std::vector<std::string> candidate_names_of(const nlohmann::json& value);

// Each list below is either plain values (a saved show's) or the held requests of the
// program's `PendingRequestsState`, whose values are shared and never changed in place.
template <typename T>
concept RequestList = std::same_as<T, std::vector<nlohmann::json>> || std::same_as<T, std::vector<HeldRequest>>;

// Registers every incoming request with a key in the line, then makes `pending` the
// incoming list less the requests whose key the line has settled, followed by the old
// requests it did not repeat whose key is still pending. Values without a key stay only
// when they came in `incoming`.
template <RequestList List>
void apply_pending_request_values(rotation::LineShow& show, List& pending, List incoming);

// One request that has just arrived: its reservation is made in the line and the value
// joins the end of `pending`, leaving the values already held as they are. Costs the
// same however many requests are held, so a crowd of phones does not slow the next one.
template <RequestList List>
void append_pending_request(rotation::LineShow& show, List& pending, nlohmann::json value);

// At start-up: the stored requests are applied to the restored line, and every
// reservation of the line that no stored request names any more is settled.
void restore_pending_requests(rotation::LineShow& show, std::vector<nlohmann::json>& pending);

}  // namespace tunevane::app::persistence
