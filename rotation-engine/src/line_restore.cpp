// Turning a stored line into the live one. The stored line may come from an older build,
// a show stopped in the middle of a change, or a damaged file, so what the other
// operations rely on is repaired here and never assumed.
#include <algorithm>
#include <iterator>
#include <map>
#include <set>

#include "line_detail.hpp"
#include "rotation-engine/line.hpp"

namespace tunevane::rotation {

using detail::Place;

namespace {

// Turns assume performers (a solo turn exactly one); one without any cannot be completed
// or taken back, so it goes.
void repair_turn(Line& line) {
  if (!line.in_progress) return;
  auto& performers = line.in_progress->performers;
  if (performers.empty()) {
    line.in_progress.reset();
    return;
  }
  if (!line.in_progress->kind.is_group()) performers.resize(1);
}

// A turn whose slot is gone can never be completed; it is taken back as cancelling would
// (a solo song returns to its singer), without settling the line.
void repair_lost_turn(Line& line) {
  if (!line.in_progress) return;
  if (detail::find_turn_slot(line, *line.in_progress)) return;
  Turn lost = std::move(*line.in_progress);
  line.in_progress.reset();
  if (lost.kind.is_group()) return;
  if (LineEntry* e = line.entry(lost.performers.front())) e->pocket.push_front(std::move(lost.song));
}

// Idle singers are lone seats; a block parked there goes back into the line.
void repair_idle_blocks(Line& line) {
  auto& idle = line.idle_singers;
  for (size_t i = 0; i < idle.size();) {
    if (!idle[i].is_block()) {
      ++i;
      continue;
    }
    line.slots.push_back(std::move(idle[i]));
    idle.erase(idle.begin() + static_cast<ptrdiff_t>(i));
  }
}

// A singer stored twice keeps the first entry (line, pause queue, idle singers, seat
// order); the later entries go, and their songs join the first entry's pocket.
void repair_repeated_singers(Line& line) {
  std::set<SingerId> seen;
  std::map<SingerId, std::vector<LineSong>> orphaned;
  for (Place place : {Place::Slots, Place::PauseQueue, Place::Idle}) {
    auto& list = detail::list_of(line, place);
    for (size_t i = 0; i < list.size();) {
      if (list[i].is_seat()) {
        LineEntry& e = list[i].as_seat().entry;
        if (seen.insert(e.singer).second) {
          ++i;
          continue;
        }
        auto& songs = orphaned[e.singer];
        songs.insert(songs.end(), e.pocket.begin(), e.pocket.end());
        list.erase(list.begin() + static_cast<ptrdiff_t>(i));
        continue;
      }
      auto& seats = list[i].as_block().seats;
      std::erase_if(seats, [&](LineEntry& e) {
        if (seen.insert(e.singer).second) return false;
        auto& songs = orphaned[e.singer];
        songs.insert(songs.end(), e.pocket.begin(), e.pocket.end());
        return true;
      });
      ++i;
    }
  }
  for (auto& [singer, songs] : orphaned) {
    LineEntry* e = line.entry(singer);
    for (auto& song : songs) {
      bool held = std::any_of(e->pocket.begin(), e->pocket.end(),
                              [&](const LineSong& s) { return s.request_id == song.request_id; });
      if (!held) e->pocket.push_back(std::move(song));
    }
  }
}

// A block sings with at least two seats: with one left it becomes that singer's lone
// seat, the block's song first in the pocket; with none it goes.
void repair_small_blocks(Line& line) {
  for (Place place : {Place::Slots, Place::PauseQueue}) {
    auto& list = detail::list_of(line, place);
    for (size_t i = 0; i < list.size();) {
      if (!list[i].is_block() || list[i].as_block().seats.size() >= 2) {
        ++i;
        continue;
      }
      Block& block = list[i].as_block();
      if (block.seats.empty()) {
        list.erase(list.begin() + static_cast<ptrdiff_t>(i));
        continue;
      }
      list[i] = detail::dissolve_pair(std::move(block));
      ++i;
    }
  }
}

// A block sings with at most four seats. The first four keep the song; each seat past
// them leaves as a lone seat right behind the block, in seat order, with its own pocket,
// as a singer who leaves a group song does. A turn of that block loses those performers.
void repair_large_blocks(Line& line) {
  for (Place place : {Place::Slots, Place::PauseQueue}) {
    auto& list = detail::list_of(line, place);
    for (size_t i = 0; i < list.size(); ++i) {
      if (!list[i].is_block() || list[i].as_block().seats.size() <= kMaxGroupSize) continue;
      Block& block = list[i].as_block();
      std::vector<LineEntry> leavers(std::make_move_iterator(block.seats.begin() + kMaxGroupSize),
                                     std::make_move_iterator(block.seats.end()));
      block.seats.resize(kMaxGroupSize);
      if (line.in_progress && line.in_progress->kind.group_id == block.id)
        std::erase_if(line.in_progress->performers, [&](const SingerId& s) {
          return std::any_of(leavers.begin(), leavers.end(), [&](const LineEntry& e) { return e.singer == s; });
        });
      for (auto& e : leavers) list.insert(list.begin() + static_cast<ptrdiff_t>(++i), Slot::seat(std::move(e)));
    }
  }
}

// A group song names distinct members, two to four; its song carries its id. A group
// left with one member is gone, and its marker stays that singer's own song. Members past
// the fourth leave the group as a member who leaves it does, losing the marker, and true
// is returned so that the line is settled again.
bool repair_pending_groups(Line& line) {
  std::set<RequestId> ids;
  bool cut = false;
  std::erase_if(line.pending_groups, [&](PendingGroup& g) {
    if (!ids.insert(g.id).second) return true;
    std::vector<SingerId> members;
    for (const auto& m : g.members)
      if (!detail::contains(members, m)) members.push_back(m);
    for (size_t k = kMaxGroupSize; k < members.size(); ++k) {
      if (LineEntry* e = line.entry(members[k])) detail::remove_songs(*e, g.id);
      cut = true;
    }
    if (members.size() > kMaxGroupSize) members.resize(kMaxGroupSize);
    g.members = std::move(members);
    g.song.request_id = g.id;
    return g.members.size() < 2;
  });
  return cut;
}

// A released request stays released.
void repair_settled_reservations(Line& line) {
  for (const auto& key : line.settled_reservations) {
    line.incoming_reservations.erase(key);
    line.incoming_identities.erase(key);
  }
}

void rebuild_performed_turns(Line& line) {
  for (Place place : {Place::Slots, Place::PauseQueue})
    for (const auto& slot : detail::list_of(line, place))
      for (const auto& e : slot.entries()) {
        if (!e.last_performed_turn) continue;
        auto [it, inserted] = line.performed_turns.try_emplace(e.singer, *e.last_performed_turn);
        if (!inserted) it->second = std::max(it->second, *e.last_performed_turn);
      }
}

bool add_missing_markers(Line& line) {
  bool added = false;
  for (const auto& g : line.pending_groups)
    for (const auto& member : g.members) {
      LineEntry* e = line.entry(member);
      if (!e) continue;
      bool held = std::any_of(e->pocket.begin(), e->pocket.end(),
                              [&](const LineSong& s) { return s.request_id == g.id; });
      if (held) continue;
      e->pocket.push_back(g.song);
      added = true;
    }
  return added;
}

// Puts every pocket's group markers into the order of `pending_groups`, in the places
// markers held; solo songs keep theirs.
void order_markers_by_group(Line& line) {
  std::map<RequestId, size_t> rank;
  for (size_t i = 0; i < line.pending_groups.size(); ++i) rank.emplace(line.pending_groups[i].id, i);
  for (Place place : {Place::Slots, Place::PauseQueue})
    for (auto& slot : detail::list_of(line, place))
      for (auto& e : slot.entries()) {
        std::vector<size_t> places;
        std::vector<LineSong> markers;
        for (size_t i = 0; i < e.pocket.size(); ++i)
          if (rank.contains(e.pocket[i].request_id)) {
            places.push_back(i);
            markers.push_back(e.pocket[i]);
          }
        if (markers.size() < 2) continue;
        std::stable_sort(markers.begin(), markers.end(), [&](const LineSong& a, const LineSong& b) {
          return rank.at(a.request_id) < rank.at(b.request_id);
        });
        for (size_t k = 0; k < places.size(); ++k) e.pocket[places[k]] = std::move(markers[k]);
      }
}

// An idle singer is never offered a turn, so one who holds songs (a stored pocket, a
// marker just given, a turn taken back) would wait for ever: such singers come back.
void bring_back_idle_holders(Line& line) {
  std::vector<SingerId> holders;
  for (const auto& slot : line.idle_singers)
    for (const auto& e : slot.entries())
      if (!e.pocket.empty()) holders.push_back(e.singer);
  for (const auto& singer : holders) line.return_from_idle(singer);
}

}  // namespace

Line Line::from_snapshot(LineSnapshot snapshot) {
  Line line = std::move(snapshot);
  repair_turn(line);
  repair_idle_blocks(line);
  repair_repeated_singers(line);
  repair_small_blocks(line);
  repair_large_blocks(line);
  repair_lost_turn(line);
  const bool members_cut = repair_pending_groups(line);
  repair_settled_reservations(line);

  line.alternation.ratio = std::clamp<uint8_t>(line.alternation.ratio, 1, 4);
  // The keys are known, so no delivery is recorded: this binds names to singers added
  // since and brings bound idle singers back.
  const auto reservations = line.incoming_reservations;
  for (const auto& [key, names] : reservations) line.sync_incoming_request(key, names);

  // Markers taken from cut members may leave a seat waiting for nothing.
  const bool markers_changed = !line.pending_groups.empty() && (add_missing_markers(line) || members_cut);
  if (markers_changed && !line.group_order_is_consistent()) order_markers_by_group(line);
  bring_back_idle_holders(line);
  if (markers_changed) line.normalize();
  // Last, so that every singer brought back into the line counts: a restore of what
  // this one writes then finds nothing more to raise.
  rebuild_performed_turns(line);
  return line;
}

}  // namespace tunevane::rotation
