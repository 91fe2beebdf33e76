// The catalog arms of the server-message handler: a phone's library browse, the phone
// remote's search, and the remote's song add, which the front end carries out.
#include <algorithm>

#include "catalog/schema.hpp"
#include "catalog/search.hpp"
#include "catalog/song.hpp"
#include "catalog/sqlite.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "host-app/event_names.hpp"
#include "rotation-engine/ids.hpp"
#include "server_message_parts.hpp"

namespace tunevane::app::link {
namespace {

using Msg = protocol::ServerToHostMessage;
using Out = protocol::HostMessage;

// The largest page a phone or the remote gets, below what the catalog would allow.
constexpr int64_t kLinkPageSizeLimit = 100;

std::optional<catalog::SongSearchPage> search_catalog_for_link(const std::string& db_path, const std::string& query,
                                                               int64_t page, int64_t page_size) {
  auto conn = catalog::Connection::open(db_path);
  if (!conn) {
    log("Host client failed to open catalog DB: {}", conn.error());
    return std::nullopt;
  }
  if (!catalog::init_catalog_schema(*conn).ok()) return std::nullopt;
  auto found = catalog::search_songs(*conn, query, page, page_size);
  if (!found) return std::nullopt;
  return std::move(*found);
}

std::string catalog_filepath_by_id(const std::string& db_path, int64_t id) {
  auto conn = catalog::Connection::open(db_path);
  if (!conn) return "";
  auto song = catalog::get_song_by_id(*conn, id);
  return song && *song ? (*song)->filepath : "";
}

struct Page {
  std::vector<protocol::SingerSongView> songs;
  int64_t total = 0;
  int64_t page = 1;
  bool has_more = false;
};

// Phones never see blocked songs; the host's own remote does. The total stays the
// search's, so a page may hold fewer songs than asked while more follow.
void search_page(const Call& call, const std::string& query, int64_t page, int64_t page_size, bool keep_blocked,
                 const std::function<void(Page&)>& answer) {
  Page out;
  out.page = std::max<int64_t>(page, 1);
  page_size = std::clamp<int64_t>(page_size, 1, kLinkPageSizeLimit);
  auto found = search_catalog_for_link(call.db_path, query, out.page, page_size);
  std::unique_lock<std::mutex> lock;
  if (call.show) lock = std::unique_lock(call.show->mutex);
  if (found) {
    out.total = found->total_count;
    out.has_more = found->has_more;
    for (const auto& song : found->songs) {
      const std::string key = song_key(song.artist, song.title);
      const bool blocked = call.show && call.show->show.blocked_songs.contains(key);
      if (blocked && !keep_blocked) continue;
      const auto id = rotation::SongId::parse(key);
      const bool taken = call.show && id && call.show->show.is_duplicate_song(*id);
      out.songs.push_back({song.id, song.artist, song.title, taken});
    }
  }
  answer(out);
}

}  // namespace

bool handle_library_message(const Call& call, protocol::ServerToHostMessage& message) {
  if (auto* m = message.get_if<Msg::BrowseLibraryForwarded>()) {
    search_page(call, m->query, m->page, m->page_size, false, [&](Page& p) {
      call.answer(Out::LibraryResults{m->request_id, std::move(p.songs), p.total, p.page, p.has_more});
    });
    return true;
  }
  if (auto* m = message.get_if<Msg::RemoteSearchSongsRequested>()) {
    search_page(call, m->query, m->page, m->page_size, true, [&](Page& p) {
      call.answer(Out::RemoteSearchResults{m->request_id, std::move(p.songs), p.total, p.page, p.has_more});
    });
    return true;
  }
  if (auto* m = message.get_if<Msg::RemoteAddSongRequested>()) {
    const std::string path = m->song_id ? catalog_filepath_by_id(call.db_path, *m->song_id) : "";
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
