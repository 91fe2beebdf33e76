/*
 * Looks up singers, songs and requests on the live show, admits new singers and books finished
 * performances. Names are compared in folded form, so add_singer() finds a singer who is already
 * there however the name was typed. The log that record_performed_turn() appends to is the one
 * is_duplicate_song() reads for its policy check.
 */
#include "rotation-engine/line_show.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "common/text.hpp"
#include "line_detail.hpp"

namespace tunevane::rotation {

// Both " Ann " and "ANN" give "ann". Maps looked up by this form, such as pending_account_links,
// must have their keys stored in it.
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

// The flag is true only for a singer in the line or the pause queue. An idle singer also keeps the
// existing id, and new_id goes unused.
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
  // The new pocket is still empty, so with auto_remove_empty on this parks the singer as idle
  // unless a group song or an incoming request waits for them.
  line.normalize();
  if (auto link = pending_account_links.find(fold_name(trimmed)); link != pending_account_links.end()) {
    account_ids[new_id] = link->second;
    pending_account_links.erase(link);
  }
  return AddedSinger{false, new_id};
}

bool LineShow::is_duplicate_song(const SongId& song, UtcTime now) const {
  const auto& log = performed_log.entries;
  // Nanoseconds since the epoch, wide enough that a long cooldown cannot overflow.
  using Wide = __int128;
  auto performed_after = [&](std::optional<Wide> threshold) {
    return std::any_of(log.begin(), log.end(), [&](const PerformedSong& p) {
      return p.song_id == song && (!threshold || Wide{p.performed_at.time_since_epoch().count()} > *threshold);
    });
  };
  if (std::holds_alternative<DuplicatePolicy::SessionBan>(duplicate_policy.mode)) {
    if (performed_after(std::nullopt)) return true;
  } else if (const auto* cooldown = std::get_if<DuplicatePolicy::Cooldown>(&duplicate_policy.mode)) {
    // Exactly `minutes` ago no longer counts.
    const Wide window = Wide{cooldown->minutes} * 60 * 1'000'000'000;
    // A cooldown of 30 minutes gives a window of 1,800,000,000,000 ns: a performance 29 minutes
    // ago lies above the threshold and counts, one 31 minutes ago does not.
    if (performed_after(Wide{now.time_since_epoch().count()} - window)) return true;
  }
  for (const auto* list : {&line.slots, &line.pause_queue})
    for (const auto& slot : *list)
      for (const LineSong* s : collect_slot_songs(slot))
        if (s->song_id == song) return true;
  return line.in_progress && line.in_progress->song.song_id == song;
}

// Waiting groups are searched first because their markers share the group's id; a pocket search
// would name whichever member stands first instead of the lead. The pointer leads into `line` and
// holds only until that changes.
std::optional<std::pair<SingerId, const LineSong*>> LineShow::find_request(const RequestId& request) const {
  for (const PendingGroup& group : line.pending_groups) {
    if (group.id != request) continue;
    if (group.members.empty()) return std::nullopt;
    return std::make_pair(group.members.front(), &group.song);
  }
  for (const auto* list : {&line.slots, &line.pause_queue})
    for (const Slot& slot : *list) {
      if (slot.is_block()) {
        const Block& block = slot.as_block();
        if (block.song.request_id == request && !block.seats.empty())
          return std::make_pair(block.seats.front().singer, &block.song);
      }
      for (const LineEntry& entry : slot.entries())
        for (const LineSong& song : entry.pocket)
          if (song.request_id == request) return std::make_pair(entry.singer, &song);
    }
  return std::nullopt;
}

std::vector<std::string> LineShow::all_hidden_avatar_accounts() const {
  std::set<std::string> all = hidden_avatar_accounts;
  all.insert(always_hidden_avatar_accounts.begin(), always_hidden_avatar_accounts.end());
  return {all.begin(), all.end()};
}

// The performers are moved into the log last, since both pause clean-ups still read them. Applause
// is taken and zeroed in one step, so the next turn starts from nothing.
uint32_t LineShow::record_performed_turn(const SongId& song, std::vector<SingerId> performers, UtcTime now) {
  std::erase_if(pause_expired, [&](const SingerId& id) { return std::ranges::find(performers, id) != performers.end(); });
  for (const SingerId& id : performers) pause_deadlines.erase(id);
  const uint32_t applause = std::exchange(current_applause, 0);
  performed_log.entries.push_back(PerformedSong{song, std::move(performers), now, applause});
  return applause;
}

}  // namespace tunevane::rotation
