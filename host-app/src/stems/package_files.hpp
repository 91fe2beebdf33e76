// Where a job's package lies on disk (the library's "Quillbox" folder or the review
// folder "Quillbox Pending" in the data directory), the download that puts it there and
// the moves that take it from review into the library. Blocking; any thread but a
// runtime worker. Every writer of a job's package holds that job's package lock.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "catalog/sqlite.hpp"
#include "common/result.hpp"
#include "host-app/event_sink.hpp"
#include "stems/stem_service.hpp"

namespace tunevane::app {

class DbState;
struct LibraryWatcherState;
struct AudioState;

Status ensure_local_files_table(catalog::Connection& conn);
Status record_local_file(catalog::Connection& conn, const std::string& job_id, const std::string& name);
Result<std::vector<std::string>> candidate_names(catalog::Connection& conn, const std::string& job_id);

enum class PackagePlace { None, Pending, Library };
struct LocalPackage {
  PackagePlace place = PackagePlace::None;
  std::filesystem::path path;
};

LocalPackage find_local_package(const std::vector<std::string>& names,
                                const std::optional<std::filesystem::path>& library_folder,
                                const std::filesystem::path& pending_folder);
// The file name a job record of the service gives its package (the last segment of its
// "output_key"), when it names a file of one folder and nothing beyond it.
std::optional<std::string> remote_file_name(const nlohmann::json& job);

Result<LocalPackage> locate_local_package(const std::string& db_path, const std::optional<std::string>& root,
                                          const std::string& job_id);

// `name` in `folder`, or the first free "stem (n).ext" for n = 2 … 999; none when all
// are taken.
std::optional<std::filesystem::path> unique_target_path(const std::filesystem::path& folder, const std::string& name);

std::filesystem::path pending_folder(const std::string& db_path);

struct StemContext {
  SecretStore& secrets;
  const StemService& service;
  Detach detach;
  std::shared_ptr<EventSink> events;  // where failed retitles are told; null: nowhere
};

// The download of `qb_cloud_download`: the full path of the saved package.
Result<std::string> download_package(const StemContext& ctx, const std::string& job_id,
                                     const std::optional<std::string>& dest, DbState& db,
                                     LibraryWatcherState& watcher);

Result<nlohmann::json> local_state(DbState& db, LibraryWatcherState& watcher);
Result<std::string> pending_path(DbState& db, LibraryWatcherState& watcher, const std::string& job_id);
Status preview_pending(DbState& db, LibraryWatcherState& watcher, AudioState& audio, const std::string& job_id);
Result<std::string> add_pending_to_library(const StemContext& ctx, DbState& db, LibraryWatcherState& watcher,
                                           const std::string& job_id);
Status discard_pending(DbState& db, LibraryWatcherState& watcher, const std::string& job_id);

// One file of the service streamed to a hidden temporary file beside `target` (never a
// name ending in ".zip", so the library watcher never sees half a package), flushed.
// A status outside 2xx writes nothing and keeps up to 64 KiB of the answer in
// `error_body`. The error side is a transport failure, before any answer.
struct StreamedFile {
  long status = 0;
  std::filesystem::path temp;           // set when the whole body was written
  std::string error_body;               // the answer of a failed status
  std::optional<std::string> read_error;   // the body broke off
  std::optional<std::string> write_error;  // the temporary file could not be made or written
  bool too_large = false;                  // the body went past `max_bytes`; nothing kept
};
// `mode`: the file's permissions before the process's mask.
Result<StreamedFile> stream_to_temp(const StemService& service, const std::string& key, const std::string& path,
                                    const std::filesystem::path& target, uint64_t max_bytes, mode_t mode = 0666);

}  // namespace tunevane::app
