/*
 * Answers the program's backup and restore commands: each body reads its named arguments from the
 * call, hands the work to the backup functions and turns the result into JSON, plain text or an
 * error. The catalog's path comes from the shared DbState, whose lock is released before any long
 * work starts. Both commands that write a backup first refuse a destination inside the data
 * folder. A restore is given a callback that closes the catalog's connection and stops the watcher
 * when the restore needs it.
 */
#include "host-app/backup/backup_commands.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "common/text.hpp"
#include "host-app/app.hpp"
#include "host-app/backup/automatic_backup.hpp"
#include "host-app/backup/restore.hpp"
#include "host-app/export_file.hpp"
#include "host-app/states/db_state.hpp"
#include "host-app/states/library_watcher_state.hpp"

namespace tunevane::app {
namespace {

namespace fs = std::filesystem;
using backup::Preferences;

// The path is copied into the result while the lock is still held, so the caller can use it
// without the lock.
fs::path catalog_path(CommandCall& call) {
  auto db = call.state<DbState>();
  std::lock_guard lock(db->mutex());
  return db->path();
}

// dump throws on text that isn't valid UTF-8, so found_json converts a folder's path before it
// gets here.
Outcome answer_json(const nlohmann::ordered_json& value) { return JsonText{value.dump()}; }

// A backup kept among the files it copies is lost with them.
Status outside_data_folder(CommandCall& call, const fs::path& db_path, const std::string& dest_dir) {
  std::optional<fs::path> own = data_folder_holding(call.app(), db_path.string(), dest_dir);
  if (!own) return ok_status();
  return Error{fmt::format("{} is inside the program's data folder ({}); a backup there would be lost with the data it "
                           "keeps. Choose another folder, on another drive if you can.",
                           dest_dir, own->string())};
}

Outcome backup_data(CommandCall& call) {
  const fs::path db_path = catalog_path(call);
  // Checked before anything is written, so a refused destination gets no backup folder.
  TRY(outside_data_folder(call, db_path, call.arg<std::string>("destDir")));
  Result<std::string> done = backup::run_manual_backup(db_path, call.arg<std::string>("destDir"),
                                                       call.arg<Preferences>("frontendPreferences"));
  if (!done.ok()) return std::move(done).take_error();
  return std::move(done).value();
}

Outcome inspect_backup_cmd(CommandCall& call) {
  Result<backup::BackupSummary> summary = backup::inspect_backup(call.arg<std::string>("backupDir"));
  if (!summary.ok()) return std::move(summary).take_error();
  return answer_json(backup::summary_json(*summary));
}

// The restore's live changes need the catalog to itself: the shared connection closes
// (and opens again, migrating the restored file, on its next use) and the watcher stops,
// each under its own lock, never both at once.
void stop_catalog_users(const std::shared_ptr<DbState>& db, const std::shared_ptr<LibraryWatcherState>& watcher) {
  {
    // This lock ends with its block before the watcher's is taken. Holding both would create a
    // lock order that the rest of the program would have to respect.
    std::lock_guard lock(db->mutex());
    db->close_connection();
  }
  std::unique_ptr<LibraryWatcherHandle> stopped;
  {
    std::lock_guard lock(watcher->mutex);
    // Moving the handle out leaves the shared field empty under the lock, so whoever locks next
    // finds no watcher there.
    stopped = std::move(watcher->watcher);
  }
  // Dropped outside the lock: stopping waits for the watcher's thread.
  stopped.reset();
}

Outcome restore_backup_cmd(CommandCall& call) {
  auto db = call.state<DbState>();
  auto watcher = call.state<LibraryWatcherState>();
  const fs::path db_path = catalog_path(call);
  backup::RestoreContext context;
  // The callback holds its own shared pointers, so both states live as long as the restore context
  // may call it.
  context.stop_catalog_users = [db, watcher] { stop_catalog_users(db, watcher); };
  // Borrowed from the app, not owned by the context.
  context.secrets = &call.app().secrets();
  Result<backup::RestoreOutcome> outcome =
      backup::restore_backup(call.arg<std::string>("backupDir"), db_path, call.arg<int64_t>("expectedCreatedAt"),
                             call.arg<Preferences>("currentFrontendPreferences"), context);
  if (!outcome.ok()) return std::move(outcome).take_error();
  return answer_json(backup::restore_outcome_json(*outcome));
}

// Gives readable and unreadable backups the same four keys. A readable one has the summary's
// fields too and a null error; an unreadable one has only folder, name, automatic = false and the
// error text.
nlohmann::ordered_json found_json(const backup::FoundBackup& found) {
  nlohmann::ordered_json out = found.summary ? backup::summary_json(*found.summary) : nlohmann::ordered_json::object();
  out["folder"] = to_valid_utf8(found.path.native());
  out["name"] = found.name;
  out["automatic"] = found.summary && found.summary->automatic;
  out["error"] = found.summary ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(found.error);
  return out;
}

// The backups of a folder, to choose one to restore from a list.
Outcome list_backups_cmd(CommandCall& call) {
  Result<std::vector<backup::FoundBackup>> found = backup::list_backups(call.arg<std::string>("destDir"));
  if (!found.ok()) return std::move(found).take_error();
  // Made an array from the start, so a folder without backups answers [] and not null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const backup::FoundBackup& f : *found) out.push_back(found_json(f));
  return answer_json(out);
}

// The newest snapshot a restore took of the data before it, which undoes that restore;
// null when no restore has taken one.
Outcome last_restore_snapshot_cmd(CommandCall& call) {
  // The snapshots lie in a folder beside the catalog file.
  const fs::path snapshots = catalog_path(call).parent_path() / backup::kPreRestoreFolderName;
  struct stat st {};
  // Tested here because list_backups would report a missing folder as an error, while for this
  // command it just means there is no snapshot yet.
  if (::stat(snapshots.c_str(), &st) != 0) return nullptr;
  Result<std::vector<backup::FoundBackup>> found = backup::list_backups(snapshots);
  if (!found.ok()) return std::move(found).take_error();
  // list_backups puts readable backups first, so a front entry without a summary means that none
  // can be read.
  if (found->empty() || !found->front().summary) return nullptr;
  return answer_json(found_json(found->front()));
}

Outcome run_automatic_backup(CommandCall& call) {
  backup::AutomaticBackupRequest request;
  request.dest_dir = call.arg<std::string>("destDir");
  request.db_path = catalog_path(call);
  // Has to come before perform_automatic_backup, which itself only checks that the destination is
  // a folder.
  TRY(outside_data_folder(call, request.db_path, call.arg<std::string>("destDir")));
  request.interval_hours = call.arg<uint32_t>("intervalHours");
  request.retention = call.arg<uint64_t>("retention");
  request.preferences = call.arg<Preferences>("frontendPreferences");
  Result<backup::AutomaticBackupOutcome> outcome = backup::perform_automatic_backup(request);
  if (!outcome.ok()) return std::move(outcome).take_error();
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  // False when the newest backup is still young enough; that is a normal answer with its own
  // message, not an error.
  answer["created"] = outcome->created;
  answer["message"] = outcome->message;
  return answer_json(answer);
}

}  // namespace

// The strings are the names the commands are registered under. They go in as blocking because
// their bodies may read, hash and copy whole files.
void install_backup_commands(CommandBodies& bodies) {
  bodies.set_blocking("backup_data", backup_data);
  bodies.set_blocking("inspect_backup_cmd", inspect_backup_cmd);
  bodies.set_blocking("restore_backup_cmd", restore_backup_cmd);
  bodies.set_blocking("run_automatic_backup", run_automatic_backup);
  bodies.set_blocking("list_backups_cmd", list_backups_cmd);
  bodies.set_blocking("last_restore_snapshot_cmd", last_restore_snapshot_cmd);
}

}  // namespace tunevane::app
