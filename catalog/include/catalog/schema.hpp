// The catalog database file: how every long-lived connection is prepared, the whole
// schema (the song tables and the tables of the DJ, break-music, identification and
// duplicates parts), its migrations and the upkeep of the full-text index.
// Runs on the caller's thread with the caller's connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "catalog/sqlite.hpp"
#include "common/result.hpp"

namespace tunevane::catalog {

// The database file's name inside the data directory.
inline constexpr std::string_view kCatalogFileName = "karaoke_catalog.db";

// Opens the file with the program's connection settings and prepares it. A failed open
// is the database library's own text; a failed preparation its catalog error text.
Result<Connection> open_catalog_db(const std::string& path);

// Brings the file to the current schema. Idempotent, and cheap on a current file: a few
// reads and no writes. Every failure is a Database error; the steps done stay done.
Status init_catalog_schema(Connection& conn);

// Rebuilds songs_fts (and songs.search_norm) when its shape is out of date.
Status rebuild_songs_fts(Connection& conn);

Result<int64_t> get_user_version(Connection& conn);

// Recomputes songs.group_key of every song in one transaction.
Status backfill_group_keys(Connection& conn);

// The version clean-up in a transaction of its own. Must not be called inside one.
Status cleanup_versions_tx(Connection& conn);

// Creates the three triggers that mirror `songs` into `songs_fts`, when missing. Run by
// the schema set-up and again after a bulk import that dropped them.
extern const std::string_view kFtsTriggerScript;

}  // namespace tunevane::catalog
