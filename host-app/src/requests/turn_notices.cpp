/*
 * Sends turn news to the host links and the window: song playing, song completed, applause back to
 * zero and the updated line. Each link message is handed to `send_to_host_links` as a function
 * that builds it. The code also turns the result of starting a turn into the JSON a command
 * returns.
 */
#include "host-app/requests/turn_notices.hpp"

#include <mutex>

#include "common/json_writer.hpp"
#include "host-app/event_names.hpp"
#include "host-app/link/host_links.hpp"
#include "host-app/link/rotation_update.hpp"
#include "host-app/states.hpp"

namespace tunevane::app {
namespace {

// The completed notice carries the final applause, so it goes out before the reset to 0. A missing
// applause count is sent as 0 and a missing band flag as false.
Outcome broadcast_song_completed(CommandCall& call) {
  auto server = call.state<LocalServerState>();
  send_song_completed_notice(*server, call.arg<std::vector<std::string>>("singerNames"), call.arg<std::string>("artist"),
                             call.arg<std::string>("title"), call.optional_arg<uint32_t>("applause").value_or(0),
                             call.optional_arg<bool>("wasBand").value_or(false));
  {
    auto show = call.state<LineShowState>();
    // The lock covers reading the show for the update and ends with this block, before the
    // applause reset is announced.
    std::lock_guard lock(show->mutex);
    push_line_update(*server, show->show);
  }
  announce_applause_reset(call.app(), *server);
  return nullptr;
}

}  // namespace

void send_song_playing(LocalServerState& server, const std::string& singer_name, const std::string& song_title) {
  send_to_host_links(server, [&] { return protocol::HostMessage::SongPlaying{singer_name, song_title}; });
}

void send_song_completed_notice(LocalServerState& server, const std::vector<std::string>& singer_names,
                                const std::string& artist, const std::string& title, uint32_t applause, bool was_band) {
  send_to_host_links(server, [&] {
    return protocol::HostMessage::SongCompleted{singer_names, artist, title, applause, was_band};
  });
}

// Announces the zero only; it does not touch the count kept in the show, which
// `start_turn_playback` clears itself under the show lock.
void announce_applause_reset(App& app, LocalServerState& server) {
  app.emit_json_text(kApplauseCountEvent, "0");
  send_to_host_links(server, [] { return protocol::HostMessage::ApplauseTotal{0}; });
}

// A failed start passes its error text through, and nothing is written. Without a file, the title
// is the queued song's label and the artist is empty, as `start_turn_playback` fills them.
Outcome now_playing_payload(Result<rotation::NowPlaying> result) {
  if (!result.ok()) return Error{result.error()};
  const rotation::NowPlaying& now = *result;
  JsonWriter w(256);
  w.begin_object();
  w.key("singer_names").begin_array();
  for (const auto& name : now.singer_names) w.string_value(name);
  w.end_array();
  w.key("song_title").string_value(now.song_title);
  w.key("song_artist").string_value(now.song_artist);
  w.key("is_group").bool_value(now.is_group);
  w.key("has_file").bool_value(now.has_file);
  w.end_object();
  return JsonText{w.take()};
}

void install_turn_notice_commands(CommandBodies& bodies) {
  bodies.set_now("broadcast_song_completed", broadcast_song_completed);
}

}  // namespace tunevane::app
