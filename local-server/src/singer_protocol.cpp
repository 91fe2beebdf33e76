/*
 * Cuts the host's full rotation snapshot down to what hosts and what singers receive. The break
 * music and host slots go only into the host message; the singer queues, tip methods, theme and
 * similar display fields go only into the singer message.
 */
#include "local-server/singer_protocol.hpp"

namespace tunevane::protocol {

// Takes the snapshot by value and moves its strings and lists out, so a caller that still needs
// the snapshot must pass a copy.
ServerToHostMessage::RotationState rotation_state_for_hosts(HostMessage::RotationUpdate snapshot) {
  ServerToHostMessage::RotationState state;
  state.line = std::move(snapshot.line);
  state.pause_queue = std::move(snapshot.pause_queue);
  state.is_playing = snapshot.is_playing;
  state.is_break_playing = snapshot.is_break_playing;
  state.current_break_track = std::move(snapshot.current_break_track);
  state.host_slots = std::move(snapshot.host_slots);
  return state;
}

// Copies from a const reference, so the same snapshot can still be handed on afterwards.
ServerToSingerMessage::RotationUpdate rotation_update_for_singers(const HostMessage::RotationUpdate& snapshot) {
  ServerToSingerMessage::RotationUpdate update;
  update.line = snapshot.line;
  update.pause_queue = snapshot.pause_queue;
  update.is_playing = snapshot.is_playing;
  update.singer_queues = snapshot.singer_queues;
  update.show_applause = snapshot.show_applause;
  update.hidden_avatar_accounts = snapshot.hidden_avatar_accounts;
  update.on_deck_message = snapshot.on_deck_message;
  update.tip_methods = snapshot.tip_methods;
  update.kj_name = snapshot.kj_name;
  update.max_singers = snapshot.max_singers;
  update.kj_tip_message = snapshot.kj_tip_message;
  update.theme = snapshot.theme;
  return update;
}

}  // namespace tunevane::protocol
