/*
 * Prepares the break playlist for the automix planner. Rows of deck 0 are cut down to one per
 * path; each path is then checked on disk, matched with its stored analysis and made into a
 * candidate, or skipped with a reason. A track without analysis still becomes a candidate with
 * just its path and names, while a request for the analysis may go out. The planner gets
 * candidates and skipped paths together, and the reasons are added to its finished plan.
 */
#include "host-app/automix/candidates.hpp"

#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "catalog/schema.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "dj-engine/analysis/waveform_strip.hpp"
#include "host-app/dj/dj_host.hpp"
#include "host-app/dj/track_loading.hpp"
#include "host-app/states/dj_host_state.hpp"

namespace tunevane::app {
namespace {

// Keeps the first of equal paths and the order of the rest: A, B, A becomes A, B. The set copies
// the path before the row is moved away.
std::vector<catalog::DeckTrack> first_row_of_each_path(std::vector<catalog::DeckTrack> rows) {
  std::unordered_set<std::string> seen;
  std::vector<catalog::DeckTrack> kept;
  kept.reserve(rows.size());
  for (catalog::DeckTrack& row : rows)
    if (seen.insert(row.filepath).second) kept.push_back(std::move(row));
  return kept;
}

// The values are matched by position, so their order must follow the fields of StoredAnalysis; two
// swapped numbers of one type would still compile.
StoredAnalysis stored_analysis_of(const catalog::TrackAnalysis& row) {
  return StoredAnalysis{row.bpm,         row.bpm_confidence,     row.beat_anchor_secs,    row.beat_interval_secs,
                        row.key_camelot, row.manual_anchor_secs, row.manual_interval_secs};
}

// Artist and title come from the file name; all other fields keep their defaults, so there is no
// tempo or grid.
dj::AutomixCandidate bare_candidate(const std::string& path) {
  auto [artist, title] = label_from_path(path);
  dj::AutomixCandidate c;
  c.filepath = path;
  c.title = std::move(title);
  c.artist = std::move(artist);
  return c;
}

// The playlist's own names win over the file name's, unless they are blank.
void apply_playlist_names(dj::AutomixCandidate& c, const catalog::DeckTrack& row) {
  // Trimming serves only the test; the name is stored as written. Artist and title are judged
  // separately, so one may come from the playlist and the other from the file.
  if (!trim_view(row.artist).empty()) c.artist = row.artist;
  if (!trim_view(row.title).empty()) c.title = row.title;
}

}  // namespace

Result<std::vector<catalog::DeckTrack>> read_break_playlist(const std::string& db_path) {
  TRY_ASSIGN(catalog::Connection conn, catalog::open_catalog_db(db_path));
  TRY_ASSIGN(std::vector<catalog::DeckTrack> rows, catalog::get_deck_playlist(conn, 0));
  // Code that looks tracks up by path needs this. With A, B, A, C, track_after would find the
  // first A each time and never reach C.
  return first_row_of_each_path(std::move(rows));
}

Result<std::vector<std::string>> read_break_playlist_paths(const std::string& db_path) {
  TRY_ASSIGN(std::vector<catalog::DeckTrack> rows, read_break_playlist(db_path));
  std::vector<std::string> paths;
  paths.reserve(rows.size());
  for (catalog::DeckTrack& row : rows) paths.push_back(std::move(row.filepath));
  return paths;
}

dj::AutomixCandidate candidate_from_analysis(const std::string& path, const catalog::TrackAnalysis& row) {
  dj::AutomixCandidate c = bare_candidate(path);
  const dj::DeckTrackInfo info =
      build_deck_track_info(path, row.duration_secs, c.title, c.artist, stored_analysis_of(row));
  // Tempo and grid are taken from info, which was built from the analysed and the manual values
  // together, not straight from the row.
  c.bpm = info.bpm;
  c.beat_anchor_secs = info.beat_anchor_secs;
  c.beat_interval_secs = info.beat_interval_secs;
  c.key_camelot = row.key_camelot;
  if (row.key_confidence) c.key_confidence = static_cast<float>(*row.key_confidence);
  c.duration_secs = row.duration_secs;
  // A strip that cannot be read leaves rms empty and does not cost the track its place.
  if (auto strip = dj::WaveformStrip::from_blob(row.waveform_blob)) c.rms = std::move(strip->rms);
  // Checked before the cast to unsigned, where -1 would turn into 4294967295.
  c.waveform_bins_per_sec = row.waveform_bins_per_sec > 0 ? static_cast<std::uint32_t>(row.waveform_bins_per_sec) : 0;
  c.grid_usable = dj::grid_is_usable(info.beat_interval_secs, info.grid_manual, info.bpm_confidence);
  return c;
}

// Candidates and skipped paths both follow the order of the given paths, and skipped and
// skip_reasons grow in step, so equal indexes belong together. A database that cannot be opened is
// not fatal: files that exist still become bare candidates.
CandidateLoad load_automix_candidates(const std::string& db_path, const std::vector<std::string>& paths,
                                      const AnalysisRequest& request_analysis) {
  CandidateLoad out;
  if (paths.empty()) return out;
  // One connection serves the whole playlist: opening one (and checking its schema) per
  // track made a plan over a long playlist wait on the database for no change in answer.
  Result<catalog::Connection> conn = catalog::open_catalog_db(db_path);
  std::unordered_map<std::string, catalog::DeckTrack> names;
  if (conn) {
    // If the playlist cannot be read, names stays empty and the candidates keep the names from
    // their files.
    if (auto rows = catalog::get_deck_playlist(*conn, 0)) {
      for (catalog::DeckTrack& row : first_row_of_each_path(std::move(*rows))) {
        std::string key = row.filepath;
        names.emplace(std::move(key), std::move(row));
      }
    }
  }
  for (const std::string& path : paths) {
    // The stamp goes into the analysis lookup with the path, so the question is about the file as
    // it is now.
    Result<catalog::FileStamp> stamp = catalog::stat_file_stamp(path);
    if (!stamp) {
      log("dj-automix: skipping {}: {}", path, stamp.error());
      out.skipped.push_back(path);
      out.skip_reasons.push_back(catalog::missing_file_reason(path).value_or(stamp.error()));
      continue;
    }
    // Stays empty when there is no connection, the read fails or no row exists; all three end in a
    // bare candidate.
    std::optional<dj::AutomixCandidate> candidate;
    if (!conn) {
      log("dj-automix: analysis cache read failed for {}: {}", path, conn.error());
    } else if (auto row = catalog::get_track_analysis(*conn, path, *stamp); !row) {
      log("dj-automix: analysis cache read failed for {}: {}", path, row.error());
    } else if (*row) {
      candidate = candidate_from_analysis(path, **row);
    }
    if (!candidate) {
      // A bare track still plays; the worker fills in its analysis for a later plan.
      if (request_analysis) request_analysis(db_path, path);
      candidate = bare_candidate(path);
    }
    // Done last, so the playlist's names apply to analysed and bare candidates alike.
    if (auto it = names.find(path); it != names.end()) apply_playlist_names(*candidate, it->second);
    out.candidates.push_back(std::move(*candidate));
  }
  return out;
}

// Without a request function in the state an empty one is passed on, and bare tracks are then
// planned without asking for analysis.
CandidateLoad load_automix_candidates(App& app, DjHostState& dj, const std::vector<std::string>& paths) {
  AnalysisRequest request;
  if (dj.analysis.request) request = dj.analysis.request;
  return load_automix_candidates(catalog_db_path(app), paths, request);
}

dj::PlanOutcome plan_automix(App& app, DjHostState& dj, const std::vector<std::string>& paths,
                             const std::optional<std::string>& start_with, std::uint64_t seed, dj::PlanMode mode) {
  return plan_candidate_load(load_automix_candidates(app, dj, paths), start_with, seed, mode);
}

dj::PlanOutcome plan_candidate_load(CandidateLoad load, const std::optional<std::string>& start_with, std::uint64_t seed,
                                    dj::PlanMode mode) {
  dj::PlanOutcome outcome = dj::plan_candidates(load.candidates, std::move(load.skipped), start_with, seed, mode);
  // The planner takes no reasons, so they are attached afterwards, in the order the loader wrote
  // them.
  outcome.plan.skipped_reasons = std::move(load.skip_reasons);
  return outcome;
}

}  // namespace tunevane::app
