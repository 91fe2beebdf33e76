/*
 * Runs an automatic mix over two decks as a state machine that reads an engine snapshot and
 * returns actions to carry out in order. A session is made, begun, then ticked; it loads the next
 * track on the idle deck, cues it, mixes into it, and starts again with the decks swapped until
 * the order runs out. Loads carry tickets, and the caller has to report each result back before a
 * deck counts as holding its track. The session object holds all state between ticks, and edits
 * made outside a tick ask for a publish that the next tick sends.
 */
#include "dj-engine/automix/automix_session.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <unordered_set>

namespace tunevane::dj {
namespace {

namespace act = automix_action;
using Actions = std::vector<AutomixAction>;

constexpr float kBassCutDb = -26.0f;
constexpr float kBassBoostDb = 6.0f;  // the most the low band can be raised
constexpr float kHalfPi = 1.57079632679489662f;
// A glide from 1.03 back to 1.0 therefore takes about 60 ticks, or six seconds.
constexpr float kGlideStep = 0.0005f;  // 0.005 per second at one tick per 100 ms
constexpr float kDriftLimit = 0.15f;
constexpr std::uint8_t kSyncCooldownTicks = 10;

std::uint8_t other(std::uint8_t deck) { return deck == 0 ? 1 : 0; }

bool has_next(const AutomixSession& s) { return s.current_index + 1 < s.order.size(); }

const std::string& next_path(const AutomixSession& s) { return s.order[s.current_index + 1].filepath; }

// The counter rises with each load, so a newer request for the same deck replaces the older
// ticket, and a late result of the older one no longer matches.
void issue_load(AutomixSession& s, Actions& out, const std::string& path, std::uint8_t deck) {
  const AutomixLoadTicket ticket{s.id, ++s.loads_issued};
  s.load_asked[deck] = ticket;
  out.push_back(act::Load{path, deck, ticket});
}

// A deck holds a set's track only when this session's latest load for that deck has
// finished and the deck shows the file; a file that merely sits there (played to its
// end, or put there by hand) is not this session's load.
bool deck_holds(const AutomixSession& s, const EngineSnapshot& snap, std::uint8_t deck, const std::string& path) {
  const DeckSnapshot& d = snap.decks[deck];
  return d.track && d.track->source_key == path && s.load_asked[deck] && s.load_done[deck] == s.load_asked[deck];
}

// The current track's grid as the deck plays it, else as planned.
struct Grid {
  std::optional<double> anchor, interval;
};
// Anchor and interval fall back separately, so one may come from the deck and the other from the
// plan.
Grid current_grid(const AutomixSession& s, const EngineSnapshot& snap) {
  Grid g;
  if (const InfoRef& info = snap.decks[s.current_deck].track) {
    g.anchor = info->beat_anchor_secs;
    g.interval = info->beat_interval_secs;
  }
  if (s.current_index < s.order.size()) {
    const SessionTrack& t = s.order[s.current_index];
    if (!g.anchor) g.anchor = t.beat_anchor_secs;
    if (!g.interval) g.interval = t.beat_interval_secs;
  }
  return g;
}

void decide_starting(AutomixSession& s, const EngineSnapshot& snap, Actions& out) {
  // Reached with an empty order, or when failed loads have removed the tracks that were left.
  if (s.current_index >= s.order.size()) {
    s.starting = false;
    s.phase = AutomixPhase::end_of_set;
    s.end_reached = true;
    out.push_back(act::Publish{});
  } else if (deck_holds(s, snap, s.current_deck, s.order[s.current_index].filepath)) {
    // The seek goes out ahead of the play so that the resumed track is not heard from its
    // beginning. The start position is then dropped, as it applies to this first track alone.
    if (s.start_at_secs) out.push_back(act::Seek{s.current_deck, *s.start_at_secs});
    s.start_at_secs.reset();
    out.push_back(act::Play{s.current_deck});
    s.starting = false;
    s.first_load_requested = false;
  } else if (!s.first_load_requested) {
    // Asked once; later ticks fall through without an action until the load is reported done, or a
    // failure clears the flag.
    issue_load(s, out, s.order[s.current_index].filepath, s.current_deck);
    s.first_load_requested = true;
  }
}

// Moves the rate one step towards its target per tick. The glide is taken out of the session first
// and put back only if it is unfinished, so the last step lands exactly on the target.
void step_rate_glide(AutomixSession& s, Actions& out) {
  if (!s.rate_glide) return;
  RateGlide g = *s.rate_glide;
  s.rate_glide.reset();
  const float diff = g.target - g.current;
  if (g.step >= std::fabs(diff)) {
    out.push_back(act::SetRate{g.deck, g.target});
    return;
  }
  g.current += std::copysign(g.step, diff);
  out.push_back(act::SetRate{g.deck, g.current});
  s.rate_glide = g;
}

void decide_loading_next(AutomixSession& s, const EngineSnapshot& snap, Actions& out) {
  const std::uint8_t next = other(s.current_deck);
  if (!has_next(s)) {
    s.phase = AutomixPhase::end_of_set;
    out.push_back(act::Publish{});
    return;
  }
  const std::string& path = next_path(s);
  // Cueing needs the plan as well as the track, because the entry point and the low-band setting
  // come from the plan.
  if (deck_holds(s, snap, next, path) && s.pair_transition) {
    out.push_back(act::Seek{next, s.pair_transition->entry_secs});
    // For a bass swap the incoming lows are cut before the deck plays, so two basslines do not
    // meet at the start. Otherwise the band is set flat, which clears any earlier cut.
    out.push_back(act::SetEqLow{next, s.pair_transition->eq_bass_swap ? kBassCutDb : 0.0f});
    s.loading_path.reset();
    s.phase = AutomixPhase::cued;
    out.push_back(act::Publish{});
  } else if (s.loading_path == path) {
    // The load is under way.
  } else {
    // Also taken when the next track has changed since the last request, since loading_path then
    // names another file.
    issue_load(s, out, path, next);
    s.loading_path = path;
  }
}

// Waits for the start point of the mix. Shortly before it the incoming rate is matched, and at it
// the incoming deck plays and the transition begins. A lost track or plan sends the session back
// to loading.
void decide_cued(AutomixSession& s, const EngineSnapshot& snap, Actions& out) {
  const std::uint8_t cur = s.current_deck, next = other(cur);
  if (!has_next(s)) {
    s.phase = AutomixPhase::end_of_set;
    out.push_back(act::Publish{});
    return;
  }
  // The deck no longer shows the expected file. Clearing both the path and the ticket makes the
  // next tick ask for a new load instead of waiting for the old one.
  if (!deck_holds(s, snap, next, next_path(s))) {
    s.loading_path.reset();
    s.load_asked[next].reset();
    s.phase = AutomixPhase::loading_next;
    return;
  }
  if (!s.pair_transition) {
    s.phase = AutomixPhase::loading_next;
    return;
  }
  PairTransition& pair = *s.pair_transition;
  const double pos = snap.decks[cur].position_secs;
  const bool locked = pair.kind == TransitionKind::beatlocked;
  // A skip moves the start to now, or for a beat-locked pair up to the next beat of the outgoing
  // track. With anchor 0.2, interval 0.5 and position 10.3, the quotient 20.2 rounds up to 21,
  // which gives 10.7.
  if (s.align_request) {
    pair.start_at_secs = pos;
    if (locked) {
      const Grid g = current_grid(s, snap);
      const double anchor = g.anchor.value_or(0.0);
      if (g.interval && *g.interval > 0)
        pair.start_at_secs = std::ceil((pos - anchor) / *g.interval) * *g.interval + anchor;
    }
    s.align_request = false;
    s.publish_requested = true;
  }
  // The rate is set up to two seconds of track time ahead, so the deck already has its tempo when
  // it starts. A ratio of 1.02 with the outgoing deck at 1.01 gives 1.0302. Later ticks send it
  // again only if it moves by more than 0.0001.
  if (locked && pos >= pair.start_at_secs - 2) {
    const float target = pair.tempo_ratio * snap.decks[cur].rate;
    if (!s.rate_set || std::fabs(target - s.last_rate) > 0.0001f) {
      out.push_back(act::SetRate{next, target});
      s.last_rate = target;
    }
    s.rate_set = true;
  }
  if (pos >= pair.start_at_secs) {
    out.push_back(act::Play{next});
    // The fade sets out from wherever the crossfader stands now, so it does not jump on the first
    // tick of the mix.
    s.crossfader_start = snap.crossfader;
    s.phase = AutomixPhase::transitioning;
    out.push_back(act::Publish{});
  }
}

// Tempo match and phase-drift correction of the incoming deck. False when a corrective
// sync ends this tick's deciding.
bool follow_outgoing_tempo(AutomixSession& s, const EngineSnapshot& snap, Actions& out) {
  const std::uint8_t cur = s.current_deck, next = other(cur);
  const DeckSnapshot& dc = snap.decks[cur];
  const DeckSnapshot& dn = snap.decks[next];
  // One sync per transition lines up the beats at the start; finish_transition clears the flag for
  // the next pair.
  if (!s.sync_sent) {
    out.push_back(act::BeatSync{next});
    s.sync_sent = true;
  }
  bool may_resync = true;
  // After a corrective sync sets the count to 10, another is held back until the tenth following
  // tick, which gives the last one time to show in the phases.
  if (s.sync_cooldown != 0) may_resync = --s.sync_cooldown == 0;
  float target = s.pair_transition->tempo_ratio * dc.rate;
  if (dc.beat_phase && dn.beat_phase) {
    // Wraps the phase difference into -0.5 up to 0.5 of a beat. With the incoming deck at 0.95 and
    // the outgoing at 0.05, 0.9 becomes 1.4, then 0.4, then -0.1: a tenth of a beat behind, not
    // nine tenths ahead. The added 1 is needed because fmod keeps the sign of a negative input.
    float e = std::fmod(*dn.beat_phase - *dc.beat_phase + 0.5f, 1.0f);
    if (e < 0) e += 1.0f;
    e -= 0.5f;
    if (std::fabs(e) > kDriftLimit) {
      if (s.drift_count < 255) ++s.drift_count;
      // Two ticks in a row over the limit are needed, so one stray phase reading does not cause an
      // audible jump.
      if (s.drift_count >= 2 && may_resync) {
        out.push_back(act::BeatSync{next});
        s.drift_count = 0;
        s.sync_cooldown = kSyncCooldownTicks;
        return false;
      }
    } else {
      s.drift_count = 0;
    }
    // Small errors are steered out by rate instead of a sync. A deck 0.1 of a beat behind runs
    // 1.006 times as fast, and half a beat off reaches the 3 percent bound.
    target *= std::clamp(1.0f - 0.06f * e, 0.97f, 1.03f);
  }
  if (std::fabs(target - s.last_rate) > 0.0001f) {
    out.push_back(act::SetRate{next, target});
    s.last_rate = target;
  }
  return true;
}

// Hands the set over to the incoming deck. The old deck is paused before its low band and rate
// return to neutral, so those changes are not heard, and then the per-pair state is cleared for
// the next mix.
void finish_transition(AutomixSession& s, float goal, bool locked, Actions& out) {
  const std::uint8_t cur = s.current_deck, next = other(cur);
  out.push_back(act::Pause{cur});
  out.push_back(act::SetEqLow{cur, 0.0f});
  if (locked) {
    out.push_back(act::SetRate{cur, 1.0f});
    // Brings the new current track back to its own tempo gradually. This has to read last_rate
    // before it is reset below.
    if (std::fabs(s.last_rate - 1.0f) > 0.001f) s.rate_glide = RateGlide{next, s.last_rate, 1.0f, kGlideStep};
  }
  out.push_back(act::SetCrossfader{goal});
  s.current_deck = next;
  ++s.current_index;
  // The deck just left holds a finished track: the next one must be loaded afresh.
  s.load_asked[cur].reset();
  s.pair_transition.reset();
  s.rate_set = s.align_request = s.sync_sent = false;
  s.last_rate = 1.0f;
  s.drift_count = s.sync_cooldown = 0;
  s.progress = 0;
  // pair_transition is empty by now, so the next tick plans the following pair before it looks at
  // this phase.
  s.phase = has_next(s) ? AutomixPhase::loading_next : AutomixPhase::end_of_set;
  out.push_back(act::Publish{});
}

// The low-band gains of a bass swap at progress p with the crossfader at `crossfader`.
// The lows hand over in the middle half of the mix, later and faster than the crossfader,
// but at equal power: each deck's low gain times its crossfader gain (on the
// constant-power curve the set runs on) is the cosine or the sine of one angle, so the
// two lows' squares always sum to one and the mix's bass stays as loud as in a plain
// fade. Cutting each side by dB on its own dips both lows to -13 dB in the middle.
struct BassSwap {
  float outgoing_db = 0, incoming_db = 0;
};

float low_gain_db(float wanted, float crossfader_gain) {
  if (!(wanted > 0)) return kBassCutDb;
  if (!(crossfader_gain > 0)) return 0.0f;  // not heard at all through the crossfader
  return std::clamp(20.0f * std::log10(wanted / crossfader_gain), kBassCutDb, kBassBoostDb);
}

// On a fade from 0 to 1, at p 0.25 the swap has not begun: the outgoing low is raised about 0.7 dB
// to make up for a crossfader gain of 0.924, and the incoming low is fully cut. At p 0.5 both
// sides want 0.707 and the crossfader already gives it, so both sit at 0 dB.
BassSwap bass_swap(float p, float crossfader, std::uint8_t outgoing_deck) {
  const float swap = std::clamp(2.0f * p - 0.5f, 0.0f, 1.0f);
  const float deck1 = std::sin(crossfader * kHalfPi), deck0 = std::cos(crossfader * kHalfPi);
  const float out_fader = outgoing_deck == 0 ? deck0 : deck1, in_fader = outgoing_deck == 0 ? deck1 : deck0;
  return {low_gain_db(std::cos(swap * kHalfPi), out_fader), low_gain_db(std::sin(swap * kHalfPi), in_fader)};
}

void decide_transitioning(AutomixSession& s, const EngineSnapshot& snap, Actions& out) {
  if (!s.pair_transition) {
    s.phase = AutomixPhase::loading_next;
    return;
  }
  const std::uint8_t cur = s.current_deck, next = other(cur);
  const DeckSnapshot& dc = snap.decks[cur];
  const bool locked = s.pair_transition->kind == TransitionKind::beatlocked;
  if (locked && dc.state == DeckPlayState::playing && snap.decks[next].state == DeckPlayState::playing) {
    // A corrective sync skips the crossfader for this tick. Nothing is lost, since progress is
    // worked out from the deck's position and catches up on the next one.
    if (!follow_outgoing_tempo(s, snap, out)) return;
  }
  const PairTransition& pair = *s.pair_transition;
  // A beat-locked mix lasts its beats of the outgoing track. Positions are track time,
  // so the length in track time is beats x interval whatever the rate: dividing by the
  // rate as well would end the mix early, off the bar, when the deck runs fast.
  double duration = pair.duration_secs;
  if (locked && pair.duration_beats) {
    const Grid g = current_grid(s, snap);
    if (g.interval && *g.interval > 0) duration = *pair.duration_beats * *g.interval;
  }
  // A mix without length counts as complete at once, which also avoids dividing by zero.
  double p = duration > 0 ? std::clamp((dc.position_secs - pair.start_at_secs) / duration, 0.0, 1.0) : 1.0;
  // An outgoing deck that has stopped can no longer advance its position, so the mix is completed
  // here instead of hanging.
  if (dc.state == DeckPlayState::stopped) p = 1.0;
  // Progress does not run backwards, so seeking the outgoing deck back cannot reverse the fade.
  p = std::max(p, s.progress);
  s.progress = p;
  const float goal = cur == 0 ? 1.0f : 0.0f;
  const auto pf = static_cast<float>(p);
  // With a start of 0.2, a goal of 1 and half the mix done, the crossfader stands at 0.6.
  const float crossfader = s.crossfader_start + (goal - s.crossfader_start) * pf;
  out.push_back(act::SetCrossfader{crossfader});
  if (pair.eq_bass_swap) {
    const BassSwap lows = bass_swap(pf, crossfader, cur);
    out.push_back(act::SetEqLow{next, lows.incoming_db});
    out.push_back(act::SetEqLow{cur, lows.outgoing_db});
  }
  if (p >= 1.0) finish_transition(s, goal, locked, out);
}

// Reports the end once, when the last deck has stopped at its full length. The microsecond of
// slack absorbs rounding in the position; a deck stopped earlier than that does not end the set.
void decide_end_of_set(AutomixSession& s, const EngineSnapshot& snap, Actions& out) {
  const DeckSnapshot& dc = snap.decks[s.current_deck];
  const double length = s.current_index < s.order.size() ? s.order[s.current_index].duration_secs : 0.0;
  if (!s.end_reached && dc.state == DeckPlayState::stopped && dc.position_secs + 0.000001 >= length) {
    s.end_reached = true;
    out.push_back(act::Publish{});
  }
}

}  // namespace

const char* automix_phase_name(AutomixPhase phase) {
  switch (phase) {
    case AutomixPhase::loading_next: return "loading_next";
    case AutomixPhase::cued: return "cued";
    case AutomixPhase::transitioning: return "transitioning";
    case AutomixPhase::end_of_set: return "end_of_set";
  }
  return "end_of_set";
}

AutomixLiveStatus AutomixSession::status() const {
  AutomixLiveStatus st;
  const std::size_t i = current_index, n = order.size();
  if (i < n) st.current_path = order[i].filepath;
  if (i + 1 < n) st.next_path = order[i + 1].filepath;
  // Starts two places on, because the current and next tracks are reported on their own.
  for (std::size_t k = i + 2; k < n; ++k) st.upcoming_paths.push_back(order[k].filepath);
  st.current_deck = current_deck;
  st.phase = phase;
  if (pair_transition) {
    st.transition_start_secs = pair_transition->start_at_secs;
    st.transition_duration_secs = pair_transition->duration_secs;
    st.transition = pair_transition->plain_fade ? TransitionKind::plain_fade : TransitionKind::beatlocked;
  }
  return st;
}

AutomixSession make_automix_session(std::vector<SessionTrack> order) {
  static std::atomic<std::uint64_t> next_id{1};
  AutomixSession s;
  s.order = std::move(order);
  // Ids differ within the process, so a ticket issued by an earlier session is refused by a later
  // one. Relaxed order is enough, as nothing but uniqueness depends on the counter.
  s.id = next_id.fetch_add(1, std::memory_order_relaxed);
  return s;
}

// Picks up a first track that is already playing on either deck, or one waiting paused when a
// resume position is set; otherwise it asks for a load on deck 0. The crossfader target follows
// the chosen deck, 0 for deck 0 and 1 for deck 1.
std::vector<AutomixAction> begin_automix_session(AutomixSession& s, const EngineSnapshot& snap) {
  Actions out;
  s.armed = true;
  float target = 0.0f;
  s.current_deck = 0;
  const auto playing_first = [&](std::uint8_t deck) {
    const DeckSnapshot& d = snap.decks[deck];
    return !s.order.empty() && d.state == DeckPlayState::playing && d.track &&
           d.track->source_key == s.order.front().filepath;
  };
  // The interrupted track still waits where the fade-out paused it.
  const auto paused_first = [&](std::uint8_t deck) {
    const DeckSnapshot& d = snap.decks[deck];
    return s.start_at_secs && !s.order.empty() && d.state == DeckPlayState::paused && d.track &&
           d.track->source_key == s.order.front().filepath;
  };
  std::optional<std::uint8_t> play_paused;
  if (playing_first(0)) {
    s.current_deck = 0;
  } else if (playing_first(1)) {
    s.current_deck = 1;
    target = 1.0f;
  } else if (paused_first(0) || paused_first(1)) {
    s.current_deck = paused_first(0) ? 0 : 1;
    target = s.current_deck == 0 ? 0.0f : 1.0f;
    play_paused = s.current_deck;
    // The paused deck already stands at its place, so no seek is wanted later.
    s.start_at_secs.reset();
  } else if (!s.order.empty()) {
    issue_load(s, out, s.order.front().filepath, 0);
    s.starting = true;
    // The load went out just above, so the first tick must not ask again.
    s.first_load_requested = true;
  } else {
    s.starting = true;  // nothing to play: the first tick ends the set
  }
  out.push_back(act::SetCrossfaderCurve{CrossfaderCurve::constant_power});
  out.push_back(act::SetFader{0, 1.0f});
  out.push_back(act::SetFader{1, 1.0f});
  out.push_back(act::SetCrossfader{target});
  // Comes after the curve, faders and crossfader, so the deck is heard at the right level from its
  // first moment.
  if (play_paused) out.push_back(act::Play{*play_paused});
  s.phase = s.order.size() <= 1 ? AutomixPhase::end_of_set : AutomixPhase::loading_next;
  out.push_back(act::Publish{});
  return out;
}

std::vector<AutomixAction> decide_automix_tick(AutomixSession& s, const EngineSnapshot& snap) {
  Actions out;
  if (s.halted || !s.armed) return out;
  // With both decks paused the whole session stands still, and a requested publish waits as well.
  if (snap.decks[0].state == DeckPlayState::paused && snap.decks[1].state == DeckPlayState::paused) return out;
  if (s.publish_requested) {
    s.publish_requested = false;
    out.push_back(act::Publish{});
  }
  // Nothing is planned or mixed until the first track plays.
  if (s.starting) {
    decide_starting(s, snap, out);
    return out;
  }
  step_rate_glide(s, out);
  // Clearing pair_transition is how other functions ask for a new plan; it is made here, before
  // the phase is handled, from the tracks then in the order.
  if (!s.pair_transition && has_next(s))
    s.pair_transition = plan_transition(s.order[s.current_index], s.order[s.current_index + 1]);
  switch (s.phase) {
    case AutomixPhase::loading_next: decide_loading_next(s, snap, out); break;
    case AutomixPhase::cued: decide_cued(s, snap, out); break;
    case AutomixPhase::transitioning: decide_transitioning(s, snap, out); break;
    case AutomixPhase::end_of_set: decide_end_of_set(s, snap, out); break;
  }
  return out;
}

bool note_automix_load_done(AutomixSession& s, std::uint8_t deck, const AutomixLoadTicket& ticket) {
  // The deck is checked first because it indexes the array. A ticket that was cleared or replaced
  // no longer matches, so a late result changes nothing.
  if (deck > 1 || ticket.session_id != s.id || s.load_asked[deck] != ticket) return false;
  s.load_done[deck] = ticket;
  return true;
}

// Removes the track that failed to load so that the set carries on without it. Returns whether the
// ticket was current, not whether a track was removed.
bool note_automix_load_failed(AutomixSession& s, std::uint8_t deck, const AutomixLoadTicket& ticket,
                              const std::string& path) {
  if (deck > 1 || ticket.session_id != s.id || s.load_asked[deck] != ticket) return false;
  s.load_asked[deck].reset();
  if (s.loading_path == path) s.loading_path.reset();
  bool removed = false;
  if (s.starting && s.current_index < s.order.size() && s.order[s.current_index].filepath == path) {
    // The following track slides into the current index, and the next tick asks for it because the
    // flag is cleared.
    s.order.erase(s.order.begin() + static_cast<std::ptrdiff_t>(s.current_index));
    s.first_load_requested = false;
    removed = true;
  } else {
    for (std::size_t k = s.current_index + 1; k < s.order.size(); ++k) {
      if (s.order[k].filepath != path) continue;
      // The cued track itself is gone, so preparation starts over with the one that takes its
      // place.
      if (k == s.current_index + 1 && s.phase == AutomixPhase::cued) {
        s.phase = AutomixPhase::loading_next;
        s.rate_set = false;
      }
      s.order.erase(s.order.begin() + static_cast<std::ptrdiff_t>(k));
      removed = true;
      break;
    }
  }
  if (removed) {
    s.pair_transition.reset();
    s.publish_requested = true;
  }
  return true;
}

// Just leaves a request that the cued phase acts on, so a skip asked for while the next track is
// still loading waits until it is cued. It is refused during a mix or when no track follows.
bool request_automix_skip(AutomixSession& s) {
  if (s.halted || s.phase == AutomixPhase::transitioning || !has_next(s)) return false;
  s.align_request = true;
  return true;
}

std::vector<AutomixAction> halt_automix_session(AutomixSession& s, const EngineSnapshot& snap) {
  // Keeps the deck the crossfader favours; the exact middle goes to deck 1. The kept deck stays at
  // whatever rate it has, since its glide is dropped and no new rate is sent.
  const std::uint8_t keep = snap.crossfader >= 0.5f ? 1 : 0;
  s.current_deck = keep;
  s.halted = true;
  s.rate_glide.reset();
  // Appended one by one: g++ 12 warns of an uninitialised string in a braced list of
  // these variants, a false alarm that the build keeps at zero.
  std::vector<AutomixAction> out;
  out.reserve(6);
  out.push_back(act::SetCrossfader{keep == 1 ? 1.0f : 0.0f});
  out.push_back(act::Pause{other(keep)});
  out.push_back(act::SetEqLow{0, 0.0f});
  out.push_back(act::SetEqLow{1, 0.0f});
  out.push_back(act::SetRate{other(keep), 1.0f});
  out.push_back(act::Publish{});
  return out;
}

void reset_next_preparation(AutomixSession& s, AutomixPhase phase) {
  s.pair_transition.reset();
  s.loading_path.reset();
  // Whatever the idle deck holds was prepared for another next track.
  s.load_asked[other(s.current_deck)].reset();
  s.align_request = s.rate_set = s.end_reached = false;
  s.phase = phase;
}

// Replaces a track's data in place, found by file path. If it belongs to the current pair and the
// mix has not begun, the plan is dropped and the phase returns to loading. The deck's ticket
// stays, so a track already loaded is cued again at its new entry without another load. A running
// mix keeps its plan.
bool update_session_track(AutomixSession& s, const SessionTrack& track) {
  const auto it = std::find_if(s.order.begin(), s.order.end(),
                               [&](const SessionTrack& t) { return t.filepath == track.filepath; });
  if (it == s.order.end()) return false;
  *it = track;
  const auto index = static_cast<std::size_t>(it - s.order.begin());
  const bool in_pair = index == s.current_index || index == s.current_index + 1;
  if (in_pair && (s.phase == AutomixPhase::loading_next || s.phase == AutomixPhase::cued)) {
    s.pair_transition.reset();
    s.rate_set = false;
    s.publish_requested = true;
    s.phase = AutomixPhase::loading_next;
  }
  return true;
}

// Rebuilds what follows the current track from an edited playlist, leaving the played part and the
// current track in place. With A played, C current and a playlist of A B C D E, the order becomes
// A C D E B. If the current track is no longer listed, the unplayed tracks follow in playlist
// order.
void replan_automix_session(AutomixSession& s, const std::vector<SessionTrack>& playlist) {
  if (s.halted || s.current_index >= s.order.size()) return;
  const std::string current = s.order[s.current_index].filepath;
  std::unordered_set<std::string> played;
  for (std::size_t k = 0; k < s.current_index; ++k) played.insert(s.order[k].filepath);
  std::optional<std::size_t> current_pos;
  for (std::size_t k = 0; k < playlist.size() && !current_pos; ++k)
    if (playlist[k].filepath == current) current_pos = k;

  // The tracks after the current one in the playlist, then the unplayed ones before it.
  std::unordered_set<std::string> seen{current};
  std::vector<SessionTrack> after, before;
  for (std::size_t k = 0; k < playlist.size(); ++k) {
    const SessionTrack& c = playlist[k];
    if (seen.count(c.filepath)) continue;
    // This test comes before the played one, so a played track that now stands after the current
    // one is queued again.
    if (current_pos && k >= *current_pos) {
      after.push_back(c);
    } else if (played.count(c.filepath)) {
      continue;
    } else {
      before.push_back(c);
    }
    seen.insert(c.filepath);
  }
  after.insert(after.end(), before.begin(), before.end());

  std::optional<std::string> old_next;
  if (has_next(s)) old_next = next_path(s);
  std::optional<SessionTrack> held;
  // A track being mixed in is already audible and has to stay next, so it is put back and its copy
  // removed from the new tail.
  if (s.phase == AutomixPhase::transitioning && has_next(s)) held = s.order[s.current_index + 1];
  s.order.resize(s.current_index + 1);
  if (held) {
    std::erase_if(after, [&](const SessionTrack& c) { return c.filepath == held->filepath; });
    s.order.push_back(*held);
  }
  s.order.insert(s.order.end(), after.begin(), after.end());

  if (!has_next(s)) {
    // Preparation is dropped when the next track vanishes or changes. If it is still the same one,
    // the loaded deck and the plan are kept.
    if (!held && old_next) reset_next_preparation(s, AutomixPhase::end_of_set);
  } else if (!held && (!old_next || next_path(s) != *old_next)) {
    reset_next_preparation(s, AutomixPhase::loading_next);
  }
  s.publish_requested = true;
}

}  // namespace tunevane::dj
