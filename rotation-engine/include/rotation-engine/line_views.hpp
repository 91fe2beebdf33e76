// Flat views of the line for screens that do not know the line's rules: one view per
// slot, the state of every group song, the host's rows with their song titles, waits and
// applause, the wait estimate, and the texts that explain a waiting group song.
// Read only; callers hold the `LineShow` mutex (and whatever guards their lookups).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json_writer.hpp"
#include "rotation-engine/line.hpp"
#include "rotation-engine/line_show.hpp"

namespace tunevane::rotation {

// --- Engine views: the line alone ---

struct SeatView {
  std::string name;
  std::optional<LineSong> song;  // the song the seat shows; none for an empty pocket
  SingerId singer;
  bool paused = false;
  bool flagged_no_show = false;

  bool operator==(const SeatView&) const = default;
};

struct BlockView {
  std::vector<SingerId> singers;  // seat order
  std::vector<std::string> names;
  LineSong song;
  std::optional<std::string> band_name;
  RequestId id;
  bool any_paused = false;

  bool operator==(const BlockView&) const = default;
};

using SlotView = std::variant<SeatView, BlockView>;

// The state of one group song, waiting or seated.
struct GroupStatus {
  RequestId id;
  LineSong song;
  std::optional<std::string> band_name;
  std::vector<SingerId> members;
  std::vector<std::string> names;  // one per member; empty for a member who left
  std::vector<MemberWait> waits;
  bool ready = false;

  bool operator==(const GroupStatus&) const = default;
};

// A seat shows its front song.
SlotView slot_view(const Slot& slot);
// One view per slot, each seat showing its front song (the pause queue's rule).
std::vector<SlotView> slot_view_list(const std::vector<Slot>& slots);
// One view per slot of the line; a lone seat shows its first song that is no group song
// (its front song when all are).
std::vector<SlotView> line_view(const Line& line);
// Ids of every group song: pending ones, then blocks of the line, then of the pause queue.
std::vector<RequestId> group_waits(const Line& line);
// One status per group song, in the order of `group_waits`.
std::vector<GroupStatus> slot_views(const Line& line);

// One text per reason, for example "Ann — 2 songs first" or "a singer who left the line".
std::vector<std::string> describe_member_wait(const std::vector<MemberWait>& waits);

// --- Wait estimate ---

// Expected length of a song whose length is not known.
inline constexpr double kUnknownSongSecs = 240;
// What the song being sung is still expected to take, at least and at most.
inline constexpr double kMinRemainingSecs = 15;
inline constexpr double kMaxRemainingSecs = 3600;

// A song's length in seconds by its song id text; none when not known yet.
using SongDurationLookup = std::function<std::optional<double>(const std::string& song_id)>;

struct WaitEstimate {
  std::vector<uint32_t> waits;  // one per slot of the line, in line order
  double total_secs = 0;

  bool operator==(const WaitEstimate&) const = default;
};

// Each slot waits the whole seconds of everything in front of it. The slot singing now
// waits 0 and counts what is left of its song (`playback_secs` into it); a paused slot
// counts nothing; an empty seat, or a song of unknown length, counts 240 s.
WaitEstimate estimate_wait_secs(const Line& line, const SongDurationLookup& duration_of, double playback_secs);

// --- The host's rows ---

// Title and artist of a song in the show's song-file index, by song id text.
struct SongInfo {
  std::string title;
  std::string artist;
};
using SongInfoLookup = std::function<std::optional<SongInfo>(const std::string& song_id)>;

struct SongDisplayFields {
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> label;

  bool operator==(const SongDisplayFields&) const = default;
};
SongDisplayFields song_display_fields(const SongInfoLookup& lookup, const std::optional<LineSong>& song);

// One row of the host's line view.
struct LineSlotView {
  bool is_group = false;  // "kind": "group" or "solo"
  std::optional<RequestId> request_id;
  std::optional<RequestId> group_id;
  std::vector<SingerId> singer_ids;
  std::vector<std::string> names;
  std::optional<std::string> song_title;
  std::optional<std::string> song_artist;
  std::optional<std::string> song_label;
  bool paused = false;
  bool flagged_no_show = false;
  bool is_current = false;
  std::optional<std::string> band_name;
  std::vector<std::string> waiting_on;
  std::vector<uint32_t> night_applause;
  std::vector<std::optional<std::string>> account_ids;
  std::optional<uint32_t> wait_secs;
  bool is_new = false;
  bool sang_this_lap = false;

  bool operator==(const LineSlotView&) const = default;
};

// What the rows of one answer share, worked out once: the group statuses and every
// singer's applause tonight. Holds references; use it while the show is locked.
class LineViewContext {
 public:
  LineViewContext(const LineShow& show, SongInfoLookup lookup);

  // `current` is the turn in progress, given only for the row of the slot that sings it.
  LineSlotView build(const SlotView& view, const Turn* current, std::optional<uint32_t> wait) const;

 private:
  LineSlotView build_block(const BlockView& view, const Turn* current) const;
  LineSlotView build_seat(const SeatView& view, const Turn* current) const;
  void add_singer_values(LineSlotView& row, const SingerId& singer) const;

  const LineShow& show_;
  SongInfoLookup lookup_;
  std::vector<GroupStatus> statuses_;
  std::map<SingerId, uint32_t> applause_;
};

LineSlotView build_line_view(const SlotView& view, const LineShow& show, const SongInfoLookup& lookup,
                             const Turn* current, std::optional<uint32_t> wait);

// True when the slot sings the turn in progress: for a solo turn the lone seat of its
// first performer, for a group turn the block of its group id.
bool sings_turn(const Slot& slot, const Turn& turn);

// The turn in progress as the host's screen shows it.
struct NowPlaying {
  std::vector<std::string> singer_names;  // performers found in the show, in turn order
  std::string song_title;                 // the label when the index lacks the song
  std::string song_artist;                // empty when the index lacks the song
  bool is_group = false;
  bool has_file = false;

  bool operator==(const NowPlaying&) const = default;
};
NowPlaying now_playing(const Line& line, const Turn& turn, const SongInfoLookup& lookup);

// Writes the member `key` with the rows as a JSON array of objects (keys in row order).
void serialize_line_slot_view(JsonWriter& w, std::string_view key, const std::vector<LineSlotView>& rows);

}  // namespace tunevane::rotation
