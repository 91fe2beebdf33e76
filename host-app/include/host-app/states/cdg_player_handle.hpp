// The CD+G player of the current karaoke song, shared between the audio thread, which
// makes a new one for each song, and the frame renderer, which advances it to the
// position and draws it. Lock `mutex` for every use of `player`.
#pragma once

#include <mutex>
#include <utility>

#include "audio-engine/cdg_player.hpp"

namespace tunevane::app {

class CdgPlayerHandle {
 public:
  explicit CdgPlayerHandle(audio::CdgPlayer p) : player(std::move(p)) {}
  std::mutex mutex;
  audio::CdgPlayer player;
};

}  // namespace tunevane::app
