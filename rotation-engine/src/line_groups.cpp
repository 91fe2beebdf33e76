// Group songs: queuing them, when they can be seated, seating them as blocks, and the
// check that keeps group songs from waiting on each other through pocket order.
#include <algorithm>
#include <cassert>
#include <set>
#include <utility>

#include "line_detail.hpp"
#include "rotation-engine/line.hpp"

namespace tunevane::rotation {

using detail::GroupIds;
using detail::Place;

namespace {

// Two groups with the same members compare equal in this form whatever their order, and a result
// shorter than the input shows that a singer was named twice.
std::vector<SingerId> sorted_set(std::vector<SingerId> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::vector<SingerId> block_members(const Block& block) {
  std::vector<SingerId> ids;
  for (const auto& seat : block.seats) ids.push_back(seat.singer);
  return sorted_set(std::move(ids));
}

// Keeps in `group_solo_turns` only members of pending groups who are still in the line
// or the pause queue, have not sung this lap and still hold a solo song.
void keep_group_solo_turns_in_step(Line& line) {
  // With no solo turns recorded there is nothing to drop, which saves the scan of the whole line.
  if (line.group_solo_turns.empty()) return;
  GroupIds groups(line);
  std::vector<SingerId> members;
  for (const auto& g : line.pending_groups) members.insert(members.end(), g.members.begin(), g.members.end());
  std::sort(members.begin(), members.end());
  std::set<SingerId> keep;
  // Idle singers are not visited, so they lose their mark.
  for (Place place : {Place::Slots, Place::PauseQueue})
    for (const auto& slot : detail::list_of(line, place))
      for (const auto& e : slot.entries())
        if (line.group_solo_turns.contains(e.singer) && std::binary_search(members.begin(), members.end(), e.singer) &&
            !e.had_turn_this_lap && detail::has_solo_song(e, groups))
          keep.insert(e.singer);
  line.group_solo_turns = std::move(keep);
}

// Takes the member's lone seat out of the slots, else out of the pause queue.
LineEntry take_lone_seat(Line& line, const SingerId& member) {
  // The same search order as in the eligibility test, so the seat taken is the one that was judged
  // ready.
  for (Place place : {Place::Slots, Place::PauseQueue}) {
    auto& list = detail::list_of(line, place);
    if (auto idx = detail::find_lone_seat(list, member)) {
      LineEntry e = std::move(list[*idx].as_seat().entry);
      list.erase(list.begin() + static_cast<ptrdiff_t>(*idx));
      return e;
    }
  }
  assert(false && "an eligible group member always has a lone seat");
  return {};
}

// The lone seats of the line and the pause queue by singer (the first one wins, as in
// the eligibility search), so that one settling pass need not scan the line per member.
class LoneSeats {
 public:
  // Stores pointers into the line's own entries. They go stale as soon as a slot or seat is added,
  // moved or removed, so an index serves only until the next change.
  explicit LoneSeats(const Line& line) {
    for (Place place : {Place::Slots, Place::PauseQueue})
      for (const auto& slot : detail::list_of(line, place))
        if (slot.is_seat()) seats_.emplace_back(slot.as_seat().entry.singer, &slot.as_seat().entry);
    // Stable, so that of two seats of one singer the first in line order would win.
    std::stable_sort(seats_.begin(), seats_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  // Gives null for a singer who has no lone seat in either list, for example one who sits in a
  // block.
  const LineEntry* find(const SingerId& singer) const {
    auto it = std::lower_bound(seats_.begin(), seats_.end(), singer,
                               [](const auto& item, const SingerId& id) { return item.first < id; });
    return it != seats_.end() && it->first == singer ? it->second : nullptr;
  }

 private:
  std::vector<std::pair<SingerId, const LineEntry*>> seats_;
};

// The same answer as an empty `group_eligibility`, without building the reasons.
bool can_seat(const Line& line, const PendingGroup& group, const LoneSeats& seats, const GroupIds& groups) {
  for (const auto& member : group.members) {
    const LineEntry* e = seats.find(member);
    // The group's marker must be the very next song of every member; a single song in front of it
    // keeps the whole group waiting.
    if (!e || e->paused || e->pocket.empty() || e->pocket.front().request_id != group.id) return false;
    // A member still owed a solo turn this lap holds the group back, but only while a solo song is
    // there to be sung.
    if (line.group_solo_turns.contains(member) && detail::has_solo_song(*e, groups)) return false;
    if (detail::is_performer(line, member)) return false;
  }
  return true;
}

// Expects a group that has just passed `can_seat` and is already out of the pending list. Members'
// entries move whole into the block, so their remaining songs travel with them.
void seat_group(Line& line, PendingGroup group) {
  // The block takes the place of the rearmost member, counted after the members' seats
  // have been taken out.
  std::vector<size_t> found;
  // Members sitting in the pause queue are left out, as their seats do not shift the line's
  // indexes.
  for (const auto& member : group.members)
    if (auto idx = detail::find_slot(line.slots, member)) found.push_back(*idx);
  std::optional<size_t> place;
  if (!found.empty()) {
    size_t largest = *std::max_element(found.begin(), found.end());
    // Members at 1, 4 and 6 give largest 6 and before 2, so place 4. Once the three seats are
    // gone, the old slots 0, 2, 3 and 5 fill places 0 to 3 and the block follows them.
    size_t before = static_cast<size_t>(std::count_if(found.begin(), found.end(), [&](size_t i) { return i < largest; }));
    place = largest - before;
  }
  Block block{group.id, std::move(group.song), {}, std::move(group.band_name)};
  for (const auto& member : group.members) {
    LineEntry e = take_lone_seat(line, member);
    // The block now holds the song itself. A marker left behind would count as a solo song,
    // because its group is no longer pending.
    if (!e.pocket.empty()) e.pocket.pop_front();  // the group marker
    block.seats.push_back(std::move(e));
  }
  // Without any member in the slots the block goes to the end of the line.
  size_t at = place ? std::min(*place, line.slots.size()) : line.slots.size();
  line.slots.insert(line.slots.begin() + static_cast<ptrdiff_t>(at), Slot(std::move(block)));
}

}  // namespace

// Lists the reasons in member order; an empty result means the group can be seated. One member can
// give two reasons, such as being paused and singing now.
std::vector<MemberWait> Line::group_eligibility(const PendingGroup& group) const {
  std::vector<MemberWait> waits;
  GroupIds groups(*this);
  for (size_t k = 0; k < group.members.size(); ++k) {
    const SingerId& member = group.members[k];
    const LineEntry* seat = nullptr;
    for (Place place : {Place::Slots, Place::PauseQueue}) {
      const auto& list = detail::list_of(*this, place);
      if (auto idx = detail::find_lone_seat(list, member)) {
        seat = &list[*idx].as_seat().entry;
        break;
      }
    }
    if (!seat) {
      // A singer known to the line but without a lone seat is reported as busy in another group.
      // With no entry at all there is no name to pass on.
      if (const LineEntry* e = entry(member))
        waits.push_back({MemberWaitKind::InAnotherGroup, member, 0, e->name});
      else
        waits.push_back({MemberWaitKind::LeftLine, member, 0, std::nullopt});
      continue;
    }
    // Remembers the count so that the solo-turn reason below is added only when this member has no
    // other reason so far.
    const size_t before = waits.size();
    if (seat->paused) {
      waits.push_back({MemberWaitKind::Paused, member, 0, seat->name});
    } else {
      const auto& pocket = seat->pocket;
      auto it = std::find_if(pocket.begin(), pocket.end(), [&](const LineSong& s) { return s.request_id == group.id; });
      // The marker's index is the number of songs in front of it: 0 when it is next, 2 when it is
      // third. If the marker is missing the whole pocket counts, and at least 1, so an empty
      // pocket never looks ready.
      uint64_t count = it == pocket.end() ? std::max<uint64_t>(pocket.size(), 1)
                                          : static_cast<uint64_t>(it - pocket.begin());
      if (count > 0) {
        // The first member is the group's lead and gets a reason kind of its own.
        auto kind = k == 0 ? MemberWaitKind::LeadSongsFirst : MemberWaitKind::MemberSongsFirst;
        waits.push_back({kind, member, count, seat->name});
      }
      if (waits.size() == before && group_solo_turns.contains(member) && detail::has_solo_song(*seat, groups))
        waits.push_back({MemberWaitKind::SoloTurnFirst, member, 0, seat->name});
    }
    if (detail::is_performer(*this, member)) waits.push_back({MemberWaitKind::SingingNow, member, 0, seat->name});
  }
  return waits;
}

// Ends because each round either takes one group off the pending list or returns.
void Line::seat_pending_groups() {
  keep_group_solo_turns_in_step(*this);
  // Seating one group changes what the others wait on, so each round starts again from
  // the oldest group.
  for (;;) {
    // Both indexes are rebuilt every round, since seating a group moves entries that the first
    // points to and retires an id that the second holds.
    const LoneSeats seats(*this);
    const GroupIds groups(*this);
    auto ready = std::find_if(pending_groups.begin(), pending_groups.end(),
                              [&](const PendingGroup& g) { return can_seat(*this, g, seats, groups); });
    if (ready == pending_groups.end()) return;
    // Moved out before the erase, which would destroy it.
    PendingGroup group = std::move(*ready);
    pending_groups.erase(ready);
    seat_group(*this, std::move(group));
  }
}

// All checks come before the first change, so a refusal leaves the line as it was. Only an
// identical set of members counts as a duplicate: Ann and Ben may also queue a song with Cleo.
LineResult<RequestId> Line::add_group_song(const std::vector<SingerId>& singers, LineSong song,
                                           std::optional<std::string> band_name) {
  const std::vector<SingerId> member_set = sorted_set(singers);
  if (singers.size() < 2 || member_set.size() != singers.size() || singers.size() > kMaxGroupSize)
    return LineError::bad_group_size();
  for (const auto& singer : singers)
    if (!detail::locate(*this, singer)) return LineError::unknown_singer();
  for (const auto& g : pending_groups)
    if (sorted_set(g.members) == member_set) return LineError::duplicate_group();
  for (Place place : {Place::Slots, Place::PauseQueue})
    for (const auto& slot : detail::list_of(*this, place))
      if (slot.is_block() && block_members(slot.as_block()) == member_set) return LineError::duplicate_group();

  // Every member's pocket gets a copy of the song under the same request id. That copy is the
  // marker that holds the group's place among the member's own songs.
  for (const auto& singer : singers) {
    return_from_idle(singer);
    size_t index = pocket_insert_index(singer, song);
    // Looked up only after the singer has been brought back from idle, as that can move the entry.
    LineEntry* e = entry(singer);
    e->pocket.insert(e->pocket.begin() + static_cast<ptrdiff_t>(index), song);
    e->strikes = 0;
    e->flagged_no_show = false;
  }
  // Copied first, because the song is moved into the pending group on the next line.
  const RequestId id = song.request_id;
  pending_groups.push_back(PendingGroup{id, std::move(song), singers, std::move(band_name)});
  normalize();
  return id;
}

// `to` is the song's final index, counted with the song already taken out: moving 0 to 2 in A, B,
// C, D gives B, C, A, D.
LineStatus Line::move_song(const SingerId& singer, size_t from, size_t to) {
  LineEntry* e = entry(singer);
  if (!e) return LineError::unknown_singer();
  if (from >= e->pocket.size() || to >= e->pocket.size()) return LineError::bad_position();
  // Kept to undo the move, since the order check can only judge pockets as they stand in the line.
  const std::deque<LineSong> before = e->pocket;
  LineSong song = std::move(e->pocket[from]);
  e->pocket.erase(e->pocket.begin() + static_cast<ptrdiff_t>(from));
  e->pocket.insert(e->pocket.begin() + static_cast<ptrdiff_t>(to), std::move(song));
  if (!group_order_is_consistent()) {
    e->pocket = before;
    return LineError::circular_group_order();
  }
  // Records every song now in the pocket as an anchor, together with the current
  // `incoming_order.next`. An earlier record for this singer is replaced.
  ManualOrder order{incoming_order.next, {}};
  for (const auto& s : e->pocket) order.anchors.insert(s.request_id);
  incoming_order.manual_barriers[singer] = std::move(order);
  normalize();
  return {};
}

// Treats pending groups as nodes, with an edge from each group to the one whose marker comes next
// in the same pocket. Ann holding G0, G1 and Ben holding G1, G0 gives edges both ways, so neither
// could ever be seated.
bool Line::group_order_is_consistent() const {
  const size_t n = pending_groups.size();
  if (n == 0) return true;
  auto index_of = [&](const RequestId& id) -> std::optional<size_t> {
    for (size_t i = 0; i < n; ++i)
      if (pending_groups[i].id == id) return i;
    return std::nullopt;
  };
  std::set<std::pair<size_t, size_t>> edges;
  for (Place place : {Place::Slots, Place::PauseQueue}) {
    for (const auto& slot : detail::list_of(*this, place)) {
      for (const auto& e : slot.entries()) {
        std::optional<size_t> previous;
        for (const auto& song : e.pocket) {
          auto g = index_of(song.request_id);
          // Solo songs are skipped without resetting `previous`, so two markers are linked even
          // with solo songs between them.
          if (!g) continue;
          if (previous && *previous != *g) edges.emplace(*previous, *g);
          previous = g;
        }
      }
    }
  }
  // Peel off groups that nothing waits in front of; a cycle leaves groups behind.
  std::vector<bool> present(n, true);
  size_t left = n;
  for (;;) {
    // Collected first and removed together, so the groups of one round are all judged against the
    // same state. With edges 0 to 1 and 1 to 2, the rounds free 0, then 1, then 2.
    std::vector<size_t> free;
    for (size_t g = 0; g < n; ++g) {
      if (!present[g]) continue;
      bool blocked = std::any_of(edges.begin(), edges.end(), [&](const auto& edge) {
        return edge.second == g && present[edge.first];
      });
      if (!blocked) free.push_back(g);
    }
    // At least one group is left whenever this line runs, so finding none free means a cycle and
    // the answer is false.
    if (free.empty()) return left == 0;
    for (size_t g : free) present[g] = false;
    left -= free.size();
    if (left == 0) return true;
  }
}

}  // namespace tunevane::rotation
