// Host-side helpers that drive the engine through ordinary commands: matching one deck's
// tempo and beat to the other, and 30-step raised-cosine sweeps of the crossfader and the
// master gain. The sweeps run on threads of their own and stop when their generation
// changes; they hold `engine` only while sending one command.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "common/result.hpp"
#include "host-app/states/dj_host_state.hpp"

namespace tunevane::app {

struct BeatSync {
  float new_rate = 1;
  double shift_secs = 0;
};

// Deck `deck` follows the other deck. Sends SetRate, and SeekBy when both play and the
// shift is a millisecond or more.
Result<BeatSync> beat_sync_deck(DjEngineHandle& engine, std::uint8_t deck);

struct CrossfaderSweep {
  std::shared_ptr<DjHostState> dj;
  double fade_secs = 0;
  std::uint64_t generation = 0;
  float start = 0, target = 0;
};
void crossfader_sweep_thread(CrossfaderSweep sweep);

struct MasterFadeOut {
  std::shared_ptr<DjHostState> dj;
  double fade_secs = 0;
  std::uint64_t generation = 0;
  float restore_gain = 1;
};
void master_fade_out_thread(MasterFadeOut fade);

// Any thread. A new fade-out of the master: ends any running one and takes over the gain
// that one would have put back (else `current_gain`), so fades started one over another
// never leave the master low. Fills the fade's generation and gain.
MasterFadeOut claim_master_fade_out(const std::shared_ptr<DjHostState>& dj, double fade_secs, float current_gain);
// Any thread. Music starts again: a running fade-out ends at once and its saved gain is
// put back, so the fade's last step cannot pause the new music.
void end_master_fade_for_new_music(DjHostState& dj);
// Any thread. The host set the gain by hand: a running fade-out ends and restores nothing.
void forget_master_fade(DjHostState& dj);

}  // namespace tunevane::app
