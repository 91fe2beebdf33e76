// The settling pass and the small placement rules it shares with other operations.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "line_detail.hpp"
#include "rotation-engine/line.hpp"
#include "rotation-engine/line_show.hpp"

namespace tunevane::rotation {

using detail::GroupIds;

namespace {

bool all_sung(const Slot& slot) {
  for (const auto& e : slot.entries())
    if (!e.had_turn_this_lap) return false;
  return true;
}

bool any_unsung(const Slot& slot) { return !all_sung(slot); }

// Where a seat parked while waiting for a group song goes back in: in front of the first
// singer who stood behind it and has not sung this lap, so it keeps its turn in the lap.
size_t waiting_return_place(const Line& line, const LineEntry& entry, const std::vector<SingerId>& successors) {
  const auto& slots = line.slots;
  size_t place = slots.size();
  if (!entry.had_turn_this_lap) {
    std::optional<size_t> found;
    for (const auto& successor : successors) {
      auto idx = detail::find_slot(slots, successor);
      if (idx && any_unsung(slots[*idx])) {
        found = idx;
        break;
      }
    }
    if (!found) {
      auto end_of_lap = std::find_if(slots.begin(), slots.end(), all_sung);
      found = static_cast<size_t>(end_of_lap - slots.begin());
    }
    place = *found;
  }
  // Never in front of the performing slot.
  if (line.in_progress) place = std::max<size_t>(place, 1);
  return std::min(place, slots.size());
}

}  // namespace

const LineEntry* Line::entry(const SingerId& singer) const {
  auto at = detail::locate(*this, singer);
  if (!at) return nullptr;
  return &detail::list_of(*this, at->place)[at->slot].entries()[at->seat];
}

LineEntry* Line::entry(const SingerId& singer) {
  auto at = detail::locate(*this, singer);
  return at ? &detail::entry_at(*this, *at) : nullptr;
}

const PendingGroup* Line::pending_group(const RequestId& id) const {
  for (const auto& g : pending_groups)
    if (g.id == id) return &g;
  return nullptr;
}

bool Line::is_group_marker(const LineSong& song) const { return pending_group(song.request_id) != nullptr; }

void Line::normalize() {
  seat_pending_groups();

  // Bring back seats that waited for a group song and now have something else to sing,
  // or whose group songs are gone.
  {
    GroupIds remaining(*this);
    size_t i = 0;
    while (i < pause_queue.size()) {
      const Slot& slot = pause_queue[i];
      if (!slot.is_seat() || slot.as_seat().entry.paused) {
        ++i;
        continue;
      }
      const LineEntry& e = slot.as_seat().entry;
      bool back = detail::has_solo_song(e, remaining) ||
                  (e.pocket.empty() && !detail::is_pending_member(*this, e.singer));
      if (!back) {
        ++i;
        continue;
      }
      Slot seat = std::move(pause_queue[i]);
      pause_queue.erase(pause_queue.begin() + static_cast<ptrdiff_t>(i));
      const SingerId singer = seat.as_seat().entry.singer;
      size_t place;
      if (auto it = waiting_successors.find(singer); it != waiting_successors.end()) {
        std::vector<SingerId> successors = std::move(it->second);
        waiting_successors.erase(it);
        place = waiting_return_place(*this, seat.as_seat().entry, successors);
      } else {
        place = restored_insert_position();
        if (!detail::contains(restored_from_pause, singer)) restored_from_pause.push_back(singer);
      }
      slots.insert(slots.begin() + static_cast<ptrdiff_t>(place), std::move(seat));
    }
  }

  // Park seats that have nothing left to sing but group songs that cannot be seated yet,
  // remembering who stood behind them.
  {
    GroupIds groups(*this);
    size_t i = 0;
    while (i < slots.size()) {
      const Slot& slot = slots[i];
      if (!slot.is_seat() || slot.as_seat().entry.paused || detail::is_performer(*this, slot.as_seat().entry.singer)) {
        ++i;
        continue;
      }
      const LineEntry& e = slot.as_seat().entry;
      bool park = e.pocket.empty() ? detail::is_pending_member(*this, e.singer) : !detail::has_solo_song(e, groups);
      if (!park) {
        ++i;
        continue;
      }
      std::vector<SingerId> successors;
      for (size_t j = i + 1; j < slots.size(); ++j)
        for (const auto& behind : slots[j].entries()) successors.push_back(behind.singer);
      waiting_successors[e.singer] = std::move(successors);
      pause_queue.push_back(std::move(slots[i]));
      slots.erase(slots.begin() + static_cast<ptrdiff_t>(i));
    }
  }

  park_empty_seats();
}

size_t Line::restored_insert_position() {
  std::erase_if(restored_from_pause, [&](const SingerId& id) {
    auto idx = detail::find_slot(slots, id);
    return !idx || *idx < 2;
  });
  size_t place = std::min<size_t>(2, slots.size());
  if (slots.size() < 3) return place;
  auto listed = [&](const Slot& slot) {
    for (const auto& e : slot.entries())
      if (detail::contains(restored_from_pause, e.singer)) return true;
    return false;
  };
  while (place < slots.size() && listed(slots[place])) ++place;
  return place;
}

namespace {

// What every pending remote request waits for, gathered once, so that judging each seat
// costs a lookup rather than a pass over every request: the singers bound to a request,
// and the names not yet bound to anyone. The same answers as
// `Line::awaits_incoming_request`.
class IncomingWaits {
 public:
  explicit IncomingWaits(const Line& line) {
    for (const auto& [key, names] : line.incoming_reservations) {
      auto ids = line.incoming_identities.find(key);
      const std::map<std::string, SingerId>* bound = ids == line.incoming_identities.end() ? nullptr : &ids->second;
      if (bound)
        for (const auto& [name, singer] : *bound) singers_.insert(singer);
      for (const auto& name : names)
        if (!bound || bound->empty() || !bound->contains(name)) names_.insert(name);
    }
  }
  bool awaits(const LineEntry& entry) const {
    if (singers_.contains(entry.singer)) return true;
    return !names_.empty() && names_.contains(fold_name(entry.name));
  }

 private:
  std::set<SingerId> singers_;
  std::set<std::string> names_;
};

}  // namespace

void Line::park_empty_seats() {
  if (!auto_remove_empty) return;
  std::optional<IncomingWaits> waits;
  bool parked = false;
  size_t i = 0;
  while (i < slots.size()) {
    const Slot& slot = slots[i];
    bool park = false;
    if (slot.is_seat()) {
      const LineEntry& e = slot.as_seat().entry;
      park = e.pocket.empty() && !e.paused && !detail::is_performer(*this, e.singer) &&
             !detail::is_pending_member(*this, e.singer);
      if (park) {
        if (!waits) waits.emplace(*this);
        park = !waits->awaits(e);
      }
    }
    if (!park) {
      ++i;
      continue;
    }
    const SingerId singer = slot.as_seat().entry.singer;
    detail::erase_value(restored_from_pause, singer);
    group_solo_turns.erase(singer);
    waiting_successors.erase(singer);
    idle_singers.push_back(std::move(slots[i]));
    slots.erase(slots.begin() + static_cast<ptrdiff_t>(i));
    parked = true;
  }
  if (parked) reset_lap_if_complete();
}

bool Line::awaits_incoming_request(const LineEntry& entry) const {
  const std::string folded = fold_name(entry.name);
  for (const auto& [key, names] : incoming_reservations) {
    auto ids = incoming_identities.find(key);
    const std::map<std::string, SingerId>* bound = ids == incoming_identities.end() ? nullptr : &ids->second;
    if (bound) {
      for (const auto& [name, singer] : *bound)
        if (singer == entry.singer) return true;
    }
    for (const auto& name : names) {
      if (name != folded) continue;
      if (!bound || bound->empty() || !bound->contains(name)) return true;
    }
  }
  return false;
}

void Line::reset_lap_if_complete() {
  for (const auto& slot : slots)
    if (!all_sung(slot)) return;
  for (auto& slot : slots)
    for (auto& e : slot.entries()) e.had_turn_this_lap = false;
  // A paused slot keeps its marks: it has not taken part in this lap.
  for (auto& slot : pause_queue) {
    if (slot.any_paused()) continue;
    for (auto& e : slot.entries()) e.had_turn_this_lap = false;
  }
}

}  // namespace tunevane::rotation
