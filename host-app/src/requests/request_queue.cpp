/*
 * Builds song requests, checks them against the show's rules, queues them in the rotation line and
 * remembers which audio file belongs to which request. A command makes a song with request_song,
 * queues it through the solo or the group path, and registers its file once the line has accepted
 * it. The functions that take a LineShow do not lock it, so the caller holds the show's lock
 * across the whole sequence. The song-file maps and the database path have mutexes of their own.
 * The remaining helpers turn line state into names, spot numbers and error texts, send notices to
 * the host links and log a singer's visit.
 */
#include "host-app/requests/request_queue.hpp"

#include <fmt/format.h>

#include <mutex>
#include <set>

#include "catalog/library_paths.hpp"
#include "catalog/sqlite.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "host-app/history/performance_history.hpp"
#include "host-app/link/host_links.hpp"

namespace tunevane::app {

using rotation::LineError;
using rotation::LineShow;
using rotation::LineSong;

// The song id is derived from artist and title, so asking for the same pair again gives the same
// song id under a new random request id. The block list and the duplicate check compare song ids;
// queue edits and file lookups go by request id.
LineSong request_song(const std::string& title, const std::string& artist) {
  return LineSong{rotation::RequestId::random(), rotation::SongId(catalog::song_key_uuid(artist, title)),
                  fmt::format("{} - {}", artist, title)};
}

namespace {

// Every request the line still holds: queued in a pocket, sung by a group block, waiting
// for its group, or on stage.
std::set<std::string> live_request_ids(const LineShow& show) {
  std::set<std::string> ids;
  const rotation::Line& line = show.line;
  if (line.in_progress) ids.insert(line.in_progress->song.request_id.to_string());
  for (const rotation::PendingGroup& group : line.pending_groups) {
    // A pending group is known by its own id as well as by its song's request id. Both count as
    // live, so a file stored under either one survives the pruning in register_request_file.
    ids.insert(group.id.to_string());
    ids.insert(group.song.request_id.to_string());
  }
  for (const auto* list : {&line.slots, &line.pause_queue, &line.idle_singers})
    for (const rotation::Slot& slot : *list) {
      if (slot.is_block()) ids.insert(slot.as_block().song.request_id.to_string());
      for (const rotation::LineEntry& entry : slot.entries())
        for (const LineSong& queued : entry.pocket) ids.insert(queued.request_id.to_string());
    }
  return ids;
}

}  // namespace

// Call this after the song is in the line and with the show's lock held, since the live ids are
// read from the show before files.mutex is taken.
void register_request_file(SongFilesState& files, const LineShow& show, const LineSong& song,
                           const std::string& path, const std::string& title, const std::string& artist) {
  SongFileInfo info{path, title, artist};
  const std::set<std::string> live = live_request_ids(show);
  std::lock_guard lock(files.mutex);
  files.files[song.song_id.to_string()] = info;
  // Drops files of requests that have left the line, so the map doesn't grow all night. With r1
  // and r2 stored and r2 and r3 live, registering r3 removes r1 and leaves r2 and r3. The new
  // entry is added after the pruning, so it stays whatever the live set says.
  std::erase_if(files.request_files, [&](const auto& entry) { return !live.contains(entry.first); });
  files.request_files[song.request_id.to_string()] = std::move(info);
}

// The request's own file wins; the file last registered for the same song is the fallback. No lock
// is taken here, so the caller must hold files.mutex.
std::optional<SongFileInfo> request_file_info(const SongFilesState& files, const LineSong& song) {
  if (auto it = files.request_files.find(song.request_id.to_string()); it != files.request_files.end())
    return it->second;
  if (auto it = files.files.find(song.song_id.to_string()); it != files.files.end()) return it->second;
  return std::nullopt;
}

bool is_song_blocked(const LineShow& show, const rotation::SongId& song) {
  return show.blocked_songs.contains(song.to_string());
}

// Force lifts the duplicate policy but not the block list, which is why the blocked check comes
// first and ignores the flag.
Status check_request_allowed(const LineShow& show, const LineSong& song, bool force) {
  if (is_song_blocked(show, song.song_id))
    return Error{fmt::format("\"{}\" is on this gig's blocked-song list and can't be added", song.label)};
  if (!force && show.is_duplicate_song(song.song_id))
    return Error{fmt::format("\"{}\" has already been performed or is queued tonight (duplicate policy)", song.label)};
  return ok_status();
}

Status queue_solo_request(LineShow& show, const rotation::SingerId& singer, LineSong song, bool force) {
  TRY(check_request_allowed(show, song, force));
  return show.line.queue_song(singer, std::move(song)).to_result();
}

Result<rotation::RequestId> queue_group_or_solo(LineShow& show, const std::string& key,
                                               const std::vector<rotation::SingerId>& members, LineSong song,
                                               std::optional<std::string> band_name, bool force) {
  const auto& deliveries = show.line.incoming_order.deliveries;
  // A delivery already approved under this key answers with its earlier request id. This has to
  // come before the check below: the song is queued by then, and a repeated delivery would be
  // refused as a duplicate of itself.
  if (auto it = deliveries.find(key); it != deliveries.end() && it->second.approved) return it->second.request_id;
  TRY(check_request_allowed(show, song, force));
  return show.line.place_incoming_request(key, members, std::move(song), std::move(band_name)).to_result();
}

std::optional<std::string> singer_name(const LineShow& show, const rotation::SingerId& singer) {
  const rotation::LineEntry* entry = show.line.entry(singer);
  return entry ? std::optional<std::string>(entry->name) : std::nullopt;
}

std::string group_song_error_text(const LineShow& show, const LineError& error) {
  auto name = [&] { return error.singer() ? singer_name(show, *error.singer()).value_or("A singer") : "A singer"; };
  switch (error.kind()) {
    case LineError::Kind::AlreadyInGroup: return fmt::format("{} already has a pending group song", name());
    case LineError::Kind::MemberPaused: return fmt::format("{} is paused \u2014 unpause them first", name());
    default: return error.message();
  }
}

// Spots count from 1, so a singer in slots[0] gets 1. Zero means that no slot holds the singer, as
// for someone who is only in the pause queue or idle.
uint32_t spot_number(const rotation::Line& line, const rotation::SingerId& singer) {
  for (size_t i = 0; i < line.slots.size(); ++i)
    if (line.slots[i].holds(singer)) return static_cast<uint32_t>(i + 1);
  return 0;
}

void send_request_notice(LocalServerState& server, const std::string& singer_name, const std::string& request_id,
                         uint32_t spot) {
  send_to_host_links(server, [&] {
    return protocol::HostMessage::RequestConfirmed{singer_name, request_id, spot};
  });
}

void send_group_invites(LocalServerState& server, const std::string& request_id, const std::string& song_title,
                        const std::string& requester, const std::vector<std::string>& members) {
  send_to_host_links(server, [&] {
    return protocol::HostMessage::SendGroupInvites{request_id, song_title, requester, members};
  });
}

// Failures are logged and not returned, so a database fault can't undo the command that called
// this. The database mutex is held just long enough to copy the path; the write runs on a
// connection of its own.
void record_singer_visit(DbState& db, const std::string& name) {
  std::string path;
  {
    std::lock_guard lock(db.mutex());
    path = db.path();
  }
  auto fail = [&](const std::string& why) { log("Failed to record singer visit for '{}': {}", name, why); };
  Result<catalog::Connection> conn = catalog::Connection::open(path);
  if (!conn.ok()) return fail(conn.error());
  Status table = ensure_singer_log_table(*conn);
  if (!table.ok()) return fail(table.error());
  Result<catalog::Statement> insert = conn->prepare(
      "INSERT INTO singer_log (name, last_seen) VALUES (?1, datetime('now')) "
      "ON CONFLICT(name) DO UPDATE SET last_seen = excluded.last_seen, times_seen = times_seen + 1");
  if (!insert.ok()) return fail(insert.error());
  // The name is trimmed so that " Sam" and "Sam" share one row. A repeat visit hits the name
  // conflict and raises times_seen by one.
  insert->bind(1, trim(name));
  Status ran = insert->run();
  if (!ran.ok()) fail(ran.error());
}

}  // namespace tunevane::app
