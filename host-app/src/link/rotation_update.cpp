/*
 * Turns the show's state into the full rotation update that the links send out.
 * rotation_update_for picks the sources for titles, song lengths and playback position, and
 * build_rotation_update fills the message through a Builder that lives for one update. The Builder
 * first collects the state of the waiting groups, because the singer queues refer to it.
 * push_line_update sends the result to the links after a change, and learned_lengths_change_waits
 * tells whether newly known song lengths alter the wait estimates.
 */
#include "host-app/link/rotation_update.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <variant>

#include "common/text.hpp"
#include "host-app/link/host_links.hpp"

namespace tunevane::app {
namespace {

using protocol::HostSlotView;
using protocol::LineSlotSingerView;
using protocol::SingerQueueEntryView;
using rotation::LineShow;
using rotation::LineSong;

// Host names of the tip services' profile links.
constexpr std::string_view kVenmoHost = "venmo.com";
constexpr std::string_view kPayPalHost = "paypal.me";
constexpr std::string_view kCashAppHost = "cash.app";

constexpr std::string_view kDash = " \u2014 ";

std::optional<std::string> account_of(const LineShow& show, const rotation::SingerId& singer) {
  auto it = show.account_ids.find(singer);
  return it == show.account_ids.end() ? std::nullopt : std::optional<std::string>(it->second);
}

// What the night's performances collected, per singer; a performance counts once for a
// singer however often it names him.
std::map<rotation::SingerId, uint32_t> night_applause(const LineShow& show) {
  std::map<rotation::SingerId, uint32_t> out;
  for (const auto& performed : show.performed_log.entries) {
    std::set<rotation::SingerId> singers(performed.singer_ids.begin(), performed.singer_ids.end());
    for (const auto& singer : singers) {
      // Added in 64 bits so the total stops at the 32-bit maximum instead of wrapping: 4294967290
      // plus 10 becomes 4294967295.
      uint64_t sum = uint64_t{out[singer]} + performed.applause;
      out[singer] = static_cast<uint32_t>(std::min<uint64_t>(sum, UINT32_MAX));
    }
  }
  return out;
}

// Keeps references to the show and the sources, so it must not outlive them. The applause totals
// are computed once on construction, while group_ids and groups stay empty until collect_groups
// runs; singer_queues needs them filled.
struct Builder {
  Builder(const LineShow& s, const RotationUpdateSources& src) : show(s), sources(src), applause(night_applause(s)) {}

  const LineShow& show;
  const RotationUpdateSources& sources;
  std::map<rotation::SingerId, uint32_t> applause;
  // Request ids of the groups still waiting. A pocket song with one of these ids is a group's
  // marker, not a solo.
  std::set<rotation::RequestId> group_ids;
  // Group id text -> (ready, waiting texts).
  std::map<std::string, std::pair<bool, std::vector<std::string>>> groups;

  uint32_t applause_of(const rotation::SingerId& singer) const {
    auto it = applause.find(singer);
    return it == applause.end() ? 0 : it->second;
  }

  // A seat fills the per-singer lists with one element, a block with one for each of its singers.
  LineSlotSingerView slot_view(const rotation::SlotView& view, std::optional<uint32_t> wait) const {
    LineSlotSingerView out;
    out.wait_secs = wait;
    if (const auto* seat = std::get_if<rotation::SeatView>(&view)) {
      out.names = {seat->name};
      out.paused = seat->paused;
      out.night_applause = {applause_of(seat->singer)};
      out.account_ids = {account_of(show, seat->singer)};
      return out;
    }
    const auto& block = std::get<rotation::BlockView>(view);
    out.names = block.names;
    out.is_group = true;
    out.paused = block.any_paused;
    out.band_name = block.band_name;
    // A singer without applause or an account still gets an element, 0 or nullopt, so both lists
    // keep the order and length of block.singers.
    for (const auto& singer : block.singers) {
      out.night_applause.push_back(applause_of(singer));
      out.account_ids.push_back(account_of(show, singer));
    }
    return out;
  }

  std::string title_of(const LineSong& song) const { return song_title_artist(sources, song).first; }

  // A seat shows the first song of its pocket; with an empty pocket the request id, title and
  // artist stay empty. A block shows its own song, joins the seat names as in "Ana, Ben", and
  // takes the singer id of its first seat.
  HostSlotView host_slot(const rotation::Slot& slot, uint32_t index) const {
    HostSlotView out;
    out.slot = index;
    const LineSong* song = nullptr;
    if (slot.is_seat()) {
      const auto& entry = slot.as_seat().entry;
      if (!entry.pocket.empty()) song = &entry.pocket.front();
      out.singer_name = entry.name;
      out.singer_id = entry.singer.to_string();
    } else {
      const auto& block = slot.as_block();
      song = &block.song;
      for (const auto& seat : block.seats) {
        if (!out.singer_name.empty()) out.singer_name += ", ";
        out.singer_name += seat.name;
      }
      if (!block.seats.empty()) out.singer_id = block.seats.front().singer.to_string();
    }
    if (song) {
      out.request_id = song->request_id.to_string();
      std::tie(out.song_title, out.song_artist) = song_title_artist(sources, *song);
    }
    out.is_current = show.line.in_progress && rotation::sings_turn(slot, *show.line.in_progress);
    return out;
  }

  // Sorted as ids and spelled once each: the ids' byte order is their text's order.
  std::vector<std::string> taken_keys() const {
    std::vector<rotation::SongId> ids;
    for (const auto* list : {&show.line.slots, &show.line.pause_queue})
      for (const auto& slot : *list)
        for (const LineSong* song : rotation::collect_slot_songs(slot)) ids.push_back(song->song_id);
    for (const auto& performed : show.performed_log.entries) ids.push_back(performed.song_id);
    std::sort(ids.begin(), ids.end());
    // unique drops only equal neighbours, so the sort has to come first.
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::vector<std::string> keys;
    keys.reserve(ids.size());
    for (const auto& id : ids) keys.push_back(id.to_string());
    return keys;
  }

  // The titles of the member's songs before the group's marker (all without one).
  std::vector<std::string> songs_first(const rotation::LineEntry& member, const rotation::RequestId& group) const {
    std::vector<std::string> titles;
    // With a pocket of A, B, the group's marker and C, this gives A and B. If the marker comes
    // first, the list is empty and wait_text words the wait without titles.
    for (const auto& song : member.pocket) {
      if (song.request_id == group) break;
      titles.push_back(title_of(song));
    }
    return titles;
  }

  std::string join(const std::vector<std::string>& parts) const {
    std::string out;
    for (const auto& part : parts) out += (out.empty() ? "" : ", ") + part;
    return out;
  }

  std::string wait_text(const rotation::MemberWait& wait, const rotation::RequestId& group) const {
    // The engine's own wording is the fallback when the member is not found or no song can be
    // named. One wait goes in, and front() relies on at least one line coming back.
    const std::string plain = rotation::describe_member_wait({wait}).front();
    const rotation::LineEntry* member = show.line.entry(wait.member);
    if (!member) return plain;
    using K = rotation::MemberWaitKind;
    switch (wait.kind) {
      case K::LeadSongsFirst:
      case K::MemberSongsFirst: {
        auto first = songs_first(*member, group);
        return first.empty() ? plain : member->name + std::string(kDash) + join(first);
      }
      case K::SoloTurnFirst:
        // Names the first pocket song that belongs to no waiting group, since a group's marker
        // would not be a solo turn.
        for (const auto& song : member->pocket)
          if (!group_ids.contains(song.request_id))
            return member->name + std::string(kDash) + title_of(song) + " (solo turn this round)";
        return plain;
      case K::Paused: {
        auto first = songs_first(*member, group);
        return first.empty() ? member->name + std::string(kDash) + "paused"
                             : member->name + std::string(kDash) + "paused; " + join(first);
      }
      case K::SingingNow:
        if (show.line.in_progress)
          return member->name + std::string(kDash) + title_of(show.line.in_progress->song) + " (singing now)";
        return member->name + std::string(kDash) + "singing now";
      default:
        return plain;
    }
  }

  void collect_groups() {
    // All ids go in before the first text is made, because wait_text checks a member's songs
    // against every waiting group, not just the one being described.
    for (const auto& id : rotation::group_waits(show.line)) group_ids.insert(id);
    for (const auto& status : rotation::slot_views(show.line)) {
      std::vector<std::string> texts;
      for (const auto& wait : status.waits) texts.push_back(wait_text(wait, status.id));
      groups[status.id.to_string()] = {status.ready, std::move(texts)};
    }
  }

  void set_group_state(SingerQueueEntryView& entry) const {
    entry.is_group = true;
    auto it = groups.find(entry.request_id);
    // A group without an entry in groups is reported as ready, with nothing to wait on.
    entry.group_ready = it == groups.end() ? true : it->second.first;
    if (it != groups.end()) entry.group_waiting_on = it->second.second;
  }

  SingerQueueEntryView queued(const std::string& name, const LineSong& song) const {
    SingerQueueEntryView entry;
    entry.singer_name = name;
    entry.request_id = song.request_id.to_string();
    entry.status = "Queued";
    std::tie(entry.song_title, entry.song_artist) = song_title_artist(sources, song);
    return entry;
  }

  void list_pocket(std::vector<SingerQueueEntryView>& out, const rotation::LineEntry& owner) const {
    for (const auto& song : owner.pocket) {
      out.push_back(queued(owner.name, song));
      // A group's marker sits among the owner's solo songs, so its entry is first built like
      // theirs and then gets the group's state.
      if (group_ids.contains(song.request_id)) set_group_state(out.back());
    }
  }

  const rotation::LineEntry* find_anywhere(const rotation::SingerId& singer) const {
    return show.line.entry(singer);
  }

  // Lists the performers on stage first, then the line's slots, then the pause queue. Within a
  // block, the seats' shared song comes before the songs in each singer's pocket.
  std::vector<SingerQueueEntryView> singer_queues() const {
    std::vector<SingerQueueEntryView> out;
    const auto& turn = show.line.in_progress;
    if (turn) {
      const bool group = turn->performers.size() > 1;
      for (const auto& performer : turn->performers) {
        const rotation::LineEntry* entry = find_anywhere(performer);
        // A performer who is no longer found in the line has no name to show and is left out.
        if (!entry) continue;
        SingerQueueEntryView playing = queued(entry->name, turn->song);
        playing.status = "Playing";
        playing.is_group = group;
        if (group) playing.group_ready = true;
        out.push_back(std::move(playing));
      }
    }
    for (const auto* list : {&show.line.slots, &show.line.pause_queue}) {
      for (const auto& slot : *list) {
        if (slot.is_block()) {
          const auto& block = slot.as_block();
          // The block being sung was already listed as "Playing" above, so its shared song is not
          // listed again as "Queued". The pockets of its singers still are.
          const bool on_stage = turn && turn->song.request_id == block.song.request_id;
          if (!on_stage)
            for (const auto& seat : block.seats) {
              out.push_back(queued(seat.name, block.song));
              set_group_state(out.back());
            }
        }
        for (const auto& entry : slot.entries()) list_pocket(out, entry);
      }
    }
    return out;
  }
};

// Removes every leading c: "@@ana" becomes "ana". When the text holds nothing else the search
// gives npos, and the whole text is erased.
void trim_leading(std::string& text, char c) {
  text.erase(0, text.find_first_not_of(c) == std::string::npos ? text.size() : text.find_first_not_of(c));
}

}  // namespace

std::pair<std::string, std::string> song_title_artist(const RotationUpdateSources& sources,
                                                      const rotation::LineSong& song) {
  if (sources.titles)
    if (auto info = sources.titles(song.song_id.to_string())) return {info->title, info->artist};
  // Without a title lookup or a match, the label is split at its first " - ", artist before title.
  // "Ann - Sun - Live" gives the title "Sun - Live" and the artist "Ann"; a label without the
  // separator becomes the title, with an empty artist.
  const size_t sep = song.label.find(" - ");
  if (sep == std::string::npos) return {song.label, ""};
  return {song.label.substr(sep + 3), song.label.substr(0, sep)};
}

std::vector<protocol::TipMethodView> build_tip_methods(const rotation::TipConfig& tips) {
  std::vector<protocol::TipMethodView> out;
  // Accepts a handle with or without its sign: " @ana " and "ana" both give "ana". One made only
  // of spaces or signs ends up empty, and its service is skipped.
  auto handle = [](const std::string& text, char sigil) {
    std::string h = trim(text);
    trim_leading(h, sigil);
    return h;
  };
  if (auto h = handle(tips.venmo, '@'); !h.empty())
    out.push_back({"Venmo", "https://" + std::string(kVenmoHost) + "/u/" + h});
  if (auto h = handle(tips.paypal, '@'); !h.empty())
    out.push_back({"PayPal", "https://" + std::string(kPayPalHost) + "/" + h});
  // The link needs the sign, so exactly one is put back: "$$ana" ends in "/$ana".
  if (auto h = handle(tips.cashapp, '$'); !h.empty())
    out.push_back({"Cash App", "https://" + std::string(kCashAppHost) + "/$" + h});
  const std::string url = trim(tips.custom_url);
  // Other text, including an empty setting, adds no custom link. A link with a blank label is
  // shown as "Tip link".
  if (url.starts_with("https://") || url.starts_with("http://")) {
    std::string label = trim(tips.custom_label);
    out.push_back({label.empty() ? "Tip link" : label, url});
  }
  return out;
}

protocol::HostMessage build_rotation_update(const rotation::LineShow& show, const RotationUpdateSources& sources) {
  const rotation::Line& line = show.line;
  Builder b(show, sources);
  b.collect_groups();
  protocol::HostMessage::RotationUpdate update;
  const double position = sources.playback_secs ? sources.playback_secs() : 0.0;
  const auto waits = rotation::estimate_wait_secs(line, sources.durations, position).waits;
  const auto views = rotation::line_view(line);
  // Views and waits are paired by position. With five views and three waits, the last two views
  // are sent without an estimate instead of reading past the end.
  for (size_t i = 0; i < views.size(); ++i)
    update.line.push_back(b.slot_view(views[i], i < waits.size() ? std::optional<uint32_t>(waits[i]) : std::nullopt));
  // Paused slots carry no wait estimate.
  for (const auto& view : rotation::slot_view_list(line.pause_queue))
    update.pause_queue.push_back(b.slot_view(view, std::nullopt));
  update.is_playing = line.in_progress.has_value();
  if (sources.break_track) update.current_break_track = sources.break_track();
  // An empty track name means that no break music is playing, also when there is no break_track
  // source.
  update.is_break_playing = !update.current_break_track.empty();
  update.show_applause = show.show_applause;
  update.hidden_avatar_accounts = show.all_hidden_avatar_accounts();
  update.taken_song_keys = b.taken_keys();
  for (const auto& [key, label] : show.blocked_songs) update.blocked_song_keys.push_back(key);
  update.singer_queues = b.singer_queues();
  for (size_t i = 0; i < line.slots.size(); ++i)
    update.host_slots.push_back(b.host_slot(line.slots[i], static_cast<uint32_t>(i)));
  update.on_deck_message = show.on_deck_message;
  update.tip_methods = build_tip_methods(show.tip_config);
  update.kj_name = show.kj_name;
  update.max_singers = show.max_singers;
  // The same setting also labels the custom link in tip_methods.
  update.kj_tip_message = trim(show.tip_config.custom_label);
  update.theme = show.singer_theme;
  return update;
}

protocol::HostMessage rotation_update_for(const LocalServerState& server, const rotation::LineShow& show) {
  // Used when the server has no sources: its callbacks are empty, so titles come from the labels
  // and the position counts as 0. Static, so the reference stays valid between calls.
  static const RotationUpdateSources kNone;
  const RotationUpdateSources& sources = server.rotation_sources ? *server.rotation_sources : kNone;
  if (sources.request_durations) sources.request_durations(show);
  return build_rotation_update(show, sources);
}

// Estimates the waits twice, once with the learned lengths hidden and once with them, and compares
// the results. A length that moves nobody's estimate therefore gives false, as does an empty list
// or a missing length source.
bool learned_lengths_change_waits(const LocalServerState& server, const rotation::LineShow& show,
                                  const std::vector<std::string>& learned) {
  const RotationUpdateSources* sources = server.rotation_sources.get();
  if (learned.empty() || !sources || !sources->durations) return false;
  const std::set<std::string> new_lengths(learned.begin(), learned.end());
  const rotation::SongDurationLookup before = [&](const std::string& song_id) -> std::optional<double> {
    if (new_lengths.contains(song_id)) return std::nullopt;
    return sources->durations(song_id);
  };
  // Read once and used for both estimates, so playback moving on between them cannot look like a
  // change.
  const double position = sources->playback_secs ? sources->playback_secs() : 0.0;
  return rotation::estimate_wait_secs(show.line, before, position).waits !=
         rotation::estimate_wait_secs(show.line, sources->durations, position).waits;
}

// Builds the update anew for each link that is up, under the server's mutex, so the caller must
// not hold it. line_changed runs after that lock is released, and also when no link is up.
void push_line_update(LocalServerState& server, const rotation::LineShow& show) {
  send_to_host_links(server, [&] { return rotation_update_for(server, show); });
  if (server.line_changed) server.line_changed();
}

}  // namespace tunevane::app
