// Show operations of the server-message handler, on a show whose lock the caller holds.
#include <fmt/format.h>

#include <algorithm>

#include "common/text.hpp"
#include "server_message_parts.hpp"

namespace tunevane::app::link {

using rotation::LineShow;
using rotation::SingerId;

bool same_name(std::string_view a, std::string_view b) { return equals_ascii_ci(trim_view(a), trim_view(b)); }

// An account for a name no singer carries yet is parked under the folded name, where
// account_for_name still finds it.
void link_account(LineShow& show, std::string_view name, const std::string& account) {
  if (auto singer = show.find_singer_by_name(name)) show.account_ids[*singer] = account;
  else show.pending_account_links[rotation::fold_name(name)] = account;
}

void link_device(LineShow& show, std::string_view name, const std::string& device) {
  show.device_ids_by_name[rotation::fold_name(name)] = device;
}

// An account stored on the singer wins. The link parked by name is asked next, also when the
// singer exists but has no account of their own.
std::optional<std::string> account_for_name(const LineShow& show, std::string_view name) {
  if (auto singer = show.find_singer_by_name(name)) {
    if (auto it = show.account_ids.find(*singer); it != show.account_ids.end()) return it->second;
  }
  if (auto it = show.pending_account_links.find(rotation::fold_name(name)); it != show.pending_account_links.end())
    return it->second;
  return std::nullopt;
}

rotation::LineStatus unpause(LineShow& show, const SingerId& singer) {
  rotation::LineStatus status = show.line.unpause_singer(singer);
  // A refused unpause returns before the pause deadline and the expired mark are touched, so they
  // stay in step with the line.
  if (!status.ok()) return status;
  show.pause_deadlines.erase(singer);
  std::erase(show.pause_expired, singer);
  return status;
}

// Writes a whole new record, so the start time moves to now even for a singer who was already
// within; update_presence keeps it.
void mark_present(LineShow& show, const SingerId& singer, UtcTime now) {
  show.presence[singer] = rotation::PresenceRecord{"within", now, false};
}

// A singer without a record is ignored; mark_present has to create it first. Repeated reports of
// one state keep the time it began, and "within" clears the alerted mark even when the state did
// not change.
void update_presence(LineShow& show, const SingerId& singer, const std::string& state, UtcTime now) {
  auto it = show.presence.find(singer);
  if (it == show.presence.end()) return;
  if (it->second.state != state) {
    it->second.state = state;
    it->second.since = now;
  }
  if (state == "within") it->second.alerted = false;
}

// The index counts from zero and names the first slot that holds the singer.
std::optional<size_t> slot_number(const rotation::Line& line, const SingerId& singer) {
  for (size_t i = 0; i < line.slots.size(); ++i)
    if (line.slots[i].holds(singer)) return i;
  return std::nullopt;
}

}  // namespace tunevane::app::link
