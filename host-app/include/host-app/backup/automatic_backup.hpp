// Rolling backups in one folder: a new backup when the newest verified one is old
// enough, then pruning to a retention count. Only backups this command made (their
// manifests say so) are ever pruned; hand-made, damaged and older-version ones stay.
// No schedule of its own: the front end calls it. Blocking; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/leftovers.hpp"
#include "common/result.hpp"
#include "common/time.hpp"
#include "host-app/backup/backup_folder.hpp"

namespace tunevane::app::backup {

inline constexpr uint64_t kMaxRetention = 100;

struct ListedBackup {
  std::string name;
  int64_t created_at = 0;
  std::filesystem::path path;
  bool automatic = false;
};

struct AutomaticBackupOutcome {
  bool created = false;
  std::string message;
};

struct AutomaticBackupRequest {
  std::filesystem::path dest_dir;
  std::filesystem::path db_path;
  uint32_t interval_hours = 24;
  uint64_t retention = 10;
  Preferences preferences;
};

bool is_backup_folder_name(std::string_view name);

// The folders a pruning killed part-way left under its claim (".pruning-<pid>-<name>"),
// claimed before `cutoff`: removed, as the pruning meant to.
SweepReport sweep_pruning_leftovers(const std::filesystem::path& dest_dir, const timespec& cutoff);

// True for the automatic backups' folder: one that holds a backup they made.
bool is_automatic_backup_folder(const std::filesystem::path& folder);

// The backups of the folder that pass verification, in directory order.
Result<std::vector<ListedBackup>> list_automatic_backups(const std::filesystem::path& dest_dir);

// The newest created_at of the folder, verifying from the newest name down until one
// passes: the due check reads one backup, not all of them. None when none passes.
Result<std::optional<int64_t>> newest_backup_time(const std::filesystem::path& dest_dir);

// Removes the automatic backups past the first `keep` of `listed` (newest first, ties
// by name, later first). A folder already gone counts as removed: two calls at once may
// prune the same ones.
Status prune_automatic_backups(std::vector<ListedBackup> listed, uint64_t keep);

// One backup folder of a folder the host looks into: its summary when it checks out
// whole, else the reason it does not.
struct FoundBackup {
  std::string name;
  std::filesystem::path path;
  std::optional<BackupSummary> summary;
  std::string error;
};

// Every folder of `dir` named like a backup, each read and verified: those that check
// out newest first (ties by name, later first), then the others by name. "Not a folder:
// {}" when `dir` is none; the system's text when it cannot be listed.
Result<std::vector<FoundBackup>> list_backups(const std::filesystem::path& dir);

Result<AutomaticBackupOutcome> perform_automatic_backup(const AutomaticBackupRequest& request,
                                                        const std::function<UtcTime()>& now = utc_now);

}  // namespace tunevane::app::backup
