// The host's own hand on the turns: a turn marked done without waiting for its song's
// end, the turn a crash interrupted, and the applause shown starting over.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/time.hpp"
#include "host-app/link/rotation_update.hpp"
#include "host-app/persistence/session_codec.hpp"
#include "host-app/requests/request_queue.hpp"
#include "host-app/requests/turn_notices.hpp"
#include "host-app/states.hpp"
#include "show_parts.hpp"

namespace tunevane::app {
namespace {

using rotation::LineShow;

std::vector<std::string> names_of(const LineShow& show, const std::vector<rotation::SingerId>& ids) {
  std::vector<std::string> names;
  for (const rotation::SingerId& id : ids)
    if (std::optional<std::string> name = singer_name(show, id)) names.push_back(std::move(*name));
  return names;
}

bool sung_by_band(const rotation::Line& line, const rotation::Turn& turn) {
  if (!turn.kind.is_group()) return false;
  for (const auto* slots : {&line.slots, &line.pause_queue})
    for (const rotation::Slot& slot : *slots)
      if (slot.is_block() && slot.as_block().id == *turn.kind.group_id) return slot.as_block().band_name.has_value();
  return false;
}

// No history row, no play count, no "song-completed" and no audio stop: the song may
// still be playing while the host moves the show on. The show stays locked until the
// answer is built, so the "next up" it names is the line the phones were sent.
Outcome complete_current(CommandCall& call) {
  auto show_state = call.state<LineShowState>();
  auto server = call.state<LocalServerState>();
  auto files = call.state<SongFilesState>();
  std::lock_guard lock(show_state->mutex);
  LineShow& show = show_state->show;
  std::vector<std::string> names;
  bool was_band = false;
  if (const std::optional<rotation::Turn>& turn = show.line.in_progress) {
    names = names_of(show, turn->performers);
    was_band = sung_by_band(show.line, *turn);
  }
  auto done = show.line.complete_turn();
  if (!done.ok()) return Error{done.error().message()};
  const uint32_t applause = show.record_performed_turn(done->song.song_id, done->performers, utc_now());
  SongFileInfo info;
  {
    std::lock_guard files_lock(files->mutex);
    if (std::optional<SongFileInfo> found = request_file_info(*files, done->song)) info = std::move(*found);
  }
  send_song_completed_notice(*server, names, info.artist, info.title, applause, was_band);
  announce_applause_reset(call.app(), *server);
  push_line_update(*server, show);
  const std::optional<rotation::Turn> next = show.line.next_up();
  if (!next) return std::string("Song completed. No more singers in the rotation.");
  return fmt::format("Song completed. Next up: {}", fmt::join(names_of(show, next->performers), " + "));
}

Outcome get_resumable_turn(CommandCall& call) {
  auto resume = call.state<ResumeState>();
  std::optional<ResumableTurn> turn;
  {
    std::lock_guard lock(resume->mutex);
    turn = resume->turn;
  }
  if (!turn) return nullptr;
  return JsonText{persistence::serialize_resumable_turn(*turn)};
}

Outcome dismiss_resumable_turn(CommandCall& call) {
  auto resume = call.state<ResumeState>();
  std::lock_guard lock(resume->mutex);
  resume->turn.reset();
  return nullptr;
}

// Only what the windows and phones show starts over; the show's own count goes back to
// 0 when the turn completes.
Outcome reset_applause(CommandCall& call) {
  announce_applause_reset(call.app(), *call.state<LocalServerState>());
  return nullptr;
}

}  // namespace

void install_turn_control_commands(CommandBodies& bodies) {
  bodies.set_now("complete_current", complete_current);
  bodies.set_now("get_resumable_turn", get_resumable_turn);
  bodies.set_now("dismiss_resumable_turn", dismiss_resumable_turn);
  bodies.set_now("reset_applause", reset_applause);
}

}  // namespace tunevane::app
