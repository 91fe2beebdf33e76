// The turn-start fade-in: the karaoke master volume raised to the turn's target in 30
// raised-cosine steps, each sent as a volume command to the audio thread, then the target
// exactly. Like every fade it owns the shared fade generation it was started with and
// stops at its next step once another fade (or a volume change) has raised it.
#pragma once

#include <cstdint>
#include <memory>

#include "host-app/playback/command_fades.hpp"
#include "host-app/states/audio_state.hpp"

namespace tunevane::app {

struct VolumeFadeIn {
  Sender<AudioCommand> commands;
  std::shared_ptr<AudioStatusCells> cells;  // its fade_generation decides who is current
  uint64_t expected_generation = 0;
  double duration_secs = 0.0;
  float target = 1.0f;
};

// Runs the fade on the calling thread: step = duration / 30 (at least 1 ms); the first
// step sends 0.27 % of the target one step after the start. Send failures are ignored.
void fade_in(VolumeFadeIn fade, const FadeSleep& sleep);

// The caller's side: a duration of 0 or less sets the target at once; otherwise raises
// the fade generation, which cancels any running fade, and fades in on a detached thread.
// Any thread.
void start_volume_fade_in(AudioState& audio, float target, double duration_secs);

}  // namespace tunevane::app
