/*
 * Turns the running show into a statistics report in JSON: totals, ranked singers and songs,
 * performances per hour and the full list of performances. The work passes through one Tallies
 * value in a fixed order: count_line reads the queue and collects singer names, count_performances
 * walks the performed log using those names, rank sorts the results and finds the peak hour, and
 * the writers print them. get_show_analytics supplies the live state and holds the show and file
 * locks until the text is complete, since the tallying works on references to that state.
 */
#include "host-app/show/show_analytics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "common/json_writer.hpp"
#include "host-app/app.hpp"
#include "host-app/states.hpp"
#include "show_parts.hpp"

namespace tunevane::app {
namespace {

using rotation::LineShow;
using rotation::SingerId;

// Adds without wrapping: the sum stops at the largest uint32_t. The test subtracts instead of
// adding, so it cannot overflow itself. With a = 4294967290 there is room for 5, so b = 10 gives
// 4294967295.
uint32_t add_held(uint32_t a, uint32_t b) {
  return b > std::numeric_limits<uint32_t>::max() - a ? std::numeric_limits<uint32_t>::max() : a + b;
}

std::string utc_text(UtcTime t) { return format_rfc3339(t, UtcDesignator::NumericOffset); }

// The two optionals stay empty when there is nothing to measure, and are written as null rather
// than as a misleading 0.
struct Summary {
  uint64_t total_singers = 0, paused_singers = 0, songs_completed = 0, queued_requests = 0;
  std::optional<uint32_t> average_wait_secs;
  std::optional<std::string> peak_hour;
  uint64_t solo = 0, group = 0;
  uint32_t total_applause = 0;
};

// The name stays empty while counting; rank fills it in before it sorts, because the name is the
// last tie-breaker.
struct SingerRow {
  SingerId id;
  std::string name;
  uint64_t songs = 0, group_songs = 0;
  uint32_t applause = 0;
};

// One row per song id. Title and artist are those found at the song's first performance in the
// log.
struct SongRow {
  std::string song_id, title, artist;
  uint64_t times_sung = 0;
  std::string last_performed;
  std::vector<std::string> singer_names;
  uint32_t applause = 0;
};

struct PerformedRow {
  std::string performed_at;
  std::vector<std::string> singer_names;
  std::string title, artist;
  bool is_group = false;
  uint32_t applause = 0;
};

// names comes from the queue only, so it has to be complete before performances are counted or
// singers ranked.
struct Tallies {
  Summary summary;
  std::map<SingerId, std::string> names;
  std::vector<SingerRow> singers;
  std::vector<SongRow> songs;
  std::map<std::string, uint64_t> hours;  // byte order of the label: 00:00 first
  std::vector<PerformedRow> performances;
};

// Visits waiting slots first, then the pause queue, so a paused singer is still seen.
template <typename Visit>
void for_each_entry(const rotation::Line& line, Visit visit) {
  for (const auto* slots : {&line.slots, &line.pause_queue})
    for (const rotation::Slot& slot : *slots)
      for (const rotation::LineEntry& entry : slot.entries()) visit(entry);
}

void count_line(const LineShow& show, Tallies& t) {
  // Sets, because a singer can have several entries in line and also appear in the log, yet counts
  // once. One paused entry is enough to count the singer as paused.
  std::set<SingerId> everyone, paused;
  for_each_entry(show.line, [&](const rotation::LineEntry& e) {
    everyone.insert(e.singer);
    if (e.paused) paused.insert(e.singer);
    // If a singer's entries carry different names, the one visited last wins.
    t.names[e.singer] = e.name;
  });
  // Singers who have sung but are no longer in line still count towards the total. They add no
  // name, so they appear as "Unknown" further on.
  for (const rotation::PerformedSong& p : show.performed_log.entries) everyone.insert(p.singer_ids.begin(), p.singer_ids.end());
  t.summary.total_singers = everyone.size();
  t.summary.paused_singers = paused.size();
  for (const auto* slots : {&show.line.slots, &show.line.pause_queue})
    for (const rotation::Slot& slot : *slots) t.summary.queued_requests += rotation::collect_slot_songs(slot).size();
  // The song in progress counts as a queued request, and so lowers the completion rate until it is
  // logged.
  if (show.line.in_progress) t.summary.queued_requests += 1;
  t.summary.songs_completed = show.performed_log.entries.size();
}

// Slots with a wait of 0 (on stage, next up, or behind paused singers only) say nothing
// about how long people wait.
std::optional<uint32_t> average_wait(const std::vector<uint32_t>& waits) {
  double sum = 0;
  size_t counted = 0;
  for (uint32_t w : waits)
    if (w > 0) sum += w, ++counted;
  if (counted == 0) return std::nullopt;
  // Halves round up: waits of 0, 200 and 301 leave two values, 501 / 2 = 250.5, which gives 251.
  const double mean = std::round(sum / static_cast<double>(counted));
  return static_cast<uint32_t>(std::clamp(mean, 0.0, static_cast<double>(std::numeric_limits<uint32_t>::max())));
}

void tally_singer(Tallies& t, std::unordered_map<std::string, size_t>& rows, const SingerId& id, bool group,
                  uint32_t applause) {
  // The map holds positions in t.singers, not pointers, because push_back may move the rows. The
  // current size is the position a new row will get, so the push must follow whenever the key was
  // added.
  auto [it, added] = rows.try_emplace(id.to_string(), t.singers.size());
  if (added) t.singers.push_back(SingerRow{id, {}, 0, 0, 0});
  SingerRow& row = t.singers[it->second];
  row.songs += 1;
  row.group_songs += group ? 1 : 0;
  row.applause = add_held(row.applause, applause);
}

void tally_song(Tallies& t, std::unordered_map<std::string, size_t>& rows, const std::string& key,
                const PerformedRow& performed) {
  auto [it, added] = rows.try_emplace(key, t.songs.size());
  if (added) t.songs.push_back(SongRow{key, performed.title, performed.artist, 0, performed.performed_at, {}, 0});
  SongRow& row = t.songs[it->second];
  row.times_sung += 1;
  // Compares text, not times; both sides come from utc_text and share one format.
  if (performed.performed_at > row.last_performed) row.last_performed = performed.performed_at;
  // Keeps each name once, in order of first appearance. Since names are compared rather than ids,
  // two singers both shown as "Unknown" share one entry.
  for (const std::string& name : performed.singer_names)
    if (std::find(row.singer_names.begin(), row.singer_names.end(), name) == row.singer_names.end())
      row.singer_names.push_back(name);
  row.applause = add_held(row.applause, performed.applause);
}

void count_performances(const LineShow& show, const std::map<std::string, SongFileInfo>& files, Tallies& t) {
  std::unordered_map<std::string, size_t> singer_rows, song_rows;
  for (const rotation::PerformedSong& p : show.performed_log.entries) {
    const std::string key = p.song_id.to_string();
    // Title and artist start with fallbacks, which remain when the song has no entry in files. Two
    // or more singers make a group; a log entry without singers counts as solo.
    PerformedRow row{utc_text(p.performed_at), {}, "Unknown Song", "", p.singer_ids.size() >= 2, p.applause};
    if (auto it = files.find(key); it != files.end()) row.title = it->second.title, row.artist = it->second.artist;
    for (const SingerId& id : p.singer_ids) {
      auto name = t.names.find(id);
      row.singer_names.push_back(name == t.names.end() ? "Unknown" : name->second);
      // Each singer gets the full applause, while the show total below gets it once. A duet with
      // 10 gives both singers 10 but adds 10 to the total, so the singers' sum can exceed it.
      tally_singer(t, singer_rows, id, row.is_group, p.applause);
    }
    t.summary.total_applause = add_held(t.summary.total_applause, p.applause);
    t.hours[local_hour_label(p.performed_at)] += 1;
    (row.is_group ? t.summary.group : t.summary.solo) += 1;
    // Must come before the move on the next line, which leaves the row's texts unspecified.
    tally_song(t, song_rows, key, row);
    t.performances.push_back(std::move(row));
  }
}

// Runs after all counting: sorting moves the rows, so the positions held by the tally maps would
// no longer fit.
void rank(Tallies& t) {
  for (SingerRow& row : t.singers) {
    auto name = t.names.find(row.id);
    row.name = name == t.names.end() ? "Unknown" : name->second;
  }
  // More songs first, then more applause, then the name in byte order. Full ties keep the order in
  // which the singers first appear in the log.
  std::stable_sort(t.singers.begin(), t.singers.end(), [](const SingerRow& a, const SingerRow& b) {
    if (a.songs != b.songs) return a.songs > b.songs;
    if (a.applause != b.applause) return a.applause > b.applause;
    return a.name < b.name;
  });
  std::stable_sort(t.songs.begin(), t.songs.end(), [](const SongRow& a, const SongRow& b) {
    if (a.times_sung != b.times_sung) return a.times_sung > b.times_sung;
    if (a.applause != b.applause) return a.applause > b.applause;
    return a.title < b.title;
  });
  // Hours are walked in label order, so on a tie 23:00 beats 00:00 even when the show ran past
  // midnight. With no performances the peak stays unset.
  uint64_t most = 0;
  for (const auto& [label, count] : t.hours)
    if (count >= most) most = count, t.summary.peak_hour = label;  // a later hour wins a tie
}

void write_strings(JsonWriter& w, const std::vector<std::string>& texts) {
  w.begin_array();
  for (const std::string& s : texts) w.string_value(s);
  w.end_array();
}

void write_summary(JsonWriter& w, const Summary& s) {
  const uint64_t total = s.queued_requests + s.songs_completed;
  w.begin_object();
  w.key("total_singers").uint_value(s.total_singers);
  // The min keeps the unsigned subtraction from wrapping below zero.
  w.key("active_singers").uint_value(s.total_singers - std::min(s.paused_singers, s.total_singers));
  w.key("paused_singers").uint_value(s.paused_singers);
  w.key("songs_completed").uint_value(s.songs_completed);
  w.key("queued_requests").uint_value(s.queued_requests);
  w.key("total_requests").uint_value(total);
  // A share from 0 to 1: 6 songs completed and 2 queued give 6 / 8 = 0.75. With no requests it is
  // 0, which avoids a division by zero.
  w.key("completion_rate").double_value(total == 0 ? 0.0 : static_cast<double>(s.songs_completed) / static_cast<double>(total));
  w.key("average_wait_secs");
  s.average_wait_secs ? w.uint_value(*s.average_wait_secs) : w.null_value();
  w.key("peak_hour");
  s.peak_hour ? w.string_value(*s.peak_hour) : w.null_value();
  w.key("solo_songs_completed").uint_value(s.solo);
  w.key("group_songs_completed").uint_value(s.group);
  w.key("total_applause").uint_value(s.total_applause);
  w.end_object();
}

// Writes keys only, so the caller must have an object open and must close it.
void write_rows(JsonWriter& w, const Tallies& t) {
  w.key("top_singers").begin_array();
  for (const SingerRow& r : t.singers) {
    w.begin_object();
    w.key("singer_id").string_value(r.id.to_string());
    w.key("name").string_value(r.name);
    w.key("songs_completed").uint_value(r.songs);
    w.key("group_songs_completed").uint_value(r.group_songs);
    w.key("applause").uint_value(r.applause);
    w.end_object();
  }
  w.end_array();
  w.key("top_songs").begin_array();
  for (const SongRow& r : t.songs) {
    w.begin_object();
    w.key("song_id").string_value(r.song_id);
    w.key("song_title").string_value(r.title);
    w.key("song_artist").string_value(r.artist);
    w.key("times_sung").uint_value(r.times_sung);
    w.key("last_performed").string_value(r.last_performed);
    w.key("singer_names");
    write_strings(w, r.singer_names);
    w.key("applause").uint_value(r.applause);
    w.end_object();
  }
  w.end_array();
  w.key("hourly").begin_array();
  // Only hours with at least one performance are in the map, so quiet hours leave gaps in the
  // list.
  for (const auto& [label, count] : t.hours) {
    w.begin_object();
    w.key("hour_label").string_value(label);
    w.key("performances").uint_value(count);
    w.end_object();
  }
  w.end_array();
  w.key("performances").begin_array();
  for (const PerformedRow& r : t.performances) {
    w.begin_object();
    w.key("performed_at").string_value(r.performed_at);
    w.key("singer_names");
    write_strings(w, r.singer_names);
    w.key("song_title").string_value(r.title);
    w.key("song_artist").string_value(r.artist);
    w.key("is_group").bool_value(r.is_group);
    w.key("applause").uint_value(r.applause);
    w.end_object();
  }
  w.end_array();
}

Outcome get_show_analytics(CommandCall& call, const LineViewSources& durations) {
  auto show = call.state<LineShowState>();
  auto files = call.state<SongFilesState>();
  auto db = call.state<DbState>();
  auto watcher = call.state<LibraryWatcherState>();
  // Audio state may be absent; the position then counts as 0 and the wait estimate still works.
  auto audio = call.app().states().get<AudioState>();
  const double playback_secs = audio && audio->cells ? audio->cells->position.get() : 0.0;
  // The show lock comes before the files lock, the same order reset_session uses; reversing it in
  // one place could deadlock the two.
  std::lock_guard show_lock(show->mutex);
  std::lock_guard files_lock(files->mutex);
  {
    std::lock_guard db_lock(db->mutex());
    std::lock_guard watcher_lock(watcher->mutex);
    // The request is optional and needs the database path and library folder. Their locks end with
    // this block, before the report is built.
    if (durations.request_durations)
      durations.request_durations(show->show, files->files, db->path(), watcher->library_path);
  }
  return JsonText{write_show_analytics(show->show, files->files, durations.song_duration, playback_secs, utc_now())};
}

}  // namespace

std::string write_show_analytics(const LineShow& show, const std::map<std::string, SongFileInfo>& files,
                                 const rotation::SongDurationLookup& duration_of, double playback_secs, UtcTime now) {
  Tallies t;
  count_line(show, t);
  t.summary.average_wait_secs = average_wait(rotation::estimate_wait_secs(show.line, duration_of, playback_secs).waits);
  count_performances(show, files, t);
  rank(t);
  JsonWriter w(1024 + t.performances.size() * 200);
  w.begin_object();
  w.key("generated_at").string_value(utc_text(now));
  w.key("summary");
  write_summary(w, t.summary);
  write_rows(w, t);
  w.end_object();
  return w.take();
}

void install_show_analytics_commands(CommandBodies& bodies, LineViewSources durations) {
  // Shared and const, so copies of the command body use the same lookup functions and keep them
  // alive.
  auto shared = std::make_shared<const LineViewSources>(std::move(durations));
  bodies.set_now("get_show_analytics", [shared](CommandCall& call) { return get_show_analytics(call, *shared); });
}

}  // namespace tunevane::app
