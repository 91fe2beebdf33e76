/*
 * Carries state from an earlier layout into the current one, in two independent parts. The first
 * moves the catalog database, its journal companions and the session file from one folder to
 * another, the database and session only where the target name is still free. The second folds two
 * older track lists into the playlist of deck 0, once per database, with a row in the settings
 * table as the mark that it was done. Failures are logged or handed back as a result, never thrown
 * on purpose.
 */
#include "host-app/startup_migrations.hpp"

#include <sys/stat.h>

#include <string>
#include <system_error>
#include <vector>

#include "catalog/dj_library_store.hpp"
#include "catalog/library_settings.hpp"
#include "catalog/schema.hpp"
#include "catalog/sqlite.hpp"
#include "common/log.hpp"
#include "host-app/app_settings.hpp"
#include "host-app/persistence/session_codec.hpp"

namespace tunevane::app {
namespace {

namespace fs = std::filesystem;

// Stored in the database itself, so the mark travels with the file; under another key the merge
// would run once more on databases that already had it.
constexpr const char* kBreakPlaylistFlag = "break_playlist_unified_v1";

bool regular_file_at(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);  // follows links; a path that cannot be examined is absent
}

// Looks at the link itself, not what it points to, so a dangling link also counts as present and
// is not replaced by a move.
bool anything_at(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Folds the WAL into the database so the file that moves is complete on its own; the
// companions still move with it, in case a reader holds them open.
void checkpoint(const fs::path& db) {
  Result<catalog::Connection> conn = catalog::Connection::open(db.string());
  // A database that cannot be opened is still moved, only without the checkpoint; its journal then
  // goes along as a companion.
  if (!conn.ok()) return;
  (void)conn->exec("PRAGMA wal_checkpoint(TRUNCATE);");
}

// Moves a file back after a companion could not follow; the reverse of what just worked.
void undo_move(const fs::path& moved_to, const fs::path& original) {
  std::error_code ec;
  fs::rename(moved_to, original, ec);
  if (ec) {
    log("Could not move {} back to {} ({})", moved_to.string(), original.string(), ec.message());
  } else {
    log("Moved {} back to {}: the database stays with its journal files", moved_to.string(), original.string());
  }
}

}  // namespace

// True means the file now stands at the target. A rename replaces an existing target on POSIX, so
// callers check first that the name is free.
bool migrate_state_file(const fs::path& source, const fs::path& target) {
  if (!regular_file_at(source)) return false;
  std::error_code ec;
  fs::rename(source, target, ec);
  if (!ec) {
    log("Migrated {} -> {}", source.string(), target.string());
    return true;
  }
  // A rename cannot cross file systems, so a copy followed by removing the source is the second
  // way.
  std::error_code copy_ec;
  // With no copy options an existing target is an error, so this path does not overwrite either.
  fs::copy_file(source, target, fs::copy_options::none, copy_ec);
  if (!copy_ec) fs::remove(source, copy_ec);
  if (copy_ec) {
    log("Could not migrate {} -> {} ({}); leaving it in place", source.string(), target.string(), copy_ec.message());
    return false;
  }
  ::chmod(target.c_str(), 0600);
  log("Migrated {} -> {}", source.string(), target.string());
  return true;
}

// The database leads and its companions follow only if it moved. The session file is handled on
// its own afterwards, whatever became of the database.
void migrate_state_files(const fs::path& from, const fs::path& data_dir) {
  const std::string db_name(catalog::kCatalogFileName);
  fs::path db_source = from / db_name, db_target = data_dir / db_name;
  if (regular_file_at(db_source) && !anything_at(db_target)) {
    checkpoint(db_source);
    if (migrate_state_file(db_source, db_target)) {
      std::vector<std::pair<fs::path, fs::path>> moved;
      for (const char* suffix : {"-wal", "-shm"}) {
        fs::path source = from / (db_name + suffix), target = data_dir / (db_name + suffix);
        // A missing companion is normal: SQLite removes both files when the last connection closes
        // cleanly.
        if (!anything_at(source)) continue;
        if (migrate_state_file(source, target)) {
          // Present place first, old place second, the order undo_move takes. If -wal moved and
          // -shm then fails, -wal goes back before the database does.
          moved.emplace_back(target, source);
          continue;
        }
        // The database must not live apart from its journal: everything goes back.
        for (auto it = moved.rbegin(); it != moved.rend(); ++it) undo_move(it->first, it->second);
        undo_move(db_target, db_source);
        break;
      }
    }
  }
  fs::path session_source = from / persistence::kSessionFileName,
           session_target = data_dir / persistence::kSessionFileName;
  if (!anything_at(session_target)) migrate_state_file(session_source, session_target);
}

// Gives the number of tracks added to deck 0, which is 0 when the flag shows an earlier run.
Result<int64_t> migrate_break_playlist(const fs::path& db_path) {
  TRY_ASSIGN(catalog::Connection conn, catalog::Connection::open(db_path.string()));
  TRY(catalog::init_catalog_schema(conn));
  TRY(catalog::ensure_app_settings_table(conn));
  TRY_ASSIGN(std::optional<std::string> flag, read_setting(conn, kBreakPlaylistFlag));
  // An absent flag compares unequal to "1", so a database that has never been merged goes on.
  if (flag == "1") return int64_t{0};
  // Read, merge and write under one write lock, so no other edit of deck 0 falls between.
  size_t added = 0;
  TRY(catalog::edit_deck_playlist(
      conn, 0, [&](std::vector<catalog::DeckTrack> deck0) -> Result<std::vector<catalog::DeckTrack>> {
        TRY_ASSIGN(std::vector<catalog::DeckTrack> legacy, catalog::get_legacy_break_tracks(conn));
        TRY_ASSIGN(std::vector<catalog::DeckTrack> deck1, catalog::get_deck_playlist(conn, 1));
        // Deck 0 comes first, then the legacy list, then deck 1, so the user's present order
        // leads. deck0 is passed without a move because its size is needed below.
        std::vector<catalog::DeckTrack> merged =
            catalog::merge_unique_tracks(catalog::merge_unique_tracks(deck0, legacy), deck1);
        // With 5 tracks on deck 0, 2 new ones from the legacy list and 2 new ones from deck 1,
        // merged holds 9 and added is 4.
        added = merged.size() - deck0.size();
        return merged;
      }));
  // Written last: a failed edit returns above, leaves the flag unset, and the next run tries
  // again.
  TRY(write_setting(conn, kBreakPlaylistFlag, "1"));
  return static_cast<int64_t>(added);
}

// The error ends here in the log, so the caller goes on either way; a merge that added nothing
// stays silent.
void run_break_playlist_migration(const fs::path& db_path) {
  Result<int64_t> added = migrate_break_playlist(db_path);
  if (!added.ok()) {
    log("break playlist migration failed: {}", added.error());
  } else if (*added > 0) {
    log("break playlist: merged {} legacy track(s) into the break playlist", *added);
  }
}

}  // namespace tunevane::app
