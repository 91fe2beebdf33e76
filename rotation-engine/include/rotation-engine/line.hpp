// The singer line: who sits where, which songs each singer has queued, where newcomers
// and returning singers go, which group songs can be seated, who sings next.
// Pure logic, no I/O, no locks: callers hold the `LineShow` mutex for every call.
// Every operation either succeeds or returns one LineError and leaves the line as it was
// (`move_singer` keeps an idle singer's return); every successful change ends with the
// settling pass `normalize` (`leave_group_song` of a seated block and `remove_singer`
// leave that to their callers; the request book's sync and release only bring singers
// back or park empty seats).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "rotation-engine/ids.hpp"
#include "rotation-engine/line_error.hpp"
#include "rotation-engine/line_model.hpp"

namespace tunevane::rotation {

struct Line;
// The stored form of the line: the same record under another name.
using LineSnapshot = Line;

// One row of the singer picker.
struct SingerRow {
  SingerId id;
  std::string name;
  bool paused = false;

  bool operator==(const SingerRow&) const = default;
};

// The live line. Its stored form has the same fields in the same order.
struct Line {
  std::vector<Slot> slots;                 // singing order; index 0 is the front
  std::vector<Slot> pause_queue;           // paused slots and seats waiting for a group song
  std::vector<PendingGroup> pending_groups;  // oldest first
  std::optional<Turn> in_progress;
  uint8_t guest_tax = 100;                 // percent
  uint64_t turns_completed = 0;
  std::map<SingerId, uint64_t> performed_turns;
  std::vector<SingerId> restored_from_pause;  // in return order
  JoinPolicy join_policy = JoinPolicy::EndOfLine;
  Alternation alternation;
  std::optional<AlternationCadence> alternation_cadence;
  bool auto_remove_empty = false;
  std::vector<Slot> idle_singers;          // seats only
  std::map<std::string, std::vector<std::string>> incoming_reservations;  // key -> folded names
  std::map<std::string, std::map<std::string, SingerId>> incoming_identities;
  std::set<std::string> settled_reservations;
  IncomingOrder incoming_order;
  std::set<SingerId> group_solo_turns;
  std::map<SingerId, std::vector<SingerId>> waiting_successors;

  bool operator==(const Line&) const = default;

  // --- Restoring ---

  // Turns a stored line into the live one. Never fails: what the other operations rely on
  // is repaired (broken turns, blocks and groups, repeated singers, the alternation
  // ratio, performed turns, the request book, missing or crossed group markers).
  static Line from_snapshot(LineSnapshot snapshot);

  // --- Looking things up (read only) ---

  // The singer's entry, searched in slots (block seats included), then the pause queue,
  // then the idle singers; none when the singer is nowhere.
  const LineEntry* entry(const SingerId& singer) const;
  LineEntry* entry(const SingerId& singer);
  // The pending group with this id, or none.
  const PendingGroup* pending_group(const RequestId& id) const;
  // True when the song is the marker of a pending group.
  bool is_group_marker(const LineSong& song) const;

  // --- Settling ---

  // Seats the group songs that can be sung together, parks seats that only wait for a
  // group song, brings them back once they have something to sing, parks empty seats.
  void normalize();
  // Index at which a singer coming back from the pause queue without a waiting list goes
  // (the third place, behind those who came back before). Drops listed singers who no
  // longer sit at index 2 or later.
  size_t restored_insert_position();
  // With automatic removal on, moves lone seats with empty pockets to the idle singers.
  void park_empty_seats();
  // True when the entry's seat is held for a remote request that has not arrived yet.
  bool awaits_incoming_request(const LineEntry& entry) const;

  // --- Group seating ---

  // Why the group cannot be seated now, member by member; empty = it can.
  std::vector<MemberWait> group_eligibility(const PendingGroup& group) const;
  // The first step of the settling pass: upkeep of `group_solo_turns`, then seating.
  void seat_pending_groups();

  // --- Joining and queued songs ---

  // Index in `slots` for a singer who (re)enters the line under the join policy.
  size_t join_position(bool returning) const;
  // Brings the singer back from the idle singers; nothing when the singer is not idle.
  void return_from_idle(const SingerId& singer);
  // Queues a song in the singer's pocket. Fails with UnknownSinger.
  LineStatus queue_song(const SingerId& singer, LineSong song);
  // Binds the singer to the pending reservations that name him. Fails with UnknownSinger.
  LineStatus link_incoming_identity(const SingerId& singer);
  // Index in the singer's pocket at which the song goes, keeping remote arrival order.
  size_t pocket_insert_index(const SingerId& singer, const LineSong& song) const;

  // --- Group songs and pocket order ---

  // Queues a group song for 2 to 4 singers (first = lead) and gives back its id.
  // Fails with BadGroupSize, UnknownSinger, DuplicateGroup.
  LineResult<RequestId> add_group_song(const std::vector<SingerId>& singers, LineSong song,
                                       std::optional<std::string> band_name);
  // Moves one song inside a pocket and records the host's order.
  // Fails with UnknownSinger, BadPosition, CircularGroupOrder.
  LineStatus move_song(const SingerId& singer, size_t from, size_t to);
  // True when no two group songs wait on each other through the members' pockets.
  bool group_order_is_consistent() const;

  // --- Removing songs and singers ---

  // Removes the request: a whole group song when the singer leads it, the singer's part
  // when the singer is another member, else the singer's own queued song.
  LineStatus remove_song(const SingerId& singer, const RequestId& request_id);
  // A member drops out of a group song. Fails with TurnInProgress, UnknownGroup,
  // UnknownSinger. A seated block is left unsettled.
  LineStatus leave_group_song(const RequestId& group_id, const SingerId& singer);
  // The whole group song goes; its members keep their places.
  // Fails with TurnInProgress, UnknownGroup.
  LineStatus cancel_group_song(const RequestId& group_id);
  // Takes the singer out of the line and gives back the entry. Does not settle.
  // Fails with TurnInProgress, UnknownSinger.
  LineResult<LineEntry> remove_singer(const SingerId& singer);

  // --- Pausing and moving ---

  // Brings a singer back: a slot of the pause queue returns at the third place, behind
  // those who came back before; a singer paused in place only loses the flag.
  // Fails with UnknownSinger.
  LineStatus unpause_singer(const SingerId& singer);
  // Moves the singer's slot (a whole block) to index `to` of the line. An idle singer
  // comes back first, even when the move then fails. Fails with UnknownSinger (also for
  // a singer in the pause queue), then BadPosition.
  LineStatus move_singer(const SingerId& singer, size_t to);

  // --- Incoming remote requests ---

  // Registers or refreshes a pending remote request under `key` with the names it
  // names; binds them to singers of the line and brings bound idle singers back. A
  // released key is ignored. Never fails.
  void sync_incoming_request(const std::string& key, const std::vector<std::string>& names);
  // `sync_incoming_request` for each (key, names) in order, with the line's names folded
  // once for the lot rather than once per request.
  void sync_incoming_requests(const std::vector<std::pair<std::string, std::vector<std::string>>>& requests);
  // Ends the reservation; the key stays settled for the rest of the show.
  void release_incoming_request(const std::string& key);
  // (folded name, singer) for every entry whose folded name is one of `folded_names`:
  // slots, then the pause queue, then the idle singers.
  std::vector<std::pair<std::string, SingerId>> match_incoming_names(
      const std::vector<std::string>& folded_names) const;
  // (folded name, singer) for every entry, in the order `match_incoming_names` takes them.
  std::vector<std::pair<std::string, SingerId>> folded_entry_names() const;
  // Queues the pending request `key` for one singer or, for several, as a group song,
  // keeping its arrival order. Placing it again gives the same request id and changes
  // nothing. `song.request_id` is used only when the key has no delivery yet.
  // Fails with IncomingRequestSettled, the queuing errors, CircularGroupOrder.
  LineResult<RequestId> place_incoming_request(const std::string& key, const std::vector<SingerId>& singers,
                                               LineSong song, std::optional<std::string> band_name = std::nullopt);

  // --- Views ---

  // One row per entry: slots, then the pause queue, then the idle singers, blocks
  // flattened in seat order.
  std::vector<SingerRow> singer_rows() const;

  // --- Turns ---

  // The turn in progress, else the turn the first slot that can sing would give.
  std::optional<Turn> next_up() const;
  // Chooses the slot and song, sidelining and striking on the way. Fails with
  // TurnInProgress.
  LineResult<TurnStart> start_turn();
  // Moves paused slots out of the first two places into the pause queue.
  std::vector<SingerId> take_paused_from_front();
  // Ends the turn in progress: bookkeeping, guest tax, cadence, lap reset. Fails with
  // NoTurnInProgress, and then changes nothing.
  LineResult<Turn> complete_turn();
  // Gives the turn in progress these extra singers (named order, at most three) beside
  // its lead, rebuilding its slot: a block of the lead and the extras, or the lead's
  // lone seat; dropped extras sit right behind it. All or nothing. Fails with
  // NoTurnInProgress, BadGroupSize, AlreadyInGroup, MemberPaused, UnknownSinger.
  LineStatus set_turn_extras(const std::vector<SingerId>& extras);
  // Takes the turn back; a solo song returns to the front of its singer's pocket.
  LineStatus cancel_turn();
  // A singer called to sing who did not come: the first strike flags them and sends them
  // to the end of the line as having had their turn of this lap; the second takes them
  // out of the line (what is done is answered). Fails with TurnInProgress for a singer on
  // stage, UnknownSinger for one who is not a lone seat of the line.
  LineResult<LineSkip> strike_no_show(const SingerId& singer);
  // Starts a new lap once everyone in the line has sung in this one.
  void reset_lap_if_complete();
};

// The songs of one slot without changing it: a block's own song first, then every song
// in its seats' pockets (seat order, front to back); a seat's pocket front to back.
std::vector<const LineSong*> collect_slot_songs(const Slot& slot);

// The names of `names` map that `taken` does not hold, in the map's order.
template <typename V>
std::vector<std::string> pending_request_names(const std::map<std::string, V>& names,
                                               const std::set<std::string>& taken) {
  std::vector<std::string> out;
  for (const auto& [name, value] : names)
    if (!taken.contains(name)) out.push_back(name);
  return out;
}

}  // namespace tunevane::rotation
