// Taking things out of the line: a queued song, a member's part in a group song, a whole
// group song, a singer. Every check runs before the first change.
#include <algorithm>

#include "line_detail.hpp"
#include "rotation-engine/line.hpp"

namespace tunevane::rotation {

using detail::Place;

namespace {

// The index counts within the list that `place` names and goes stale as soon as that list gains or
// loses a slot.
struct BlockAt {
  Place place;
  size_t index;
};

std::optional<BlockAt> find_block(const Line& line, const RequestId& id) {
  for (Place place : {Place::Slots, Place::PauseQueue})
    if (auto idx = detail::find_block(detail::list_of(line, place), id)) return BlockAt{place, *idx};
  return std::nullopt;
}

}  // namespace

// The id is tried as a seated block, then as a waiting group, and only then as a song in the
// singer's own pocket. Groups come first because a waiting group's markers carry its id: taking
// one straight from the pocket would leave the group still counting on that singer. The lead,
// first in seat or member order, cancels the whole song; another member just leaves.
LineStatus Line::remove_song(const SingerId& singer, const RequestId& request_id) {
  auto by_role = [&](const SingerId& lead, bool member) -> LineStatus {
    if (lead == singer) return cancel_group_song(request_id);
    if (member) return leave_group_song(request_id, singer);
    return LineError::unknown_singer();
  };
  if (auto at = find_block(*this, request_id)) {
    const Slot& slot = detail::list_of(*this, at->place)[at->index];
    return by_role(slot.as_block().seats.front().singer, slot.holds(singer));
  }
  if (const PendingGroup* group = pending_group(request_id))
    return by_role(group->members.front(), detail::contains(group->members, singer));

  LineEntry* e = entry(singer);
  if (!e) return LineError::unknown_singer();
  // Finding no such song in the pocket is not an error: the call still ends in success.
  detail::remove_songs(*e, request_id);
  normalize();
  return {};
}

LineStatus Line::cancel_group_song(const RequestId& group_id) {
  // complete_turn() has to find the slot of the turn in progress, so a block being sung must stay
  // whole until that turn is over.
  if (detail::is_singing_group(*this, group_id)) return LineError::turn_in_progress();

  if (auto g = std::find_if(pending_groups.begin(), pending_groups.end(),
                            [&](const PendingGroup& p) { return p.id == group_id; });
      g != pending_groups.end()) {
    pending_groups.erase(g);
    // Idle singers lose their markers too: a marker left behind would turn into a solo
    // song nobody asked for.
    for (auto* list : {&slots, &pause_queue, &idle_singers})
      for (auto& slot : *list)
        for (auto& e : slot.entries()) detail::remove_songs(e, group_id);
    normalize();
    return {};
  }

  auto at = find_block(*this, group_id);
  if (!at) return LineError::unknown_group();
  auto& list = detail::list_of(*this, at->place);
  Block block = std::move(list[at->index].as_block());
  list.erase(list.begin() + static_cast<ptrdiff_t>(at->index));
  size_t index = at->index;
  // The seats take over the block's place in their own order: a block of three at index 2 becomes
  // lone seats at 2, 3 and 4, and the slot behind it moves from 3 to 5.
  for (auto& seat : block.seats)
    list.insert(list.begin() + static_cast<ptrdiff_t>(index++), Slot::seat(std::move(seat)));
  normalize();
  return {};
}

LineStatus Line::leave_group_song(const RequestId& group_id, const SingerId& singer) {
  if (detail::is_singing_group(*this, group_id)) return LineError::turn_in_progress();

  if (auto g = std::find_if(pending_groups.begin(), pending_groups.end(),
                            [&](const PendingGroup& p) { return p.id == group_id; });
      g != pending_groups.end()) {
    if (!detail::contains(g->members, singer)) return LineError::unknown_singer();
    // When the first member leaves, the next one becomes the lead that remove_song() goes by.
    detail::erase_value(g->members, singer);
    if (LineEntry* e = entry(singer)) detail::remove_songs(*e, group_id);
    // The last member keeps the marker, which from now on is an own song sung alone.
    if (g->members.size() < 2) pending_groups.erase(g);
    normalize();
    return {};
  }

  auto at = find_block(*this, group_id);
  if (!at) return LineError::unknown_group();
  auto& list = detail::list_of(*this, at->place);
  Block& block = list[at->index].as_block();
  auto seat = std::find_if(block.seats.begin(), block.seats.end(),
                           [&](const LineEntry& e) { return e.singer == singer; });
  if (seat == block.seats.end()) return LineError::unknown_singer();

  LineEntry leaver = std::move(*seat);
  block.seats.erase(seat);
  // With one seat left the slot is replaced at the same index, and `block` must not be used
  // afterwards. Either way, index + 1 is right behind the rest of the group.
  if (block.seats.size() == 1) list[at->index] = detail::dissolve_pair(std::move(block));
  list.insert(list.begin() + static_cast<ptrdiff_t>(at->index + 1), Slot::seat(std::move(leaver)));
  return {};
}

// Hands the whole entry, pocket included, to the caller, moving it out before its seat is erased.
// A lone seat takes its slot with it; a block loses only the one seat, and a block of two turns
// into the other singer's lone seat.
LineResult<LineEntry> Line::remove_singer(const SingerId& singer) {
  if (detail::is_performer(*this, singer)) return LineError::turn_in_progress();
  auto at = detail::locate(*this, singer);
  if (!at) return LineError::unknown_singer();
  auto& list = detail::list_of(*this, at->place);
  Slot& slot = list[at->slot];
  if (slot.is_seat()) {
    LineEntry removed = std::move(slot.as_seat().entry);
    list.erase(list.begin() + static_cast<ptrdiff_t>(at->slot));
    return removed;
  }
  Block& block = slot.as_block();
  LineEntry removed = std::move(block.seats[at->seat]);
  block.seats.erase(block.seats.begin() + static_cast<ptrdiff_t>(at->seat));
  if (block.seats.size() == 1) slot = detail::dissolve_pair(std::move(block));
  return removed;
}

}  // namespace tunevane::rotation
