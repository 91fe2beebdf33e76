/*
 * Turns taps on a playing deck into a manual beat grid, and removes such a grid again. A tap is
 * added to the deck's series under tap_mutex; once there are enough, the grid is fitted without a
 * lock, then stored and pushed to the engine under the deck's grid guard. Tap numbers order that
 * last step, so a slow older tap cannot overwrite a newer one. Clearing uses the same numbers to
 * shut out taps still in progress. The two locks are taken one after the other here, not nested.
 */
#include <chrono>
#include <string>
#include <vector>

#include "common/json_writer.hpp"
#include "common/log.hpp"
#include "dj-engine/analysis/tap_grid.hpp"
#include "dj_library_parts.hpp"
#include "host-app/dj/library/analysis_cache.hpp"

namespace tunevane::app::djlib {
namespace {

constexpr size_t kTapWindow = 16;
// With fewer taps the command still succeeds, but replies with a null grid and stores nothing.
constexpr size_t kMinTaps = 4;
constexpr auto kSeriesGap = std::chrono::seconds(2);

// A copy of the series made under the lock, so the fit can run after the lock is released.
struct RecordedTap {
  std::vector<double> window;
  uint64_t tap_number = 0;
};

RecordedTap record_tap(DjLibraryState& library, uint8_t deck, const DeckPlayhead& track,
                       std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(library.tap_mutex);
  TapTracker& t = library.taps[deck];
  bool fresh = t.track_path != track.path;
  // A pause longer than two seconds starts a new series; exactly two seconds still continues it.
  // The first comparison skips a clock reading that is not later than the last.
  if (t.last_tap && now > *t.last_tap && now - *t.last_tap > kSeriesGap) fresh = true;
  // Positions in a series must rise. After taps at 10.0 and 10.5, one at 8.0 means the playhead
  // went back, so the series restarts with 8.0 alone.
  if (!t.taps.empty() && t.taps.back() >= track.position_secs) fresh = true;
  if (fresh) {
    t.taps.clear();
    t.track_path = track.path;
  }
  t.last_tap = now;
  // The count is not reset with the series, because the grid guard compares it across series.
  ++t.tap_count;
  t.taps.push_back(track.position_secs);
  // Keeps the newest taps: the 17th push erases 17 - 16 = 1 from the front.
  if (t.taps.size() > kTapWindow) t.taps.erase(t.taps.begin(), t.taps.end() - kTapWindow);
  return {t.taps, t.tap_count};
}

JsonText tap_result(size_t taps, std::optional<dj::TapGrid> grid) {
  JsonWriter w;
  w.begin_object().key("taps").uint_value(taps).key("grid");
  if (grid) {
    w.begin_object().key("anchor_secs").double_value(grid->anchor_secs);
    // An interval of 0.5 s is reported as 120 BPM.
    w.key("interval_secs").double_value(grid->interval_secs).key("bpm").double_value(60.0 / grid->interval_secs);
    w.key("manual").bool_value(true).end_object();
  } else {
    w.null_value();
  }
  w.end_object();
  return JsonText{w.take()};
}

// Stores the grid, or for a file without an analysis row a placeholder row that keeps it
// until the queued analysis completes the row.
void store_grid(catalog::Connection& conn, const DeckPlayhead& track, const dj::TapGrid& grid) {
  Result<bool> changed =
      catalog::set_manual_beat_grid(conn, track.path, catalog::ManualGrid{grid.anchor_secs, grid.interval_secs});
  // Write failures are logged and not returned, so dj_tap_beatgrid still pushes the grid to the
  // engine for the current session.
  if (!changed.ok()) {
    log("dj: manual grid write failed for {}: {}", track.path, changed.error());
    return;
  }
  // False means no row was there to change, and the placeholder is needed.
  if (*changed) return;
  Result<catalog::FileStamp> stamp = catalog::stat_file_stamp(track.path);
  Status kept = stamp.ok() ? catalog::save_manual_grid_placeholder(conn, track.path, *stamp, track.duration_secs,
                                                                   grid.anchor_secs, grid.interval_secs)
                           : Status(Error{stamp.error()});
  if (!kept.ok()) log("dj: manual grid write failed for {}: {}", track.path, kept.error());
}

Outcome dj_tap_beatgrid(CommandCall& call) {
  auto host = call.state<DjHostState>();
  DjLibraryState& library = *host->library;
  uint8_t deck = call.arg<uint8_t>("deck");
  if (auto e = bad_deck(deck)) return *e;
  if (!library.links.playhead) return Error{"DJ engine is not running"};
  TRY_ASSIGN(std::optional<DeckPlayhead> track, library.links.playhead(deck));
  // On a stopped deck the position would not advance between taps, which gives nothing to fit.
  if (!track || !track->playing) return Error{"Tap the beat while the deck is playing"};
  const auto now = library.now();
  RecordedTap tap = record_tap(library, deck, *track, now);
  if (tap.window.size() < kMinTaps) return tap_result(tap.window.size(), std::nullopt);

  TRY_ASSIGN(catalog::Connection conn, open_db(call));
  // The analysed interval is an optional aid to the fit. It is passed only if the row has an
  // anchor as well, and a failed stat or read just leaves it empty.
  std::optional<double> analysed;
  if (Result<catalog::FileStamp> stamp = catalog::stat_file_stamp(track->path); stamp.ok()) {
    Result<std::optional<catalog::TrackAnalysis>> row = catalog::get_track_analysis(conn, track->path, *stamp);
    if (row.ok() && row->has_value() && (*row)->beat_anchor_secs && (*row)->beat_interval_secs)
      analysed = (*row)->beat_interval_secs;
  }
  std::optional<dj::TapGrid> grid = dj::grid_from_taps(tap.window, analysed);
  if (!grid) return tap_result(tap.window.size(), std::nullopt);

  ManualGridGuard& guard = library.grid_guards[deck];
  std::lock_guard lock(guard.mutex);
  // Taps can arrive here out of order. If tap 6 was applied first, tap 5 sees 6 >= 5 and returns
  // its own grid without storing it.
  if (guard.last_applied >= tap.tap_number) return tap_result(tap.window.size(), grid);
  guard.last_applied = tap.tap_number;
  // Storing and pushing under one lock keeps the catalog and the engine on the grid of the same
  // tap.
  store_grid(conn, *track, *grid);
  if (library.links.push_manual_grid) library.links.push_manual_grid(track->path, grid->anchor_secs, grid->interval_secs);
  return tap_result(tap.window.size(), grid);
}

Outcome dj_clear_manual_grid(CommandCall& call) {
  auto host = call.state<DjHostState>();
  DjLibraryState& library = *host->library;
  uint8_t deck = call.arg<uint8_t>("deck");
  if (auto e = bad_deck(deck)) return *e;
  std::optional<std::string> path;
  {
    std::lock_guard lock(host->deck_paths_mutex);
    path = host->deck_paths[deck];
  }
  if (!path) return Error{"No track loaded on this deck"};
  TRY_ASSIGN(catalog::Connection conn, open_db(call));
  uint64_t count = 0;
  {
    std::lock_guard lock(library.tap_mutex);
    TapTracker& t = library.taps[deck];
    t.taps.clear();
    t.track_path.clear();
    t.last_tap.reset();
    // The count survives the clearing and is read under the same lock, so it covers every tap
    // recorded so far.
    count = t.tap_count;
  }
  {
    std::lock_guard lock(library.grid_guards[deck].mutex);
    // With a count of 7, a tap 7 still being fitted is turned away by 7 >= 7, while tap 8 passes.
    // The maximum keeps a higher mark that a newer tap may have set between the two locks.
    library.grid_guards[deck].last_applied = std::max(library.grid_guards[deck].last_applied, count);
  }
  // Has to come before the row is read below, so that the row no longer carries the manual grid.
  TRY(catalog::set_manual_beat_grid(conn, *path, std::nullopt));
  std::optional<catalog::TrackAnalysis> row;
  if (Result<catalog::FileStamp> stamp = catalog::stat_file_stamp(*path); stamp.ok()) {
    Result<std::optional<catalog::TrackAnalysis>> read = catalog::get_track_analysis(conn, *path, *stamp);
    if (read.ok()) row = std::move(*read);
  }
  double duration = 0;
  if (library.links.playhead) {
    Result<std::optional<DeckPlayhead>> track = library.links.playhead(deck);
    // The playhead's duration counts only if the deck still holds the same file; a stored row
    // overrides it, and with neither it stays 0.
    if (track.ok() && track->has_value() && (*track)->path == *path) duration = (*track)->duration_secs;
  }
  if (row) duration = row->duration_secs;
  // Without a row the engine gets a null analysis, and listeners get an event that holds little
  // more than path and duration.
  if (library.links.push_analysis) library.links.push_analysis(*path, row ? &*row : nullptr, duration);
  AnalysisReady ready;
  if (row) ready = effective_analysis(*row);
  ready.filepath = *path;
  ready.duration_secs = duration;
  ready.grid_manual = false;
  emit_analysis_ready(call.app().events(), ready);
  return nullptr;
}

}  // namespace

void install_beat_grid_commands(CommandBodies& bodies) {
  bodies.set_blocking("dj_tap_beatgrid", dj_tap_beatgrid);
  bodies.set_blocking("dj_clear_manual_grid", dj_clear_manual_grid);
}

}  // namespace tunevane::app::djlib
