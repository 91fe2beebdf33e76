// Private helpers shared by the line's source files: where a singer sits, which songs
// are group markers, who is performing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "rotation-engine/line.hpp"

namespace tunevane::rotation::detail {

enum class Place { Slots, PauseQueue, Idle };

// Where one entry sits: which list, which slot, which seat of that slot.
struct Location {
  Place place;
  size_t slot = 0;
  size_t seat = 0;
};

inline std::vector<Slot>& list_of(Line& line, Place place) {
  switch (place) {
    case Place::Slots: return line.slots;
    case Place::PauseQueue: return line.pause_queue;
    case Place::Idle: break;
  }
  return line.idle_singers;
}
inline const std::vector<Slot>& list_of(const Line& line, Place place) {
  return list_of(const_cast<Line&>(line), place);
}

// Index of the first slot of `list` that holds the singer (seat or block seat).
inline std::optional<size_t> find_slot(const std::vector<Slot>& list, const SingerId& singer) {
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].holds(singer)) return i;
  return std::nullopt;
}

// Index of the first lone seat of `list` that belongs to the singer.
inline std::optional<size_t> find_lone_seat(const std::vector<Slot>& list, const SingerId& singer) {
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].is_seat_of(singer)) return i;
  return std::nullopt;
}

// Index of the block with this id in `list`.
inline std::optional<size_t> find_block(const std::vector<Slot>& list, const RequestId& id) {
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].is_block() && list[i].as_block().id == id) return i;
  return std::nullopt;
}

// The singer's entry: slots, then the pause queue, then the idle singers.
inline std::optional<Location> locate(const Line& line, const SingerId& singer) {
  for (Place place : {Place::Slots, Place::PauseQueue, Place::Idle}) {
    const auto& list = list_of(line, place);
    for (size_t i = 0; i < list.size(); ++i) {
      auto entries = list[i].entries();
      for (size_t s = 0; s < entries.size(); ++s)
        if (entries[s].singer == singer) return Location{place, i, s};
    }
  }
  return std::nullopt;
}

inline LineEntry& entry_at(Line& line, const Location& at) {
  return list_of(line, at.place)[at.slot].entries()[at.seat];
}

// Where a turn's slot is now. A pause or a move may have carried it away from the front,
// so the pause queue and the idle singers are searched after the line.
struct TurnSlot {
  Place place;
  size_t index;
};

inline std::optional<TurnSlot> find_turn_slot(const Line& line, const Turn& turn) {
  for (Place place : {Place::Slots, Place::PauseQueue, Place::Idle}) {
    const auto& list = list_of(line, place);
    std::optional<size_t> idx = turn.kind.group_id ? find_block(list, *turn.kind.group_id)
                                                   : find_lone_seat(list, turn.performers.front());
    if (idx) return TurnSlot{place, *idx};
  }
  return std::nullopt;
}

// A block left with one seat becomes that singer's lone seat, who then sings the block's
// song alone at the block's turn.
inline Slot dissolve_pair(Block block) {
  LineEntry remaining = std::move(block.seats.front());
  remaining.pocket.push_front(std::move(block.song));
  return Slot::seat(std::move(remaining));
}

// The ids of the pending groups, sorted, for quick marker tests.
class GroupIds {
 public:
  explicit GroupIds(const Line& line) {
    ids_.reserve(line.pending_groups.size());
    for (const auto& g : line.pending_groups) ids_.push_back(g.id);
    std::sort(ids_.begin(), ids_.end());
  }
  bool contains(const RequestId& id) const { return std::binary_search(ids_.begin(), ids_.end(), id); }
  bool is_marker(const LineSong& song) const { return contains(song.request_id); }
  bool empty() const { return ids_.empty(); }

 private:
  std::vector<RequestId> ids_;
};

// True when the pocket holds a song that is no pending group's marker.
inline bool has_solo_song(const LineEntry& entry, const GroupIds& groups) {
  return std::any_of(entry.pocket.begin(), entry.pocket.end(),
                     [&](const LineSong& s) { return !groups.is_marker(s); });
}

inline bool is_pending_member(const Line& line, const SingerId& singer) {
  for (const auto& g : line.pending_groups)
    if (std::find(g.members.begin(), g.members.end(), singer) != g.members.end()) return true;
  return false;
}

inline bool is_performer(const Line& line, const SingerId& singer) {
  if (!line.in_progress) return false;
  const auto& p = line.in_progress->performers;
  return std::find(p.begin(), p.end(), singer) != p.end();
}

// True when a turn in progress sings the group song with this id.
inline bool is_singing_group(const Line& line, const RequestId& group_id) {
  return line.in_progress && line.in_progress->kind.group_id == group_id;
}

template <typename T>
void erase_value(std::vector<T>& v, const T& value) {
  v.erase(std::remove(v.begin(), v.end(), value), v.end());
}

inline bool contains(const std::vector<SingerId>& v, const SingerId& id) {
  return std::find(v.begin(), v.end(), id) != v.end();
}

// Removes every song with this request id from the pocket, keeping the others' order.
inline void remove_songs(LineEntry& entry, const RequestId& request_id) {
  std::erase_if(entry.pocket, [&](const LineSong& s) { return s.request_id == request_id; });
}

}  // namespace tunevane::rotation::detail
