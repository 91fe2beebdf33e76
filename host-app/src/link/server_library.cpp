// The catalog arms of the server-message handler: a phone's library browse, the phone
// remote's search, and the remote's song add, which the front end carries out. Searches
// run on the catalog's read threads with pooled connections, so a crowd of phones
// searching neither waits on one link thread nor opens the database per search.
#include <algorithm>

#include "catalog/schema.hpp"
#include "catalog/search.hpp"
#include "catalog/song.hpp"
#include "catalog/sqlite.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "host-app/async_runtime.hpp"
#include "host-app/event_names.hpp"
#include "host-app/states/db_state.hpp"
#include "rotation-engine/ids.hpp"
#include "server_message_parts.hpp"

namespace tunevane::app::link {
namespace {

using Msg = protocol::ServerToHostMessage;
using Out = protocol::HostMessage;

// The largest page a phone or the remote gets, below what the catalog would allow.
constexpr int64_t kLinkPageSizeLimit = 100;

std::optional<catalog::SongSearchPage> search_catalog_for_link(const std::shared_ptr<DbState>& db,
                                                               const std::string& db_path, const std::string& query,
                                                               int64_t page, int64_t page_size) {
  std::optional<catalog::SongSearchPage> out;
  const Status read = with_link_catalog(db, db_path, true, [&](catalog::Connection& conn) {
    // A broken file would fail on stage; neither phones nor the remote are offered one.
    if (auto found = catalog::search_songs(conn, query, page, page_size, catalog::SongOffer::Playable))
      out = std::move(*found);
  });
  if (!read.ok()) log("Host client failed to open catalog DB: {}", read.error());
  return out;
}

std::string catalog_filepath_by_id(const Call& call, int64_t id) {
  std::string path;
  (void)with_link_catalog(program_catalog(call.app, call.db_path), call.db_path, false,
                          [&](catalog::Connection& conn) {
                            auto song = catalog::get_song_by_id(conn, id);
                            if (song && *song) path = (*song)->filepath;
                          });
  return path;
}

struct Page {
  std::vector<protocol::SingerSongView> songs;
  int64_t total = 0;
  int64_t page = 1;
  bool has_more = false;
};

struct Search {
  std::shared_ptr<DbState> db;
  std::string db_path;
  std::shared_ptr<LineShowState> show;
  std::string query;
  int64_t page = 1;
  int64_t page_size = 1;
  bool keep_blocked = false;
};

// Phones never see blocked songs; the host's own remote does. The total stays the
// search's, so a page may hold fewer songs than asked while more follow.
Page search_page(const Search& search) {
  Page out;
  out.page = std::max<int64_t>(search.page, 1);
  const int64_t page_size = std::clamp<int64_t>(search.page_size, 1, kLinkPageSizeLimit);
  auto found = search_catalog_for_link(search.db, search.db_path, search.query, out.page, page_size);
  const auto& show = search.show;
  const bool keep_blocked = search.keep_blocked;
  std::unique_lock<std::mutex> lock;
  if (show) lock = std::unique_lock(show->mutex);
  if (found) {
    out.total = found->total_count;
    out.has_more = found->has_more;
    for (const auto& song : found->songs) {
      const std::string key = song_key(song.artist, song.title);
      const bool blocked = show && show->show.blocked_songs.contains(key);
      if (blocked && !keep_blocked) continue;
      const auto id = rotation::SongId::parse(key);
      const bool taken = show && id && show->show.is_duplicate_song(*id);
      out.songs.push_back({song.id, song.artist, song.title, taken});
    }
  }
  return out;
}

// Answers on the read threads; where none can be started, here. The link's queue takes
// answers from any thread and wakes the link itself.
void search_off_the_link(const Call& call, Search search,
                         std::function<protocol::HostMessage(Page&)> answer) {
  search.db = program_catalog(call.app, call.db_path);
  search.db_path = call.db_path;
  search.show = call.show;
  auto job = [search = std::move(search), answer = std::move(answer), own = call.own]() mutable {
    Page page = search_page(search);
    (void)queue_host_message(own, answer(page));
  };
  auto shared = std::make_shared<decltype(job)>(std::move(job));
  if (!call.app.runtime().catalog_reads().post([shared] { (*shared)(); })) (*shared)();
}

}  // namespace

Status with_link_catalog(const std::shared_ptr<DbState>& db, const std::string& db_path, bool prepare,
                         const std::function<void(catalog::Connection&)>& read) {
  if (db) {
    auto lease = db->readers().acquire();
    if (!lease) return Error{lease.error()};
    read(**lease);
    return ok_status();
  }
  auto conn = catalog::Connection::open(db_path);
  if (!conn) return Error{conn.error()};
  if (prepare) TRY(catalog::init_catalog_schema(*conn));
  read(*conn);
  return ok_status();
}

std::shared_ptr<DbState> program_catalog(App& app, const std::string& db_path) {
  auto db = app.states().get<DbState>();
  if (!db) return nullptr;
  std::lock_guard lock(db->mutex());
  return db->path() == db_path ? db : nullptr;
}

bool handle_library_message(const Call& call, protocol::ServerToHostMessage& message) {
  if (auto* m = message.get_if<Msg::BrowseLibraryForwarded>()) {
    search_off_the_link(call, Search{{}, {}, {}, std::move(m->query), m->page, m->page_size, false},
                        [id = std::move(m->request_id)](Page& p) -> protocol::HostMessage {
                          return Out::LibraryResults{id, std::move(p.songs), p.total, p.page, p.has_more};
                        });
    return true;
  }
  if (auto* m = message.get_if<Msg::RemoteSearchSongsRequested>()) {
    search_off_the_link(call, Search{{}, {}, {}, std::move(m->query), m->page, m->page_size, true},
                        [id = std::move(m->request_id)](Page& p) -> protocol::HostMessage {
                          return Out::RemoteSearchResults{id, std::move(p.songs), p.total, p.page, p.has_more};
                        });
    return true;
  }
  if (auto* m = message.get_if<Msg::RemoteAddSongRequested>()) {
    const std::string path = m->song_id ? catalog_filepath_by_id(call, *m->song_id) : "";
    call.emit(kRemoteAddSongEvent, {{"singer_name", m->singer_name},
                                    {"song_id", m->song_id ? nlohmann::json(*m->song_id) : nlohmann::json(nullptr)},
                                    {"song_filepath", path},
                                    {"artist", m->artist},
                                    {"title", m->title}});
    return true;
  }
  return false;
}

}  // namespace tunevane::app::link
