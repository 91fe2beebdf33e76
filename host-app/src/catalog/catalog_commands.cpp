// The catalog's read commands: search and browse pages, the song count, sync batches,
// the song-file index, the library folder and the manufacturer ranking. The library
// scan and watcher commands and request resolution have files of their own.
#include "host-app/catalog_commands.hpp"

#include <algorithm>
#include <map>

#include "catalog/library_paths.hpp"
#include "catalog/manufacturer_prefs.hpp"
#include "catalog/search.hpp"
#include "catalog/song.hpp"
#include "catalog/versions.hpp"
#include "catalog_command_parts.hpp"
#include "common/log.hpp"
#include "host-app/states.hpp"

namespace tunevane::app {
namespace {

constexpr int64_t kMaxSearchPage = 1'000'000;
constexpr int64_t kMaxCommandPageSize = 100;
constexpr int64_t kMaxSyncBatch = 5000;

Outcome search_songs_cmd(CommandCall& call) {
  const std::string& query = call.arg<std::string>("query");
  const int64_t page = std::clamp<int64_t>(call.arg<int64_t>("page"), 1, kMaxSearchPage);
  const int64_t page_size = std::clamp<int64_t>(call.arg<int64_t>("pageSize"), 1, kMaxCommandPageSize);
  return with_catalog_connection(*call.state<DbState>(), [&](catalog::Connection& conn) -> Outcome {
    TRY_ASSIGN(catalog::SongSearchPage found, catalog::search_songs(conn, query, page, page_size));
    return JsonText{dump_json(catalog::search_page_to_json(found))};
  });
}

Outcome get_song_count_cmd(CommandCall& call) {
  return with_catalog_connection(*call.state<DbState>(), [](catalog::Connection& conn) -> Outcome {
    TRY_ASSIGN(int64_t count, catalog::count_songs(conn));
    return count;
  });
}

Outcome get_songs_batch_for_sync(CommandCall& call) {
  const int64_t limit = std::clamp<int64_t>(call.arg<int64_t>("limit"), 1, kMaxSyncBatch);
  const int64_t offset = std::max<int64_t>(call.arg<int64_t>("offset"), 0);
  return with_catalog_connection(*call.state<DbState>(), [&](catalog::Connection& conn) -> Outcome {
    // The relay offers these to phones, which must never be handed a broken file.
    TRY_ASSIGN(std::vector<catalog::Song> songs,
               catalog::get_all_songs_paginated(conn, limit, offset, catalog::SongOffer::Playable));
    nlohmann::ordered_json batch = nlohmann::ordered_json::array();
    for (const catalog::Song& song : songs) {
      nlohmann::ordered_json row;
      row["id"] = std::to_string(song.id);
      row["artist"] = song.artist;
      row["title"] = song.title;
      batch.push_back(std::move(row));
    }
    return JsonText{dump_json(batch)};
  });
}

Outcome get_song_info_batch(CommandCall& call) {
  auto files = call.state<SongFilesState>();
  std::map<std::string, SongFileInfo> found;
  {
    std::lock_guard lock(files->mutex);
    for (const std::string& id : call.arg<std::vector<std::string>>("songIds")) {
      auto it = files->files.find(id);
      if (it != files->files.end()) found.insert_or_assign(id, it->second);
    }
  }
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  for (const auto& [id, info] : found) {
    nlohmann::ordered_json entry;
    entry["filepath"] = info.filepath;
    entry["title"] = info.title;
    entry["artist"] = info.artist;
    answer[id] = std::move(entry);
  }
  return JsonText{dump_json(answer)};
}

Outcome get_library_path_cmd(CommandCall& call) {
  std::optional<std::string> root = current_library_root(*call.state<LibraryWatcherState>(), *call.state<DbState>());
  return root ? nlohmann::json(*root) : nlohmann::json(nullptr);
}

Outcome get_manufacturer_prefs_cmd(CommandCall& call) {
  auto db = call.state<DbState>();
  // Held across the sync and the listing, which share the one connection.
  std::lock_guard lock(db->mutex());
  TRY_ASSIGN(catalog::Connection * conn, db->connection());
  Result<uint64_t> added = catalog::sync_manufacturer_prefs(*conn);
  if (!added.ok()) log("Manufacturer pref sync failed: {}", added.error());
  TRY_ASSIGN(std::vector<catalog::ManufacturerPref> prefs, catalog::list_manufacturer_prefs(*conn));
  return JsonText{dump_json(catalog::manufacturer_prefs_json(prefs))};
}

}  // namespace

std::string dump_json(const nlohmann::ordered_json& value) {
  // Stored texts are UTF-8 already; a stray byte must not turn an answer into a failure.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string copy_db_path(DbState& db) {
  std::lock_guard lock(db.mutex());
  return db.path();
}

Outcome with_catalog_connection(DbState& db, const std::function<Outcome(catalog::Connection&)>& work) {
  // A connection of this call's own while it runs, kept open for the next call:
  // opening one costs more than most reads.
  Result<catalog::ReadLease> conn = db.readers().acquire();
  if (!conn.ok()) return std::move(conn).take_error();
  return work(**conn);
}

std::optional<std::string> current_library_root(LibraryWatcherState& watcher, DbState& db) {
  {
    std::lock_guard lock(watcher.mutex);
    if (watcher.library_path) return watcher.library_path;
  }
  return catalog::load_library_path(copy_db_path(db));
}

void install_catalog_commands(CommandBodies& bodies, std::shared_ptr<catalog::DurationCache> durations) {
  bodies.set_blocking("search_songs_cmd", search_songs_cmd, BlockingLane::CatalogReads);
  bodies.set_blocking("get_song_count_cmd", get_song_count_cmd, BlockingLane::CatalogReads);
  bodies.set_blocking("get_songs_batch_for_sync", get_songs_batch_for_sync, BlockingLane::CatalogReads);
  bodies.set_now("get_song_info_batch", get_song_info_batch);
  bodies.set_now("get_library_path_cmd", get_library_path_cmd);
  bodies.set_now("get_manufacturer_prefs_cmd", get_manufacturer_prefs_cmd);
  install_request_song_command(bodies);
  install_library_watcher_commands(bodies, std::move(durations));
}

}  // namespace tunevane::app
