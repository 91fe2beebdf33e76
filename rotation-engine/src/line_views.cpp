// Views of the line: engine views per slot, group statuses, the host's rows and the
// wait estimate.
#include "rotation-engine/line_views.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "line_detail.hpp"

namespace tunevane::rotation {

using detail::Place;

namespace {

// Takes its ids from pending groups and seated blocks alike, so a pocket song whose request id is
// in the set stands for a group and is not the singer's own.
std::set<RequestId> group_id_set(const Line& line) {
  const auto ids = group_waits(line);
  return {ids.begin(), ids.end()};
}

// The song a lone seat of the line shows: its first own song, else its front song.
const LineSong* shown_song(const LineEntry& e, const std::set<RequestId>& group_ids) {
  // With group id 40 and a pocket of 40, 3 this returns song 3; a pocket of 40 alone falls through
  // to its front. The pointer leads into the entry's pocket, so it must not outlive the entry or a
  // change to that pocket.
  for (const auto& s : e.pocket)
    if (!group_ids.contains(s.request_id)) return &s;
  return e.pocket.empty() ? nullptr : &e.pocket.front();
}

// Rounds to the nearest second, halves upward: 2.5 gives 3 and 0.4 gives 0.
uint32_t whole_seconds(double secs) {
  const double rounded = std::round(secs);
  // Written as a negated test so that NaN, which compares false with everything, also ends as 0.
  // Converting NaN or a negative value below -1 to an unsigned type would be undefined.
  if (!(rounded > 0)) return 0;
  // Infinity and oversized totals stop here, before a cast that could not represent them.
  if (rounded >= static_cast<double>(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(rounded);
}

// An empty lookup, no answer, NaN, infinity and a negative length all count as unknown; zero is
// accepted as a real length.
double song_secs(const SongDurationLookup& duration_of, const LineSong& song) {
  std::optional<double> secs = duration_of ? duration_of(song.song_id.to_string()) : std::nullopt;
  return secs && std::isfinite(*secs) && *secs >= 0 ? *secs : kUnknownSongSecs;
}

uint32_t saturating_add(uint32_t a, uint32_t b) {
  // Compares b with the room left above a, because the sum itself would wrap. If a is one below
  // the maximum and b is 5, the room is 1 and the result is the maximum.
  return b > std::numeric_limits<uint32_t>::max() - a ? std::numeric_limits<uint32_t>::max() : a + b;
}

void write_optional_text(JsonWriter& w, const std::optional<std::string>& text) {
  if (text) w.string_value(*text);
  else w.null_value();
}

void write_optional_id(JsonWriter& w, const std::optional<RequestId>& id) {
  if (id) w.string_value(id->to_string());
  else w.null_value();
}

// Writes the same keys for each row, with null for an absent optional and an empty array for an
// empty list, so a reader need not test whether a key exists.
void write_row(JsonWriter& w, const LineSlotView& row) {
  w.begin_object();
  w.key("kind").string_value(row.is_group ? "group" : "solo");
  w.key("request_id");
  write_optional_id(w, row.request_id);
  w.key("group_id");
  write_optional_id(w, row.group_id);
  w.key("singer_ids").begin_array();
  for (const auto& id : row.singer_ids) w.string_value(id.to_string());
  w.end_array();
  w.key("names").begin_array();
  for (const auto& name : row.names) w.string_value(name);
  w.end_array();
  w.key("song_title");
  write_optional_text(w, row.song_title);
  w.key("song_artist");
  write_optional_text(w, row.song_artist);
  w.key("song_label");
  write_optional_text(w, row.song_label);
  w.key("paused").bool_value(row.paused);
  w.key("flagged_no_show").bool_value(row.flagged_no_show);
  w.key("is_current").bool_value(row.is_current);
  w.key("band_name");
  write_optional_text(w, row.band_name);
  w.key("waiting_on").begin_array();
  for (const auto& text : row.waiting_on) w.string_value(text);
  w.end_array();
  w.key("night_applause").begin_array();
  for (uint32_t n : row.night_applause) w.uint_value(n);
  w.end_array();
  w.key("account_ids").begin_array();
  // A singer without an account is written as null, not left out, which keeps this array in step
  // with singer_ids.
  for (const auto& id : row.account_ids) write_optional_text(w, id);
  w.end_array();
  w.key("wait_secs");
  if (row.wait_secs) w.uint_value(*row.wait_secs);
  else w.null_value();
  w.key("is_new").bool_value(row.is_new);
  w.key("sang_this_lap").bool_value(row.sang_this_lap);
  w.end_object();
}

}  // namespace

// Takes the pocket's front song as it stands, even when it belongs to a group. line_view starts
// from this result and then swaps in the singer's own song.
SlotView slot_view(const Slot& slot) {
  if (slot.is_seat()) {
    const LineEntry& e = slot.as_seat().entry;
    std::optional<LineSong> song;
    if (!e.pocket.empty()) song = e.pocket.front();
    return SeatView{e.name, std::move(song), e.singer, e.paused, e.flagged_no_show};
  }
  const Block& b = slot.as_block();
  BlockView view{{}, {}, b.song, b.band_name, b.id, slot.any_paused()};
  // Both lists grow in one loop, so the same index means the same singer in each; build_block
  // copies them on that footing.
  for (const auto& e : b.seats) {
    view.singers.push_back(e.singer);
    view.names.push_back(e.name);
  }
  return view;
}

std::vector<SlotView> slot_view_list(const std::vector<Slot>& slots) {
  std::vector<SlotView> views;
  views.reserve(slots.size());
  for (const auto& slot : slots) views.push_back(slot_view(slot));
  return views;
}

std::vector<SlotView> line_view(const Line& line) {
  const std::set<RequestId> group_ids = group_id_set(line);
  std::vector<SlotView> views;
  views.reserve(line.slots.size());
  for (const auto& slot : line.slots) {
    SlotView view = slot_view(slot);
    // Only lone seats are changed; a block keeps its own song. A null here means an empty pocket,
    // for which slot_view has already left the song unset.
    if (auto* seat = std::get_if<SeatView>(&view))
      if (const LineSong* s = shown_song(slot.as_seat().entry, group_ids)) seat->song = *s;
    views.push_back(std::move(view));
  }
  return views;
}

// Pending groups come first, then blocks in the slots, then blocks in the pause queue.
std::vector<RequestId> group_waits(const Line& line) {
  std::vector<RequestId> ids;
  for (const auto& g : line.pending_groups) ids.push_back(g.id);
  for (Place place : {Place::Slots, Place::PauseQueue})
    for (const auto& slot : detail::list_of(line, place))
      if (slot.is_block()) ids.push_back(slot.as_block().id);
  return ids;
}

std::vector<GroupStatus> slot_views(const Line& line) {
  std::vector<GroupStatus> statuses;
  for (const auto& g : line.pending_groups) {
    // The last value is the ready flag: a pending group is reported as not ready whatever its
    // waits, and only a seated block can be ready.
    GroupStatus status{g.id, g.song, g.band_name, g.members, {}, line.group_eligibility(g), false};
    for (const auto& m : g.members) {
      const LineEntry* e = line.entry(m);
      // A member with no entry in the line still gets an empty name, so names and members keep
      // matching positions.
      status.names.push_back(e ? e->name : std::string());
    }
    statuses.push_back(std::move(status));
  }
  for (Place place : {Place::Slots, Place::PauseQueue})
    for (const auto& slot : detail::list_of(line, place)) {
      if (!slot.is_block()) continue;
      const Block& b = slot.as_block();
      GroupStatus status{b.id, b.song, b.band_name, {}, {}, {}, true};
      for (const auto& e : b.seats) {
        status.members.push_back(e.singer);
        status.names.push_back(e.name);
        // A seated block has only pauses to wait for, so its waits come straight from its seats
        // and not from group_eligibility.
        if (e.paused) status.waits.push_back(MemberWait{MemberWaitKind::Paused, e.singer, 0, e.name});
      }
      status.ready = status.waits.empty();
      statuses.push_back(std::move(status));
    }
  return statuses;
}

// Gives one text per wait in the order received. A count of 1 reads "1 song first" and a count of
// 3 reads "3 songs first"; a singer who left is described without a name.
std::vector<std::string> describe_member_wait(const std::vector<MemberWait>& waits) {
  std::vector<std::string> texts;
  texts.reserve(waits.size());
  for (const auto& w : waits) {
    const std::string name = w.name.value_or(std::string());
    switch (w.kind) {
      case MemberWaitKind::LeadSongsFirst:
      case MemberWaitKind::MemberSongsFirst:
        texts.push_back(fmt::format("{} \u2014 {} song{} first", name, w.count, w.count == 1 ? "" : "s"));
        break;
      case MemberWaitKind::SoloTurnFirst: texts.push_back(name + " \u2014 solo turn this round"); break;
      case MemberWaitKind::Paused: texts.push_back(name + " \u2014 paused"); break;
      case MemberWaitKind::SingingNow: texts.push_back(name + " \u2014 singing now"); break;
      case MemberWaitKind::InAnotherGroup: texts.push_back(name + " \u2014 in another group"); break;
      case MemberWaitKind::LeftLine: texts.push_back("a singer who left the line"); break;
    }
  }
  return texts;
}

// A group turn is matched by block id, and a turn without a group id by its first performer's lone
// seat. A turn with no performers matches no seat, which also keeps front() off an empty list.
bool sings_turn(const Slot& slot, const Turn& turn) {
  if (turn.kind.group_id) return slot.is_block() && slot.as_block().id == *turn.kind.group_id;
  return !turn.performers.empty() && slot.is_seat_of(turn.performers.front());
}

// Walks the slots once with a running total, giving each slot the time taken by those ahead of it.
// With no turn running and unpaused songs of 200, 180 and 240 seconds, the waits are 0, 200 and
// 380 and the total is 620. The result has one wait per slot, paused ones included, in slot order.
WaitEstimate estimate_wait_secs(const Line& line, const SongDurationLookup& duration_of, double playback_secs) {
  WaitEstimate estimate;
  estimate.waits.reserve(line.slots.size());
  double total = 0;
  for (const auto& slot : line.slots) {
    // Stored before the slot's own length is added. Rounding the running total, and not each song,
    // keeps errors from piling up: three songs of 0.4 seconds give waits of 0, 0 and 1.
    estimate.waits.push_back(whole_seconds(total));
    if (line.in_progress && sings_turn(slot, *line.in_progress)) {
      // The slot now singing waits for nobody, even if other slots stand ahead of it.
      estimate.waits.back() = 0;
      const double left = song_secs(duration_of, line.in_progress->song) - playback_secs;
      // A 200 second song that has played for 150 leaves 50, which is then held between the two
      // bounds. A song running past its length gives a negative rest and so the minimum. The
      // finite test is needed because clamp would pass NaN through and spoil each later wait.
      total += std::isfinite(left) ? std::clamp(left, kMinRemainingSecs, kMaxRemainingSecs) : kMinRemainingSecs;
    } else if (slot.any_paused()) {
      // A paused slot is passed over.
    } else if (slot.is_seat()) {
      const auto& pocket = slot.as_seat().entry.pocket;
      total += pocket.empty() ? kUnknownSongSecs : song_secs(duration_of, pocket.front());
    } else {
      total += song_secs(duration_of, slot.as_block().song);
    }
  }
  estimate.total_secs = total;
  return estimate;
}

// When the lookup has no answer, title and artist stay unset but the label is still filled, so the
// row has something to show.
SongDisplayFields song_display_fields(const SongInfoLookup& lookup, const std::optional<LineSong>& song) {
  if (!song) return {};
  SongDisplayFields fields;
  if (lookup)
    if (std::optional<SongInfo> info = lookup(song->song_id.to_string())) {
      fields.title = std::move(info->title);
      fields.artist = std::move(info->artist);
    }
  fields.label = song->label;
  return fields;
}

// Group statuses and applause sums are worked out once here and reused by each build call. They
// are a snapshot: after a change to the line or the performance log, a new context is needed.
LineViewContext::LineViewContext(const LineShow& show, SongInfoLookup lookup)
    : show_(show), lookup_(std::move(lookup)), statuses_(slot_views(show.line)) {
  for (const auto& performed : show.performed_log.entries) {
    // A performance counts once for a singer, however often the entry names him.
    std::set<SingerId> singers(performed.singer_ids.begin(), performed.singer_ids.end());
    // Indexing creates a missing singer at zero, so performances with applause 3 and 4 add up to
    // 7. The sum stops at the maximum and does not wrap.
    for (const auto& singer : singers) applause_[singer] = saturating_add(applause_[singer], performed.applause);
  }
}

// Appends exactly one value to each list, zero or null when nothing is known. Callers must call it
// once per singer, in singer_ids order, or the lists lose their alignment.
void LineViewContext::add_singer_values(LineSlotView& row, const SingerId& singer) const {
  auto applause = applause_.find(singer);
  row.night_applause.push_back(applause == applause_.end() ? 0 : applause->second);
  auto account = show_.account_ids.find(singer);
  row.account_ids.push_back(account == show_.account_ids.end() ? std::nullopt
                                                               : std::optional<std::string>(account->second));
}

LineSlotView LineViewContext::build_block(const BlockView& view, const Turn* current) const {
  LineSlotView row;
  row.is_group = true;
  row.request_id = view.song.request_id;
  row.group_id = view.id;
  row.singer_ids = view.singers;
  row.names = view.names;
  SongDisplayFields fields = song_display_fields(lookup_, view.song);
  row.song_title = std::move(fields.title);
  row.song_artist = std::move(fields.artist);
  row.song_label = std::move(fields.label);
  row.paused = view.any_paused;
  row.band_name = view.band_name;
  // Both flags need every member to agree. If one of two members has sung this lap and the other
  // has never sung, the row is neither new nor sung. A row for the current turn is never new.
  bool all_new = current == nullptr;
  bool all_sung = true;
  for (const auto& singer : view.singers) {
    add_singer_values(row, singer);
    const LineEntry* e = show_.line.entry(singer);
    // A member who is nowhere has neither never sung nor sung this lap.
    if (!e || e->last_performed_turn) all_new = false;
    if (!e || !e->had_turn_this_lap) all_sung = false;
  }
  row.is_new = all_new;
  row.sang_this_lap = all_sung;
  return row;
}

LineSlotView LineViewContext::build_seat(const SeatView& view, const Turn* current) const {
  const Line& line = show_.line;
  // For a running turn the turn's song wins over the one in the view.
  const std::optional<LineSong> shown = current ? std::optional<LineSong>(current->song) : view.song;
  const PendingGroup* group = nullptr;
  if (shown) {
    // A shown song leads to its group through its request id; without a song, the first pending
    // group that lists the singer is taken.
    group = line.pending_group(shown->request_id);
  } else {
    for (const auto& g : line.pending_groups)
      if (detail::contains(g.members, view.singer)) {
        group = &g;
        break;
      }
  }

  LineSlotView row;
  SongDisplayFields fields = song_display_fields(lookup_, shown ? shown : (group ? std::optional<LineSong>(group->song)
                                                                                 : std::nullopt));
  row.song_title = std::move(fields.title);
  row.song_artist = std::move(fields.artist);
  row.song_label = std::move(fields.label);
  if (!current && group) {
    std::vector<MemberWait> others;
    for (const auto& status : statuses_) {
      if (status.id != group->id) continue;
      // The singer's own wait is dropped, since the row tells what he waits for in others.
      for (const auto& w : status.waits)
        if (w.member != view.singer) others.push_back(w);
      break;
    }
    if (!others.empty()) {
      row.waiting_on = describe_member_wait(others);
    } else {
      // With no waits on the others, their bare names are listed. In a group of A, B and C, the
      // row of A reads "C — paused" if only C has a wait and it is a pause, but "B" and "C" if
      // neither has one.
      for (const auto& m : group->members)
        if (m != view.singer)
          if (const LineEntry* e = line.entry(m)) row.waiting_on.push_back(e->name);
    }
  }
  if (shown) row.request_id = shown->request_id;
  else if (group) row.request_id = group->id;
  row.singer_ids = {view.singer};
  row.names = {view.name};
  row.paused = view.paused;
  row.flagged_no_show = view.flagged_no_show;
  add_singer_values(row, view.singer);
  const LineEntry* e = line.entry(view.singer);
  // A singer with no entry in the line gets false for both flags.
  row.is_new = !current && e && !e->last_performed_turn;
  row.sang_this_lap = e && e->had_turn_this_lap;
  return row;
}

// A non-null turn marks the row as current without checking that it belongs to this view, so the
// caller must pass it only for the slot that is singing.
LineSlotView LineViewContext::build(const SlotView& view, const Turn* current, std::optional<uint32_t> wait) const {
  LineSlotView row = std::holds_alternative<BlockView>(view) ? build_block(std::get<BlockView>(view), current)
                                                              : build_seat(std::get<SeatView>(view), current);
  row.is_current = current != nullptr;
  row.wait_secs = wait;
  return row;
}

LineSlotView build_line_view(const SlotView& view, const LineShow& show, const SongInfoLookup& lookup,
                             const Turn* current, std::optional<uint32_t> wait) {
  // Builds the whole context for a single row. For many rows, make one LineViewContext and call
  // build on it, which avoids repeating the walks over the line and the log.
  return LineViewContext(show, lookup).build(view, current, wait);
}

NowPlaying now_playing(const Line& line, const Turn& turn, const SongInfoLookup& lookup) {
  NowPlaying now;
  // Performers no longer in the line are skipped, so there may be fewer names than performers;
  // is_group therefore counts performers, not names.
  for (const auto& performer : turn.performers)
    if (const LineEntry* e = line.entry(performer)) now.singer_names.push_back(e->name);
  std::optional<SongInfo> info = lookup ? lookup(turn.song.song_id.to_string()) : std::nullopt;
  now.has_file = info.has_value();
  // Without song info the turn's label serves as title and the artist is empty text.
  now.song_title = info ? std::move(info->title) : turn.song.label;
  now.song_artist = info ? std::move(info->artist) : std::string();
  now.is_group = turn.performers.size() >= 2;
  return now;
}

void serialize_line_slot_view(JsonWriter& w, std::string_view key, const std::vector<LineSlotView>& rows) {
  w.key(key).begin_array();
  for (const auto& row : rows) write_row(w, row);
  w.end_array();
}

}  // namespace tunevane::rotation
