// The crossfade between two songs of one player: the old song's sinks go down and the
// new one's up in 50 equal-power steps (sin^2 + cos^2 = 1), on a short-lived thread of
// its own. The accompaniment and the vocal stems of each song move together. Every step
// reads the levels the player applies, so a volume change made meanwhile is kept rather
// than overridden.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "audio-engine/karaoke_player.hpp"
#include "audio-engine/mixer.hpp"
#include "common/channel.hpp"

namespace tunevane::audio {

inline constexpr int kCrossfadeSteps = 50;
inline constexpr double kMaxCrossfadeSecs = 30.0;

// Waits one step. Cancelled meanwhile: how long the old song then takes to fade out.
using CrossfadeWait = std::function<std::optional<Duration>(std::chrono::duration<double>)>;

// The wait of a real crossfade: a message cancels with its fade, the owner dropping its
// end with kChainSwitchFade.
CrossfadeWait cancel_channel_wait(std::shared_ptr<Receiver<CrossfadeCancel>> cancel);

// One sink of a song and the level it plays at once the song is fully in.
struct CrossfadePart {
  std::shared_ptr<Sink> sink;
  std::shared_ptr<const std::atomic<float>> level;
};

struct CrossfadeSinks {
  std::vector<CrossfadePart> incoming;  // the new song's accompaniment, then its stems
  std::vector<CrossfadePart> outgoing;  // the old song's; may be empty
  // Where the old song stood against its full level as the crossfade began: below 1 when
  // a fade had brought it down already, and it goes on down from there.
  float outgoing_share = 1.0f;
  // Where each step leaves the incoming song's share of its levels, so that the owner,
  // setting volumes meanwhile, keeps the new song where the crossfade has it. Optional.
  std::shared_ptr<std::atomic<float>> share = nullptr;
};

// Runs on the calling thread to the end. A cancel leaves the incoming sinks where the last
// step put them and fades the outgoing ones out; they are released either way.
void run_crossfade(const CrossfadeWait& wait, double duration_secs, CrossfadeSinks sinks);

// The sinks of the song a crossfade takes over from.
struct OutgoingSong {
  std::shared_ptr<Sink> main;
  std::shared_ptr<Sink> vocals;
  std::shared_ptr<Sink> vocals2;
};

// Starts `run_crossfade` on a detached thread with a new cancel channel, whose sending end
// the player keeps: from the old song to the sinks the player holds now, which start from
// silence. The old song's sinks now belong to that thread.
void start_crossfade(KaraokePlayer& player, double duration_secs, OutgoingSong outgoing);

}  // namespace tunevane::audio
