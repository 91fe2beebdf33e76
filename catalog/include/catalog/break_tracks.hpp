// The break-music library: a folder of ordinary audio files, apart from the karaoke
// library, that the front end searches for filler tracks. The folder is never stored;
// every call names it. The scan walks it on the calling thread and keeps the parsed
// entries of each folder in one process-wide cache. Any thread.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/library_walk.hpp"
#include "catalog/song_writes.hpp"
#include "catalog/sqlite.hpp"

namespace tunevane::catalog {

inline constexpr std::array<std::string_view, 5> kBreakAudioExtensions = {"mp3", "wav", "m4a", "ogg", "flac"};

// The most tracks one search answers.
inline constexpr size_t kBreakSearchLimit = 25;

// One break track as the break-library commands answer it.
struct BreakTrack {
  std::string filepath, artist, title, format;
  std::optional<double> bpm;
  std::optional<std::string> key_camelot;
  bool operator==(const BreakTrack&) const = default;
};

// {filepath, artist, title, format, bpm, key_camelot}; an absent value is null.
nlohmann::ordered_json break_track_json(const BreakTrack& track);

// The upper-cased extension ("MP3") when the file name's extension is a break-audio
// one in any letter case, else none.
std::optional<std::string> break_audio_format(std::string_view file_name);

// The refusal text when the break folder and the karaoke library share a folder (one
// inside the other, or the same, after links are resolved), else none. The text names
// both folders as given, not their resolved forms. No karaoke folder: always apart.
std::optional<std::string> check_break_folder_overlap(const std::string& break_folder,
                                                      const std::optional<std::string>& karaoke_folder);

// (artist, title) from a file stem: "_" reads as a space, the first " - " splits them,
// white space is collapsed; without a separator the artist is empty. The same names as
// the DJ side's `label_from_path` gives for a file.
std::pair<std::string, std::string> parse_break_track_name(std::string_view stem);

// Every break-audio file below `folder` (links below it neither listed nor entered,
// hidden files included) as a scanned song whose filepath is the folder as given joined
// with the path below it, in path order. A walk error is reported to `diagnostic` (the
// standard error when none) and skipped. The parse is reused while the folder's list of
// paths, sizes and modification times is unchanged.
std::vector<ScannedSong> scan_break_tracks(const std::string& folder, const DiagnosticSink& diagnostic = {});

// The entries whose artist, title or file name, lower-cased, contain `lowered_query`
// (already trimmed and lower-cased; empty passes all), without tempo and key.
std::vector<BreakTrack> filter_break_tracks(const std::vector<ScannedSong>& entries, std::string_view lowered_query);

// Stable sort by lower-cased artist, then lower-cased title, compared by bytes.
void sort_break_tracks(std::vector<BreakTrack>& tracks);

// The search without tempo and key: the scan of `folder`, the entries matching `query`
// (trimmed and lower-cased here), sorted, the first 25.
std::vector<BreakTrack> find_break_tracks(const std::string& folder, std::string_view query,
                                          const DiagnosticSink& diagnostic = {});

// Fills tempo and key from the analysis cache whatever its freshness; a missing row or
// a failed look-up leaves both empty. Caller's connection and thread.
void attach_break_track_analysis(std::vector<BreakTrack>& tracks, Connection& conn);

// True when `path` lies in `root` or is `root`, comparing whole components; empty and
// "." components do not count, so a trailing "/" changes nothing.
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace tunevane::catalog
