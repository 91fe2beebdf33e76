/*
 * Raises the volume to a target along a half cosine on a detached thread. Each fade takes a new
 * generation number, and an older one stops sending once it sees the number has moved on.
 */
#include "host-app/playback/volume_fade_in.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

namespace tunevane::app {
namespace {

constexpr float kPi = 3.14159265f;

bool current(const VolumeFadeIn& fade) { return fade.cells->fade_generation.load() == fade.expected_generation; }

}  // namespace

void fade_in(VolumeFadeIn fade, const FadeSleep& sleep) {
  // At least a millisecond per step, however short the fade.
  const std::chrono::duration<double> step(std::max(fade.duration_secs / kFadeSteps, 0.001));
  for (int i = 1; i <= kFadeSteps; ++i) {
    sleep(step);
    if (!current(fade)) return;
    // Halfway, x is 0.5 and the cosine is 0, so a target of 0.8 gives 0.4.
    const float x = static_cast<float>(i) / static_cast<float>(kFadeSteps);
    (void)fade.commands.send(AudioCommand::SetVolume{fade.target * 0.5f * (1.0f - std::cos(kPi * x))});
  }
  // The curve's last step is the target only to rounding; the volume the turn keeps is exact.
  if (current(fade)) (void)fade.commands.send(AudioCommand::SetVolume{fade.target});
}

void start_volume_fade_in(AudioState& audio, float target, double duration_secs) {
  // Written as a negation so that NaN, like zero or less, sets the volume at once.
  if (!(duration_secs > 0.0)) {
    (void)audio.commands.send(AudioCommand::SetVolume{target});
    return;
  }
  // fetch_add returns the old number, so 7 becomes 8 and this fade owns 8.
  const uint64_t generation = audio.cells->fade_generation.fetch_add(1) + 1;
  VolumeFadeIn fade{audio.commands, audio.cells, generation, duration_secs, target};
  std::thread([fade = std::move(fade)]() mutable { fade_in(std::move(fade), system_fade_sleep()); }).detach();
}

}  // namespace tunevane::app
