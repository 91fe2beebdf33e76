#include "host-app/startup_migrations.hpp"

#include <sys/stat.h>

#include <string>
#include <system_error>
#include <vector>

#include "catalog/library_settings.hpp"
#include "catalog/schema.hpp"
#include "catalog/sqlite.hpp"
#include "common/log.hpp"
#include "host-app/app_settings.hpp"
#include "host-app/persistence/session_codec.hpp"

namespace tunevane::app {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBreakPlaylistFlag = "break_playlist_unified_v1";

bool regular_file_at(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);  // follows links; a path that cannot be examined is absent
}

bool anything_at(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Folds the WAL into the database so the file that moves is complete on its own; the
// companions still move with it, in case a reader holds them open.
void checkpoint(const fs::path& db) {
  Result<catalog::Connection> conn = catalog::Connection::open(db.string());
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

struct Track {
  std::string filepath, artist, title, format;
};

Result<std::vector<Track>> read_tracks(catalog::Connection& conn, std::string_view sql, std::optional<int> deck) {
  TRY_ASSIGN(catalog::Statement stmt, conn.prepare(sql));
  if (deck) stmt.bind(1, *deck);
  std::vector<Track> tracks;
  for (;;) {
    TRY_ASSIGN(bool row, stmt.step());
    if (!row) break;
    tracks.push_back({stmt.column_text(0), stmt.column_text(1), stmt.column_text(2), stmt.column_text(3)});
  }
  return tracks;
}

Result<std::vector<Track>> deck_playlist(catalog::Connection& conn, int deck) {
  return read_tracks(conn,
                     "SELECT filepath, artist, title, format FROM deck_playlists WHERE deck = ?1 "
                     "ORDER BY sort_order, id",
                     deck);
}

// The first list followed by the entries of the second whose path is not yet there.
std::vector<Track> merge_unique(std::vector<Track> first, const std::vector<Track>& second) {
  for (const Track& t : second) {
    bool present = false;
    for (const Track& f : first) present = present || f.filepath == t.filepath;
    if (!present) first.push_back(t);
  }
  return first;
}

// Replaces deck 0's playlist in one transaction, keeping the tags of locked rows.
Status replace_deck_playlist(catalog::Connection& conn, int deck, const std::vector<Track>& tracks) {
  TRY(conn.exec("BEGIN IMMEDIATE;"));
  auto body = [&]() -> Status {
    TRY(conn.exec("CREATE TEMP TABLE IF NOT EXISTS locked_tags (filepath TEXT PRIMARY KEY, artist TEXT, title TEXT, "
                  "format TEXT); DELETE FROM locked_tags;"));
    TRY_ASSIGN(catalog::Statement keep,
               conn.prepare("INSERT INTO locked_tags SELECT filepath, artist, title, format FROM deck_playlists "
                            "WHERE deck = ?1 AND meta_locked = 1"));
    keep.bind(1, deck);
    TRY(keep.run());
    TRY_ASSIGN(catalog::Statement clear, conn.prepare("DELETE FROM deck_playlists WHERE deck = ?1"));
    clear.bind(1, deck);
    TRY(clear.run());
    TRY_ASSIGN(catalog::Statement insert,
               conn.prepare("INSERT INTO deck_playlists (deck, filepath, artist, title, format, sort_order, "
                            "meta_locked) SELECT ?1, ?2, COALESCE(l.artist, ?3), COALESCE(l.title, ?4), "
                            "COALESCE(l.format, ?5), ?6, l.filepath IS NOT NULL FROM (SELECT 1) "
                            "LEFT JOIN locked_tags l ON l.filepath = ?2"));
    for (size_t i = 0; i < tracks.size(); ++i) {
      insert.reset();
      insert.bind(1, deck).bind(2, tracks[i].filepath).bind(3, tracks[i].artist).bind(4, tracks[i].title);
      insert.bind(5, tracks[i].format).bind(6, static_cast<int64_t>(i));
      TRY(insert.run());
    }
    return conn.exec("DELETE FROM locked_tags;");
  };
  Status done = body();
  if (!done.ok()) {
    (void)conn.exec("ROLLBACK;");
    return done;
  }
  return conn.exec("COMMIT;");
}

}  // namespace

bool migrate_state_file(const fs::path& source, const fs::path& target) {
  if (!regular_file_at(source)) return false;
  std::error_code ec;
  fs::rename(source, target, ec);
  if (!ec) {
    log("Migrated {} -> {}", source.string(), target.string());
    return true;
  }
  std::error_code copy_ec;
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

void migrate_state_files(const fs::path& from, const fs::path& data_dir) {
  const std::string db_name(catalog::kCatalogFileName);
  fs::path db_source = from / db_name, db_target = data_dir / db_name;
  if (regular_file_at(db_source) && !anything_at(db_target)) {
    checkpoint(db_source);
    if (migrate_state_file(db_source, db_target)) {
      std::vector<std::pair<fs::path, fs::path>> moved;
      for (const char* suffix : {"-wal", "-shm"}) {
        fs::path source = from / (db_name + suffix), target = data_dir / (db_name + suffix);
        if (!anything_at(source)) continue;
        if (migrate_state_file(source, target)) {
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

Result<int64_t> migrate_break_playlist(const fs::path& db_path) {
  TRY_ASSIGN(catalog::Connection conn, catalog::Connection::open(db_path.string()));
  TRY(catalog::init_catalog_schema(conn));
  TRY(catalog::ensure_app_settings_table(conn));
  TRY_ASSIGN(std::optional<std::string> flag, read_setting(conn, kBreakPlaylistFlag));
  if (flag == "1") return int64_t{0};
  TRY_ASSIGN(std::vector<Track> deck0, deck_playlist(conn, 0));
  TRY_ASSIGN(std::vector<Track> legacy,
             read_tracks(conn, "SELECT filepath, artist, title, format FROM break_tracks ORDER BY sort_order, id",
                         std::nullopt));
  TRY_ASSIGN(std::vector<Track> deck1, deck_playlist(conn, 1));
  std::vector<Track> merged = merge_unique(merge_unique(deck0, legacy), deck1);
  if (merged.size() > deck0.size()) TRY(replace_deck_playlist(conn, 0, merged));
  TRY(write_setting(conn, kBreakPlaylistFlag, "1"));
  return static_cast<int64_t>(merged.size() - deck0.size());
}

void run_break_playlist_migration(const fs::path& db_path) {
  Result<int64_t> added = migrate_break_playlist(db_path);
  if (!added.ok()) {
    log("break playlist migration failed: {}", added.error());
  } else if (*added > 0) {
    log("break playlist: merged {} legacy track(s) into the Flowgap playlist", *added);
  }
}

}  // namespace tunevane::app
