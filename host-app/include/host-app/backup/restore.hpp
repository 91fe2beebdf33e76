// Inspecting a backup folder and restoring it over the live data, after a snapshot of the
// live data under "pre-restore" in the data folder. The live catalog is never swapped
// under open connections: the backup's pages go into it through SQLite's online backup,
// or, when the page sizes differ (a WAL database cannot change its own), the copy is
// staged beside it and put in place at the next start before anything opens it.
// Blocking; run on the blocking pool. Any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/leftovers.hpp"
#include "common/result.hpp"
#include "host-app/backup/backup_folder.hpp"

namespace tunevane::app {
class SecretStore;
}

namespace tunevane::app::backup {

inline constexpr std::string_view kPreRestoreFolderName = "pre-restore";
// Beside the live catalog from just before a restore's first live change until after its
// last: a start that finds it knows the restore was cut short.
inline constexpr std::string_view kRestoreJournalName = "restore-journal.json";

struct RestoreOutcome {
  std::filesystem::path snapshot_dir;
  std::vector<std::string> restored_files;
  Preferences frontend_preferences;
  // The backed-up catalog waits beside the live one for the next start.
  bool staged = false;
};

// What the running program lends a restore.
struct RestoreContext {
  // Called once the backup has been checked and the snapshot taken, before any live
  // file changes: closes the shared catalog connection and stops the library watcher.
  std::function<void()> stop_catalog_users;
  // Where API keys found in the settings of an older backup's catalog go; null: such
  // rows are only deleted.
  SecretStore* secrets = nullptr;
};

Result<BackupSummary> inspect_backup(const std::filesystem::path& folder);

Result<RestoreOutcome> restore_backup(const std::filesystem::path& backup_dir, const std::filesystem::path& db_path,
                                      int64_t expected_created_at, Preferences current_preferences,
                                      const RestoreContext& context = {});

// Where a staged catalog waits: "<catalog>.restore".
std::filesystem::path staged_catalog_path(const std::filesystem::path& db_path);

// Start-up, before anything opens the catalog: puts a staged catalog in place. The
// live catalog's "-wal" and "-shm" belong to the file being replaced and go first (no
// connection exists yet), so the old log is never applied to the new pages. Nothing
// staged: nothing done.
Status apply_staged_restore(const std::filesystem::path& db_path);

// The snapshots under "pre-restore" that a restore killed while it took them left
// without a manifest (no backup at all, only the catalog's bytes), made before `cutoff`:
// removed. A snapshot with its manifest is never touched.
SweepReport sweep_cut_snapshots(const std::filesystem::path& data_dir, const timespec& cutoff);

std::filesystem::path restore_journal_path(const std::filesystem::path& db_path);

// Start-up, before anything opens the catalog or reads the show: a restore that was cut
// short (the journal is there) is finished from the backup it names, or, when that backup
// no longer reads whole, undone from its pre-restore snapshot, so the catalog and the
// show always come from one moment. Answers what the host is to be told; nothing when no
// restore was cut short.
std::optional<std::string> settle_interrupted_restore(const std::filesystem::path& db_path);

// The answer the windows get, keys in a fixed order.
nlohmann::ordered_json restore_outcome_json(const RestoreOutcome& outcome);
nlohmann::ordered_json summary_json(const BackupSummary& summary);

}  // namespace tunevane::app::backup
