/*
 * Deletes songs together with their song_versions rows, by ids, by one path or by folder. Version
 * rows go first, because the path and folder variants find them through the songs rows deleted
 * afterwards. Only the id variant opens a transaction and clears orphaned versions.
 */
#include "catalog/song_removal.hpp"

#include <string>

#include "catalog/catalog_error.hpp"
#include "catalog/versions.hpp"

namespace tunevane::catalog {
namespace {

Status run_with(Connection& conn, std::string_view sql, std::string_view value) {
  DB_TRY_ASSIGN(Statement stmt, conn.prepare(sql));
  stmt.bind(1, value);
  return as_database(stmt.run());
}

// Expects an open transaction. The two statements are prepared once and reset before each bind, as
// SQLite refuses to bind a statement still in progress.
Result<uint64_t> delete_ids_in_transaction(Connection& conn, const std::vector<int64_t>& ids) {
  DB_TRY_ASSIGN(Statement versions, conn.prepare("DELETE FROM song_versions WHERE song_id = ?"));
  DB_TRY_ASSIGN(Statement songs, conn.prepare("DELETE FROM songs WHERE id = ?"));
  uint64_t deleted = 0;
  for (int64_t id : ids) {
    versions.reset();
    versions.bind(1, id);
    DB_TRY(versions.run());
    songs.reset();
    songs.bind(1, id);
    DB_TRY(songs.run());
    // changes() covers the latest statement only, so it is read right after the songs delete.
    // Unknown and repeated ids add 0: {7, 7} counts at most 1.
    deleted += static_cast<uint64_t>(conn.changes());
  }
  TRY(cleanup_orphan_versions(conn));
  return deleted;
}

}  // namespace

Result<uint64_t> delete_songs_by_ids(Connection& conn, const std::vector<int64_t>& ids) {
  if (ids.empty()) return uint64_t{0};
  DB_TRY_ASSIGN(Transaction tx, Transaction::begin(conn));
  TRY_ASSIGN(uint64_t deleted, delete_ids_in_transaction(conn, ids));
  DB_TRY(tx.commit());
  return deleted;
}

Result<bool> delete_song_by_filepath(Connection& conn, std::string_view filepath) {
  TRY(run_with(conn, "DELETE FROM song_versions WHERE song_id IN (SELECT id FROM songs WHERE filepath = ?)",
               filepath));
  // Catches version rows that carry the path themselves but whose song_id leads to no such song.
  TRY(run_with(conn, "DELETE FROM song_versions WHERE filepath = ?", filepath));
  TRY(run_with(conn, "DELETE FROM songs WHERE filepath = ?", filepath));
  // Tells whether a songs row went, so that delete has to stay last.
  return conn.changes() > 0;
}

Result<uint64_t> delete_songs_under_folder(Connection& conn, std::string_view folder) {
  while (folder.ends_with('/')) folder.remove_suffix(1);
  // The closing slash keeps "/music" from matching "/music2/a.zip". The prefix is compared with
  // substr because LIKE would read "%" and "_" in a folder name as wildcards.
  const std::string prefix = std::string(folder) + "/";
  TRY(run_with(conn,
               "DELETE FROM song_versions WHERE song_id IN "
               "(SELECT id FROM songs WHERE substr(filepath, 1, length(?1)) = ?1)",
               prefix));
  TRY(run_with(conn, "DELETE FROM song_versions WHERE substr(filepath, 1, length(?1)) = ?1", prefix));
  TRY(run_with(conn, "DELETE FROM songs WHERE substr(filepath, 1, length(?1)) = ?1", prefix));
  return static_cast<uint64_t>(conn.changes());
}

}  // namespace tunevane::catalog
