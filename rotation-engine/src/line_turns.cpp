// The turn cycle: who sings next, starting a turn (sidelining on the way), completing it
// under the guest tax, taking it back, and striking a called singer who did not come.
#include <algorithm>

#include "line_detail.hpp"
#include "rotation-engine/line.hpp"

namespace tunevane::rotation {

using detail::GroupIds;

namespace {

std::vector<SingerId> singers_of(const Slot& slot) {
  std::vector<SingerId> ids;
  for (const auto& e : slot.entries()) ids.push_back(e.singer);
  return ids;
}

// The first pocket song that is not a group marker.
std::optional<size_t> first_solo_song(const LineEntry& e, const GroupIds& groups) {
  for (size_t i = 0; i < e.pocket.size(); ++i)
    if (!groups.is_marker(e.pocket[i])) return i;
  return std::nullopt;
}

bool can_sing(const Slot& slot, const GroupIds& groups) {
  if (slot.is_block()) return !slot.any_paused();
  const LineEntry& e = slot.as_seat().entry;
  return !e.paused && first_solo_song(e, groups).has_value();
}

Turn block_turn(const Slot& slot) {
  const Block& b = slot.as_block();
  return Turn{TurnKind::group(b.id), b.song, singers_of(slot)};
}

void move_to_front(std::vector<Slot>& slots, size_t index) {
  std::rotate(slots.begin(), slots.begin() + static_cast<ptrdiff_t>(index),
              slots.begin() + static_cast<ptrdiff_t>(index) + 1);
}

void count_cadence(Line& line, bool is_new) {
  auto& cadence = line.alternation_cadence;
  if (cadence && cadence->is_new == is_new) {
    if (cadence->run < 255) ++cadence->run;
  } else {
    cadence = AlternationCadence{is_new, 1};
  }
}

// The non-lead members go back into the line `rate` percent of the way towards the end.
void reinsert_guests(std::vector<Slot>& slots, std::span<LineEntry> guests, uint64_t rate) {
  const uint64_t lead_end = slots.size();
  uint64_t lowest = 0;
  for (size_t k = 0; k < guests.size(); ++k) {
    const uint64_t length = lead_end + k;
    const uint64_t p = std::min(length, std::max(length * rate / 100, lowest));
    slots.insert(slots.begin() + static_cast<ptrdiff_t>(p), Slot::seat(std::move(guests[k])));
    lowest = p + 1;
  }
}

}  // namespace

std::optional<Turn> Line::next_up() const {
  if (in_progress) return in_progress;
  GroupIds groups(*this);
  for (const auto& slot : slots) {
    if (!can_sing(slot, groups)) continue;
    if (slot.is_block()) return block_turn(slot);
    const LineEntry& e = slot.as_seat().entry;
    return Turn{TurnKind::solo(), e.pocket[*first_solo_song(e, groups)], {e.singer}};
  }
  return std::nullopt;
}

std::vector<SingerId> Line::take_paused_from_front() {
  std::vector<SingerId> moved;
  for (;;) {
    const size_t front = std::min<size_t>(2, slots.size());
    size_t i = 0;
    while (i < front && !slots[i].any_paused()) ++i;
    if (i == front) return moved;
    for (const auto& id : singers_of(slots[i])) moved.push_back(id);
    pause_queue.push_back(std::move(slots[i]));
    slots.erase(slots.begin() + static_cast<ptrdiff_t>(i));
  }
}

LineResult<TurnStart> Line::start_turn() {
  if (in_progress) return LineError::turn_in_progress();
  normalize();

  // Members of waiting group songs who still have a solo song of this lap sing it first.
  {
    GroupIds groups(*this);
    for (const auto* list : {&slots, &pause_queue})
      for (const auto& slot : *list)
        for (const auto& e : slot.entries())
          if (!e.paused && !e.had_turn_this_lap && detail::is_pending_member(*this, e.singer) &&
              detail::has_solo_song(e, groups))
            group_solo_turns.insert(e.singer);
  }

  TurnStart result;
  result.sidelined = take_paused_from_front();
  GroupIds groups(*this);
  if (std::none_of(slots.begin(), slots.end(), [&](const Slot& s) { return can_sing(s, groups); })) return result;

  auto sideline = [&](size_t i) {
    result.sidelined.push_back(slots[i].as_seat().entry.singer);
    pause_queue.push_back(std::move(slots[i]));
    slots.erase(slots.begin() + static_cast<ptrdiff_t>(i));
  };
  // The walk always ends at a slot that can sing: every slot in front of it is passed
  // over or taken out.
  size_t i = 0;
  while (i < slots.size()) {
    Slot& slot = slots[i];
    if (slot.any_paused()) {
      ++i;
      continue;
    }
    if (slot.is_block()) {
      result.turn = block_turn(slot);
      move_to_front(slots, i);
      break;
    }
    LineEntry& e = slot.as_seat().entry;
    if (!e.pocket.empty()) {
      if (auto pos = first_solo_song(e, groups)) {
        LineSong song = std::move(e.pocket[*pos]);
        e.pocket.erase(e.pocket.begin() + static_cast<ptrdiff_t>(*pos));
        result.turn = Turn{TurnKind::solo(), std::move(song), {e.singer}};
        move_to_front(slots, i);
        break;
      }
      sideline(i);
      continue;
    }
    if (detail::is_pending_member(*this, e.singer)) {
      sideline(i);
      continue;
    }
    // A singer without a song when their place comes keeps it and is passed over: they
    // were never called, so it is no no-show.
    ++i;
  }
  in_progress = result.turn;
  return result;
}

LineResult<Turn> Line::complete_turn() {
  if (!in_progress) return LineError::no_turn_in_progress();
  // Found before anything changes, so a failure loses no performance.
  auto at = detail::find_turn_slot(*this, *in_progress);
  if (!at) return LineError::no_turn_in_progress();

  Turn turn = std::move(*in_progress);
  in_progress.reset();
  const uint64_t t = ++turns_completed;
  for (const auto& performer : turn.performers) {
    group_solo_turns.erase(performer);
    waiting_successors.erase(performer);
    detail::erase_value(restored_from_pause, performer);
  }

  auto& list = detail::list_of(*this, at->place);
  Slot slot = std::move(list[at->index]);
  list.erase(list.begin() + static_cast<ptrdiff_t>(at->index));

  if (join_policy == JoinPolicy::AlternateNewReturning) {
    const auto entries = slot.entries();
    count_cadence(*this, std::any_of(entries.begin(), entries.end(),
                                     [](const LineEntry& e) { return !e.last_performed_turn; }));
  }
  for (auto& e : slot.entries()) {
    e.strikes = 0;
    e.flagged_no_show = false;
    e.paused = false;
    e.last_performed_turn = t;
    performed_turns[e.singer] = t;
    e.had_turn_this_lap = true;
  }
  const uint64_t rate = slot.is_block() && slot.as_block().band_name ? 100 : guest_tax;
  auto entries = slot.entries();
  slots.push_back(Slot::seat(std::move(entries.front())));
  reinsert_guests(slots, entries.subspan(1), rate);

  reset_lap_if_complete();
  normalize();
  return turn;
}

LineStatus Line::cancel_turn() {
  if (!in_progress) return LineError::no_turn_in_progress();
  Turn turn = std::move(*in_progress);
  in_progress.reset();
  if (!turn.kind.is_group()) {
    // The song goes back where it was taken from, so starting again sings it; a singer
    // parked meanwhile comes back with it.
    if (LineEntry* e = entry(turn.performers.front())) {
      e->pocket.push_front(std::move(turn.song));
      return_from_idle(turn.performers.front());
    }
  }
  normalize();
  return {};
}

LineResult<LineSkip> Line::strike_no_show(const SingerId& singer) {
  if (detail::is_performer(*this, singer)) return LineError::turn_in_progress();
  const auto at = std::find_if(slots.begin(), slots.end(),
                               [&](const Slot& s) { return s.is_seat() && s.as_seat().entry.singer == singer; });
  if (at == slots.end()) return LineError::unknown_singer();
  Slot struck = std::move(*at);
  slots.erase(at);
  LineEntry& e = struck.as_seat().entry;
  if (e.strikes < 255) ++e.strikes;
  if (e.strikes >= 2) return LineSkip{LineSkipKind::Removed, e.singer, std::move(e.name)};
  e.flagged_no_show = true;
  e.had_turn_this_lap = true;
  LineSkip skip{LineSkipKind::Flagged, e.singer, e.name};
  slots.push_back(std::move(struck));
  reset_lap_if_complete();
  return skip;
}

}  // namespace tunevane::rotation
