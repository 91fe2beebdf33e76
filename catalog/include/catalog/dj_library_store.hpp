// The DJ library's tables of the catalog database: the analysis cache (`track_analysis`),
// the two deck playlists (`deck_playlists`) and the cue points (`cue_points`), each keyed
// by the file path exactly as given. Each call runs one statement or one transaction on
// the caller's connection; any thread that owns the connection.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sqlite.hpp"
#include "common/result.hpp"

namespace tunevane::catalog {

// The version below which a stored analysis is stale (the analyser's ANALYSIS_VERSION).
inline constexpr int64_t kCurrentAnalysisVersion = 3;

// What tells whether a cached analysis still belongs to the file.
struct FileStamp {
  int64_t file_size = 0;
  int64_t mtime = 0;  // whole seconds since 1970; 0 when unknown or earlier
  bool operator==(const FileStamp&) const = default;
};

// Follows links. "cannot stat {path}: {system text}".
Result<FileStamp> stat_file_stamp(const std::string& path);

// Why the file cannot be reached, in words for the host ("not found: renamed, moved or
// deleted"); none when it can be.
std::optional<std::string> missing_file_reason(const std::string& path);

// True when nothing is at `path` (not even a dangling link) while its folder is there: the
// file was renamed, moved or deleted. A missing folder (a drive not connected) leaves the
// question open, and answers false.
bool file_is_gone(const std::string& path);

// One row of `track_analysis` (without analyzed_at).
struct TrackAnalysis {
  std::string filepath;
  int64_t file_size = 0;
  int64_t mtime = 0;
  int64_t analysis_version = 0;
  double duration_secs = 0;
  std::optional<double> bpm, bpm_confidence, beat_anchor_secs, beat_interval_secs;
  int64_t waveform_bins_per_sec = 50;
  std::vector<uint8_t> waveform_blob;
  std::optional<std::string> key_camelot;
  std::optional<double> key_confidence;
  std::optional<double> manual_anchor_secs, manual_interval_secs;
};

// The row when it exists and is current for the stamp (same size and mtime, version at
// least 2). A value of the wrong storage type is a database error, not a stale row.
Result<std::optional<TrackAnalysis>> get_track_analysis(Connection& conn, const std::string& filepath,
                                                        FileStamp stamp);

// Upserts the analysed columns in one transaction; the manual grid columns are never
// touched, so a re-analysis keeps a hand-set grid.
Status save_track_analysis(Connection& conn, const TrackAnalysis& row);

// Removes the rows of files that are gone (file_is_gone), tapped grids with them, in one
// transaction; answers their paths.
Result<std::vector<std::string>> prune_vanished_analyses(Connection& conn);

// Keeps a tapped grid for a file that has no analysis row yet: a row of version 0 (stale
// to every reader) with the empty waveform and the manual columns set, which the
// analysis upsert later completes. Does nothing when a row exists.
Status save_manual_grid_placeholder(Connection& conn, const std::string& filepath, FileStamp stamp,
                                    double duration_secs, double anchor_secs, double interval_secs);

struct ManualGrid {
  double anchor_secs = 0;
  double interval_secs = 0;
};

// Sets (or with none clears) the manual grid; true when a row changed. An anchor that is
// negative or not finite, or an interval that is not finite and positive, is refused with
// "I/O error: invalid manual grid: anchor {}, interval {}".
Result<bool> set_manual_beat_grid(Connection& conn, const std::string& filepath, std::optional<ManualGrid> grid);

struct CachedBpmAndKey {
  std::optional<double> bpm;
  std::optional<std::string> key_camelot;
};

// The cached tempo and key whatever the row's freshness; none without a row.
Result<std::optional<CachedBpmAndKey>> get_bpm_and_key(Connection& conn, const std::string& filepath);

// One deck playlist entry.
struct DeckTrack {
  std::string filepath, artist, title, format;
  bool operator==(const DeckTrack&) const = default;
};

// The deck's entries in ascending sort_order.
Result<std::vector<DeckTrack>> get_deck_playlist(Connection& conn, int64_t deck);

// Makes the deck's playlist exactly `tracks` (sort_order 0..n-1). Entries whose path the
// deck held with identified tags (meta_locked) keep those tags. Runs inside the caller's
// transaction when one is open, else in one of its own; a failure changes nothing (a
// repeated path breaks the unique constraint).
Status replace_deck_playlist(Connection& conn, int64_t deck, std::span<const DeckTrack> tracks);

// `base` followed by the entries of `extra` whose path is new, each path once.
// Reads the deck's playlist, hands it to `change` and writes what comes back, all in one
// BEGIN IMMEDIATE transaction, so that two edits of one deck never lose each other's
// change. `change` runs with the write lock held and may read, but not write, the database.
Status edit_deck_playlist(Connection& conn, int64_t deck,
                          const std::function<Result<std::vector<DeckTrack>>(std::vector<DeckTrack>)>& change);

std::vector<DeckTrack> merge_unique_tracks(std::vector<DeckTrack> base, std::span<const DeckTrack> extra);

// The legacy break list (`break_tracks`) in its order.
Result<std::vector<DeckTrack>> get_legacy_break_tracks(Connection& conn);

struct CueEntry {
  uint8_t slot = 0;
  double position_secs = 0;
  std::string label;
};

// The file's cue points, slot ascending.
Result<std::vector<CueEntry>> get_cue_points(Connection& conn, const std::string& filepath);

}  // namespace tunevane::catalog
