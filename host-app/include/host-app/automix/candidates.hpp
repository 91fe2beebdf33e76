// The break playlist (deck playlist 0) as automix reads it, and its tracks turned into
// automix candidates from the analysis cache. All tracks are read on one connection;
// a track whose analysis is missing or stale still takes part, bare, and is handed to
// the analysis worker. Blocking (database and file stats); a worker thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalog/dj_library_store.hpp"
#include "common/result.hpp"
#include "dj-engine/automix/automix_candidate.hpp"
#include "dj-engine/automix/planner.hpp"

namespace tunevane::app {

class App;
struct DjHostState;

// Deck 0's rows in order, each path once (its first row).
Result<std::vector<catalog::DeckTrack>> read_break_playlist(const std::string& db_path);
Result<std::vector<std::string>> read_break_playlist_paths(const std::string& db_path);

struct CandidateLoad {
  std::vector<dj::AutomixCandidate> candidates;  // one per readable path, in the paths' order
  std::vector<std::string> skipped;              // unreadable paths, in the order met
  std::vector<std::string> skip_reasons;         // why, one per skipped path, for the host
};

// The plan of a load's candidates, its skipped paths with their reasons.
dj::PlanOutcome plan_candidate_load(CandidateLoad load, const std::optional<std::string>& start_with, std::uint64_t seed,
                                    dj::PlanMode mode);

// Asks the background analysis for a file: (database path, file path).
using AnalysisRequest = std::function<void(const std::string& db_path, const std::string& path)>;

// Never fails; what goes wrong is written to standard error ("dj-automix: ...").
CandidateLoad load_automix_candidates(const std::string& db_path, const std::vector<std::string>& paths,
                                      const AnalysisRequest& request_analysis);
// The same on the application's catalog, handing stale tracks to the DJ side's worker.
CandidateLoad load_automix_candidates(App& app, DjHostState& dj, const std::vector<std::string>& paths);

// The candidate of a fresh analysis row.
dj::AutomixCandidate candidate_from_analysis(const std::string& path, const catalog::TrackAnalysis& row);

// Candidates, then the planner.
dj::PlanOutcome plan_automix(App& app, DjHostState& dj, const std::vector<std::string>& paths,
                             const std::optional<std::string>& start_with, std::uint64_t seed, dj::PlanMode mode);

}  // namespace tunevane::app
