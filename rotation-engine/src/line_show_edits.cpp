// The host's edits of one singer on the live show: a new stage name, a new order of the
// singer's own queue.
#include <fmt/format.h>

#include "common/text.hpp"
#include "line_detail.hpp"
#include "rotation-engine/line_show.hpp"

namespace tunevane::rotation {

std::optional<std::string> LineShow::rename_singer(const SingerId& singer, std::string_view new_name) {
  const std::string name = trim(new_name);
  if (name.empty()) return "Name cannot be empty";
  if (auto other = find_singer_by_name(name); other && *other != singer)
    return fmt::format("The name '{}' is already taken", name);
  // Requests still on their way name the singer by the old name; they keep finding
  // the singer once the name has changed.
  if (LineStatus linked = line.link_incoming_identity(singer); !linked.ok()) return linked.error().message();
  LineEntry* entry = line.entry(singer);
  if (!entry) return LineError::unknown_singer().message();
  const std::string old_key = fold_name(entry->name);
  const std::string new_key = fold_name(name);
  entry->name = name;
  if (old_key != new_key)
    if (auto node = device_ids_by_name.extract(old_key)) device_ids_by_name.insert_or_assign(new_key, node.mapped());
  return std::nullopt;
}

namespace {

struct SwapCandidate {
  SingerId singer;
  size_t a = 0;
  size_t b = 0;
};

std::optional<size_t> pocket_index(const LineEntry& entry, const RequestId& id) {
  for (size_t i = 0; i < entry.pocket.size(); ++i)
    if (entry.pocket[i].request_id == id) return i;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> LineShow::swap_requests(const std::optional<SingerId>& singer, const RequestId& a,
                                                   const RequestId& b) {
  std::vector<SwapCandidate> candidates;
  for (const auto* list : {&line.slots, &line.pause_queue})
    for (const Slot& slot : *list)
      for (const LineEntry& e : slot.entries()) {
        if (singer && e.singer != *singer) continue;
        auto ia = pocket_index(e, a);
        auto ib = pocket_index(e, b);
        if (ia && ib) candidates.push_back({e.singer, *ia, *ib});
      }
  if (candidates.empty()) return "Only songs in the selected singer's personal queue can be reordered";
  if (candidates.size() > 1) return "Select one singer to change their group-song order";
  const SwapCandidate& only = candidates.front();
  if (LineStatus moved = line.move_song(only.singer, only.a, only.b); !moved.ok()) return moved.error().message();
  return std::nullopt;
}

}  // namespace tunevane::rotation
