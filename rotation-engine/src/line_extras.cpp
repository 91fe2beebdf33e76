// Singers called up to join the song being sung: the turn in progress and its slot are
// rebuilt on a copy of the line, which replaces the line only when every check passed.
#include <algorithm>

#include "line_detail.hpp"
#include "rotation-engine/line.hpp"

namespace tunevane::rotation {
namespace {

// The lead takes one seat of the block, so lead and extras together stay within the group limit.
inline constexpr size_t kMaxExtras = kMaxGroupSize - 1;

bool contains(const std::vector<SingerId>& list, const SingerId& singer) {
  return std::find(list.begin(), list.end(), singer) != list.end();
}

// An empty list passes, since it means that the lead sings alone. The lead among the extras, a
// repeated name or too many names all give the same error.
LineStatus check_extra_list(const SingerId& lead, const std::vector<SingerId>& extras) {
  if (contains(extras, lead)) return LineError::bad_group_size();
  // Sorting puts repeated ids side by side. It works on a copy because the caller's order later
  // becomes the seat order.
  std::vector<SingerId> sorted = extras;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end() || extras.size() > kMaxExtras)
    return LineError::bad_group_size();
  return {};
}

// A new extra leaves a lone seat of the line that is not paused.
LineStatus check_new_extra(const Line& line, const SingerId& singer) {
  // The block test must come before the seat is read, because this search also finds singers who
  // sit inside a block.
  if (auto i = detail::find_slot(line.slots, singer)) {
    const Slot& slot = line.slots[*i];
    if (slot.is_block()) return LineError::already_in_group(singer);
    if (slot.as_seat().entry.paused) return LineError::member_paused(singer);
    return {};
  }
  // Being in the pause queue at all counts as paused, whatever the entry's own flag says.
  if (detail::find_slot(line.pause_queue, singer)) return LineError::member_paused(singer);
  return LineError::unknown_singer();
}

// Looks in the line's slots only, so a turn whose slot was moved to the pause queue or the idle
// singers has no index here.
std::optional<size_t> turn_slot_index(const Line& line, const Turn& turn) {
  if (turn.kind.group_id) return detail::find_block(line.slots, *turn.kind.group_id);
  return detail::find_lone_seat(line.slots, turn.performers.front());
}

// The slot's entries split into the lead's, the old extras named again (by singer) and
// the old extras dropped (old order).
struct SplitSlot {
  LineEntry lead;
  std::vector<LineEntry> kept;
  std::vector<LineEntry> dropped;
};

// Owns its slot and moves the entries out of it, so every seat ends up in exactly one of the three
// parts and no pocket is lost.
SplitSlot split_slot(Slot slot, const SingerId& lead, const std::vector<SingerId>& extras) {
  SplitSlot out;
  for (LineEntry& e : slot.entries()) {
    if (e.singer == lead) out.lead = std::move(e);
    else if (contains(extras, e.singer)) out.kept.push_back(std::move(e));
    else out.dropped.push_back(std::move(e));
  }
  return out;
}

// Old extras come out of `kept`, new ones out of their lone seat in the line. The singer must be
// in one of the two: the lookup below is dereferenced without a test and relies on the earlier
// checks.
LineEntry take_entry(Line& line, std::vector<LineEntry>& kept, const SingerId& singer) {
  for (auto it = kept.begin(); it != kept.end(); ++it)
    if (it->singer == singer) {
      LineEntry e = std::move(*it);
      kept.erase(it);
      return e;
    }
  const size_t i = *detail::find_lone_seat(line.slots, singer);
  LineEntry e = std::move(line.slots[i].as_seat().entry);
  line.slots.erase(line.slots.begin() + static_cast<ptrdiff_t>(i));
  return e;
}

}  // namespace

LineStatus Line::set_turn_extras(const std::vector<SingerId>& extras) {
  Line copy = *this;
  // Done before the checks, which look for new extras in the slots and the pause queue but not
  // among the idle singers. A later refusal drops the copy, and the singers stay idle.
  for (const SingerId& singer : extras) copy.return_from_idle(singer);
  if (!copy.in_progress || copy.in_progress->performers.empty()) return LineError::no_turn_in_progress();
  Turn& turn = *copy.in_progress;
  // A copy, not a reference, because the performers list it comes from is assigned anew below.
  const SingerId lead = turn.performers.front();
  if (LineStatus listed = check_extra_list(lead, extras); !listed.ok()) return listed;
  // Old extras skip the seat check, as they already sit in the turn's own block and would be
  // refused as members of a group.
  const std::vector<SingerId> old_extras(turn.performers.begin() + 1, turn.performers.end());
  for (const SingerId& singer : extras)
    if (!contains(old_extras, singer))
      if (LineStatus seated = check_new_extra(copy, singer); !seated.ok()) return seated;

  const std::optional<size_t> at = turn_slot_index(copy, turn);
  if (!at) return LineError::no_turn_in_progress();
  // Read now, because the next step moves the slot's contents away.
  const std::optional<RequestId> old_block =
      copy.slots[*at].is_block() ? std::optional(copy.slots[*at].as_block().id) : std::nullopt;
  SplitSlot split = split_slot(std::move(copy.slots[*at]), lead, extras);
  copy.slots.erase(copy.slots.begin() + static_cast<ptrdiff_t>(*at));

  std::vector<LineEntry> seats{std::move(split.lead)};
  for (const SingerId& singer : extras) seats.push_back(take_entry(copy, split.kept, singer));
  // Taking extras out can leave the list shorter than the old index. With three slots, the turn at
  // 2 and an extra from slot 0, one slot remains and the block goes to min(2, 1) = 1, the end.
  const size_t insert_at = std::min(*at, copy.slots.size());
  if (extras.empty()) {
    copy.slots.insert(copy.slots.begin() + static_cast<ptrdiff_t>(insert_at), Slot::seat(std::move(seats.front())));
    turn.kind = TurnKind::solo();
    turn.performers = {lead};
  } else {
    // A turn that already had a block keeps its id; a solo turn takes its song's request id. Block
    // and turn kind must carry the same id, since that is how the turn's slot is found again.
    const RequestId id = old_block.value_or(turn.song.request_id);
    copy.slots.insert(copy.slots.begin() + static_cast<ptrdiff_t>(insert_at),
                      Slot(Block{id, turn.song, std::move(seats), std::nullopt}));
    turn.kind = TurnKind::group(id);
    turn.performers = {lead};
    turn.performers.insert(turn.performers.end(), extras.begin(), extras.end());
  }
  // Dropped extras line up right behind the turn in their old order: with the turn at 0, two of
  // them land at 1 and 2.
  for (size_t k = 0; k < split.dropped.size(); ++k) {
    const size_t place = std::min(insert_at + 1 + k, copy.slots.size());
    copy.slots.insert(copy.slots.begin() + static_cast<ptrdiff_t>(place), Slot::seat(std::move(split.dropped[k])));
  }
  // Runs once the dropped singers have their seats back, and still on the copy, so the line
  // changes in a single step.
  copy.park_empty_seats();
  *this = std::move(copy);
  return {};
}

}  // namespace tunevane::rotation
