// Retitling a downloaded karaoke package: the service redraws the CD+G title screen for
// the track's artist, title and code, the stream goes back into the archive, the CD+G,
// MP3 and text members are named after the zip file, and the archive is written anew
// beside the old one and renamed over it. Blocking; any thread but a runtime worker.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "host-app/event_sink.hpp"
#include "stems/stem_service.hpp"

namespace tunevane::app {

// More than this, decompressed, is refused: the whole package is held in memory.
inline constexpr uint64_t kMaxPackageBytes = 1ull << 30;

struct PackageEntry {
  std::string name;
  std::vector<uint8_t> data;
  bool directory = false;  // a folder entry: no data, and its name is never rebuilt
};

// Every writer of one job's package (download, retitle, rename, move into the library)
// holds this for its whole work, so they run one at a time. Any thread.
std::shared_ptr<std::mutex> package_lock(const std::string& job_id);

// The members in archive order, folders included, decompressed; "Package too large to
// rewrite: {}" past kMaxPackageBytes.
Result<std::vector<PackageEntry>> read_package_entries(const std::filesystem::path& package);

// The new names by the package's renaming rules, in member order.
std::vector<std::string> new_member_names(const std::filesystem::path& package,
                                          const std::vector<PackageEntry>& entries);

// Writes the entries (Deflate, one time for all, 0644) to a hidden temporary file
// beside the package, flushes it and renames it over the package.
Status rewrite_package_zip(const std::filesystem::path& package, const std::vector<PackageEntry>& entries);

struct RetitleRequest {
  std::string key;
  std::filesystem::path package;
  std::string artist;
  std::string title;
  std::string code;    // "QB-0007"
  std::string job_id;  // whose package lock is held
};

// The whole retitle; the package is unchanged unless it succeeds.
Status import_package(const StemService& service, const RetitleRequest& request);

// A failed retitle reaches the host, not only standard error: one line
// "<prefix>: <error>" there, and the event "qb-retitle-failed" {jobId, path, error} to
// the windows when `events` is given.
void report_retitle_failure(EventSink* events, const RetitleRequest& request, std::string_view prefix,
                            std::string_view error);

// The background form: runs `import_package` and reports a failure.
void retitle_in_background(const StemService& service, RetitleRequest request, std::string prefix,
                           std::shared_ptr<EventSink> events);

}  // namespace tunevane::app
