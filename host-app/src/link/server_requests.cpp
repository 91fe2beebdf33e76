// The song-request arms of the server-message handler: new requests, cancels, queue
// swaps and group declines.
#include <fmt/format.h>

#include <algorithm>

#include "catalog/sqlite.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "host-app/event_names.hpp"
#include "host-app/persistence/pending_request_values.hpp"
#include "host-app/states/db_state.hpp"
#include "host-app/states/pending_requests_state.hpp"
#include "rotation-engine/line_views.hpp"
#include "server_message_parts.hpp"

namespace tunevane::app::link {
namespace {

using Msg = protocol::ServerToHostMessage;
using rotation::LineShow;
using rotation::RequestId;

// A song as a request carries it on. An empty `filepath` means the catalog has no such song.
struct FoundSong {
  std::string filepath;
  std::string title;
  std::string artist;
};

// Where one request's songs are read: the program's readers or the link's own file.
struct SongReader {
  // Null when the program's catalog is another file; `with_link_catalog` then opens `db_path`
  // itself.
  std::shared_ptr<DbState> db;
  // A reference, so the string must outlive the reader; here it is the one the call refers to.
  const std::string& db_path;
};

// Every failure (open, prepare, no row, a NULL or non-text column) counts as not found.
std::optional<FoundSong> read_song(const SongReader& reader, std::string_view sql,
                                   const std::function<void(catalog::Statement&)>& bind) {
  // Stays empty unless the callback gets to its end, so the returned status adds nothing and is
  // dropped.
  std::optional<FoundSong> found;
  (void)with_link_catalog(reader.db, reader.db_path, false, [&](catalog::Connection& conn) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return;
    bind(*stmt);
    auto row = stmt->step();
    // The first test is a failed step, the second a query without rows.
    if (!row || !*row) return;
    // The types are checked before reading because SQLite would convert a number to text. Each
    // query must select filepath, title and artist in this order, as the fields are filled by
    // position.
    for (int col = 0; col < 3; ++col)
      if (stmt->column_type(col) != SQLITE_TEXT) return;
    found = FoundSong{stmt->column_text(0), stmt->column_text(1), stmt->column_text(2)};
  });
  return found;
}

std::optional<FoundSong> catalog_song_by_id(const SongReader& reader, int64_t id) {
  return read_song(reader, "SELECT filepath, title, artist FROM songs WHERE id = ?1",
                   [&](catalog::Statement& s) { s.bind(1, id); });
}

std::optional<FoundSong> catalog_song_by_artist_title(const SongReader& reader, const std::string& artist,
                                                      const std::string& title) {
  // Prefers the default version, then the lowest id: of ids 12 and 40 with only 40 marked default,
  // 40 is taken; with neither marked, 12. NOCASE ignores case for ASCII letters only, and unlike
  // `same_name` it does not trim the stored text.
  return read_song(reader,
                   "SELECT filepath, title, artist FROM songs\n"
                   "                             WHERE artist = ?1 COLLATE NOCASE AND title = ?2 COLLATE NOCASE\n"
                   "                             ORDER BY is_default_version DESC, id\n"
                   "                             LIMIT 1",
                   [&](catalog::Statement& s) { s.bind(1, artist).bind(2, title); });
}

bool song_matches_request(const FoundSong& r, std::string_view title, std::string_view artist) {
  return same_name(r.title, title) && same_name(r.artist, artist);
}

std::string debug_form(const std::optional<FoundSong>& r) {
  return r ? fmt::format("Some(\"{} - {}\")", r->artist, r->title) : "None";
}

// The id alone is not trusted to mean the same song in this catalog. If id 7 is "Hello" but the
// singer asked for "Goodbye", the row is thrown away and the name decides; if that finds nothing,
// the result is "Goodbye (not in library)" with an empty path. Without a title there is nothing to
// compare, so the row found by id stands.
FoundSong resolve_request_song(const SongReader& reader, const Msg::NewRequest& m) {
  const std::string title = trim(m.title);
  const std::string artist = trim(m.artist);
  std::optional<FoundSong> r = catalog_song_by_id(reader, m.song_id);
  if (!title.empty() && (!r || !song_matches_request(*r, title, artist))) {
    log("Request id {} resolved to {} but singer asked for '{} - {}'; re-resolving by name", m.song_id,
        debug_form(r), m.artist, m.title);
    r = catalog_song_by_artist_title(reader, artist, title);
  }
  if (r) return *r;
  log("Request for song id {} not found in local catalog", m.song_id);
  return FoundSong{"", title.empty() ? fmt::format("Unknown song (id {} not in library)", m.song_id)
                                     : title + " (not in library)",
                   artist};
}

// Called twice for a request with the same key: first with the song as the singer named it and no
// path, then with the song found in the catalog. `find_pending_record` relies on
// `rotation_reservation_id` to match the two.
nlohmann::json pending_record(const std::string& key, const Msg::NewRequest& m, const FoundSong& song) {
  nlohmann::json r = nlohmann::json::object();
  r["key"] = key;
  r["rotation_reservation_id"] = key;
  r["singer_name"] = m.singer_name;
  r["account_id"] = m.account_id ? nlohmann::json(*m.account_id) : nlohmann::json(nullptr);
  r["song_id"] = m.song_id;
  r["singer_count"] = m.singer_count;
  r["singer_names"] = m.singer_names;
  r["band_name"] = m.band_name ? nlohmann::json(*m.band_name) : nlohmann::json(nullptr);
  r["title"] = song.title;
  r["artist"] = song.artist;
  r["filepath"] = song.filepath;
  r["assignTo"] = m.singer_name;
  r["selectedFilepath"] = song.filepath;
  r["versions"] = nlohmann::json::array();
  return r;
}

// From the end, where a request just held stands, and without copying any key: the
// list holds every request of the night not yet in the line.
HeldRequest* find_pending_record(std::vector<HeldRequest>& list, const std::string& key) {
  // The result points into the list, so it holds only while the list's mutex is held and the list
  // is not changed.
  for (auto record = list.rbegin(); record != list.rend(); ++record) {
    auto it = (*record)->find("rotation_reservation_id");
    if (it != (*record)->end() && it->is_string() && it->get_ref<const std::string&>() == key) return &*record;
  }
  return nullptr;
}

// Works in two stages so that the slow part needs no lock: the request is held with the singer's
// own wording, then the catalog is read, then the held record is replaced and the front end told.
void new_request(const Call& call, const Msg::NewRequest& m) {
  uint32_t allowed = 4;
  if (call.show) {
    std::lock_guard lock(call.show->mutex);
    // A setting of 0 counts as 1 and one of 9 as 4; without a show the limit is 4.
    allowed = std::clamp<uint32_t>(call.show->show.max_singers, 1, 4);
  }
  // The count and the list of names come separately in the message, so each is held to the limit.
  if (m.singer_count > allowed || m.singer_names.size() > allowed) {
    call.answer(protocol::HostMessage::RequestRejected{
        m.singer_name, fmt::format("This show allows up to {} singer(s) per song.", allowed)});
    return;
  }
  const std::string key = uuid_v4().to_string();
  auto pending = call.app.states().get<PendingRequestsState>();
  // The place in the line is held before the catalog is read.
  if (call.show && pending) {
    // The show is locked before the pending list; code that needs both must keep this order.
    std::lock_guard show_lock(call.show->mutex);
    std::lock_guard list_lock(pending->mutex);
    persistence::append_pending_request(call.show->show, pending->requests,
                                        pending_record(key, m, FoundSong{"", m.title, m.artist}));
  }
  if (m.account_id && call.show) {
    std::lock_guard lock(call.show->mutex);
    link_account(call.show->show, m.singer_name, *m.account_id);
  }
  const SongReader reader{program_catalog(call.app, call.db_path), call.db_path};
  const HeldRequest resolved = hold_request(pending_record(key, m, resolve_request_song(reader, m)));
  if (pending) {
    std::lock_guard lock(pending->mutex);
    // The record may have left the list while the catalog was read. Then nothing is put back, but
    // the event still goes out.
    if (HeldRequest* record = find_pending_record(pending->requests, key)) *record = resolved;
  }
  call.emit(kSingerRequestEvent, *resolved);
}

// Names of the line's entries whose queue holds the request, in line order.
std::vector<std::string> request_holder_names(const LineShow& show, const RequestId& id) {
  // Paused singers are searched too, after the slots. A request held by several entries gives
  // several names.
  std::vector<std::string> names;
  for (const auto* list : {&show.line.slots, &show.line.pause_queue})
    for (const auto& slot : *list)
      for (const auto& entry : slot.entries())
        if (std::any_of(entry.pocket.begin(), entry.pocket.end(), [&](const auto& s) { return s.request_id == id; }))
          names.push_back(entry.name);
  return names;
}

// Three ways to own a request, each comparing names without ASCII case: holding it in one's own
// queue, being named in the slot that shows it, as a group member is, or being the singer
// `find_request` gives for it.
bool owns_request(const LineShow& show, const RequestId& id, const std::string& name,
                  const std::vector<std::string>& holders) {
  for (const auto& holder : holders)
    if (equals_ascii_ci(holder, name)) return true;
  for (const auto& status : rotation::slot_views(show.line))
    if (status.id == id)
      for (const auto& member : status.names)
        if (equals_ascii_ci(member, name)) return true;
  if (auto found = show.find_request(id))
    if (const auto* entry = show.line.entry(found->first); entry && equals_ascii_ci(entry->name, name)) return true;
  return false;
}

// A cancel from a phone; true when the front end is to hear of it.
bool apply_cancel(const Call& call, const Msg::RequestCancelled& m, const RequestId& id) {
  // The caller has made sure that there is a show.
  std::lock_guard lock(call.show->mutex);
  LineShow& show = call.show->show;
  // Checked first, so that not even its owner can cancel the song now being sung.
  if (show.line.in_progress && show.line.in_progress->song.request_id == id) {
    log("Ignoring cancel for request {}: it is currently playing", m.request_id);
    return false;
  }
  const auto holders = request_holder_names(show, id);
  const bool found = !holders.empty() || show.find_request(id).has_value();
  // The show has nothing to remove for an id it does not know, but the request may still be a
  // pending one, so the front end is told.
  if (!found) return true;
  // A cancel that names nobody could take anyone's song: it is refused like a stranger's.
  if (trim_view(m.singer_name).empty() || !owns_request(show, id, m.singer_name, holders)) {
    log("Denying cancel for request {}: singer_name '{}' does not own it", m.request_id, m.singer_name);
    return false;
  }
  // Removes the song only from the named singer's own queue. If they are an owner without holding
  // it there, the line stays as it is and no update is sent, but the front end still hears of the
  // cancel.
  if (auto singer = show.find_singer_by_name(m.singer_name))
    if (show.line.remove_song(*singer, id).ok()) call.answer_rotation(show);
  return true;
}

void request_cancelled(const Call& call, const Msg::RequestCancelled& m) {
  auto id = RequestId::parse(m.request_id);
  // Only a parsed id and a show give `apply_cancel` something to check; otherwise the event goes
  // out directly.
  if (id && call.show && !apply_cancel(call, m, *id)) return;
  call.emit(kSingerCancelledEvent, {{"request_id", m.request_id}, {"singer_name", m.singer_name}});
}

// Swaps two requests of one singer. The log line is reached when the name is blank, an id does not
// parse, there is no show or the singer is not in it; a swap the show refuses is answered with its
// reason instead. The front end gets no event.
void reorder_queue(const Call& call, const Msg::ReorderQueueRequested& m) {
  auto a = RequestId::parse(m.request_a);
  auto b = RequestId::parse(m.request_b);
  if (!trim_view(m.singer_name).empty() && a && b && call.show) {
    std::lock_guard lock(call.show->mutex);
    if (auto singer = call.show->show.find_singer_by_name(m.singer_name)) {
      if (auto refused = call.show->show.swap_requests(*singer, *a, *b))
        call.answer(protocol::HostMessage::RequestRejected{m.singer_name, "Queue unchanged: " + *refused});
      else
        call.answer_rotation(call.show->show);
      return;
    }
  }
  log("Denying queue reorder for '{}': ownership check failed for {} / {}", m.singer_name, m.request_a, m.request_b);
}

// Only a decline touches the show; an acceptance is just passed on. The event goes out either way,
// even when the decline could not be applied.
void group_invite_response(const Call& call, const Msg::GroupInviteResponse& m) {
  if (!m.accept && call.show)
    if (auto group = RequestId::parse(m.request_id)) {
      std::lock_guard lock(call.show->mutex);
      LineShow& show = call.show->show;
      if (auto singer = show.find_singer_by_name(m.singer_name)) {
        auto left = show.line.leave_group_song(*group, *singer);
        if (left.ok()) {
          // The line is put in order after the singer has left the song and before the update is
          // built, so the server sees the settled line.
          show.line.normalize();
          call.answer_rotation(show);
        } else {
          log("Group decline for {} by {} not applied: {}", m.request_id, m.singer_name, left.error().debug_string());
        }
      }
    }
  call.emit(kGroupInviteResponseEvent,
            {{"request_id", m.request_id}, {"singer_name", m.singer_name}, {"accept", m.accept}});
}

}  // namespace

// These four types must match the list in `handle_server_to_host_message`; one added only here
// would never arrive.
void handle_request_message(const Call& call, protocol::ServerToHostMessage& message) {
  if (const auto* m = message.get_if<Msg::NewRequest>()) new_request(call, *m);
  else if (const auto* m = message.get_if<Msg::RequestCancelled>()) request_cancelled(call, *m);
  else if (const auto* m = message.get_if<Msg::ReorderQueueRequested>()) reorder_queue(call, *m);
  else if (const auto* m = message.get_if<Msg::GroupInviteResponse>()) group_invite_response(call, *m);
}

}  // namespace tunevane::app::link
