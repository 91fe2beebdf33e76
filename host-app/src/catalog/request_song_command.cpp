// get_request_song: which song stands behind one request of the live show, and its
// catalog id when the catalog holds its file.
#include <fmt/format.h>

#include "catalog/request_song.hpp"
#include "catalog_command_parts.hpp"
#include "host-app/catalog_commands.hpp"
#include "host-app/states.hpp"

namespace tunevane::app {
namespace {

using rotation::LineSong;
using rotation::RequestId;

// The result points into the pocket, so it holds only while the deque stays unchanged.
// get_request_song copies the song id out before it releases the show's lock.
const LineSong* find_in_pocket(const std::deque<LineSong>& pocket, const RequestId& id) {
  for (const LineSong& song : pocket)
    if (song.request_id == id) return &song;
  return nullptr;
}

// A block is searched at its own song first, then through the pocket of each seat. A slot that is
// not a block has just the one pocket.
const LineSong* find_in_slot(const rotation::Slot& slot, const RequestId& id) {
  if (slot.is_block()) {
    const rotation::Block& block = slot.as_block();
    if (block.song.request_id == id) return &block.song;
    for (const rotation::LineEntry& seat : block.seats)
      if (const LineSong* song = find_in_pocket(seat.pocket, id)) return song;
    return nullptr;
  }
  return find_in_pocket(slot.as_seat().entry.pocket, id);
}

// Answered for text that does not parse. A well-formed id that nothing in the line carries is no
// error and answers null.
Error invalid_request_id(std::string_view text) {
  return Error{fmt::format(
      "Invalid request_id: `{}` is not a UUID (32 hexadecimal digits, plain or as 8-4-4-4-12 groups, braced or "
      "after \"urn:uuid:\")",
      text)};
}

Outcome get_request_song(CommandCall& call) {
  const std::string& text = call.arg<std::string>("requestId");
  std::optional<RequestId> request_id = RequestId::parse(text);
  if (!request_id) return invalid_request_id(text);

  // One lock at a time: show, song files, then the root's and the path's.
  std::optional<rotation::SongId> song_id;
  {
    auto show = call.state<LineShowState>();
    std::lock_guard lock(show->mutex);
    song_id = find_request_song_id(show->show.line, *request_id);
  }
  if (!song_id) return nullptr;
  const std::string key = song_id->to_string();
  std::optional<SongFileInfo> info;
  {
    auto files = call.state<SongFilesState>();
    std::lock_guard lock(files->mutex);
    if (auto it = files->files.find(key); it != files->files.end()) info = it->second;
  }
  // A song in the line without an entry in the song files also answers null, since title, artist
  // and path all come from that entry.
  if (!info) return nullptr;
  const std::optional<std::string> root =
      current_library_root(*call.state<LibraryWatcherState>(), *call.state<DbState>());

  return with_catalog_connection(*call.state<DbState>(), [&](catalog::Connection& conn) -> Outcome {
    // A song the catalog does not hold still gets its answer, with catalog_id as null.
    TRY_ASSIGN(std::optional<catalog::SongId> catalog_id, catalog::find_request_catalog_id(conn, info->filepath, root));
    nlohmann::ordered_json answer;
    answer["song_id"] = key;
    answer["title"] = info->title;
    answer["artist"] = info->artist;
    answer["filepath"] = info->filepath;
    answer["filename"] = catalog::request_file_name(info->filepath);
    answer["catalog_id"] = catalog_id ? nlohmann::ordered_json(*catalog_id) : nlohmann::ordered_json(nullptr);
    return JsonText{dump_json(answer)};
  });
}

}  // namespace

// The song in progress is checked first, then the slots, the pause queue and the pending groups,
// and the first match wins. The caller must hold the lock that guards the line; the id is returned
// by value and outlives it.
std::optional<rotation::SongId> find_request_song_id(const rotation::Line& line, const RequestId& request_id) {
  if (line.in_progress && line.in_progress->song.request_id == request_id) return line.in_progress->song.song_id;
  for (const std::vector<rotation::Slot>* slots : {&line.slots, &line.pause_queue})
    for (const rotation::Slot& slot : *slots)
      if (const LineSong* song = find_in_slot(slot, request_id)) return song->song_id;
  // A pending group is matched by its own id, not by the request_id of its song.
  for (const rotation::PendingGroup& group : line.pending_groups)
    if (group.id == request_id) return group.song.song_id;
  return std::nullopt;
}

void install_request_song_command(CommandBodies& bodies) { bodies.set_blocking("get_request_song", get_request_song); }

}  // namespace tunevane::app
