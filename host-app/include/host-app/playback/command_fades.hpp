// Volume fades that run beside the audio thread and steer it through its channel, as the
// front end does: 30 raised-cosine steps of at least 1 ms. They move the transient fade
// gain, never the user's master volume, so a fade cut short leaves nothing quieter once
// a new song starts, the user sets the volume, or the player stops. Every fade starter and
// every song start raises the shared fade generation; a fade that finds another value has
// been superseded and ends at its next step without sending anything more, and each of its
// commands carries its generation, so that the audio thread drops one that was already on
// its way.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "host-app/states/audio_state.hpp"

namespace tunevane::app {

inline constexpr int kFadeSteps = 30;

using FadeSleep = std::function<void(std::chrono::duration<double>)>;

struct CommandFade {
  Sender<AudioCommand> commands;
  std::shared_ptr<AudioStatusCells> cells;  // its fade_generation decides who is current
  uint64_t generation = 0;
  double duration_secs = 0.0;
  float base = 1.0f;  // the fade gain a fade-out starts from, or a fade-in reaches
};

// Raises the fade generation and answers a fade that owns it, starting from the gain
// the player applies now.
CommandFade begin_fade(const AudioState& audio, double duration_secs);

// Every way a song starts calls this before its play goes out: whatever fade still runs
// for the song before (a stop, a song sung now, a fade-in over break music) is over.
void end_running_fades(const AudioState& audio);

// These run to their end on the calling thread; `start_*` runs them on a detached one.
// Out: gain down to 0, then Stop, then the gain back at 1.
void fade_out(CommandFade fade, const FadeSleep& sleep);
// Out, then the gain back at 1, then `next` (without crossfade).
void fade_out_then_play(CommandFade fade, AudioCommand::Play next, const FadeSleep& sleep);
// In: gain from 0 up to the base.
void fade_in(CommandFade fade, const FadeSleep& sleep);

FadeSleep system_fade_sleep();
void start_fade_out(CommandFade fade);
void start_fade_out_then_play(CommandFade fade, AudioCommand::Play next);
void start_fade_in(CommandFade fade);

}  // namespace tunevane::app
