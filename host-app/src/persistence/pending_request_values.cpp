/*
 * Keeps the list of pending requests in step with the line's own book of them. The key and
 * candidate names are read from a request's JSON and given to the line, whose
 * incoming_reservations then decides which keyed requests stay; an incoming request without a key
 * is kept without asking. The line must therefore be synced before the list is rebuilt. No lock is
 * taken here, so callers must guard the show and the list themselves.
 */
#include "host-app/persistence/pending_request_values.hpp"

#include <set>
#include <utility>

namespace tunevane::app::persistence {

std::optional<std::string> request_key_of(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("rotation_reservation_id");
  // A present but unusable reservation id does not fall back to `key`: the request is
  // then not the line's business.
  if (it == value.end()) it = value.find("key");
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::vector<std::string> candidate_names_of(const nlohmann::json& value) {
  std::vector<std::string> names;
  if (!value.is_object()) return names;
  // Names come in a fixed order, singer_name, assignTo, then the singer_names list. Values that
  // are not strings are skipped, and repeats are kept.
  for (const char* field : {"singer_name", "assignTo"}) {
    auto it = value.find(field);
    if (it != value.end() && it->is_string()) names.push_back(it->get<std::string>());
  }
  auto list = value.find("singer_names");
  if (list != value.end() && list->is_array())
    for (const auto& name : *list)
      if (name.is_string()) names.push_back(name.get<std::string>());
  return names;
}

namespace {

const nlohmann::json& value_of(const nlohmann::json& value) { return value; }
const nlohmann::json& value_of(const HeldRequest& held) { return *held; }

template <RequestList List>
typename List::value_type element_of(nlohmann::json value) {
  if constexpr (std::same_as<List, std::vector<HeldRequest>>)
    return hold_request(std::move(value));
  else
    return value;
}

}  // namespace

template <RequestList List>
void apply_pending_request_values(rotation::LineShow& show, List& pending, List incoming) {
  rotation::Line& line = show.line;
  // Each value's key is read once; the line's book is then consulted by it.
  std::vector<std::optional<std::string>> keys;
  keys.reserve(incoming.size());
  std::vector<std::pair<std::string, std::vector<std::string>>> requests;
  requests.reserve(incoming.size());
  for (const auto& value : incoming) {
    keys.push_back(request_key_of(value_of(value)));
    if (keys.back()) requests.emplace_back(*keys.back(), candidate_names_of(value_of(value)));
  }
  line.sync_incoming_requests(requests);

  auto still_pending = [&](const std::string& key) { return line.incoming_reservations.contains(key); };
  List kept;
  kept.reserve(incoming.size() + pending.size());
  std::set<std::string> kept_keys;
  for (size_t i = 0; i < incoming.size(); ++i) {
    std::optional<std::string>& key = keys[i];
    if (key && !still_pending(*key)) continue;
    if (key) kept_keys.insert(std::move(*key));
    kept.push_back(std::move(incoming[i]));
  }
  // Old requests are added behind the incoming ones, and only if they have a key that is still
  // awaited and not yet kept. With A and B held, B incoming and both awaited, the result is the
  // new B, then A. Old requests without a key are dropped.
  List old = std::exchange(pending, {});
  for (auto& value : old) {
    auto key = request_key_of(value_of(value));
    if (!key || !still_pending(*key) || !kept_keys.insert(*key).second) continue;
    kept.push_back(std::move(value));
  }
  pending = std::move(kept);
}

template <RequestList List>
void append_pending_request(rotation::LineShow& show, List& pending, nlohmann::json value) {
  std::optional<std::string> key = request_key_of(value);
  if (key) {
    show.line.sync_incoming_request(*key, candidate_names_of(value));
    // A reservation the line has settled already is not waited for.
    if (!show.line.incoming_reservations.contains(*key)) return;
  }
  pending.push_back(element_of<List>(std::move(value)));
}

// The template bodies stand in this file, so another list type needs its own lines here or it will
// not link.
template void apply_pending_request_values(rotation::LineShow&, std::vector<nlohmann::json>&,
                                           std::vector<nlohmann::json>);
template void apply_pending_request_values(rotation::LineShow&, std::vector<HeldRequest>&, std::vector<HeldRequest>);
template void append_pending_request(rotation::LineShow&, std::vector<nlohmann::json>&, nlohmann::json);
template void append_pending_request(rotation::LineShow&, std::vector<HeldRequest>&, nlohmann::json);

void restore_pending_requests(rotation::LineShow& show, std::vector<nlohmann::json>& pending) {
  std::set<std::string> named;
  for (const auto& value : pending)
    if (auto key = request_key_of(value)) named.insert(*key);
  // The last argument is copied before the call begins, so the list can serve as its own incoming
  // list.
  apply_pending_request_values(show, pending, pending);

  // Keys are gathered first and released afterwards, since a release during the walk could remove
  // the very entry the loop stands on.
  std::vector<std::string> orphaned;
  for (const auto& [key, names] : show.line.incoming_reservations)
    if (!named.contains(key)) orphaned.push_back(key);
  for (const auto& key : orphaned) show.line.release_incoming_request(key);
}

}  // namespace tunevane::app::persistence
