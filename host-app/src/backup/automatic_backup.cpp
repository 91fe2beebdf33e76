/*
 * Makes an automatic backup into a chosen folder when the newest one there is old enough, thins
 * out the old automatic ones, and lists the backups a folder holds. It keeps no schedule in
 * memory: each decision is read from the folder names and manifests on disk, so a restart changes
 * nothing. A run checks the folder, sweeps half-finished removals, asks for the newest backup that
 * verifies, and stops early if that one is younger than the interval. Otherwise it creates a
 * backup, lists the folder again and prunes.
 */
#include "host-app/backup/automatic_backup.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>

#include "common/text.hpp"
#include "host-app/persistence/session_restore.hpp"

namespace tunevane::app::backup {
namespace {

namespace fs = std::filesystem;
using persistence::os_error_text;

std::string path_text(const fs::path& p) { return to_valid_utf8(p.native()); }

// stat follows links, so a link to a folder passes as a folder.
Status check_folder(const fs::path& dest_dir) {
  struct stat st {};
  if (::stat(dest_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Error{fmt::format("Not a folder: {}", path_text(dest_dir))};
  return ok_status();
}

// The entry names of the folder, as they are on disk.
Result<std::vector<std::string>> entry_names(const fs::path& dest_dir) {
  DIR* dir = ::opendir(dest_dir.c_str());
  if (dir == nullptr) return Error{os_error_text(errno)};
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // Copied into a string of its own, because the next readdir may overwrite the entry it came
    // from.
    names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// The seconds and counter a backup folder's name carries, for trying the newest first;
// a name that carries none sorts last.
std::pair<int64_t, uint64_t> name_order(std::string_view name) {
  // substr throws when the name is shorter than the prefix, so callers pass only names that
  // is_backup_folder_name accepted.
  std::string_view rest = name.substr(kBackupFolderPrefix.size());
  int64_t seconds = -1;
  uint64_t counter = 0;
  // After the prefix, "1700000000-2" gives {1700000000, 2} and "1700000000" gives {1700000000, 0},
  // so the later backup of one second compares greater. "copy" has no number and gives {-1, 0}.
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), seconds);
  if (ec != std::errc()) return {-1, 0};
  if (end != rest.data() + rest.size() && *end == '-')
    std::from_chars(end + 1, rest.data() + rest.size(), counter);
  return {seconds, counter};
}

// Reading the manifest also hashes each file it lists, so one call costs a full read of the
// backup. A damaged or unfinished backup gives nullopt, not an error.
std::optional<ListedBackup> verified(const fs::path& dest_dir, const std::string& name) {
  Result<BackupSummary> summary = read_backup_manifest(dest_dir / name);
  if (!summary.ok()) return std::nullopt;
  return ListedBackup{to_valid_utf8(name), summary->created_at, dest_dir / name, summary->automatic};
}

constexpr std::string_view kPruningPrefix = ".pruning-";

// ".pruning-<pid>-<backup folder name>"
bool is_pruning_claim(std::string_view name) {
  if (!name.starts_with(kPruningPrefix)) return false;
  name.remove_prefix(kPruningPrefix.size());
  // The digits must be followed by a dash and a backup folder's name: ".pruning-412" alone fails,
  // as does a claim without a pid. The length test comes before name[digits] and keeps the index
  // in range.
  size_t digits = 0;
  while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
  return digits > 0 && digits < name.size() && name[digits] == '-' && is_backup_folder_name(name.substr(digits + 1));
}

// Two calls at once may prune the same folders. Each claims a folder by renaming it
// out of the listing first; a folder already claimed or gone counts as removed, and no
// two calls ever walk the same tree.
Status remove_backup_folder(const fs::path& folder) {
  // The claim stays in the same parent folder, so the rename never has to cross file systems, and
  // the pid keeps the claims of two processes apart.
  fs::path claimed =
      folder.parent_path() / fmt::format("{}{}-{}", kPruningPrefix, ::getpid(), folder.filename().string());
  if (::rename(folder.c_str(), claimed.c_str()) != 0) {
    if (errno == ENOENT) return ok_status();
    return Error{os_error_text(errno)};
  }
  std::error_code ec;
  // If this breaks off midway, the rest stays under its claim name, where sweep_pruning_leftovers
  // can find it on a later run.
  fs::remove_all(claimed, ec);
  if (ec) return Error{ec.message()};
  return ok_status();
}

// Subtracts without overflow. A time ahead of now gives -1; a difference too large for int64_t is
// capped at its maximum. With now = 10 and then = the int64_t minimum, max + then is -1, and 10 >
// -1 picks the cap.
int64_t age_seconds(int64_t now, int64_t then) {
  if (then > now) return -1;
  if (then < 0 && now > std::numeric_limits<int64_t>::max() + then) return std::numeric_limits<int64_t>::max();
  return now - then;
}

}  // namespace

// Tests the prefix only. What follows it may be anything, which is why name_order copes with a
// name that has no number.
bool is_backup_folder_name(std::string_view name) { return to_valid_utf8(name).starts_with(kBackupFolderPrefix); }

// Best effort: a folder that can't be read gives an empty report, and the backup run goes on.
SweepReport sweep_pruning_leftovers(const fs::path& dest_dir, const timespec& cutoff) {
  SweepReport report;
  Result<std::vector<std::string>> names = entry_names(dest_dir);
  if (!names.ok()) return report;
  for (const std::string& name : *names) {
    const fs::path claimed = dest_dir / name;
    struct stat st {};
    // lstat keeps a link that merely bears a claim's name from being taken for a folder. The
    // cutoff spares claims changed since then, which a prune still running may be working on.
    if (!is_pruning_claim(name) || ::lstat(claimed.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        !changed_before(claimed, cutoff))
      continue;
    remove_leftover_folder(claimed, report);
  }
  return report;
}

bool is_automatic_backup_folder(const fs::path& folder) {
  Result<std::vector<std::string>> names = entry_names(folder);
  if (!names.ok()) return false;
  for (const std::string& name : *names) {
    if (!is_backup_folder_name(name)) continue;
    // Peeking parses the manifest without hashing the files, so this stays quick even with large
    // backups.
    std::optional<BackupManifest> manifest = peek_backup_manifest(folder / name);
    if (manifest && manifest->automatic) return true;
  }
  return false;
}

// Returns the manual backups that verify as well, each with its automatic flag;
// prune_automatic_backups drops them before it counts.
Result<std::vector<ListedBackup>> list_automatic_backups(const fs::path& dest_dir) {
  TRY_ASSIGN(std::vector<std::string> names, entry_names(dest_dir));
  std::vector<ListedBackup> out;
  for (const std::string& name : names) {
    if (!is_backup_folder_name(name)) continue;
    if (std::optional<ListedBackup> b = verified(dest_dir, name)) out.push_back(std::move(*b));
  }
  return out;
}

Result<std::vector<FoundBackup>> list_backups(const fs::path& dir) {
  TRY(check_folder(dir));
  TRY_ASSIGN(std::vector<std::string> names, entry_names(dir));
  std::vector<FoundBackup> out;
  for (const std::string& name : names) {
    struct stat st {};
    if (!is_backup_folder_name(name) || ::stat((dir / name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // A backup that can't be read stays in the list with its error text, so it is shown and not
    // silently left out.
    FoundBackup found{to_valid_utf8(name), dir / name, std::nullopt, {}};
    Result<BackupSummary> summary = read_backup_manifest(found.path);
    if (summary.ok()) found.summary = std::move(summary).value();
    else found.error = summary.error();
    out.push_back(std::move(found));
  }
  // Readable backups come first, newest first, with the name deciding between equal times.
  // last_restore_snapshot_cmd relies on this order when it takes only the front entry.
  std::stable_sort(out.begin(), out.end(), [](const FoundBackup& a, const FoundBackup& b) {
    if (a.summary.has_value() != b.summary.has_value()) return a.summary.has_value();
    if (a.summary && a.summary->created_at != b.summary->created_at) return a.summary->created_at > b.summary->created_at;
    return a.name > b.name;
  });
  return out;
}

// Manual backups count too, so a recent one puts off the next automatic one. Sorting by name first
// lets the loop stop at the first backup that verifies, instead of hashing all of them; the time
// returned is the manifest's.
Result<std::optional<int64_t>> newest_backup_time(const fs::path& dest_dir) {
  TRY_ASSIGN(std::vector<std::string> names, entry_names(dest_dir));
  std::erase_if(names, [](const std::string& n) { return !is_backup_folder_name(n); });
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return name_order(a) > name_order(b);
  });
  for (const std::string& name : names)
    if (std::optional<ListedBackup> b = verified(dest_dir, name)) return std::optional<int64_t>(b->created_at);
  return std::optional<int64_t>();
}

Status prune_automatic_backups(std::vector<ListedBackup> listed, uint64_t keep) {
  // Manual backups go first, so they are neither removed nor counted against the number to keep.
  std::erase_if(listed, [](const ListedBackup& b) { return !b.automatic; });
  std::stable_sort(listed.begin(), listed.end(), [](const ListedBackup& a, const ListedBackup& b) {
    if (a.created_at != b.created_at) return a.created_at > b.created_at;
    return a.name > b.name;
  });
  // At least one is kept, even when asked for 0. With keep = 3 and five automatic backups, the
  // loop removes indexes 3 and 4, the two oldest.
  keep = std::clamp<uint64_t>(keep, 1, kMaxRetention);
  for (size_t i = keep; i < listed.size(); ++i) {
    // The first failure ends the loop; the older folders after it wait for a later run.
    if (Status s = remove_backup_folder(listed[i].path); !s.ok())
      return Error{fmt::format("Automatic backup retention failed: {}", s.error())};
  }
  return ok_status();
}

Result<AutomaticBackupOutcome> perform_automatic_backup(const AutomaticBackupRequest& request,
                                                        const std::function<UtcTime()>& now_fn) {
  const int64_t now = std::chrono::floor<std::chrono::seconds>(now_fn()).time_since_epoch().count();
  TRY(check_folder(request.dest_dir));
  // The first run since a start finishes what a pruning killed with the last one began.
  (void)sweep_pruning_leftovers(request.dest_dir, process_start_time());
  TRY_ASSIGN(std::optional<int64_t> newest, newest_backup_time(request.dest_dir));
  // Widened to 64 bits before multiplying, since a large uint32_t hour count times 3600 would
  // wrap. An interval of 0 hours counts as 1, that is 3600 seconds.
  const int64_t interval = static_cast<int64_t>(std::max<uint32_t>(request.interval_hours, 1)) * 3600;
  if (newest && age_seconds(now, *newest) < interval) return AutomaticBackupOutcome{false, "Automatic backup is up to date."};

  BackupOptions options;
  options.automatic = true;
  options.now = now_fn;
  TRY_ASSIGN(fs::path folder, create_backup(request.db_path, request.dest_dir, request.preferences, options));

  // Listed again after the backup is made, so the new one takes one of the kept places. A failed
  // prune fails the run, though the new backup is already on disk.
  TRY_ASSIGN(std::vector<ListedBackup> listed, list_automatic_backups(request.dest_dir));
  TRY(prune_automatic_backups(std::move(listed), request.retention));
  return AutomaticBackupOutcome{true, fmt::format("Automatic backup saved to {}", path_text(folder))};
}

}  // namespace tunevane::app::backup
