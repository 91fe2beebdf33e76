/*
 * Fades one song out while the next fades in, on a thread of its own. start_crossfade gathers the
 * sinks of both songs, silences the new ones and starts the thread; run_crossfade then moves the
 * volumes step by step. Between steps it waits on the cancel channel, so a cut takes effect
 * without waiting out the step.
 */
#include "audio-engine/crossfade.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

namespace tunevane::audio {

CrossfadeWait cancel_channel_wait(std::shared_ptr<Receiver<CrossfadeCancel>> cancel) {
  return [cancel = std::move(cancel)](std::chrono::duration<double> step) -> std::optional<Duration> {
    RecvResult<CrossfadeCancel> got = cancel->recv_for(step);
    // A timeout is the normal case: the step has passed and the fade goes on. Any result but a
    // timeout or a message cuts the fade too, with kChainSwitchFade as the glide.
    if (got.status == RecvStatus::Timeout) return std::nullopt;
    return got.status == RecvStatus::Received ? got.value->finish : kChainSwitchFade;
  };
}

void run_crossfade(const CrossfadeWait& wait, double duration_secs, CrossfadeSinks sinks) {
  constexpr float kHalfPi = 1.5707964f;
  const std::chrono::duration<double> step(std::max(duration_secs, 0.0) / kCrossfadeSteps);
  std::optional<Duration> cancelled;
  for (int f = 1; f <= kCrossfadeSteps && !cancelled; ++f) {
    if ((cancelled = wait(step))) break;
    // Cosine down and sine up keep the summed power level: halfway both are about 0.71, whose
    // squares add up to 1. The levels are read afresh at each step, so volume changes made during
    // the fade are heard.
    const float angle = std::min(static_cast<float>(f) / kCrossfadeSteps, 1.0f) * kHalfPi;
    const float down = std::cos(angle) * sinks.outgoing_share;
    for (const CrossfadePart& part : sinks.outgoing) part.sink->set_volume(down * part.level->load(std::memory_order_relaxed));
    if (sinks.share) sinks.share->store(std::sin(angle), std::memory_order_relaxed);
    for (const CrossfadePart& part : sinks.incoming)
      part.sink->set_volume(std::sin(angle) * part.level->load(std::memory_order_relaxed));
  }
  if (!cancelled) {
    if (sinks.share) sinks.share->store(1.0f, std::memory_order_relaxed);
    for (const CrossfadePart& part : sinks.incoming) part.sink->set_volume(part.level->load(std::memory_order_relaxed));
  }
  // The last holder of the old song's sinks ends them; cut short, they glide out, as a
  // cut at their level would click.
  for (const CrossfadePart& part : sinks.outgoing) {
    if (cancelled) part.sink->fade_out_and_stop(*cancelled);
    else part.sink->stop();
  }
}

void start_crossfade(KaraokePlayer& player, double duration_secs, OutgoingSong outgoing) {
  auto [tx, rx] = make_bounded_channel<CrossfadeCancel>(1);
  player.crossfade_cancel = std::move(tx);
  CrossfadeSinks sinks;
  const float full = player.main_level();
  // A song still fading in goes out from the level it had reached: volume 0.3 at a main level of
  // 0.6 gives a share of 0.5. Must run before outgoing.main is moved away below.
  if (outgoing.main && full > 0.0f) sinks.outgoing_share = std::min(outgoing.main->volume() / full, 1.0f);
  auto add = [](std::vector<CrossfadePart>& parts, std::shared_ptr<Sink> sink, const std::shared_ptr<std::atomic<float>>& level) {
    if (sink) parts.push_back({std::move(sink), level});
  };
  add(sinks.outgoing, std::move(outgoing.main), player.applied_master);
  add(sinks.outgoing, std::move(outgoing.vocals), player.applied_vocals);
  add(sinks.outgoing, std::move(outgoing.vocals2), player.applied_vocals2);
  add(sinks.incoming, player.main_sink, player.applied_master);
  add(sinks.incoming, player.stem_sink1, player.applied_vocals);
  add(sinks.incoming, player.stem_sink2, player.applied_vocals2);
  // The new song starts from silence; until the first step it stays there, whatever
  // volumes the owner sets meanwhile.
  player.crossfade_share = std::make_shared<std::atomic<float>>(0.0f);
  sinks.share = player.crossfade_share;
  for (const CrossfadePart& part : sinks.incoming) part.sink->set_volume(0.0f);
  // The thread takes its sinks and channel by value and keeps no reference to player.
  std::thread([wait = cancel_channel_wait(std::make_shared<Receiver<CrossfadeCancel>>(std::move(rx))),
               duration_secs, sinks = std::move(sinks)]() mutable {
    run_crossfade(wait, duration_secs, std::move(sinks));
  }).detach();
}

}  // namespace tunevane::audio
