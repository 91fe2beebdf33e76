#include "rotation-engine/line_show.hpp"

#include "common/text.hpp"
#include "line_detail.hpp"

namespace tunevane::rotation {

std::string fold_name(std::string_view name) { return to_lower(trim(name)); }

std::optional<SingerId> LineShow::find_singer_by_name(std::string_view name) const {
  const std::string wanted = fold_name(name);
  for (const auto* list : {&line.slots, &line.pause_queue, &line.idle_singers})
    for (const auto& slot : *list)
      for (const auto& e : slot.entries())
        if (fold_name(e.name) == wanted) return e.singer;
  return std::nullopt;
}

AddedSinger LineShow::add_singer(std::string_view name) { return add_singer(name, SingerId::random()); }

AddedSinger LineShow::add_singer(std::string_view name, const SingerId& new_id) {
  const std::string trimmed = trim(name);
  if (auto found = find_singer_by_name(trimmed)) {
    // An idle singer is not "already present": callers go on and queue a song, which
    // brings the singer back.
    bool idle = detail::find_slot(line.idle_singers, *found).has_value();
    return AddedSinger{!idle, *found};
  }
  LineEntry entry;
  entry.singer = new_id;
  entry.name = trimmed;
  const size_t place = line.join_position(false);
  line.slots.insert(line.slots.begin() + static_cast<ptrdiff_t>(place), Slot::seat(std::move(entry)));
  (void)line.link_incoming_identity(new_id);
  line.normalize();
  if (auto link = pending_account_links.find(to_lower(trimmed)); link != pending_account_links.end()) {
    account_ids[new_id] = link->second;
    pending_account_links.erase(link);
  }
  return AddedSinger{false, new_id};
}

}  // namespace tunevane::rotation
