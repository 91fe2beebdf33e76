// Choosing the gig of the night and keeping its blocked songs: the show's blocked-song
// map (what queueing refuses and the phones are sent), the LAN server's set of blocked
// catalog ids, and the two stored lists. The shared database connection is used under
// the database lock, inside the show's lock, so two of these never interleave their
// read-modify-write of a list.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "host-app/app.hpp"
#include "host-app/app_settings.hpp"
#include "host-app/link/rotation_update.hpp"
#include "host-app/event_names.hpp"
#include "host-app/show/gig_blocklist.hpp"
#include "host-app/states.hpp"
#include "local-server/server_hub.hpp"
#include "show_parts.hpp"

namespace tunevane::app {
namespace {

using nlohmann::json;

// The selected gig is read on its own lock and released at once: it ranks after
// everything and is never held while waiting for another lock.
std::optional<std::string> selected_gig_id(ActiveGigState& gig) {
  std::lock_guard lock(gig.mutex);
  if (!gig.gig) return std::nullopt;
  return gig.gig->gig_id;
}

std::vector<int64_t> ids_of(const std::vector<CachedBlockedSong>& cached) {
  std::vector<int64_t> ids;
  ids.reserve(cached.size());
  for (const CachedBlockedSong& e : cached) ids.push_back(e.id);
  return ids;
}

// The hub's set is replaced under its own lock; without a running server there is
// nothing to tell.
void replace_server_blocked_ids(LocalServerState& server, const std::vector<int64_t>& ids) {
  std::lock_guard lock(server.mutex);
  if (server.hub && server.runtime) server.hub->set_blocked_song_ids(ids);
}

void tell_cache_rebuilt(CommandCall& call, const std::string& gig) {
  call.app().emit(kGigBlocklistNoticeEvent,
                  {{"gig", gig},
                   {"message", "The stored copy of this gig's blocked songs could not be read; it was made again "
                               "from the gig's list."}});
}

std::vector<CachedBlockedSong> cached_from_args(const json& entries) {
  std::vector<CachedBlockedSong> out;
  out.reserve(entries.size());
  for (const json& e : entries)
    out.push_back({e.at("id").get<int64_t>(), e.at("artist").get<std::string>(), e.at("title").get<std::string>()});
  return out;
}

// Both lists of the new gig are read and checked before anything switches, and the gig
// changes together with its map: a list that cannot be read leaves the previous gig,
// its blocked songs and the phones' view as they were.
Outcome set_active_gig(CommandCall& call) {
  const std::optional<std::string> id = call.optional_arg<std::string>("gigId");
  const std::optional<std::string> label = call.optional_arg<std::string>("gigLabel");
  const std::string key = gig_key(id);
  auto show = call.state<LineShowState>();
  auto server = call.state<LocalServerState>();
  auto db = call.state<DbState>();
  auto gig = call.state<ActiveGigState>();

  std::lock_guard show_lock(show->mutex);
  std::lock_guard db_lock(db->mutex());
  TRY_ASSIGN(catalog::Connection * conn, db->connection());
  TRY_ASSIGN(std::vector<BlockedSongEntry> blocked, load_gig_blocklist(*conn, blocklist_setting_key(key)));
  bool rebuilt = false;
  TRY_ASSIGN(std::vector<CachedBlockedSong> cached,
             load_or_rebuild_gig_blocklist_cache(*conn, blocklist_cache_setting_key(key), blocked, rebuilt));
  if (rebuilt) tell_cache_rebuilt(call, key);
  {
    std::lock_guard gig_lock(gig->mutex);
    if (id)
      gig->gig = ActiveGig{*id, label && !trim_view(*label).empty() ? *label : *id};
    else
      gig->gig.reset();
  }
  show->show.blocked_songs = build_gig_blocklist_lookup(blocked, cached);
  replace_server_blocked_ids(*server, ids_of(cached));
  push_line_update(*server, show->show);
  return nullptr;
}

// The selected gig's key, then the shared connection under the show's lock (when the
// command changes the show) and the database lock; the database is let go first.
template <typename Work>
Outcome with_gig_connection(CommandCall& call, LineShowState* show, Work work) {
  const std::string key = gig_key(selected_gig_id(*call.state<ActiveGigState>()));
  std::unique_lock<std::mutex> show_lock;
  if (show) show_lock = std::unique_lock(show->mutex);
  auto db = call.state<DbState>();
  std::lock_guard db_lock(db->mutex());
  TRY_ASSIGN(catalog::Connection * conn, db->connection());
  return work(*conn, key);
}

Outcome get_gig_blocklist(CommandCall& call) {
  return with_gig_connection(call, nullptr, [](catalog::Connection& conn, const std::string& key) -> Outcome {
    TRY_ASSIGN(std::vector<BlockedSongEntry> blocked, load_gig_blocklist(conn, blocklist_setting_key(key)));
    return JsonText{serialize_blocked_songs(blocked)};
  });
}

Outcome get_gig_blocklist_cache(CommandCall& call) {
  return with_gig_connection(call, nullptr, [](catalog::Connection& conn, const std::string& key) -> Outcome {
    TRY_ASSIGN(std::vector<CachedBlockedSong> cached, load_gig_blocklist_cache(conn, blocklist_cache_setting_key(key)));
    return JsonText{serialize_cached_blocked_songs(cached)};
  });
}

// Stored as given: the front end resolved these ids against the catalog just now.
Outcome cache_gig_blocklist(CommandCall& call) {
  const std::vector<CachedBlockedSong> entries = cached_from_args(call.arg<json>("entries"));
  auto show = call.state<LineShowState>();
  auto server = call.state<LocalServerState>();
  return with_gig_connection(call, show.get(), [&](catalog::Connection& conn, const std::string& key) -> Outcome {
    TRY(write_setting(conn, blocklist_cache_setting_key(key), serialize_cached_blocked_songs(entries)));
    TRY_ASSIGN(std::vector<BlockedSongEntry> blocked, load_gig_blocklist(conn, blocklist_setting_key(key)));
    show->show.blocked_songs = build_gig_blocklist_lookup(blocked, entries);
    replace_server_blocked_ids(*server, ids_of(entries));
    push_line_update(*server, show->show);
    return nullptr;
  });
}

// Every spelling of the song goes (case and blanks around do not count); the cached
// list keeps its copy until the front end caches the list again.
Outcome remove_blocked_song(CommandCall& call) {
  const std::string target = song_key(call.arg<std::string>("artist"), call.arg<std::string>("title"));
  auto show = call.state<LineShowState>();
  auto server = call.state<LocalServerState>();
  return with_gig_connection(call, show.get(), [&](catalog::Connection& conn, const std::string& key) -> Outcome {
    TRY_ASSIGN(std::vector<BlockedSongEntry> blocked, load_gig_blocklist(conn, blocklist_setting_key(key)));
    std::erase_if(blocked, [&](const BlockedSongEntry& e) { return song_key(e.artist, e.title) == target; });
    const std::string remaining = serialize_blocked_songs(blocked);
    TRY(write_setting(conn, blocklist_setting_key(key), remaining));
    bool rebuilt = false;
    TRY_ASSIGN(std::vector<CachedBlockedSong> cached,
               load_or_rebuild_gig_blocklist_cache(conn, blocklist_cache_setting_key(key), blocked, rebuilt));
    if (rebuilt) {
      tell_cache_rebuilt(call, key);
      replace_server_blocked_ids(*server, ids_of(cached));
    }
    show->show.blocked_songs = build_gig_blocklist_lookup(blocked, cached);
    push_line_update(*server, show->show);
    return JsonText{remaining};
  });
}

// What the window shows as selected: the gig a restart brought back too.
Outcome get_active_gig(CommandCall& call) {
  auto gig = call.state<ActiveGigState>();
  std::lock_guard lock(gig->mutex);
  if (!gig->gig) return nullptr;
  return json{{"gig_id", gig->gig->gig_id}, {"gig_label", gig->gig->gig_label}};
}

Outcome replace_local_blocked_song_ids(CommandCall& call) {
  auto server = call.state<LocalServerState>();
  std::lock_guard lock(server->mutex);
  if (!server->hub) return nullptr;
  if (!server->runtime) return Error{"Local server runtime is unavailable"};
  server->hub->set_blocked_song_ids(call.arg<std::vector<int64_t>>("songIds"));
  return nullptr;
}

}  // namespace

void install_gig_commands(CommandBodies& bodies) {
  bodies.set_now("set_active_gig", set_active_gig);
  bodies.set_now("get_active_gig", get_active_gig);
  bodies.set_now("get_gig_blocklist", get_gig_blocklist);
  bodies.set_now("get_gig_blocklist_cache", get_gig_blocklist_cache);
  bodies.set_now("cache_gig_blocklist", cache_gig_blocklist);
  bodies.set_now("remove_blocked_song", remove_blocked_song);
  bodies.set_now("replace_local_blocked_song_ids", replace_local_blocked_song_ids);
}

}  // namespace tunevane::app
