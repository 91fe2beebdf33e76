// Merging two singers into one: the absorbed singer's songs, place, history and account
// become the survivor's. Used when the host merges singers and when a phone's stage-name
// claim links an account that already has a singer.
#include <algorithm>
#include <optional>
#include <set>

#include "line_detail.hpp"
#include "rotation-engine/line_show.hpp"

namespace tunevane::rotation {

using detail::Place;

namespace {

// Indexes hold only until the list changes, so a seat found before `remove_singer` must not be
// used after it.
struct SeatAt {
  Place place;  // Slots or PauseQueue
  size_t index;
  bool in_block;
};

// Idle singers are not searched; `merge_entries` calls `return_from_idle` for both singers first,
// so an empty result there means the singer is unknown.
std::optional<SeatAt> find_seat(const Line& line, const SingerId& singer) {
  for (Place place : {Place::Slots, Place::PauseQueue}) {
    const auto& list = detail::list_of(line, place);
    if (auto idx = detail::find_slot(list, singer)) return SeatAt{place, *idx, list[*idx].is_block()};
  }
  return std::nullopt;
}

// True when `a` sits further forward than `b`: the line before the pause queue, then the
// lower index.
bool further_forward(const SeatAt& a, const SeatAt& b) {
  if (a.place != b.place) return a.place == Place::Slots;
  return a.index < b.index;
}

// `kept` is the entry whose seat stays in the line and may belong to either singer, so `s` and `a`
// sort out whose data is whose. Survivor's songs go first, then the absorbed singer's. The lower
// strike count wins, and the no-show flag stays only if both had it.
void merge_into(Line& line, LineEntry& kept, LineEntry removed, const SingerId& survivor, const std::string& name) {
  const bool kept_is_survivor = kept.singer == survivor;
  LineEntry& s = kept_is_survivor ? kept : removed;
  LineEntry& a = kept_is_survivor ? removed : kept;
  std::deque<LineSong> pocket = s.pocket;
  pocket.insert(pocket.end(), a.pocket.begin(), a.pocket.end());
  const uint8_t strikes = std::min(s.strikes, a.strikes);
  const bool flagged = s.flagged_no_show && a.flagged_no_show;
  std::optional<uint64_t> last = s.last_performed_turn;
  if (a.last_performed_turn && (!last || *a.last_performed_turn > *last)) last = a.last_performed_turn;
  // Copied before the writes below, because `a` may refer to `kept`, whose id is about to be
  // overwritten.
  const SingerId absorbed = a.singer;

  // `paused` and `had_turn_this_lap` are not written, so the merged singer takes them from the
  // seat that stays.
  kept.singer = survivor;
  kept.name = name;
  kept.pocket = std::move(pocket);
  kept.strikes = strikes;
  kept.flagged_no_show = flagged;
  kept.last_performed_turn = last;
  // Both ids get the later turn: with 12 for the survivor and 15 for the absorbed singer, each is
  // recorded as 15.
  if (last) {
    line.performed_turns[survivor] = *last;
    line.performed_turns[absorbed] = *last;
  }
}

void hand_over_groups(Line& line, const SingerId& survivor, const SingerId& absorbed) {
  // Merging B into A turns a group of A, B, C into A, C, while a group of only A, B drops to one
  // member and is erased.
  std::erase_if(line.pending_groups, [&](PendingGroup& g) {
    auto it = std::find(g.members.begin(), g.members.end(), absorbed);
    if (it == g.members.end()) return false;
    if (!detail::contains(g.members, survivor)) {
      *it = survivor;
      return false;
    }
    g.members.erase(it);
    // Left alone, the survivor keeps the song as one of his own.
    return g.members.size() < 2;
  });
  // A group song both singers held stays once.
  if (LineEntry* e = line.entry(survivor)) {
    // The first copy in pocket order stays, which is the survivor's own because `merge_into` puts
    // those songs first.
    std::set<RequestId> seen;
    std::erase_if(e->pocket, [&](const LineSong& song) { return !seen.insert(song.request_id).second; });
  }
  if (line.group_solo_turns.erase(absorbed)) line.group_solo_turns.insert(survivor);
}

void hand_over_bookkeeping(Line& line, const SingerId& survivor, const SingerId& absorbed) {
  if (auto it = line.waiting_successors.find(absorbed); it != line.waiting_successors.end()) {
    auto successors = std::move(it->second);
    line.waiting_successors.erase(it);
    // If the survivor already has successors, they stand and the absorbed singer's are dropped.
    line.waiting_successors.try_emplace(survivor, std::move(successors));
  }
  if (detail::contains(line.restored_from_pause, absorbed)) {
    detail::erase_value(line.restored_from_pause, absorbed);
    if (!detail::contains(line.restored_from_pause, survivor)) line.restored_from_pause.push_back(survivor);
  }
}

// The higher `through` wins, so barriers of 4 and 7 become 7, and the anchors are joined. The
// order is moved out before the erase, so this also works when both ids are the same.
void fold_manual_order(Line& line, const SingerId& survivor, const SingerId& absorbed) {
  auto& barriers = line.incoming_order.manual_barriers;
  auto it = barriers.find(absorbed);
  if (it == barriers.end()) return;
  ManualOrder order = std::move(it->second);
  barriers.erase(it);
  ManualOrder& into = barriers[survivor];
  into.through = std::max(into.through, order.through);
  into.anchors.insert(order.anchors.begin(), order.anchors.end());
}

}  // namespace

// All line changes are made on a copy, so any error return leaves the show as it was; the pause
// marks and account ids are touched only after the copy is in place.
LineStatus LineShow::merge_entries(const SingerId& survivor, const SingerId& absorbed) {
  Line copy = line;
  copy.return_from_idle(survivor);
  copy.return_from_idle(absorbed);
  // Names bind only once, so without this a later request under that name would still point to the
  // absorbed id.
  for (auto& [key, bound] : copy.incoming_identities)
    for (auto& [name, singer] : bound)
      if (singer == absorbed) singer = survivor;

  const bool same = survivor == absorbed;
  if (!same) {
    if (detail::is_performer(copy, survivor) || detail::is_performer(copy, absorbed))
      return LineError::turn_in_progress();
    auto s_at = find_seat(copy, survivor);
    if (!s_at) return LineError::unknown_singer();
    auto a_at = find_seat(copy, absorbed);
    if (!a_at) return LineError::unknown_singer();
    if (s_at->in_block && a_at->in_block) return LineError::already_in_group(absorbed);

    // A seat in a block stays over one outside it. Otherwise the seat further forward stays:
    // survivor at slot 5 and absorbed at slot 2 gives the survivor slot 2.
    bool survivor_seat_goes;
    if (s_at->in_block != a_at->in_block) survivor_seat_goes = a_at->in_block;
    else survivor_seat_goes = further_forward(*a_at, *s_at);
    const SingerId& gone = survivor_seat_goes ? survivor : absorbed;
    const SingerId& stays = survivor_seat_goes ? absorbed : survivor;
    // Read before the removal, which may take out the survivor's own entry.
    const std::string name = copy.entry(survivor)->name;

    auto removed = copy.remove_singer(gone);
    if (!removed.ok()) return removed.error();
    // The remaining entry is still found under its old id here; `merge_into` then gives it the
    // survivor's.
    merge_into(copy, *copy.entry(stays), std::move(removed).value(), survivor, name);
    hand_over_groups(copy, survivor, absorbed);
    hand_over_bookkeeping(copy, survivor, absorbed);
    copy.normalize();
  }
  fold_manual_order(copy, survivor, absorbed);
  if (!copy.group_order_is_consistent()) return LineError::circular_group_order();
  copy.normalize();
  line = std::move(copy);
  if (same) return {};

  // The merged singer is paused as the kept seat was, and the pause marks follow: a pause
  // the seat did not keep must not be reported as run out, one it kept still runs out.
  std::optional<UtcTime> absorbed_deadline;
  if (auto it = pause_deadlines.find(absorbed); it != pause_deadlines.end()) {
    absorbed_deadline = it->second;
    pause_deadlines.erase(it);
  }
  // Must be read before the erase on the next line clears it.
  const bool absorbed_expired = detail::contains(pause_expired, absorbed);
  detail::erase_value(pause_expired, absorbed);
  const LineEntry* merged = line.entry(survivor);
  if (merged == nullptr || !merged->paused) {
    pause_deadlines.erase(survivor);
    detail::erase_value(pause_expired, survivor);
  } else if (absorbed_deadline && pause_deadlines.try_emplace(survivor, *absorbed_deadline).second &&
             absorbed_expired && !detail::contains(pause_expired, survivor)) {
    pause_expired.push_back(survivor);
  }
  // An account the survivor already has is kept, and the absorbed one is then discarded.
  if (auto it = account_ids.find(absorbed); it != account_ids.end()) {
    std::string account = std::move(it->second);
    account_ids.erase(it);
    account_ids.try_emplace(survivor, std::move(account));
  }
  return {};
}

}  // namespace tunevane::rotation
