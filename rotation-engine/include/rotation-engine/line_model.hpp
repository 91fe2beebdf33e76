// The values that make up the singer line: queued songs, singers, slots, group songs
// waiting to be seated, the turn being sung, the join policy and the arrival book of
// remote requests. Plain copyable values with field-by-field equality, so the show can
// be snapshotted, restored and compared. No logic beyond small accessors.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rotation-engine/ids.hpp"

namespace tunevane::rotation {

// One queued song. The copies of a group song (the markers in its members' pockets) carry
// the group's id as their request id.
struct LineSong {
  RequestId request_id;
  SongId song_id;
  std::string label;

  bool operator==(const LineSong&) const = default;
};

// One singer. Names are compared folded: Unicode white space trimmed, then lower-cased.
struct LineEntry {
  SingerId singer;
  std::string name;
  std::deque<LineSong> pocket;  // front = the song the singer sings next
  uint8_t strikes = 0;
  bool flagged_no_show = false;
  bool paused = false;
  std::optional<uint64_t> last_performed_turn;  // the turn count stamped at the last performance
  bool had_turn_this_lap = false;

  bool operator==(const LineEntry&) const = default;
};

// A singer who sings alone.
struct Seat {
  LineEntry entry;

  bool operator==(const Seat&) const = default;
};

// A group song that 2 to 4 singers sing together; the first seat is the lead.
struct Block {
  RequestId id;
  LineSong song;
  std::vector<LineEntry> seats;
  std::optional<std::string> band_name;

  bool operator==(const Block&) const = default;
};

// One place in the line: a Seat or a Block.
class Slot {
 public:
  Slot(Seat seat) : value_(std::move(seat)) {}     // NOLINT: implicit by design
  Slot(Block block) : value_(std::move(block)) {}  // NOLINT
  static Slot seat(LineEntry entry) { return Slot(Seat{std::move(entry)}); }

  bool is_seat() const { return std::holds_alternative<Seat>(value_); }
  bool is_block() const { return std::holds_alternative<Block>(value_); }
  Seat& as_seat() { return std::get<Seat>(value_); }
  const Seat& as_seat() const { return std::get<Seat>(value_); }
  Block& as_block() { return std::get<Block>(value_); }
  const Block& as_block() const { return std::get<Block>(value_); }
  const std::variant<Seat, Block>& value() const { return value_; }

  // Every singer of the slot: the seat's one entry, or the block's seats in seat order.
  std::span<LineEntry> entries() {
    if (auto* s = std::get_if<Seat>(&value_)) return {&s->entry, 1};
    return std::get<Block>(value_).seats;
  }
  std::span<const LineEntry> entries() const {
    if (auto* s = std::get_if<Seat>(&value_)) return {&s->entry, 1};
    return std::get<Block>(value_).seats;
  }

  LineEntry* find(const SingerId& singer) {
    for (auto& e : entries())
      if (e.singer == singer) return &e;
    return nullptr;
  }
  const LineEntry* find(const SingerId& singer) const {
    for (const auto& e : entries())
      if (e.singer == singer) return &e;
    return nullptr;
  }
  bool holds(const SingerId& singer) const { return find(singer) != nullptr; }
  // A lone seat of this singer (a block seat does not count).
  bool is_seat_of(const SingerId& singer) const { return is_seat() && as_seat().entry.singer == singer; }
  // A paused Seat, or a Block with at least one paused seat.
  bool any_paused() const {
    for (const auto& e : entries())
      if (e.paused) return true;
    return false;
  }

  bool operator==(const Slot&) const = default;

 private:
  std::variant<Seat, Block> value_;
};

// A group song waiting until all its members can sit together. `id` equals the request
// id of `song`; each member holds a copy of the song (the group marker) in the pocket.
struct PendingGroup {
  RequestId id;
  LineSong song;
  std::vector<SingerId> members;  // 2 to 4 distinct singers, first = lead
  std::optional<std::string> band_name;

  bool operator==(const PendingGroup&) const = default;
};

// Solo, or Group with the id of the Block that sings.
struct TurnKind {
  std::optional<RequestId> group_id;

  static TurnKind solo() { return {}; }
  static TurnKind group(RequestId id) { return TurnKind{id}; }
  bool is_group() const { return group_id.has_value(); }

  bool operator==(const TurnKind&) const = default;
};

// The turn being sung.
struct Turn {
  TurnKind kind;
  LineSong song;
  std::vector<SingerId> performers;  // a solo turn has exactly one

  bool operator==(const Turn&) const = default;
};

// Where a singer who enters or re-enters the line is placed.
enum class JoinPolicy : uint8_t { EndOfLine, EndOfLap, AlternateNewReturning };

// "end-of-line", "end-of-lap", "alternate-new-returning".
std::string_view join_policy_text(JoinPolicy policy);
std::optional<JoinPolicy> parse_join_policy(std::string_view text);

// The setting of the alternating policy: `ratio` newcomers per returning singer when
// `new_per_returning`, else `ratio` returning singers per newcomer.
struct Alternation {
  uint8_t ratio = 1;  // 1 to 4
  bool new_per_returning = true;

  bool operator==(const Alternation&) const = default;
};

// Running state of the alternating policy. Stored under the keys "new" and "run".
struct AlternationCadence {
  bool is_new = false;  // the last slot counted was a newcomer
  uint8_t run = 0;      // length of the current run of that kind; stops growing at 255

  bool operator==(const AlternationCadence&) const = default;
};

// One remote request's place in the arrival order.
struct OrderedDelivery {
  uint64_t sequence = 0;
  RequestId request_id;
  bool approved = false;

  bool operator==(const OrderedDelivery&) const = default;
};

// A host-made order of one singer's pocket that later remote arrivals respect.
struct ManualOrder {
  uint64_t through = 0;          // the highest arrival sequence the order covers
  std::set<RequestId> anchors;   // request ids in the pocket when the host ordered it

  bool operator==(const ManualOrder&) const = default;
};

// The arrival book of remote (phone or cloud) requests.
struct IncomingOrder {
  uint64_t next = 0;  // the last sequence number handed out; 0 = none yet
  std::map<std::string, OrderedDelivery> deliveries;  // by reservation key
  std::map<RequestId, uint64_t> songs;               // queued remote song -> arrival sequence
  std::map<SingerId, ManualOrder> manual_barriers;

  bool operator==(const IncomingOrder&) const = default;
};

// Why one member keeps one pending group from being seated.
enum class MemberWaitKind : uint8_t {
  LeadSongsFirst = 0,
  MemberSongsFirst = 1,
  SoloTurnFirst = 2,
  Paused = 3,
  SingingNow = 4,
  InAnotherGroup = 5,
  LeftLine = 6,
};

struct MemberWait {
  MemberWaitKind kind;
  SingerId member;
  uint64_t count = 0;               // for the two songs-first kinds only
  std::optional<std::string> name;  // the member's name; none for LeftLine

  bool operator==(const MemberWait&) const = default;
};

enum class LineSkipKind : uint8_t { Flagged = 0, Removed = 1 };

// One no-show skip made while starting a turn.
struct LineSkip {
  LineSkipKind kind;
  SingerId singer;
  std::string name;  // the singer's name at that moment

  bool operator==(const LineSkip&) const = default;
};

// What starting a turn did. Without a turn nobody can sing now.
struct TurnStart {
  std::optional<Turn> turn;
  std::vector<LineSkip> skipped;     // in the order they were made
  std::vector<SingerId> sidelined;   // moved from the line into the pause queue, in order

  bool operator==(const TurnStart&) const = default;
};

}  // namespace tunevane::rotation
