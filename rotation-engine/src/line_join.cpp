// Putting singers and songs into the line: join places by policy, idle singers coming
// back, and the pocket place that keeps remote requests in arrival order.
#include <algorithm>

#include "line_detail.hpp"
#include "rotation-engine/line.hpp"
#include "rotation-engine/line_show.hpp"

namespace tunevane::rotation {

namespace {

bool is_newcomer(const LineEntry& e) { return !e.last_performed_turn.has_value(); }

bool holds_newcomer(const Slot& slot) {
  const auto entries = slot.entries();
  return std::any_of(entries.begin(), entries.end(), is_newcomer);
}

bool holds_waiting_newcomer(const Slot& slot) {
  const auto entries = slot.entries();
  return std::any_of(entries.begin(), entries.end(),
                     [](const LineEntry& e) { return is_newcomer(e) && !e.had_turn_this_lap; });
}

bool holds_sung(const Slot& slot) {
  const auto entries = slot.entries();
  return std::any_of(entries.begin(), entries.end(), [](const LineEntry& e) { return e.had_turn_this_lap; });
}

bool holds_unsung(const Slot& slot) {
  const auto entries = slot.entries();
  return std::any_of(entries.begin(), entries.end(), [](const LineEntry& e) { return !e.had_turn_this_lap; });
}

// The newcomer's place under "alternate-new-returning": behind the newcomers already
// waiting, after as many returning singers as the alternation asks for.
size_t alternating_newcomer_position(const Line& line) {
  const auto& slots = line.slots;
  size_t k = 0;
  for (size_t i = slots.size(); i > 0; --i) {
    if (holds_waiting_newcomer(slots[i - 1])) {
      k = i;
      break;
    }
  }
  std::optional<bool> kind;
  uint8_t run = 0;
  if (line.alternation_cadence) {
    kind = line.alternation_cadence->is_new;
    run = line.alternation_cadence->run;
  }
  for (size_t i = 0; i < k; ++i) {
    bool slot_new = holds_newcomer(slots[i]);
    if (kind != slot_new) {
      kind = slot_new;
      run = 1;
    } else if (run < 255) {
      ++run;
    }
  }
  const Alternation& alt = line.alternation;
  size_t gap = alt.new_per_returning ? 1 : alt.ratio;
  const size_t run_limit = alt.new_per_returning ? alt.ratio : 1;

  size_t place = k;
  bool moved_past = true;
  if (kind == false) {
    gap = gap > run ? gap - run : 0;
  } else if (kind == true && run < run_limit) {
    moved_past = false;
  }
  if (moved_past) {
    size_t passed = 0;
    while (passed < gap && place < slots.size() && !holds_newcomer(slots[place]) && !holds_sung(slots[place])) {
      ++place;
      ++passed;
    }
  }
  // The protected front: the performing slot and the singer next up keep their places.
  place = std::max<size_t>(place, line.in_progress ? 2 : 1);
  return std::min(place, slots.size());
}

}  // namespace

size_t Line::join_position(bool returning) const {
  switch (join_policy) {
    case JoinPolicy::EndOfLine:
      return slots.size();
    case JoinPolicy::EndOfLap:
      for (size_t i = slots.size(); i > 0; --i)
        if (holds_unsung(slots[i - 1])) return i;
      return slots.size();
    case JoinPolicy::AlternateNewReturning:
      if (returning) return slots.size();
      return alternating_newcomer_position(*this);
  }
  return slots.size();
}

void Line::return_from_idle(const SingerId& singer) {
  auto idx = detail::find_slot(idle_singers, singer);
  if (!idx) return;
  Slot slot = std::move(idle_singers[*idx]);
  idle_singers.erase(idle_singers.begin() + static_cast<ptrdiff_t>(*idx));
  bool returning = false;
  for (auto& e : slot.entries()) {
    e.had_turn_this_lap = false;
    if (!e.last_performed_turn) continue;
    returning = true;
    // Kept while parked only on the entry (a restored line may hold no more than that);
    // the line's own book must know it again, as for every singer in the line.
    auto [it, inserted] = performed_turns.try_emplace(e.singer, *e.last_performed_turn);
    if (!inserted) it->second = std::max(it->second, *e.last_performed_turn);
  }
  if (slot.any_paused()) {
    pause_queue.push_back(std::move(slot));
    return;
  }
  size_t place = join_position(returning);
  slots.insert(slots.begin() + static_cast<ptrdiff_t>(place), std::move(slot));
}

LineStatus Line::queue_song(const SingerId& singer, LineSong song) {
  if (!detail::locate(*this, singer)) return LineError::unknown_singer();
  return_from_idle(singer);

  // A singer who waits in the pause queue for a group song gets a solo turn of this lap
  // first, once the lap has begun.
  bool waits_for_group = false;
  if (auto idx = detail::find_slot(pause_queue, singer)) waits_for_group = !pause_queue[*idx].any_paused();
  if (!in_progress && std::none_of(slots.begin(), slots.end(), holds_sung)) waits_for_group = false;

  const size_t index = pocket_insert_index(singer, song);
  LineEntry* e = entry(singer);
  e->pocket.insert(e->pocket.begin() + static_cast<ptrdiff_t>(index), std::move(song));
  if (waits_for_group && !e->had_turn_this_lap) group_solo_turns.insert(singer);
  e->strikes = 0;
  e->flagged_no_show = false;
  normalize();
  return {};
}

LineStatus Line::link_incoming_identity(const SingerId& singer) {
  const LineEntry* e = entry(singer);
  if (!e) return LineError::unknown_singer();
  const std::string folded = fold_name(e->name);
  for (const auto& [key, names] : incoming_reservations) {
    if (std::find(names.begin(), names.end(), folded) == names.end()) continue;
    // A name bound once stays with its first singer.
    incoming_identities[key].try_emplace(folded, singer);
  }
  return {};
}

size_t Line::pocket_insert_index(const SingerId& singer, const LineSong& song) const {
  const LineEntry* e = entry(singer);
  if (!e) return 0;
  const auto& pocket = e->pocket;
  const auto& arrivals = incoming_order.songs;
  auto seq = arrivals.find(song.request_id);
  if (seq == arrivals.end()) return pocket.size();

  const ManualOrder* manual = nullptr;
  if (auto it = incoming_order.manual_barriers.find(singer); it != incoming_order.manual_barriers.end())
    manual = &it->second;
  // Requests the host's own ordering already covered keep to the back.
  if (seq->second <= (manual ? manual->through : 0)) return pocket.size();

  auto arrival_of = [&](const LineSong& s) -> std::optional<uint64_t> {
    auto it = arrivals.find(s.request_id);
    if (it == arrivals.end()) return std::nullopt;
    return it->second;
  };
  // Never in front of a song the host placed or anchored.
  size_t start = 0;
  for (size_t i = pocket.size(); i > 0; --i) {
    const LineSong& s = pocket[i - 1];
    if (!arrival_of(s) || (manual && manual->anchors.contains(s.request_id))) {
      start = i;
      break;
    }
  }
  size_t index = start;
  while (index < pocket.size()) {
    auto a = arrival_of(pocket[index]);
    if (a && *a > seq->second) break;
    ++index;
  }
  return index;
}

}  // namespace tunevane::rotation
