// The host side of the analysis cache: building and storing a row, handing a fresh
// analysis to the decks and the windows ("dj-analysis-ready"), and the background queue
// worked by the "dj-analysis" thread, which starts on demand and ends when idle. Any
// thread; see DjLibraryState for the lock order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalog/dj_library_store.hpp"
#include "common/result.hpp"
#include "dj-engine/analysis/track_analysis.hpp"
#include "host-app/dj/library/dj_library_state.hpp"
#include "host-app/event_sink.hpp"

namespace tunevane::app {

struct DjHostState;

// The payload of "dj-analysis-ready".
struct AnalysisReady {
  std::string filepath;
  double duration_secs = 0;
  std::optional<float> bpm, bpm_confidence;
  std::optional<double> beat_anchor_secs, beat_interval_secs;
  bool grid_manual = false;
  std::optional<std::string> key_camelot;
};

// The row of a fresh result (version 2, no manual grid).
catalog::TrackAnalysis build_analysis_row(const std::string& path, catalog::FileStamp stamp,
                                          const dj::TrackAnalysisResult& result);

// The grid in force: the hand-set one when its interval is positive, else the analysed one.
AnalysisReady effective_analysis(const catalog::TrackAnalysis& row);

// Fixed-byte JSON: 32-bit floats in their shortest form, absent or non-finite as null.
std::string analysis_ready_json(const AnalysisReady& ready);
void emit_analysis_ready(EventSink& events, const AnalysisReady& ready);

// Decks holding the path get the row's grid; then "dj-analysis-ready". Never fails.
void apply_track_analysis(EventSink& events, DjLibraryState& library, const std::string& path,
                          const catalog::TrackAnalysis& row);

// Upserts the result, reads the row back (with any hand-set grid) and applies it.
Status store_and_apply_analysis(EventSink& events, DjLibraryState& library, catalog::Connection& conn,
                                const std::string& path, catalog::FileStamp stamp,
                                const dj::TrackAnalysisResult& result);

// One analysis of a file at a time. A claim holds the file from its look-up in the cache
// to the store of its row; a second claim of the same file waits until the first is
// dropped, and then finds the row the first one stored. A thread holds one claim at a
// time, so claims never wait on each other in a ring.
class AnalysisClaim {
 public:
  // Waits while another claim holds `path`.
  AnalysisClaim(DjLibraryState& library, std::string path);
  // None when another claim holds `path` now.
  static std::optional<AnalysisClaim> try_take(DjLibraryState& library, std::string path);
  AnalysisClaim(AnalysisClaim&& other) noexcept;
  AnalysisClaim& operator=(AnalysisClaim&&) = delete;
  ~AnalysisClaim();

 private:
  struct Taken {};
  AnalysisClaim(DjLibraryState& library, std::string path, Taken);
  DjLibraryState* library_;
  std::string path_;
};

// Decodes (holding one of the two decode slots) and analyses a whole file. The caller
// holds the file's AnalysisClaim.
Result<dj::TrackAnalysisResult> decode_and_analyze(DjLibraryState& library, const std::string& path);

// Queues `path` once (not when queued or under analysis) and makes sure one
// "dj-analysis" thread works the queue.
void spawn_analysis_worker(std::shared_ptr<EventSink> events, std::shared_ptr<DjLibraryState> library,
                           std::string db_path, std::string path);

// Queues each listed file that exists and has no current row. Never fails.
void queue_missing_analysis(std::shared_ptr<EventSink> events, std::shared_ptr<DjLibraryState> library,
                            const std::string& db_path, const std::vector<std::string>& paths);

// Drops the rows of files renamed, moved or deleted from a folder that is still there
// (catalog::prune_vanished_analyses); a failure is only logged. Each analysis pass (a run
// of the worker, a batch) begins with it.
void forget_vanished_files(catalog::Connection& conn);

// True while `path` waits in the queue or is under analysis.
bool analysis_pending(DjLibraryState& library, const std::string& path);

}  // namespace tunevane::app
