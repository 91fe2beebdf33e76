// Whether a player is stopped, playing or paused; the byte the status shows.
#pragma once

#include <cstdint>
#include <string_view>

namespace tunevane::audio {

enum class PlayState : uint8_t { Stopped = 0, Playing = 1, Paused = 2 };

// "stopped", "playing", "paused".
constexpr std::string_view play_state_text(PlayState state) {
  switch (state) {
    case PlayState::Playing: return "playing";
    case PlayState::Paused: return "paused";
    case PlayState::Stopped: break;
  }
  return "stopped";
}

}  // namespace tunevane::audio
