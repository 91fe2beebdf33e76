/*
 * Fades the karaoke output by sending the audio thread one gain step after another along a half
 * cosine, from a detached thread. begin_fade takes a new number from the shared generation
 * counter, and the fade gives up once the counter has moved on. The commands it sends carry that
 * number, so the audio thread can still drop one that was queued before the takeover.
 */
#include "host-app/playback/command_fades.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

namespace tunevane::app {
namespace {

constexpr float kPi = 3.1415927f;

bool superseded(const CommandFade& fade) {
  return fade.cells->fade_generation.load(std::memory_order_relaxed) != fade.generation;
}

// The 30 steps; false when a newer fade or a volume change took over.
template <typename GainAt>
bool run_steps(CommandFade& fade, const FadeSleep& sleep, GainAt gain_at) {
  // A 3 s fade sleeps 0.1 s per step; a zero duration still waits 1 ms each time.
  const std::chrono::duration<double> step(std::max(fade.duration_secs / kFadeSteps, 0.001));
  for (int i = 1; i <= kFadeSteps; ++i) {
    sleep(step);
    if (superseded(fade)) return false;
    (void)fade.commands.send(AudioCommand::SetFadeGain{gain_at(static_cast<float>(i) / kFadeSteps), fade.generation});
  }
  // A takeover after the last step's check must also keep the caller from sending its Stop or
  // Play.
  return !superseded(fade);
}

// From a base of 0.8 the gain passes 0.4 halfway and ends at 0.
bool fade_down(CommandFade& fade, const FadeSleep& sleep) {
  return run_steps(fade, sleep, [&](float x) { return fade.base * (1.0f + std::cos(kPi * x)) / 2.0f; });
}

}  // namespace

void end_running_fades(const AudioState& audio) {
  if (audio.cells) audio.cells->fade_generation.fetch_add(1);
}

CommandFade begin_fade(const AudioState& audio, double duration_secs) {
  // fetch_add returns the old count: from 4 the counter goes to 5, and so must this fade's number.
  const uint64_t generation = audio.cells->fade_generation.fetch_add(1) + 1;
  return CommandFade{audio.commands, audio.cells, generation, duration_secs, audio.cells->fade_gain.get()};
}

void fade_out(CommandFade fade, const FadeSleep& sleep) {
  if (!fade_down(fade, sleep)) return;
  (void)fade.commands.send(AudioCommand::Stop{fade.generation});
  (void)fade.commands.send(AudioCommand::SetFadeGain{1.0f, fade.generation});
}

void fade_out_then_play(CommandFade fade, AudioCommand::Play next, const FadeSleep& sleep) {
  if (!fade_down(fade, sleep)) return;
  (void)fade.commands.send(AudioCommand::SetFadeGain{1.0f, fade.generation});
  next.crossfade_secs = 0.0;
  next.preview = false;
  next.fade = fade.generation;
  (void)fade.commands.send(std::move(next));
}

// The base is the level to reach, so begin_fade must read it before the gain is lowered: a base of
// 0 keeps every step silent.
void fade_in(CommandFade fade, const FadeSleep& sleep) {
  (void)run_steps(fade, sleep, [&](float x) { return fade.base * (1.0f - std::cos(kPi * x)) / 2.0f; });
}

FadeSleep system_fade_sleep() {
  return [](std::chrono::duration<double> d) { std::this_thread::sleep_for(d); };
}

void start_fade_out(CommandFade fade) {
  std::thread([fade = std::move(fade)]() mutable { fade_out(std::move(fade), system_fade_sleep()); }).detach();
}

void start_fade_out_then_play(CommandFade fade, AudioCommand::Play next) {
  std::thread([fade = std::move(fade), next = std::move(next)]() mutable {
    fade_out_then_play(std::move(fade), std::move(next), system_fade_sleep());
  }).detach();
}

void start_fade_in(CommandFade fade) {
  std::thread([fade = std::move(fade)]() mutable { fade_in(std::move(fade), system_fade_sleep()); }).detach();
}

}  // namespace tunevane::app
