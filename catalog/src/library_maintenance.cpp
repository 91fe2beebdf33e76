/*
 * Does two upkeep jobs on a library folder. audit_library() checks the zip archives in parallel
 * and reports those that fail; cleanup_loose_files() packs each loose MP3 and its CD+G file into a
 * zip, moves the originals to a quarantine folder, and sets aside MP3s without graphics. Both
 * check the folder and gather the file list before they act. Cleanup carries the state of one run
 * and sorts each MP3 into the zipped, moved or skipped list of the report, which a dry run fills
 * without packing or moving.
 */
#include "catalog/library_maintenance.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tbb/parallel_for.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "catalog/library_scan.hpp"
#include "catalog/library_walk.hpp"
#include "catalog/quarantine.hpp"
#include "catalog/song_writes.hpp"
#include "common/file_moves.hpp"
#include "common/leftovers.hpp"
#include "common/zip_writer.hpp"

namespace tunevane::catalog {
namespace fs = std::filesystem;

namespace {

// Folders the walk cannot read yield no rows rather than messages.
const DiagnosticSink kQuietWalk = [](std::string_view) {};

// Keeps the order of the walk, which the audit's rows and the cleanup's lists inherit. A name
// without an extension is left out.
std::vector<fs::path> files_with_extension(const std::string& root, std::string_view lowered) {
  std::vector<fs::path> out;
  for (WalkedFile& file : walk_library_files(root, kQuietWalk)) {
    std::optional<std::string> ext = file_extension(file.path.filename().native());
    if (ext && *ext == lowered) out.push_back(std::move(file.path));
  }
  return out;
}

// Follows links, so a link whose target is gone counts as absent, as does a path that cannot be
// examined.
bool stands(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

fs::path with_extension(fs::path p, std::string_view ext) { return p.replace_extension(std::string(ext)); }

// File systems may tell upper from lower case, so the usual spellings are tried in turn and the
// first one found is used.
std::optional<fs::path> graphics_beside(const fs::path& mp3) {
  for (std::string_view ext : {"cdg", "CDG", "Cdg"}) {
    fs::path candidate = with_extension(mp3, ext);
    if (stands(candidate)) return candidate;
  }
  return std::nullopt;
}

// Closes the descriptor on every way out of a function; -1 means there is nothing to close. A copy
// would close the same descriptor twice, so pass it by reference.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Writes the pair into the archive's temporary file and puts the archive in place.
Status write_pair_archive(const fs::path& mp3, const fs::path& cdg, const fs::path& archive_path) {
  const std::time_t started = std::time(nullptr);
  // A name of its own, never a fixed "<stem>.zip.tmp" that may be a file of the host's;
  // the one a killed earlier cleanup left for this archive goes first.
  (void)sweep_temporaries_of(archive_path, process_start_time());
  fs::path temp;
  // The temporary file sits beside the archive so that the later rename stays within one file
  // system. Its path comes back through temp.
  Fd out{create_temp_beside(archive_path, 0666, temp)};
  if (out.fd < 0) return make_error(std::strerror(errno));
  Status written = write_zip_members(out.fd, {{mp3.filename().native(), mp3}, {cdg.filename().native(), cdg}}, started);
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete archive.
  if (written.ok() && ::fsync(out.fd) != 0) written = make_error(std::strerror(errno));
  // close() can report a late write error, so its result counts. The exchange leaves -1 behind,
  // which keeps the destructor from closing the descriptor again.
  if (written.ok() && ::close(std::exchange(out.fd, -1)) != 0) written = make_error(std::strerror(errno));
  if (!written.ok()) {
    ::unlink(temp.c_str());
    return written;
  }
  // Nothing that appeared at the archive's name since the check is replaced.
  MoveOutcome placed = rename_no_replace(temp, archive_path);
  if (!placed.ok()) {
    ::unlink(temp.c_str());
    return make_error(placed.error);
  }
  return ok_status();
}

// Call handle() once per MP3 and take() last, because take() moves the report out.
class Cleanup {
 public:
  Cleanup(const std::string& root, bool dry_run)
      : root_(root),
        no_cdg_(library_quarantine_dir(root, "no-cdg")),
        zipped_originals_(library_quarantine_dir(root, kZippedOriginalsReason)),
        dry_run_(dry_run) {
    report_.moved_dir = no_cdg_.string();
    report_.dry_run = dry_run;
  }

  // Puts exactly one row in the report for each MP3, whatever the outcome.
  void handle(const fs::path& mp3) {
    const std::string rel = library_relative_path(root_, mp3);
    std::optional<fs::path> cdg = graphics_beside(mp3);
    // Decided before looking for an archive, so an MP3 without graphics is set aside even when a
    // zip of the same name exists.
    if (!cdg) return set_aside(mp3, rel);
    const fs::path archive_path = with_extension(mp3, "zip");
    // An existing archive is neither replaced nor compared; it and the loose pair stay as they
    // are.
    if (stands(archive_path)) {
      report_.skipped.push_back(
          fmt::format("{} — \"{}\" already exists", rel, library_relative_path(root_, archive_path)));
      return;
    }
    // Comes after the same checks as a real run, so a dry run differs only where packing or moving
    // would fail.
    if (dry_run_) return report_.zipped.push_back(rel);
    Status packed = pack(mp3, *cdg, archive_path);
    if (packed.ok())
      report_.zipped.push_back(rel);
    else
      report_.skipped.push_back(fmt::format("{} — zip failed: {}", rel, packed.error()));
  }

  CleanupReport take() { return std::move(report_); }

 private:
  void set_aside(const fs::path& mp3, const std::string& rel) {
    if (dry_run_) return report_.moved.push_back(rel);
    Result<fs::path> moved = move_into_quarantine(mp3, root_, no_cdg_);
    if (moved.ok())
      report_.moved.push_back(rel);
    else
      report_.skipped.push_back(fmt::format("{} — move failed: {}", rel, moved.error()));
  }

  // The originals move only once the archive is in place, so a failed write leaves the pair where
  // it was. TRY stops at the first step that fails.
  Status pack(const fs::path& mp3, const fs::path& cdg, const fs::path& archive_path) {
    TRY(write_pair_archive(mp3, cdg, archive_path));
    TRY(move_into_quarantine(mp3, root_, zipped_originals_));
    TRY(move_into_quarantine(cdg, root_, zipped_originals_));
    return ok_status();
  }

  fs::path root_;
  fs::path no_cdg_;
  fs::path zipped_originals_;
  bool dry_run_;
  CleanupReport report_;
};

}  // namespace

Result<std::vector<AuditIssue>> audit_library(const std::string& root) {
  TRY(check_library_folder(root));
  const std::vector<fs::path> archives = files_with_extension(root, "zip");
  // One slot per archive: each parallel task writes to its own element, so no lock is needed.
  std::vector<std::optional<std::string>> failures(archives.size());
  // Each check opens its own archive; the rows keep the walk's order.
  tbb::parallel_for(size_t{0}, archives.size(), [&](size_t i) {
    Status checked = check_song_zip(archives[i]);
    if (!checked.ok()) failures[i] = checked.error();
  });
  std::vector<AuditIssue> issues;
  for (size_t i = 0; i < archives.size(); ++i)
    if (failures[i]) issues.push_back(AuditIssue{library_relative_path(root, archives[i]), std::move(*failures[i])});
  return issues;
}

// Starts from an array, so a library without issues gives [] and not null.
nlohmann::ordered_json audit_issues_json(const std::vector<AuditIssue>& issues) {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const AuditIssue& issue : issues) {
    nlohmann::ordered_json row;
    row["filepath"] = issue.filepath;
    row["reason"] = issue.reason;
    rows.push_back(std::move(row));
  }
  return rows;
}

// Fails as a whole only for an unusable folder; trouble with a single file becomes a row in
// skipped and the run goes on.
Result<CleanupReport> cleanup_loose_files(const std::string& root, bool dry_run) {
  TRY(check_library_folder(root));
  // Collected whole first, so archives and moves of this run are never visited by it.
  const std::vector<fs::path> mp3s = files_with_extension(root, "mp3");
  Cleanup cleanup(root, dry_run);
  for (const fs::path& mp3 : mp3s) cleanup.handle(mp3);
  CleanupReport report = cleanup.take();
  report.library_path = root;
  return report;
}

nlohmann::ordered_json cleanup_report_json(const CleanupReport& report) {
  nlohmann::ordered_json j;
  j["zipped"] = report.zipped;
  j["moved"] = report.moved;
  j["skipped"] = report.skipped;
  j["moved_dir"] = report.moved_dir;
  j["dry_run"] = report.dry_run;
  j["library_path"] = report.library_path;
  return j;
}

}  // namespace tunevane::catalog
