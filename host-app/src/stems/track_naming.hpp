// Track names of cloud jobs: a permanent number per job, and the name
// "QB-0007 - Artist - Title" that the job's package file carries in the library's
// "Quillbox" folder. Blocking; any thread but a runtime worker.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/sqlite.hpp"
#include "common/result.hpp"
#include "host-app/event_sink.hpp"
#include "stems/stem_service.hpp"

namespace tunevane::app {

class DbState;
struct LibraryWatcherState;

inline constexpr const char* kLibraryStemFolder = "Quillbox";
inline constexpr const char* kPendingFolder = "Quillbox Pending";
// In the data directory: the stems fetched for listening, the last few only.
inline constexpr const char* kStemListenFolder = "Quillbox Stems";

// Drops the characters file names cannot hold and control characters, folds runs of
// white space to one blank and drops trailing full stops and blanks.
std::string sanitize_name_part(std::string_view text);

std::string format_saved_name(int64_t seq, std::string_view artist, std::string_view title);
std::string package_file_name(int64_t seq, std::string_view artist, std::string_view title);
std::string track_code(int64_t seq);

// Cleaned artist and title, cut at a character boundary where needed so that the
// package file name of `seq` fits in one file-name component (255 bytes).
std::pair<std::string, std::string> fit_name_parts(int64_t seq, std::string artist, std::string title);

Status ensure_track_meta_table(catalog::Connection& conn);

struct TrackRow {
  int64_t seq = 0;
  std::string artist;
  std::string title;
  std::optional<std::string> saved_name;
};
Result<std::optional<TrackRow>> read_track_row(catalog::Connection& conn, std::string_view job_id);

struct NamingContext {
  SecretStore& secrets;
  const StemService& service;
  Detach detach;
  std::shared_ptr<EventSink> events;  // where failed retitles are told; null: nowhere
};

// Numbers the job (once) and names it; renames and retitles its package when it lies in
// the library under its earlier name. {"seq", "name"}.
Result<nlohmann::json> name_new_track(const NamingContext& ctx, const std::string& job_id, std::string_view artist,
                                      std::string_view title, DbState& db, LibraryWatcherState& watcher);

// {job id: {seq, artist, title}}.
Result<nlohmann::json> track_meta(const std::string& db_path);

}  // namespace tunevane::app
