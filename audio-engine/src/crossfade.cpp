#include "audio-engine/crossfade.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

namespace tunevane::audio {

CrossfadeWait cancel_channel_wait(std::shared_ptr<Receiver<CrossfadeCancel>> cancel) {
  return [cancel = std::move(cancel)](std::chrono::duration<double> step) {
    return cancel->recv_for(step).status != RecvStatus::Timeout;
  };
}

void run_crossfade(const CrossfadeWait& wait, double duration_secs, CrossfadeSinks sinks) {
  constexpr float kHalfPi = 1.5707964f;
  const std::chrono::duration<double> step(std::max(duration_secs, 0.0) / kCrossfadeSteps);
  bool cancelled = false;
  for (int f = 1; f <= kCrossfadeSteps && !cancelled; ++f) {
    if (wait(step)) {
      cancelled = true;
      break;
    }
    const float master = sinks.master->load(std::memory_order_relaxed);
    const float angle = std::min(static_cast<float>(f) / kCrossfadeSteps, 1.0f) * kHalfPi;
    if (sinks.outgoing) sinks.outgoing->set_volume(std::cos(angle) * master);
    if (sinks.share) sinks.share->store(std::sin(angle), std::memory_order_relaxed);
    sinks.incoming->set_volume(std::sin(angle) * master);
  }
  if (!cancelled) {
    if (sinks.share) sinks.share->store(1.0f, std::memory_order_relaxed);
    sinks.incoming->set_volume(sinks.master->load(std::memory_order_relaxed));
  }
  // The last holder of the old song's sink stops it.
  if (sinks.outgoing) sinks.outgoing->stop();
}

void start_crossfade(KaraokePlayer& player, double duration_secs, std::shared_ptr<Sink> incoming,
                     std::shared_ptr<Sink> outgoing) {
  auto [tx, rx] = make_bounded_channel<CrossfadeCancel>(1);
  player.crossfade_cancel = std::move(tx);
  // The new song starts from silence; until the first step it stays there, whatever
  // volumes the owner sets meanwhile.
  player.crossfade_share = std::make_shared<std::atomic<float>>(0.0f);
  incoming->set_volume(0.0f);
  CrossfadeSinks sinks{std::move(incoming), std::move(outgoing), player.applied_master, player.crossfade_share};
  std::thread([wait = cancel_channel_wait(std::make_shared<Receiver<CrossfadeCancel>>(std::move(rx))),
               duration_secs, sinks = std::move(sinks)]() mutable {
    run_crossfade(wait, duration_secs, std::move(sinks));
  }).detach();
}

}  // namespace tunevane::audio
