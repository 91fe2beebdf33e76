// How one break track hands over to the next: where the outgoing track starts to mix
// out, how long the mix lasts, where the incoming track enters, and whether the two are
// beat-locked or simply faded. Pure functions of the two tracks; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dj-engine/automix/automix_candidate.hpp"

namespace tunevane::dj {

enum class TransitionKind : std::uint8_t { beatlocked, plain_fade };

// "beatlocked" or "plain_fade".
const char* transition_kind_name(TransitionKind kind);

struct PairTransition {
  TransitionKind kind = TransitionKind::plain_fade;
  std::optional<std::uint32_t> duration_beats;  // 16 or 32, only when beat-locked
  double start_at_secs = 0;  // position in the outgoing track where the incoming one starts
  double duration_secs = 0;
  double entry_secs = 0;     // position in the incoming track where it is started
  float tempo_ratio = 1.0f;  // outgoing bpm / incoming bpm; 1 for a fade
  bool plain_fade = true;
  bool eq_bass_swap = false;

  bool operator==(const PairTransition&) const = default;
};

PairTransition plan_transition(const AutomixCandidate& from, const AutomixCandidate& to);

// Seconds into the track where its music first becomes loud; 0 when none is found.
double find_mix_in_point(std::span<const std::uint8_t> levels, std::uint32_t bins_per_sec);

// The centred moving average over `window` bins, cut at both ends.
std::vector<float> smooth_levels(std::span<const std::uint8_t> levels, std::size_t window);

// Where the outgoing track's loud part is over (seconds).
double find_mix_out_point(const AutomixCandidate& from);

}  // namespace tunevane::dj
