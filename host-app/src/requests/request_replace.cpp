// replace_request_song: a new song takes a queued solo song's place in its singer's
// list. All or nothing: every failure after the new song was queued takes it out again.
#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "host-app/link/rotation_update.hpp"
#include "host-app/requests/request_queue.hpp"
#include "host-app/states.hpp"
#include "request_command_parts.hpp"
#include "rotation-engine/line_views.hpp"

namespace tunevane::app {
namespace {

using rotation::LineShow;
using rotation::LineSong;
using rotation::RequestId;
using rotation::SingerId;

std::optional<size_t> pocket_index(const rotation::LineEntry& entry, const RequestId& id) {
  for (size_t i = 0; i < entry.pocket.size(); ++i)
    if (entry.pocket[i].request_id == id) return i;
  return std::nullopt;
}

// The old song's singer and place, or the refusal, in the order the host should hear.
struct OldSong {
  SingerId singer;
  LineSong song;
  size_t position = 0;
};

Result<OldSong> find_old_song(const LineShow& show, const RequestId& old_id) {
  const rotation::Line& line = show.line;
  if (line.in_progress && line.in_progress->song.request_id == old_id)
    return Error{"That song is on the mic \u2014 it can't be replaced"};
  const std::vector<RequestId> groups = rotation::group_waits(line);
  if (std::find(groups.begin(), groups.end(), old_id) != groups.end())
    return Error{"Group songs can't be swapped in place \u2014 remove it and add the new song"};
  auto found = show.find_request(old_id);
  if (!found) return Error{"The song to replace is no longer queued"};
  const rotation::LineEntry* entry = line.entry(found->first);
  if (!entry) return Error{"Singer not found"};
  std::optional<size_t> at = pocket_index(*entry, old_id);
  if (!at) return Error{"Only a singer's own queued songs can be replaced"};
  return OldSong{found->first, *found->second, *at};
}

// Puts the queued new song where the old one stood and takes the old one out; on any
// failure the new song goes again and the old one keeps its place.
Status swap_in(LineShow& show, const OldSong& old, const LineSong& song) {
  rotation::Line& line = show.line;
  auto undo = [&](Error why) -> Status {
    (void)line.remove_song(old.singer, song.request_id);
    return why;
  };
  const rotation::LineEntry* entry = line.entry(old.singer);
  std::optional<size_t> at = entry ? pocket_index(*entry, song.request_id) : std::nullopt;
  if (!at) return undo(Error{"Could not queue the new song"});
  if (auto moved = line.move_song(old.singer, *at, old.position); !moved.ok()) return undo(Error{moved.error().message()});
  if (auto removed = line.remove_song(old.singer, old.song.request_id); !removed.ok())
    return undo(Error{removed.error().message()});
  return ok_status();
}

Outcome replace_request_song(CommandCall& call) {
  const std::string& old_text = call.arg<std::string>("oldRequestId");
  std::optional<RequestId> old_id = RequestId::parse(old_text);
  if (!old_id) return Error{invalid_id_text("request_id", old_text)};
  const SongArgs args = song_args(call);
  TRY_ASSIGN(std::string path, file_front(call, args));

  auto show = call.state<LineShowState>();
  std::lock_guard lock(show->mutex);
  LineShow& s = show->show;
  TRY_ASSIGN(OldSong old, find_old_song(s, *old_id));
  LineSong song = request_song(args.title, args.artist);
  // Refused before anything is registered, so the queued song keeps the file it had.
  if (song.song_id == old.song.song_id) return Error{"That is already the queued song"};
  TRY(queue_solo_request(s, old.singer, song, forced(call)));
  TRY(swap_in(s, old, song));
  register_request_file(*call.state<SongFilesState>(), s, song, path, args.title, args.artist);
  push_line_update(*call.state<LocalServerState>(), s);
  return fmt::format("Replaced {} with {} for {}", old.song.label, args.title, singer_name(s, old.singer).value_or(""));
}

}  // namespace

void install_replace_command(CommandBodies& bodies) { bodies.set_now("replace_request_song", replace_request_song); }

}  // namespace tunevane::app
