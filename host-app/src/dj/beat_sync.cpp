/*
 * Matches one deck's tempo and beat phase to the other's, and carries out stepped crossfader
 * sweeps and master fade-outs. A fade holds the generation number it was started with and gives up
 * once the shared counter has moved on. The master fade also keeps the gain to restore in
 * master_fade_saved_gain, guarded by master_fade_mutex. Where both locks are needed, that mutex is
 * taken before engine_mutex.
 */
#include "host-app/dj/beat_sync.hpp"

#include <chrono>
#include <cmath>

#include "host-app/dj/dj_host.hpp"

namespace tunevane::app {
namespace {

using namespace std::chrono_literals;
constexpr float kPi32 = 3.1415927f;
constexpr int kSteps = 30;
// A long step is slept in slices, so that a superseded fade ends soon after the change.
constexpr auto kSlice = 100ms;
// Decks already this close in phase are left where they are: a seek costs a few
// milliseconds of fade, which is heard, and a shift this small is not.
constexpr double kLeastShiftSecs = 0.001;

// A grid set by hand needs no confidence value; otherwise at least 0.18 is required. The negated
// comparison also turns away a NaN interval.
bool reliable(const dj::DeckSnapshot& d) {
  if (!d.track || !d.track->beat_interval_secs || !(*d.track->beat_interval_secs > 0)) return false;
  return d.track->grid_manual || (d.track->bpm_confidence && *d.track->bpm_confidence >= 0.18f);
}

// Position within the beat as a fraction. With anchor 0.1 and interval 0.5, position 1.35 gives
// 2.5 beats, so 0.5; position 0 gives -0.2, which is wrapped to 0.8. Call reliable first, since
// the track and its interval are read unchecked.
double phase_of(const dj::DeckSnapshot& d) {
  const double p = std::fmod((d.position_secs - d.track->beat_anchor_secs.value_or(0.0)) / *d.track->beat_interval_secs, 1.0);
  return p < 0 ? p + 1.0 : p;
}

// False when the generation moved while sleeping.
bool sleep_step(DjHostState& dj, std::chrono::steady_clock::duration step, const std::atomic<std::uint64_t>& gen,
                std::uint64_t mine) {
  while (step > std::chrono::steady_clock::duration::zero()) {
    const auto slice = std::min<std::chrono::steady_clock::duration>(step, kSlice);
    dj.clock.sleep(slice);
    step -= slice;
    if (gen.load() != mine) return false;
  }
  // Covers a step of zero length, where the loop never looked at the generation.
  return gen.load() == mine;
}

// Without an engine the command is dropped, and a send error is ignored, so a fade runs on to its
// last step either way.
void send_locked(DjHostState& dj, dj::EngineCommand command) {
  std::lock_guard lock(dj.engine_mutex);
  if (dj.engine) (void)dj.engine->send(std::move(command));
}

}  // namespace

Result<BeatSync> beat_sync_deck(DjEngineHandle& engine, std::uint8_t deck) {
  const dj::EngineSnapshot snap = engine.snapshot();
  const dj::DeckSnapshot& d = snap.decks[deck & 1];
  // The low bit picks the deck and flipping it picks the other one, which serves as master.
  const dj::DeckSnapshot& m = snap.decks[(deck & 1) ^ 1];
  if (!d.track || !m.track) return Error{"Load both decks to sync"};
  if (!reliable(m)) return Error{"Master deck has no reliable beatgrid"};
  if (!reliable(d)) return Error{"This deck has no reliable beatgrid"};
  // A master with beats 0.5 s apart at rate 1.25 is heard every 0.4 s, so a deck with beats 0.48 s
  // apart needs rate 1.2. The range test is negated so that NaN fails it too.
  const double rate = *d.track->beat_interval_secs / (*m.track->beat_interval_secs / static_cast<double>(m.rate));
  if (!(rate >= 0.5 && rate <= 2.0)) return Error{"Tempo difference too large to sync"};
  BeatSync result{static_cast<float>(rate), 0.0};
  if (auto err = engine.send(dj::engine_cmd::ForDeck{deck, dj::deck_cmd::SetRate{result.new_rate}}))
    return Error{dj::engine_error_text(*err)};
  if (d.state == dj::DeckPlayState::playing && m.state == dj::DeckPlayState::playing) {
    // The difference is wrapped to the shorter way round: master 0.1 and deck 0.9 give -0.8, which
    // becomes 0.2, a seek of 0.1 s forward at a 0.5 s interval.
    double diff = phase_of(m) - phase_of(d);
    if (diff >= 0.5) diff -= 1.0;
    else if (diff < -0.5) diff += 1.0;
    result.shift_secs = diff * *d.track->beat_interval_secs;
    if (std::fabs(result.shift_secs) < kLeastShiftSecs) return result;
    if (auto err = engine.send(dj::engine_cmd::ForDeck{deck, dj::deck_cmd::SeekBy{result.shift_secs}}))
      return Error{dj::engine_error_text(*err)};
  }
  return result;
}

void crossfader_sweep_thread(CrossfaderSweep sweep) {
  const auto step = fade_step(sweep.fade_secs);
  for (int i = 1; i <= kSteps; ++i) {
    if (!sleep_step(*sweep.dj, step, sweep.dj->crossfader_fade_generation, sweep.generation)) return;
    // The cosine eases both ends: step 10 of 30 has covered a quarter of the way, step 15 half.
    // The last step sends the target itself, free of rounding.
    const float value = i == kSteps ? sweep.target
                                    : sweep.start + (sweep.target - sweep.start) *
                                                        (1.0f - std::cos(static_cast<float>(i) * kPi32 / kSteps)) / 2.0f;
    send_locked(*sweep.dj, dj::engine_cmd::SetCrossfader{value});
  }
}

void master_fade_out_thread(MasterFadeOut fade) {
  const auto step = fade_step(fade.fade_secs);
  for (int i = 1; i <= kSteps; ++i) {
    if (!sleep_step(*fade.dj, step, fade.dj->master_fade_generation, fade.generation)) return;
    const float gain = i == kSteps ? 0.0f
                                   : fade.restore_gain * (1.0f + std::cos(static_cast<float>(i) * kPi32 / kSteps)) / 2.0f;
    send_locked(*fade.dj, dj::engine_cmd::SetMasterGain{gain});
  }
  // Checked under the fade lock: music that starts now either ends this fade first or
  // starts after its pause.
  std::lock_guard fade_lock(fade.dj->master_fade_mutex);
  // The pause goes out before the gain is restored; the other way round the decks would be heard
  // at full level again. The saved gain is cleared because this fade restores it itself.
  if (fade.dj->master_fade_generation.load() != fade.generation) return;
  fade.dj->master_fade_saved_gain.reset();
  std::lock_guard lock(fade.dj->engine_mutex);
  if (!fade.dj->engine) return;
  (void)fade.dj->engine->send(dj::engine_cmd::PauseAll{});
  (void)fade.dj->engine->send(dj::engine_cmd::SetMasterGain{fade.restore_gain});
}

// A claim made during a running fade sees a gain already lowered, so the saved one wins: a fade
// from 0.8 that has reached 0.4 still restores 0.8. Raising the generation ends the older fade.
MasterFadeOut claim_master_fade_out(const std::shared_ptr<DjHostState>& dj, double fade_secs, float current_gain) {
  std::lock_guard lock(dj->master_fade_mutex);
  const float gain = dj->master_fade_saved_gain.value_or(current_gain);
  dj->master_fade_saved_gain = gain;
  return MasterFadeOut{dj, fade_secs, dj->master_fade_generation.fetch_add(1) + 1, gain};
}

// Raising the generation stops the fade, and the saved gain is put back so that the new music is
// not left at a half-faded level.
void end_master_fade_for_new_music(DjHostState& dj) {
  std::lock_guard lock(dj.master_fade_mutex);
  dj.master_fade_generation.fetch_add(1);
  if (!dj.master_fade_saved_gain) return;
  send_locked(dj, dj::engine_cmd::SetMasterGain{*dj.master_fade_saved_gain});
  dj.master_fade_saved_gain.reset();
}

// Sends no gain, unlike end_master_fade_for_new_music, because the caller is about to set its own.
void forget_master_fade(DjHostState& dj) {
  std::lock_guard lock(dj.master_fade_mutex);
  dj.master_fade_generation.fetch_add(1);
  dj.master_fade_saved_gain.reset();
}

}  // namespace tunevane::app
