// Orders the break playlist into a set: energy rising to a plateau and falling off,
// close tempos and compatible keys side by side, one artist's tracks spread out, with
// seeded draws among the near-best, or the playlist's own order. Pure computation on
// the calling thread; no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dj-engine/automix/automix_candidate.hpp"
#include "dj-engine/automix/pair_transition.hpp"

namespace tunevane {
class JsonWriter;
}

namespace tunevane::dj {

enum class PlanMode : std::uint8_t { spread_artists = 0, allow_same_artist = 1, keep_order = 2 };

// The public view of one planned track.
struct PlanTrack {
  std::string filepath;
  std::string title;
  std::string artist;
  double duration_secs = 0;
  std::optional<float> bpm;
  std::optional<std::string> key_camelot;
  bool grid_usable = false;
  float energy = 0.5f;

  bool operator==(const PlanTrack&) const = default;
};

// The hand-over from one planned track to the next, as the front end shows it.
struct PlannedTransition {
  std::string from_filepath;
  std::string to_filepath;
  double start_at_secs = 0;
  double duration_secs = 0;
  std::optional<std::uint32_t> duration_beats;
  TransitionKind transition = TransitionKind::plain_fade;
  bool eq_bass_swap = false;

  bool operator==(const PlannedTransition&) const = default;
};

struct AutomixPlan {
  std::vector<PlanTrack> tracks;
  std::vector<PlannedTransition> transitions;
  std::vector<std::string> skipped;  // unreadable playlist files, passed through
  std::string seed;                  // decimal; empty in the keep-order mode
  // Why each skipped file was left out, in the host's words; the host fills it in.
  std::vector<std::string> skipped_reasons;

  bool operator==(const AutomixPlan&) const = default;
};

struct PlanOutcome {
  std::vector<AutomixCandidate> order;  // full copies, in play order
  AutomixPlan plan;
};

// `candidates` are in playlist order, which breaks every tie. Never fails.
PlanOutcome plan_candidates(std::span<const AutomixCandidate> candidates, std::vector<std::string> skipped,
                            const std::optional<std::string>& start_with, std::uint64_t seed, PlanMode mode);

// The mean level of the middle half of the rms bytes, over 255; 0.5 without levels.
float track_energy(std::span<const std::uint8_t> rms);

// Where each track's energy stands in the playlist, 0 for its quietest to 1 for its
// loudest, by rank (equal levels share their middle rank): the curve is held against
// this, since real tracks all sit within a few hundredths of each other in absolute
// level. A track without levels, or a playlist with fewer than two that have them,
// stands at 0.5.
std::vector<float> energy_positions(std::span<const AutomixCandidate> candidates);

// The curve's target for each slot of a set of `slots` tracks, ranked the same way among
// the set's own targets, so that the loudest tracks are wanted where the curve is highest
// and as many tracks are asked for at each level as the playlist has.
std::vector<float> slot_energy_targets(std::size_t slots);

// What tells tracks of one artist apart from others ("Artist feat. Guest" and "ARTIST"
// give "artist"); none when the text has no words.
std::optional<std::string> artist_key(std::string_view artist);

struct CamelotKey {
  std::uint8_t number = 0;  // 1..12
  char letter = 'A';        // 'A' or 'B'
  bool operator==(const CamelotKey&) const = default;
};
// "8a", " 8A " and "12B" parse; "0A", "13B", "8C" and "8" do not.
std::optional<CamelotKey> parse_camelot(std::string_view text);

// The key the planner goes by: the track's key, unless the analysis found it with less
// than kTrustedKeyConfidence, when the track counts as one without a key.
std::optional<std::string> planning_key(const AutomixCandidate& candidate);

// How well two keys sit side by side: 0.3, 0.24, 0 or 0.12 when either is unknown.
float key_compatibility(const std::optional<std::string>& a, const std::optional<std::string>& b);

// The planner's energy curve at set progress p (0..1), on the scale of energy_positions.
float energy_target(float progress);

PlanTrack plan_track_from_candidate(const AutomixCandidate& candidate);

// One transition per consecutive pair of `order` (indices into `candidates`).
std::vector<PlannedTransition> plan_transitions(std::span<const AutomixCandidate> candidates,
                                                std::span<const std::size_t> order);

// The JSON objects the commands and the status event answer, keys in their fixed order.
void write_plan_track_json(JsonWriter& w, const PlanTrack& track);
void write_planned_transition_json(JsonWriter& w, const PlannedTransition& transition);
std::string automix_plan_json(const AutomixPlan& plan);

}  // namespace tunevane::dj
