// The state of one running automix set and the decision of each 100 ms tick: given the
// session and that tick's engine snapshot, `decide_automix_tick` moves the set on and
// says what to do. Pure: it sends, loads and emits nothing; the runner carries out the
// actions after releasing the session's lock. Callers hold that lock for every access.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dj-engine/automix/automix_candidate.hpp"
#include "dj-engine/automix/pair_transition.hpp"
#include "dj-engine/engine_types.hpp"

namespace tunevane::dj {

using SessionTrack = AutomixCandidate;

enum class AutomixPhase : std::uint8_t { loading_next = 0, cued = 1, transitioning = 2, end_of_set = 3 };

// "loading_next", "cued", "transitioning" or "end_of_set".
const char* automix_phase_name(AutomixPhase phase);

// A deck whose rate moves one step per tick towards a target.
struct RateGlide {
  std::uint8_t deck = 0;
  float current = 1.0f;
  float target = 1.0f;
  float step = 0.0005f;
  bool operator==(const RateGlide&) const = default;
};

// Which load a completion belongs to: the session that asked and its own count, so a
// late load of an ended set, or a deck that happens to hold the same file, is never
// taken for this session's load.
struct AutomixLoadTicket {
  std::uint64_t session_id = 0;
  std::uint64_t number = 0;
  bool operator==(const AutomixLoadTicket&) const = default;
};

namespace automix_action {
struct Load { std::string path; std::uint8_t deck = 0; AutomixLoadTicket ticket; };
struct Play { std::uint8_t deck = 0; };
struct Pause { std::uint8_t deck = 0; };
struct Seek { std::uint8_t deck = 0; double secs = 0; };
struct SetRate { std::uint8_t deck = 0; float rate = 1.0f; };
struct BeatSync { std::uint8_t deck = 0; };
struct SetCrossfader { float position = 0; };
struct SetCrossfaderCurve { CrossfaderCurve curve = CrossfaderCurve::constant_power; };
struct SetFader { std::uint8_t deck = 0; float level = 1.0f; };
struct SetEqLow { std::uint8_t deck = 0; float gain_db = 0; };
struct Publish {};
}  // namespace automix_action

using AutomixAction =
    std::variant<automix_action::Load, automix_action::Play, automix_action::Pause, automix_action::Seek,
                 automix_action::SetRate, automix_action::BeatSync, automix_action::SetCrossfader,
                 automix_action::SetCrossfaderCurve, automix_action::SetFader, automix_action::SetEqLow,
                 automix_action::Publish>;

// What the status event and the resume point read of a running set.
struct AutomixLiveStatus {
  std::optional<std::string> current_path;
  std::optional<std::string> next_path;
  std::vector<std::string> upcoming_paths;
  std::uint8_t current_deck = 0;
  AutomixPhase phase = AutomixPhase::loading_next;
  std::optional<double> transition_start_secs;
  std::optional<double> transition_duration_secs;
  std::optional<TransitionKind> transition;
};

struct AutomixSession {
  std::optional<RateGlide> rate_glide;
  std::vector<SessionTrack> order;
  std::optional<std::string> loading_path;
  std::optional<PairTransition> pair_transition;
  // Where the first track goes on from: a resumed set plays the interrupted track on
  // from its place instead of from its start. Used once, by the start.
  std::optional<double> start_at_secs;
  std::size_t current_index = 0;
  std::uint8_t current_deck = 0;
  double progress = 0;
  float last_rate = 1.0f;
  float crossfader_start = 0;
  bool align_request = false;
  bool sync_sent = false;
  bool rate_set = false;
  bool starting = false;
  bool first_load_requested = false;
  bool armed = false;
  bool halted = false;
  bool end_reached = false;
  bool publish_requested = false;
  AutomixPhase phase = AutomixPhase::loading_next;
  std::uint8_t drift_count = 0;
  std::uint8_t sync_cooldown = 0;

  // Load bookkeeping: this session's identity, the count of loads it asked for, and per
  // deck the ticket of the load last asked for and of the last one reported done.
  std::uint64_t id = 0;
  std::uint64_t loads_issued = 0;
  std::array<std::optional<AutomixLoadTicket>, 2> load_asked;
  std::array<std::optional<AutomixLoadTicket>, 2> load_done;

  AutomixLiveStatus status() const;
};

// A fresh session over `order`, with a process-unique id; the start fills in the deck,
// the phase and the starting flags.
AutomixSession make_automix_session(std::vector<SessionTrack> order);

// The start of a set (the runner's start): arms the session and picks the deck: one
// already playing the first track carries on; with `start_at_secs`, one that holds it
// paused plays on from where it stopped; else deck 0 loads it (and seeks to
// `start_at_secs` before it plays). Answers the start's actions (a load when needed, the
// curve, both faders at 1, the crossfader on that deck, a play of a paused deck, a
// publish).
std::vector<AutomixAction> begin_automix_session(AutomixSession& session, const EngineSnapshot& snapshot);

// One tick's decision. Changes the session in place; never fails.
std::vector<AutomixAction> decide_automix_tick(AutomixSession& session, const EngineSnapshot& snapshot);

// The load thread's report. A ticket of another session, or an older load of this
// one, changes nothing and answers false.
bool note_automix_load_done(AutomixSession& session, std::uint8_t deck, const AutomixLoadTicket& ticket);
// A failed load of `path`: drops that track from the set (the first track while
// starting, else the first entry after the current one) and re-plans around it. False
// when the ticket is not this session's latest for that deck.
bool note_automix_load_failed(AutomixSession& session, std::uint8_t deck, const AutomixLoadTicket& ticket,
                              const std::string& path);

// The skip request: raised only on a live session, outside "transitioning", with a
// track after the current one. True when raised.
bool request_automix_skip(AutomixSession& session);

// The emergency stop's freeze: keeps deck 1 when the crossfader is at 0.5 or more, else
// deck 0, halts the session and answers what keeps the music on that deck alone.
std::vector<AutomixAction> halt_automix_session(AutomixSession& session, const EngineSnapshot& snapshot);

// Clears the next-track preparation so the next tick loads and plans the next track
// again, and moves to `phase` ("loading_next" or "end_of_set").
void reset_next_preparation(AutomixSession& session, AutomixPhase phase);

// A fresh analysis of a track in the set: the first entry with its path takes the new
// copy; when it is the current or the next track while the next one is being prepared
// (loading or cued), the pair is planned again and the incoming deck re-cued. True when
// an entry was replaced.
bool update_session_track(AutomixSession& session, const SessionTrack& track);

// The re-planning rewrite over the edited playlist's candidates: keeps the played
// tracks, the current one and a track being mixed in; after them come the playlist's
// tracks that follow the current one, then the unplayed ones before it (all of them
// unplayed when the current one was removed). Resets the preparation when the next
// track changed. Sets
// publish_requested. Leaves a halted session, or one whose current index is past the
// end, as it is; the caller publishes the status in every case.
void replan_automix_session(AutomixSession& session, const std::vector<SessionTrack>& playlist_candidates);

}  // namespace tunevane::dj
