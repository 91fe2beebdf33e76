// The crossfade between two songs of one player: the old song's sink goes down and the
// new one's up in 50 equal-power steps (sin^2 + cos^2 = 1), on a short-lived thread of
// its own. It reads the player's applied master volume at every step, so a volume change
// made meanwhile is kept rather than overridden.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "audio-engine/karaoke_player.hpp"
#include "audio-engine/mixer.hpp"
#include "common/channel.hpp"

namespace tunevane::audio {

inline constexpr int kCrossfadeSteps = 50;
inline constexpr double kMaxCrossfadeSecs = 30.0;

// Waits one step; true when the crossfade was cancelled meanwhile.
using CrossfadeWait = std::function<bool(std::chrono::duration<double>)>;

// The wait of a real crossfade: a message, or the owner dropping its end, cancels.
CrossfadeWait cancel_channel_wait(std::shared_ptr<Receiver<CrossfadeCancel>> cancel);

struct CrossfadeSinks {
  std::shared_ptr<Sink> incoming;
  std::shared_ptr<Sink> outgoing;  // may be null
  // The level both ends are measured against, read at every step.
  std::shared_ptr<const std::atomic<float>> master;
  // Where each step leaves the incoming sink's share of `master`, so that the owner,
  // setting volumes meanwhile, keeps the new song where the crossfade has it. Optional.
  std::shared_ptr<std::atomic<float>> share = nullptr;
};

// Runs on the calling thread to the end. A cancel leaves the incoming sink where the last
// step put it; the outgoing sink is released either way.
void run_crossfade(const CrossfadeWait& wait, double duration_secs, CrossfadeSinks sinks);

// Starts `run_crossfade` on a detached thread with a new cancel channel, whose sending end
// the player keeps; the old main sink now belongs to that thread.
void start_crossfade(KaraokePlayer& player, double duration_secs, std::shared_ptr<Sink> incoming,
                     std::shared_ptr<Sink> outgoing);

}  // namespace tunevane::audio
