#include "host-app/backup/restore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <ctime>
#include <thread>

#include "catalog/sqlite.hpp"
#include "common/atomic_file.hpp"
#include "common/json_reader.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "host-app/persistence/session_autosave.hpp"
#include "host-app/persistence/session_codec.hpp"
#include "host-app/persistence/session_restore.hpp"
#include "host-app/secret_store.hpp"

namespace tunevane::app::backup {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using persistence::os_error_text;

constexpr std::string_view kSecretKeys[] = {"quillbox_api_key", "acoustid_client_key"};
// The online copy needs the live file's write lock; other connections of the program
// hold it only for short transactions.
constexpr int kBusyAttempts = 50;
constexpr std::chrono::milliseconds kBusyPause{100};

std::string path_text(const fs::path& p) { return to_valid_utf8(p.native()); }

bool exists_at_all(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

Result<Preferences> restored_preferences(const fs::path& backup_dir, const BackupSummary& summary) {
  bool listed = false;
  for (const BackupFileEntry& e : summary.files) listed = listed || e.name == kPreferencesFileName;
  if (!listed) return Preferences{};
  TRY_ASSIGN(std::string text, read_backup_file(backup_dir / kPreferencesFileName));
  Result<FrontendPreferencesFile> file = parse_preferences_file(text);
  if (!file.ok()) return Error{fmt::format("Corrupt frontend preferences: {}", file.error())};
  if (file->format_version > kPreferencesFormatVersion) return Error{"Frontend preferences were written by a newer Tunevane"};
  return filter_frontend_preferences(std::move(file->values));
}

Status make_private_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return Error{os_error_text(errno)};
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return Error{os_error_text(errno)};
  if (!S_ISDIR(st.st_mode)) return Error{os_error_text(ENOTDIR)};
  if ((st.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return Error{os_error_text(errno)};
  return ok_status();
}

// The keys an older backup still carries in the clear go to the keyring (a key the
// keyring holds already wins). Answers the keys whose rows may now be deleted.
std::vector<std::string_view> move_secrets_to_keyring(const fs::path& backup_catalog, SecretStore* secrets) {
  std::vector<std::string_view> settled;
  Result<catalog::Connection> conn = catalog::Connection::open_read_only(backup_catalog.string());
  if (!conn.ok()) return settled;
  for (std::string_view key : kSecretKeys) {
    Result<catalog::Statement> stmt = conn->prepare("SELECT value FROM app_settings WHERE key = ?1");
    if (!stmt.ok()) return settled;  // no settings table: nothing to move
    stmt->bind(1, key);
    Result<bool> row = stmt->step();
    if (!row.ok() || !*row) continue;
    if (secrets == nullptr) {
      settled.push_back(key);
      continue;
    }
    Result<std::optional<std::string>> stored = secrets->read(key);
    Status written = ok_status();
    if (stored.ok() && !stored->has_value()) written = secrets->write(key, stmt->column_text(0));
    if (!stored.ok() || !written.ok()) {
      // Left in place, the row is moved by the next read of the setting.
      log("backup: the restored {} stays in the catalog until the keyring can take it: {}", key,
          stored.ok() ? written.error() : stored.error());
      continue;
    }
    settled.push_back(key);
  }
  return settled;
}

Status delete_secret_rows(const fs::path& db_file, const std::vector<std::string_view>& keys) {
  if (keys.empty()) return ok_status();
  TRY_ASSIGN(catalog::Connection conn, catalog::Connection::open(db_file.string()));
  TRY(conn.exec("PRAGMA secure_delete = ON"));
  for (std::string_view key : keys) {
    TRY_ASSIGN(catalog::Statement stmt, conn.prepare("DELETE FROM app_settings WHERE key = ?1"));
    stmt.bind(1, key);
    TRY(stmt.run());
  }
  return ok_status();
}

Result<int64_t> page_size(catalog::Connection& conn) {
  TRY_ASSIGN(std::optional<int64_t> size, conn.query_int64("PRAGMA page_size"));
  return size.value_or(0);
}

// The backed-up pages go into the live file in one write transaction of SQLite's online
// backup: every other connection on the file stays valid and sees the restored catalog
// with its next read. Answers false when the page sizes differ and the copy must wait
// for the next start.
Result<bool> copy_into_live_catalog(const fs::path& source, const fs::path& live) {
  TRY_ASSIGN(catalog::Connection from, catalog::Connection::open_read_only(source.string()));
  TRY_ASSIGN(catalog::Connection to, catalog::Connection::open(live.string()));
  TRY_ASSIGN(int64_t from_page, page_size(from));
  TRY_ASSIGN(int64_t to_page, page_size(to));
  if (from_page != to_page) return false;
  sqlite3_backup* copy = sqlite3_backup_init(to.handle(), "main", from.handle(), "main");
  if (copy == nullptr) return Error{to.error_message()};
  int rc = SQLITE_OK;
  for (int attempt = 0; attempt < kBusyAttempts; ++attempt) {
    rc = sqlite3_backup_step(copy, -1);
    if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
    std::this_thread::sleep_for(kBusyPause);
  }
  sqlite3_backup_finish(copy);
  if (rc != SQLITE_DONE) return Error{fmt::format("{} ({})", to.error_message(), sqlite3_errstr(rc))};
  return true;
}

// Staged for the next start: a private copy beside the live catalog, its keys wiped.
Status stage_catalog(const fs::path& source, const fs::path& live) {
  const fs::path staged = staged_catalog_path(live);
  TRY(replace_file_from_backup(source, staged));
  ::chmod(staged.c_str(), 0600);
  return wipe_secret_settings(staged);
}

// What a start needs to settle a restore cut short: the backup and the moment it was
// confirmed for, and the snapshot of the data from before.
struct RestoreJournal {
  fs::path backup;
  int64_t created_at = 0;
  fs::path snapshot;
};

Status write_journal(const fs::path& db_path, const RestoreJournal& journal) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["backup"] = path_text(journal.backup);
  j["created_at"] = journal.created_at;
  j["snapshot"] = path_text(journal.snapshot);
  return write_file_atomically(restore_journal_path(db_path), j.dump(2), 0600);
}

Result<RestoreJournal> read_journal(const fs::path& path) {
  TRY_ASSIGN(std::string text, read_backup_file(path));
  TRY_ASSIGN(JsonValue j, read_json(text));
  if (!j.is_object() || !j.contains("backup") || !j["backup"].is_string() || !j.contains("snapshot") ||
      !j["snapshot"].is_string() || !j.contains("created_at") || !j["created_at"].is_number_integer())
    return Error{"the restore journal is not one the program wrote"};
  return RestoreJournal{j["backup"].get<std::string>(), j["created_at"].get<int64_t>(), j["snapshot"].get<std::string>()};
}

// The journal goes once the restore is whole, durably, so no later start settles a
// restore that was not cut short.
void remove_journal(const fs::path& db_path) {
  const fs::path journal = restore_journal_path(db_path);
  if (::unlink(journal.c_str()) != 0 && errno != ENOENT) {
    log("backup: the restore journal {} could not be removed: {}", path_text(journal), os_error_text(errno));
    return;
  }
  int dir = ::open(db_path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

// At start-up nothing holds the catalog open: the live files are replaced whole, the old
// catalog's log and shared memory first, so they are never applied to the new pages.
Status put_back_whole(const fs::path& folder, const BackupSummary& summary, const fs::path& db_path) {
  for (const char* suffix : {"-wal", "-shm"}) {
    fs::path companion = db_path;
    companion += suffix;
    if (::unlink(companion.c_str()) != 0 && errno != ENOENT)
      return Error{fmt::format("could not remove {}: {}", path_text(companion), os_error_text(errno))};
  }
  const fs::path staged = staged_catalog_path(db_path);
  if (::unlink(staged.c_str()) != 0 && errno != ENOENT)
    return Error{fmt::format("could not remove {}: {}", path_text(staged), os_error_text(errno))};
  TRY(replace_file_from_backup(folder / kCatalogCopyName, db_path));
  ::chmod(db_path.c_str(), 0600);
  const fs::path live_session = db_path.parent_path() / persistence::kSessionFileName;
  if (summary.has_session) {
    TRY(replace_file_from_backup(folder / kSessionCopyName, live_session));
    ::chmod(live_session.c_str(), 0600);
    return ok_status();
  }
  return remove_file_if_present(live_session);
}

std::string date_text(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local {};
  localtime_r(&t, &local);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return text;
}

}  // namespace

fs::path restore_journal_path(const fs::path& db_path) { return db_path.parent_path() / kRestoreJournalName; }

std::optional<std::string> settle_interrupted_restore(const fs::path& db_path) {
  const fs::path journal_path = restore_journal_path(db_path);
  if (!exists_at_all(journal_path)) return std::nullopt;
  Result<RestoreJournal> journal = read_journal(journal_path);
  if (!journal.ok()) {
    log("backup: {}: {}", path_text(journal_path), journal.error());
    remove_journal(db_path);
    return fmt::format("A restore was cut short when Tunevane stopped, and its record could not be read ({}). "
                       "Check the catalog and the show; the data from before the restore is under “pre-restore”.",
                       journal.error());
  }
  // The backup must still be the one the host confirmed, whole; otherwise the data
  // from before the restore comes back, which its snapshot holds whole.
  Result<BackupSummary> backup = read_backup_manifest(journal->backup);
  std::string why_not;
  if (backup.ok() && backup->created_at == journal->created_at && backup->song_count) {
    Status done = put_back_whole(journal->backup, *backup, db_path);
    if (done.ok()) {
      remove_journal(db_path);
      log("backup: a restore cut short was finished from {}", path_text(journal->backup));
      return fmt::format("The restore of the backup of {} was cut short when Tunevane stopped; it was finished now, "
                         "and the catalog and the show are the backup's.",
                         date_text(journal->created_at));
    }
    why_not = done.error();
  } else {
    why_not = backup.ok() ? "it is no longer the backup that was confirmed" : backup.error();
  }
  Result<BackupSummary> snapshot = read_backup_manifest(journal->snapshot);
  Status undone = snapshot.ok() ? put_back_whole(journal->snapshot, *snapshot, db_path) : Status(Error{snapshot.error()});
  if (!undone.ok()) {
    log("backup: a restore cut short could be neither finished ({}) nor undone ({})", why_not, undone.error());
    return fmt::format("A restore was cut short when Tunevane stopped, and it could be neither finished ({}) nor "
                       "undone ({}). Restore a backup again from the Backups panel before the show.",
                       why_not, undone.error());
  }
  remove_journal(db_path);
  log("backup: a restore cut short was undone from {}: {}", path_text(journal->snapshot), why_not);
  return fmt::format("The restore of the backup of {} was cut short when Tunevane stopped, and the backup could not "
                     "be used to finish it ({}). The catalog and the show from before the restore were put back.",
                     date_text(journal->created_at), why_not);
}

fs::path staged_catalog_path(const fs::path& db_path) {
  fs::path staged = db_path;
  staged += ".restore";
  return staged;
}

Status apply_staged_restore(const fs::path& db_path) {
  const fs::path staged = staged_catalog_path(db_path);
  struct stat st {};
  if (::lstat(staged.c_str(), &st) != 0) return ok_status();
  if (!S_ISREG(st.st_mode)) return Error{fmt::format("the staged catalog {} is not a file", path_text(staged))};
  for (const char* suffix : {"-wal", "-shm"}) {
    fs::path companion = db_path;
    companion += suffix;
    if (::unlink(companion.c_str()) != 0 && errno != ENOENT)
      return Error{fmt::format("could not remove {}: {}", path_text(companion), os_error_text(errno))};
  }
  if (::rename(staged.c_str(), db_path.c_str()) != 0)
    return Error{fmt::format("could not put the restored catalog in place: {}", os_error_text(errno))};
  int dir = ::open(db_path.parent_path().empty() ? "." : db_path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return ok_status();
}

Result<BackupSummary> inspect_backup(const fs::path& folder) { return read_backup_manifest(folder); }

SweepReport sweep_cut_snapshots(const fs::path& data_dir, const timespec& cutoff) {
  SweepReport report;
  const fs::path root = data_dir / kPreRestoreFolderName;
  std::error_code ec;
  for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path folder = it->path();
    if (!it->is_directory(ec) || it->is_symlink(ec) || !folder.filename().string().starts_with(kBackupFolderPrefix))
      continue;
    if (peek_backup_manifest(folder) || !changed_before(folder, cutoff)) continue;
    remove_leftover_folder(folder, report);
  }
  return report;
}

Result<RestoreOutcome> restore_backup(const fs::path& backup_dir, const fs::path& db_path, int64_t expected_created_at,
                                      Preferences current_preferences, const RestoreContext& context) {
  // Checks first: a refused restore leaves the program as it was.
  TRY_ASSIGN(BackupSummary summary, read_backup_manifest(backup_dir));
  if (summary.created_at != expected_created_at)
    return Error{"This backup doesn't match the one you confirmed — re-open the restore dialog and confirm again"};
  if (!summary.song_count) return Error{"The backup's catalog database has no songs table — refusing to restore it"};
  RestoreOutcome outcome;
  TRY_ASSIGN(outcome.frontend_preferences, restored_preferences(backup_dir, summary));
  const fs::path parent = db_path.parent_path();
  if (parent.empty() || db_path.filename().empty()) return Error{"Live catalog path has no parent folder"};

  const fs::path snapshot_root = parent / kPreRestoreFolderName;
  TRY(make_private_folder(snapshot_root));
  BackupOptions snapshot_options;
  snapshot_options.private_files = true;
  Result<fs::path> snapshot = create_backup(db_path, snapshot_root, std::move(current_preferences), snapshot_options);
  if (!snapshot.ok())
    return Error{fmt::format("Pre-restore snapshot failed — nothing was restored: {}", snapshot.error())};
  outcome.snapshot_dir = std::move(snapshot).value();

  if (context.stop_catalog_users) context.stop_catalog_users();
  // Before the first live change: from here on the running show must not overwrite
  // the restored one, neither by its autosave nor by the save at close.
  auto writer = persistence::SessionFileWriter::for_path(parent / persistence::kSessionFileName);
  writer->hold_for_restore();
  // Also before it: a restore cut between the catalog and the show would leave the one
  // beside the other, and the next start must know to settle it.
  if (Status journaled = write_journal(db_path, {backup_dir, summary.created_at, outcome.snapshot_dir}); !journaled.ok()) {
    writer->release_restore_hold();
    return Error{fmt::format("Could not start the restore: {}", journaled.error())};
  }

  const fs::path backup_catalog = backup_dir / kCatalogCopyName;
  std::vector<std::string_view> moved_keys = move_secrets_to_keyring(backup_catalog, context.secrets);
  Result<bool> copied = copy_into_live_catalog(backup_catalog, db_path);
  Status catalog_done = ok_status();
  if (copied.ok() && *copied) catalog_done = delete_secret_rows(db_path, moved_keys);
  else if (copied.ok()) catalog_done = stage_catalog(backup_catalog, db_path);
  else catalog_done = Error{copied.error()};
  if (!catalog_done.ok()) {
    const bool live_changed = copied.ok() && *copied;
    if (!live_changed) {
      // The online copy is one transaction, and a staged copy that did not come whole
      // must not go in at the next start: the live data is as it was.
      if (copied.ok()) (void)::unlink(staged_catalog_path(db_path).c_str());
      remove_journal(db_path);
      writer->release_restore_hold();
    }
    // Otherwise the catalog is the backup's already; the journal stays for the next start.
    return Error{fmt::format("Could not replace {}: {}", path_text(db_path), catalog_done.error())};
  }
  outcome.staged = copied.ok() && !*copied;
  outcome.restored_files.emplace_back(kCatalogCopyName);

  // A failure here leaves the journal: the catalog is the backup's and the show is not,
  // and the next start finishes the restore.
  const fs::path live_session = parent / persistence::kSessionFileName;
  if (summary.has_session) {
    TRY(replace_file_from_backup(backup_dir / kSessionCopyName, live_session));
    ::chmod(live_session.c_str(), 0600);
    outcome.restored_files.emplace_back(kSessionCopyName);
  } else {
    TRY(remove_file_if_present(live_session));
  }
  // A catalog staged for the next start is the last step still to come; the start puts
  // it in place before anything reads the show it belongs with.
  remove_journal(db_path);
  return outcome;
}

ordered_json summary_json(const BackupSummary& s) {
  ordered_json files = ordered_json::array();
  for (const BackupFileEntry& e : s.files) files.push_back({{"name", e.name}, {"sha256", e.sha256}, {"bytes", e.bytes}});
  ordered_json out = ordered_json::object();
  out["folder"] = s.folder;
  out["format_version"] = s.format_version;
  out["app_version"] = s.app_version;
  out["created_at"] = s.created_at;
  out["files"] = std::move(files);
  out["total_bytes"] = s.total_bytes;
  out["song_count"] = s.song_count ? ordered_json(*s.song_count) : ordered_json(nullptr);
  out["has_session"] = s.has_session;
  return out;
}

ordered_json restore_outcome_json(const RestoreOutcome& o) {
  ordered_json out = ordered_json::object();
  out["snapshot_dir"] = path_text(o.snapshot_dir);
  out["restored_files"] = o.restored_files;
  ordered_json prefs = ordered_json::object();
  for (const auto& [k, v] : o.frontend_preferences) prefs[k] = v;
  out["frontend_preferences"] = std::move(prefs);
  // The running show is still the one from before: only a new start reads the
  // restored one (and puts a staged catalog in place).
  out["restart_required"] = true;
  out["message"] = o.staged ? "Backup restored. Restart Tunevane now: the restored catalog is put in place at the next "
                              "start, and until then nothing of the running show is saved."
                            : "Backup restored. Restart Tunevane now to load the restored show; until then nothing "
                              "of the running show is saved.";
  return out;
}

}  // namespace tunevane::app::backup
