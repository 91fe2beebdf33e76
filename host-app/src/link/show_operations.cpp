// Show operations of the server-message handler, on a show whose lock the caller holds.
#include <fmt/format.h>

#include <algorithm>

#include "common/text.hpp"
#include "server_message_parts.hpp"

namespace tunevane::app::link {

using rotation::LineShow;
using rotation::SingerId;

bool same_name(std::string_view a, std::string_view b) { return equals_ascii_ci(trim_view(a), trim_view(b)); }

void link_account(LineShow& show, std::string_view name, const std::string& account) {
  if (auto singer = show.find_singer_by_name(name)) show.account_ids[*singer] = account;
  else show.pending_account_links[rotation::fold_name(name)] = account;
}

void link_device(LineShow& show, std::string_view name, const std::string& device) {
  show.device_ids_by_name[rotation::fold_name(name)] = device;
}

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
  if (!status.ok()) return status;
  show.pause_deadlines.erase(singer);
  std::erase(show.pause_expired, singer);
  return status;
}

void mark_present(LineShow& show, const SingerId& singer, UtcTime now) {
  show.presence[singer] = rotation::PresenceRecord{"within", now, false};
}

void update_presence(LineShow& show, const SingerId& singer, const std::string& state, UtcTime now) {
  auto it = show.presence.find(singer);
  if (it == show.presence.end()) return;
  if (it->second.state != state) {
    it->second.state = state;
    it->second.since = now;
  }
  if (state == "within") it->second.alerted = false;
}

std::optional<size_t> slot_number(const rotation::Line& line, const SingerId& singer) {
  for (size_t i = 0; i < line.slots.size(); ++i)
    if (line.slots[i].holds(singer)) return i;
  return std::nullopt;
}

std::optional<std::string> swap_requests(LineShow& show, const SingerId& singer, const rotation::RequestId& a,
                                         const rotation::RequestId& b) {
  const rotation::LineEntry* entry = show.line.entry(singer);
  auto index_of = [&](const rotation::RequestId& id) -> std::optional<size_t> {
    if (!entry) return std::nullopt;
    for (size_t i = 0; i < entry->pocket.size(); ++i)
      if (entry->pocket[i].request_id == id) return i;
    return std::nullopt;
  };
  auto ia = index_of(a);
  auto ib = index_of(b);
  if (!ia || !ib) return "Only songs in the selected singer's personal queue can be reordered";
  if (*ia == *ib) return std::nullopt;
  const size_t lo = std::min(*ia, *ib);
  const size_t hi = std::max(*ia, *ib);
  // Two moves make the swap; on a copy, so a refused second move changes nothing.
  rotation::Line line = show.line;
  if (auto moved = line.move_song(singer, lo, hi); !moved.ok()) return moved.error().message();
  if (auto moved = line.move_song(singer, hi - 1, lo); !moved.ok()) return moved.error().message();
  show.line = std::move(line);
  return std::nullopt;
}

std::optional<std::string> rename_singer(LineShow& show, const SingerId& singer, std::string_view new_name) {
  const std::string name = trim(new_name);
  if (name.empty()) return "Name cannot be empty";
  if (auto other = show.find_singer_by_name(name); other && *other != singer)
    return fmt::format("The name '{}' is already taken", name);
  rotation::LineEntry* entry = show.line.entry(singer);
  if (!entry) return rotation::LineError::unknown_singer().message();
  const std::string old_key = rotation::fold_name(entry->name);
  const std::string new_key = rotation::fold_name(name);
  entry->name = name;
  // The device known under the old name follows the singer.
  if (old_key != new_key)
    if (auto node = show.device_ids_by_name.extract(old_key)) {
      node.key() = new_key;
      show.device_ids_by_name.insert_or_assign(new_key, std::move(node.mapped()));
    }
  return std::nullopt;
}

}  // namespace tunevane::app::link
