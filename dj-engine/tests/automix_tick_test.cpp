// The tick decisions of a running automix set, driven by scripted engine snapshots: a
// small deck model applies the decided actions and moves the play heads 100 ms per tick,
// and each case steers it to the moment it is about.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "dj-engine/automix/automix_session.hpp"

namespace tunevane::dj {
namespace {

namespace act = automix_action;

// Without a tempo the track has no usable grid, and the tests use such tracks to get plain fades.
// With one, beats fall at anchor + k * 60 / bpm, every 0.5 s at 120, so a given bpm must not be
// zero. No levels are set.
SessionTrack trk(std::string path, double duration, std::optional<float> bpm = std::nullopt, double anchor = 0) {
  SessionTrack t;
  t.filepath = std::move(path);
  t.duration_secs = duration;
  if (bpm) {
    t.bpm = bpm;
    t.beat_interval_secs = 60.0 / *bpm;
    t.beat_anchor_secs = anchor;
    t.grid_usable = true;
  }
  return t;
}

// The tests compare this text, so its format is part of them. Streams print six significant
// digits: 120 / 124 reads 0.967742 and 1.0 reads 1. Deck numbers are cast to int because a
// std::uint8_t would be streamed as a character. An action type without a branch yields an empty
// string.
std::string describe(const AutomixAction& a) {
  std::ostringstream o;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, act::Load>) o << "Load(" << v.path << "," << int(v.deck) << ")";
        if constexpr (std::is_same_v<T, act::Play>) o << "Play(" << int(v.deck) << ")";
        if constexpr (std::is_same_v<T, act::Pause>) o << "Pause(" << int(v.deck) << ")";
        if constexpr (std::is_same_v<T, act::Seek>) o << "Seek(" << int(v.deck) << "," << v.secs << ")";
        if constexpr (std::is_same_v<T, act::SetRate>) o << "Rate(" << int(v.deck) << "," << v.rate << ")";
        if constexpr (std::is_same_v<T, act::BeatSync>) o << "Sync(" << int(v.deck) << ")";
        if constexpr (std::is_same_v<T, act::SetCrossfader>) o << "XF(" << v.position << ")";
        if constexpr (std::is_same_v<T, act::SetCrossfaderCurve>) o << "Curve(" << int(v.curve) << ")";
        if constexpr (std::is_same_v<T, act::SetFader>) o << "Fader(" << int(v.deck) << "," << v.level << ")";
        if constexpr (std::is_same_v<T, act::SetEqLow>) o << "EqLow(" << int(v.deck) << "," << v.gain_db << ")";
        if constexpr (std::is_same_v<T, act::Publish>) o << "Publish";
      },
      a);
  return o.str();
}

// One space between actions and an empty string for none, so comparing with "" asserts that
// nothing at all was decided.
std::string describe(const std::vector<AutomixAction>& actions) {
  std::string out;
  for (const AutomixAction& a : actions) out += (out.empty() ? "" : " ") + describe(a);
  return out;
}

// The space in front ties the match to the start of an action, while its end stays open: "XF("
// finds a crossfader move to whatever position. Several actions in one string must follow each
// other directly and in that order.
bool has(const std::vector<AutomixAction>& actions, const std::string& what) {
  const std::string all = " " + describe(actions) + " ";
  return all.find(" " + what) != std::string::npos;
}

// Two decks as the engine would show them, moved by the decided actions.
struct Sim {
  // Has to stay declared above library: members are initialised in declaration order, and the
  // constructor moves the list into library after building the session from it.
  AutomixSession s;
  EngineSnapshot snap;
  std::vector<act::Load> loads;        // asked for, not yet completed
  std::vector<SessionTrack> library;   // what a load puts on a deck
  bool auto_load = true;               // complete each load at the next tick
  // Off, the play heads stand still and a test places them itself before a tick.
  bool auto_advance = true;

  explicit Sim(std::vector<SessionTrack> order) : s(make_automix_session(order)), library(std::move(order)) {}

  // The opening actions go through apply too, so the first load is already queued when the first
  // tick runs.
  std::vector<AutomixAction> start() { return apply(begin_automix_session(s, snap)); }

  // A freshly loaded deck shows "stopped" at 0, as the engine's decks do.
  void put_on_deck(std::uint8_t deck, const std::string& path, DeckPlayState state = DeckPlayState::stopped) {
    // A new info object for each load, filled from the library entry with the same path. A path
    // that is not in the library still lands on the deck, but without duration or tempo.
    auto info = std::make_shared<DeckTrackInfo>();
    info->source_key = path;
    for (const SessionTrack& t : library) {
      if (t.filepath != path) continue;
      info->duration_secs = t.duration_secs;
      info->bpm = t.bpm;
      info->beat_anchor_secs = t.beat_anchor_secs;
      info->beat_interval_secs = t.beat_interval_secs;
    }
    DeckSnapshot& d = snap.decks[deck];
    d.track = info;
    d.state = state;
    d.position_secs = 0;
    d.rate = 1;
    // The model does not work out beat phases; a deck has none until a test sets it.
    d.beat_phase.reset();
  }

  // The deck shows the track before the session hears of the load, so the next decision finds both
  // in agreement. The load is copied first because the erase would destroy it. ASSERT_TRUE needs a
  // function returning void, and it also catches a ticket the session no longer accepts.
  void complete_load(std::size_t i = 0) {
    const act::Load l = loads.at(i);
    loads.erase(loads.begin() + static_cast<std::ptrdiff_t>(i));
    put_on_deck(l.deck, l.path);
    ASSERT_TRUE(note_automix_load_done(s, l.deck, l.ticket));
  }

  // Carries the actions out in their order, so of two seeks to one deck the later counts. A load
  // is just queued, and the deck keeps its old track until complete_load. Beat syncs, faders, the
  // curve and the EQ have no counterpart in the model; tests read them from the returned list.
  std::vector<AutomixAction> apply(std::vector<AutomixAction> actions) {
    for (const AutomixAction& a : actions) {
      if (auto* l = std::get_if<act::Load>(&a)) loads.push_back(*l);
      if (auto* p = std::get_if<act::Play>(&a)) snap.decks[p->deck].state = DeckPlayState::playing;
      if (auto* p = std::get_if<act::Pause>(&a)) snap.decks[p->deck].state = DeckPlayState::paused;
      if (auto* k = std::get_if<act::Seek>(&a)) snap.decks[k->deck].position_secs = k->secs;
      if (auto* r = std::get_if<act::SetRate>(&a)) snap.decks[r->deck].rate = r->rate;
      if (auto* x = std::get_if<act::SetCrossfader>(&a)) snap.crossfader = x->position;
    }
    return actions;
  }

  // One tick is 100 ms of wall time, which at rate 1.02 is 0.102 s of track. A head that reaches
  // the end is held at the duration and its deck stops; paused decks and decks without a track
  // stay put.
  void advance() {
    for (DeckSnapshot& d : snap.decks) {
      if (d.state != DeckPlayState::playing || !d.track) continue;
      d.position_secs += 0.1 * d.rate;
      if (d.position_secs >= d.track->duration_secs) {
        d.position_secs = d.track->duration_secs;
        d.state = DeckPlayState::stopped;
      }
    }
  }

  // The order matters: a finished load is reported first, the decision sees the heads where the
  // previous tick left them, and they move after the actions took effect, so a deck started in
  // this tick already plays its 100 ms. At most the oldest waiting load completes per tick.
  std::vector<AutomixAction> tick() {
    if (auto_load && !loads.empty()) complete_load();
    std::vector<AutomixAction> out = apply(decide_automix_tick(s, snap));
    if (auto_advance) advance();
    return out;
  }

  // Ticks until the phase is reached; the actions of every tick, joined.
  std::string run_until(AutomixPhase phase, int max_ticks = 5000) {
    // The phase is tested before each tick, so nothing runs if it is already reached. On return
    // the heads have moved once more since the tick that entered it. The limit of 5000 ticks is
    // 500 s of play, and running into it fails with the whole log.
    std::string all;
    for (int i = 0; i < max_ticks && s.phase != phase; ++i) all += describe(tick()) + " | ";
    EXPECT_EQ(s.phase, phase) << all;
    return all;
  }

  // Starts a two-deck set and runs it until the next track is cued.
  void run_to_cued() {
    start();
    run_until(AutomixPhase::cued);
  }
};

// With nothing to follow, the phase is end_of_set from the start, long before the music ends. The
// end itself is published once the 3 s track, some 30 ticks, has run out; the rest of the 100
// ticks checks that it is not repeated.
TEST(AutomixTick, OneTrackSetPlaysAndPublishesItsEndOnce) {
  Sim sim({trk("/a", 3)});
  const auto start = sim.start();
  EXPECT_EQ(describe(start), "Load(/a,0) Curve(0) Fader(0,1) Fader(1,1) XF(0) Publish");
  EXPECT_EQ(sim.s.phase, AutomixPhase::end_of_set);
  sim.auto_load = false;
  EXPECT_EQ(describe(sim.tick()), "");  // the load is under way; nothing is asked twice
  sim.complete_load();
  EXPECT_EQ(describe(sim.tick()), "Play(0)");
  int publishes = 0;
  for (int i = 0; i < 100; ++i) publishes += has(sim.tick(), "Publish") ? 1 : 0;
  EXPECT_EQ(publishes, 1);
  EXPECT_TRUE(sim.s.end_reached);
  EXPECT_EQ(sim.snap.decks[0].state, DeckPlayState::stopped);
}

// The deck already playing the first track is taken over as it is, so the crossfader goes to its
// side and no load or play interrupts it. The following track then goes to the other deck, here
// deck 0.
TEST(AutomixTick, StartOnADeckAlreadyPlayingTheFirstTrackLoadsNothing) {
  Sim sim({trk("/a", 100), trk("/b", 100)});
  sim.put_on_deck(1, "/a", DeckPlayState::playing);
  EXPECT_EQ(describe(sim.start()), "Curve(0) Fader(0,1) Fader(1,1) XF(1) Publish");
  EXPECT_EQ(sim.s.current_deck, 1);
  EXPECT_EQ(sim.s.phase, AutomixPhase::loading_next);
  EXPECT_EQ(describe(sim.tick()), "Load(/b,0)");
}

TEST(AutomixTick, BothDecksPausedFreezeTheTransitionWhereItWas) {
  Sim sim({trk("/a", 40), trk("/b", 100)});
  sim.run_to_cued();
  sim.run_until(AutomixPhase::transitioning);
  // 20 ticks are 2 s into the 8 s fade, a progress of about 0.25 and well inside the bounds
  // asserted below.
  for (int i = 0; i < 20; ++i) sim.tick();
  const double progress = sim.s.progress;
  ASSERT_GT(progress, 0.1);
  ASSERT_LT(progress, 0.5);
  sim.snap.decks[0].state = sim.snap.decks[1].state = DeckPlayState::paused;
  // These 50 ticks stand for 5 s of wall time. A progress that followed the clock instead of the
  // play head would climb by about 0.6 here.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(describe(sim.tick()), "");
  EXPECT_EQ(sim.s.progress, progress);
  sim.snap.decks[0].state = sim.snap.decks[1].state = DeckPlayState::playing;
  const auto resumed = sim.tick();
  EXPECT_GE(sim.s.progress, progress);
  // One tick adds 0.1 / 8 = 0.0125, so the bound of 0.05 lets the fade move on but not jump to
  // make up for the pause.
  EXPECT_LT(sim.s.progress, progress + 0.05);
  EXPECT_EQ(sim.s.phase, AutomixPhase::transitioning) << describe(resumed);
}

TEST(AutomixTick, AFadeHandsOverAndTheNextTrackIsPrepared) {
  Sim sim({trk("/a", 40), trk("/b", 100), trk("/c", 100)});
  sim.run_to_cued();
  // Plain fade of 8 s from 20 s (d / 2 of a 40 s track, no levels).
  ASSERT_TRUE(sim.s.pair_transition);
  EXPECT_EQ(sim.s.pair_transition->kind, TransitionKind::plain_fade);
  EXPECT_EQ(sim.s.pair_transition->start_at_secs, 20);
  const std::string log = sim.run_until(AutomixPhase::loading_next);
  EXPECT_NE(log.find("Play(1)"), std::string::npos);
  // One unbroken run of actions: the old deck is paused and its bass set flat again for the next
  // track before the crossfader is fixed on the new side and the change published.
  EXPECT_NE(log.find("Pause(0) EqLow(0,0) XF(1) Publish"), std::string::npos) << log;
  EXPECT_EQ(sim.s.current_index, 1u);
  EXPECT_EQ(sim.s.current_deck, 1);
  // The outgoing deck stops where the fade ended, 20 + 8 s, give or take a tick. It is free from
  // then on, and the next load goes to it.
  EXPECT_NEAR(sim.snap.decks[0].position_secs, 28, 0.15);
  EXPECT_EQ(describe(sim.tick()), "Load(/c,0)");
}

TEST(AutomixTick, SkipWhileCuedStartsAFadeAtOnceAndABeatLockedMixOnTheNextBeat) {
  {
    Sim sim({trk("/a", 200), trk("/b", 100)});
    sim.run_to_cued();
    // The head is put far before the planned start, so a start in this tick can come from nothing
    // but the skip.
    sim.snap.decks[0].position_secs = 10.33;
    ASSERT_TRUE(request_automix_skip(sim.s));
    sim.auto_advance = false;
    const auto acts = sim.tick();
    EXPECT_TRUE(has(acts, "Play(1)")) << describe(acts);
    // A fade has no beat to wait for: the start is moved to exactly where the head is.
    EXPECT_EQ(sim.s.pair_transition->start_at_secs, 10.33);
    EXPECT_EQ(sim.s.phase, AutomixPhase::transitioning);
  }
  {
    Sim sim({trk("/a", 200, 120.0f, 0.1), trk("/b", 200, 124.0f)});
    sim.run_to_cued();
    ASSERT_EQ(sim.s.pair_transition->kind, TransitionKind::beatlocked);
    sim.snap.decks[0].position_secs = 10.33;
    ASSERT_TRUE(request_automix_skip(sim.s));
    // With the heads held still, the test can look at the tick before the beat and the one on it
    // separately.
    sim.auto_advance = false;
    auto acts = sim.tick();
    // Beats at 0.1 + k/2: the next one after 10.33 s is 10.6 s.
    EXPECT_NEAR(sim.s.pair_transition->start_at_secs, 10.6, 1e-9);
    EXPECT_FALSE(has(acts, "Play(1)")) << describe(acts);
    EXPECT_TRUE(has(acts, "Rate(1,0.967742)")) << describe(acts);  // 120 / 124, matched before the start
    sim.snap.decks[0].position_secs = 10.6;
    acts = sim.tick();
    EXPECT_TRUE(has(acts, "Publish")) << describe(acts);  // the moved start is shown
    EXPECT_TRUE(has(acts, "Play(1)")) << describe(acts);
  }
}

TEST(AutomixTick, SkipIsRefusedWhileTransitioningHaltedOrOnTheLastTrack) {
  Sim sim({trk("/a", 40), trk("/b", 100)});
  sim.run_to_cued();
  sim.run_until(AutomixPhase::transitioning);
  EXPECT_FALSE(request_automix_skip(sim.s));
  // /b is the last track, so after the hand-over there is nothing left to skip to.
  sim.run_until(AutomixPhase::end_of_set);
  EXPECT_FALSE(request_automix_skip(sim.s));
  Sim halted({trk("/a", 40), trk("/b", 100)});
  halted.run_to_cued();
  halt_automix_session(halted.s, halted.snap);
  EXPECT_FALSE(request_automix_skip(halted.s));
  // A refused skip must leave no request behind that a later tick could act on.
  EXPECT_FALSE(halted.s.align_request);
}

// A beat-locked transition in full swing: 120 against 124 BPM, both decks playing.
struct LockedMix : Sim {
  // The third track keeps the set going after the mix, so a finished hand-over shows as
  // loading_next and not as end_of_set. By the end of this constructor the first beat sync is done
  // and the heads stand still.
  LockedMix() : Sim({trk("/a", 200, 120.0f, 0.1), trk("/b", 200, 124.0f), trk("/c", 200)}) {
    run_to_cued();
    run_until(AutomixPhase::transitioning);
    tick();  // the first beat sync
    auto_advance = false;
  }
  std::vector<AutomixAction> tick_with_error(float e) {
    // Sets the incoming deck e of a beat ahead of the outgoing one, which stands at 0.3: 0.2 gives
    // 0.5 and -0.1 gives 0.2. Adding 1 keeps the argument of fmod positive for a negative e, since
    // fmod would otherwise return a negative phase.
    snap.decks[0].beat_phase = 0.3f;
    snap.decks[1].beat_phase = std::fmod(0.3f + e + 1.0f, 1.0f);
    return tick();
  }
};

// The rows run in sequence on one mix, so each depends on the count and cool-down left by those
// before it. Row 1 syncs and row 11 is the tenth tick after it, the first that may sync again. The
// limit for a bad tick lies between 0.1 and 0.2 of a beat.
TEST(AutomixTick, DriftIsCorrectedAfterTwoBadTicksThenWaitsOutItsCooldown) {
  LockedMix mix;
  struct Row { float error; bool sync; bool crossfader; };
  const Row rows[] = {
      {0.2f, false, true},   // one bad tick is tolerated
      {0.2f, true, false},   // the second syncs and ends the tick's deciding
      {0.2f, false, true},   // cool-down: 10 ticks
      {0.2f, false, true},  {0.2f, false, true}, {0.2f, false, true}, {0.2f, false, true},
      {0.2f, false, true},  {0.2f, false, true}, {0.2f, false, true}, {0.2f, false, true},
      {0.2f, true, false},   // the tick on which the cool-down runs out may sync again
      {0.1f, false, true},   // a good tick clears the count
      {0.2f, false, true},
      {0.2f, false, true},   // two bad ticks again, but still cooling down
  };
  int n = 0;
  for (const Row& r : rows) {
    const auto acts = mix.tick_with_error(r.error);
    // A sync and a crossfader move do not occur in the same tick: the sync tick leaves the fade
    // where it was, and the next one moves it on.
    EXPECT_EQ(has(acts, "Sync(1)"), r.sync) << "row " << n << ": " << describe(acts);
    EXPECT_EQ(has(acts, "XF("), r.crossfader) << "row " << n << ": " << describe(acts);
    ++n;
  }
}

// The nudge is 6 % of the phase error, against its sign: an incoming deck 0.1 beat ahead slows
// from 0.967742 to 0.961935, one 0.1 behind speeds up to 0.973548. Without an error it runs at the
// plain tempo ratio, so nudges do not pile up from tick to tick.
TEST(AutomixTick, SmallDriftNudgesTheIncomingRate) {
  LockedMix mix;
  const float base = 120.0f / 124.0f;
  struct Row { float error; float rate; };
  const Row rows[] = {{0.1f, base * (1.0f - 0.06f * 0.1f)}, {-0.1f, base * (1.0f + 0.06f * 0.1f)}, {0.0f, base}};
  for (const Row& r : rows) {
    mix.tick_with_error(r.error);
    EXPECT_NEAR(mix.snap.decks[1].rate, r.rate, 1e-6) << r.error;
  }
  // Following a faster outgoing deck.
  mix.snap.decks[0].rate = 1.02f;
  // The ratio is multiplied by the outgoing deck's own rate: 0.967742 * 1.02 = 0.987097.
  mix.tick_with_error(0.0f);
  EXPECT_NEAR(mix.snap.decks[1].rate, base * 1.02f, 1e-6);
}

TEST(AutomixTick, ABeatLockedMixLastsItsBeatsInTrackTimeAtAnyRate) {
  for (float rate : {1.0f, 1.02f, 0.97f}) {
    LockedMix mix;
    const double start = mix.s.pair_transition->start_at_secs;
    // 32 beats at 120 BPM are 16 s of track, the length the positions below are measured against.
    ASSERT_EQ(mix.s.pair_transition->duration_beats, 32u);
    mix.snap.decks[0].rate = rate;
    // 15.69 s of track is where a length divided by 1.02 would have ended the mix: 31.4
    // beats, off the bar.
    mix.snap.decks[0].position_secs = start + 15.69;
    mix.tick_with_error(0.0f);
    EXPECT_EQ(mix.s.phase, AutomixPhase::transitioning) << rate;
    // Progress is the outgoing head's distance from the start over 16 s, 0.980625 here, and the
    // same for each of the three rates.
    EXPECT_NEAR(mix.s.progress, 15.69 / 16, 1e-9) << rate;
    mix.snap.decks[0].position_secs = start + 16;
    const auto acts = mix.tick_with_error(0.0f);
    EXPECT_EQ(mix.s.phase, AutomixPhase::loading_next) << rate << ": " << describe(acts);
    EXPECT_TRUE(has(acts, "Pause(0)")) << describe(acts);
  }
  // Through the deck model at 1.02: 16 s of track in 157 ticks of 0.102 s (15.7 s of wall).
  LockedMix mix;
  mix.auto_advance = true;
  mix.snap.decks[0].rate = 1.02f;
  // The constructor already ran a little way into the mix. Head and progress are both put back, so
  // that the ticks are counted over the full 16 s.
  mix.snap.decks[0].position_secs = mix.s.pair_transition->start_at_secs;
  mix.s.progress = 0;
  int ticks = 0;
  while (mix.s.phase == AutomixPhase::transitioning && ticks < 400) {
    mix.tick();
    ++ticks;
  }
  // At rate 1 the same mix would take 160 ticks.
  EXPECT_NEAR(ticks, 157, 1);
}

TEST(AutomixTick, TheIncomingDeckGlidesBackToNormalSpeedAfterTheMix) {
  LockedMix mix;
  // The session's last rate, the deck and the plan's ratio are set to 1.03 together, as if the mix
  // had run at that ratio, which gives a round distance to glide. Changing one alone would leave
  // session and deck at odds.
  mix.s.last_rate = 1.03f;
  mix.snap.decks[1].rate = 1.03f;
  mix.s.pair_transition->tempo_ratio = 1.03f;
  mix.snap.decks[0].position_secs = mix.s.pair_transition->start_at_secs + 16;
  mix.snap.decks[0].beat_phase.reset();
  const auto done = mix.tick();
  // The deck that was faded out goes back to rate 1 at once, since it is no longer heard. The one
  // now playing gets no jump, just the glide set up in this same tick.
  EXPECT_TRUE(has(done, "Pause(0) EqLow(0,0) Rate(0,1) XF(1) Publish")) << describe(done);
  ASSERT_TRUE(mix.s.rate_glide);
  int ticks = 0;
  while (mix.s.rate_glide && ticks < 200) {
    const auto acts = mix.tick();
    EXPECT_TRUE(has(acts, "Rate(1,")) << describe(acts);
    ++ticks;
  }
  // From 1.03 to 1 in 60 ticks is 0.0005 per tick, spread over 6 s. The last step must land on
  // exactly 1, which is why the rate is then compared without a tolerance.
  EXPECT_NEAR(ticks, 60, 1);
  EXPECT_EQ(mix.snap.decks[1].rate, 1.0f);
}

// Through the whole hand-over the two lows, each through its crossfader gain, keep their
// squares summing to one: as much bass as a plain fade, while the incoming bass waits for
// the middle and the outgoing one is gone before the end.
TEST(AutomixTick, TheBassSwapCrossesTheLowsAtEqualPower) {
  LockedMix mix;
  mix.auto_advance = true;
  int ticks = 0;
  while (mix.s.phase == AutomixPhase::transitioning && ticks++ < 400) {
    // Read before the tick, so it is the progress of the tick before; the limits at 0.2 and 0.8
    // are tested against that slightly older value.
    const double p = mix.s.progress;
    // Values no action would send, marking what this tick did not set. A tick without the
    // crossfader and both lows, such as one that syncs, is passed over below, and so is the tick
    // that completes the hand-over.
    float xf = -1, low[2] = {99, 99};
    for (const AutomixAction& a : mix.tick()) {
      if (auto* x = std::get_if<act::SetCrossfader>(&a)) xf = x->position;
      if (auto* e = std::get_if<act::SetEqLow>(&a)) low[e->deck] = e->gain_db;
    }
    if (xf < 0 || low[0] == 99 || low[1] == 99 || mix.s.phase != AutomixPhase::transitioning) continue;
    // The gain of a low is its side of the crossfader, cosine out and sine in, times its EQ gain.
    // At position 0.5 with both lows flat the squares are 0.5 + 0.5. At 0.2 the outgoing square is
    // about 0.905, so if the incoming low is all but cut, the outgoing one must be raised by about
    // 0.4 dB.
    const double out = std::cos(xf * std::numbers::pi / 2) * std::pow(10.0, low[0] / 20.0);
    const double in = std::sin(xf * std::numbers::pi / 2) * std::pow(10.0, low[1] / 20.0);
    SCOPED_TRACE(testing::Message() << "progress " << p << " crossfader " << xf << " lows " << low[0] << " " << low[1]);
    EXPECT_NEAR(out * out + in * in, 1.0, 0.005);
    if (p < 0.2) {
      // -20 dB is a tenth of the amplitude and a hundredth of the power, so a low held below it
      // adds next to nothing to the sum.
      EXPECT_LE(low[1], -20.0f);
    }
    if (p > 0.8) {
      EXPECT_LE(low[0], -20.0f);
    }
  }
  EXPECT_EQ(mix.s.current_deck, 1);
}

TEST(AutomixTick, AnOutgoingTrackThatEndsEarlyCompletesTheTransitionAtOnce) {
  LockedMix mix;
  // Stopped, not paused: a pause of both decks freezes the mix, while a track that ran out has
  // nothing left to fade.
  mix.snap.decks[0].state = DeckPlayState::stopped;
  const auto acts = mix.tick();
  // The new track gets the full crossfader and its bass back before the old deck is cut and
  // paused. Decks and index must have moved on in this one tick.
  EXPECT_TRUE(has(acts, "XF(1) EqLow(1,0) EqLow(0,-26) Pause(0)")) << describe(acts);
  EXPECT_EQ(mix.s.current_index, 1u);
  EXPECT_EQ(mix.s.phase, AutomixPhase::loading_next);
}

TEST(AutomixTick, AFailedLoadOfTheNextTrackLoadsTheOneAfter) {
  Sim sim({trk("/a", 100), trk("/b", 100), trk("/c", 100)});
  sim.start();
  sim.tick();  // plays /a
  sim.auto_load = false;
  const auto asked = sim.tick();
  ASSERT_EQ(describe(asked), "Load(/b,1)");
  const act::Load failed = sim.loads.back();
  // The model's queue is emptied by hand, as this load is to fail and must not be completed later.
  sim.loads.clear();
  // A report of another session, or of an older load, is not this load's.
  EXPECT_FALSE(note_automix_load_failed(sim.s, 1, AutomixLoadTicket{sim.s.id + 1, failed.ticket.number}, "/b"));
  EXPECT_FALSE(note_automix_load_failed(sim.s, 1, AutomixLoadTicket{sim.s.id, failed.ticket.number - 1}, "/b"));
  EXPECT_EQ(sim.s.order.size(), 3u);
  // A failure with the right session and number takes the track out of the order, so the track
  // after it becomes the next one and goes to the same deck.
  EXPECT_TRUE(note_automix_load_failed(sim.s, 1, failed.ticket, "/b"));
  EXPECT_EQ(sim.s.order.size(), 2u);
  EXPECT_EQ(describe(sim.tick()), "Publish Load(/c,1)");
}

TEST(AutomixTick, AFailedLoadOfTheFirstTrackStartsWithTheNext) {
  Sim sim({trk("/a", 100), trk("/b", 100)});
  sim.auto_load = false;
  sim.start();
  const act::Load first = sim.loads.at(0);
  sim.loads.clear();
  ASSERT_TRUE(note_automix_load_failed(sim.s, 0, first.ticket, "/a"));
  // The dropped first track is not passed over by raising the index: the order shrinks, /b becomes
  // the first track and is loaded on deck 0, where /a was to go.
  EXPECT_EQ(describe(sim.tick()), "Publish Load(/b,0)");
  sim.complete_load();
  EXPECT_EQ(describe(sim.tick()), "Play(0)");
  // The only track failing too ends the set.
  Sim lone({trk("/a", 100)});
  lone.auto_load = false;
  lone.start();
  ASSERT_TRUE(note_automix_load_failed(lone.s, 0, lone.loads.at(0).ticket, "/a"));
  // Two publishes in one tick: the shortened order, as in the cases above, and then the end of the
  // set.
  EXPECT_EQ(describe(lone.tick()), "Publish Publish");
  EXPECT_TRUE(lone.s.end_reached);
}

TEST(AutomixTick, OnlyThisSessionsFinishedLoadCountsAsTheTrackOnTheDeck) {
  Sim sim({trk("/a", 100), trk("/b", 100)});
  // The idle deck already shows /b, left there by hand: the set still loads it itself.
  sim.put_on_deck(1, "/b");
  sim.start();
  sim.tick();
  sim.auto_load = false;
  ASSERT_EQ(describe(sim.tick()), "Load(/b,1)");
  ASSERT_EQ(sim.loads.size(), 1u);
  // The comma runs the tick and yields the expected phase. EXPECT_EQ takes its arguments by
  // reference, so the phase compared is the one after the tick, whichever argument is evaluated
  // first.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(sim.s.phase, (sim.tick(), AutomixPhase::loading_next));
  // A late completion of an ended session's load is refused.
  Sim old({trk("/a", 100), trk("/b", 100)});
  // The number is that of the waiting load and just the session id is foreign, which shows that
  // the id is checked too.
  EXPECT_FALSE(note_automix_load_done(sim.s, 1, AutomixLoadTicket{old.s.id, sim.loads.back().ticket.number}));
  EXPECT_EQ(sim.s.phase, (sim.tick(), AutomixPhase::loading_next));
  // Now the session's own load is done. In the next tick the track is cued at its start with a
  // flat bass, as the pair is a plain fade.
  sim.complete_load();
  const auto cued = sim.tick();
  EXPECT_TRUE(has(cued, "Seek(1,0) EqLow(1,0) Publish")) << describe(cued);
  EXPECT_EQ(sim.s.phase, AutomixPhase::cued);
}

TEST(AutomixTick, ATrackPlayedToItsEndOnTheIdleDeckIsLoadedAfreshWhenItComesBack) {
  Sim sim({trk("/a", 30), trk("/b", 30)});
  sim.run_to_cued();
  sim.run_until(AutomixPhase::end_of_set);
  // The playlist now brings /a back after /b: deck 0 still shows /a at its hand-over point.
  replan_automix_session(sim.s, {trk("/b", 30), trk("/a", 30)});
  ASSERT_EQ(sim.s.phase, AutomixPhase::loading_next);
  sim.auto_load = false;
  const auto acts = sim.tick();
  // Taking the deck as it stands would start /a in the middle, so a track that was already played
  // needs a new load although its path matches.
  EXPECT_TRUE(has(acts, "Load(/a,0)")) << describe(acts);
}

// The crossfader decides at 0.5, which itself counts for deck 1. Halting gives that deck the full
// crossfader, pauses the other, sets both lows flat and returns the paused deck to rate 1. The
// deck still heard keeps its rate, so its pitch does not jump, and a running glide is dropped.
TEST(AutomixTick, EmergencyHaltKeepsTheDeckTheCrossfaderFavours) {
  struct Row { float crossfader; std::uint8_t keep; const char* actions; };
  const Row rows[] = {{0.5f, 1, "XF(1) Pause(0) EqLow(0,0) EqLow(1,0) Rate(0,1) Publish"},
                      {0.49f, 0, "XF(0) Pause(1) EqLow(0,0) EqLow(1,0) Rate(1,1) Publish"}};
  for (const Row& r : rows) {
    LockedMix mix;
    mix.snap.crossfader = r.crossfader;
    mix.s.rate_glide = RateGlide{1, 1.01f, 1.0f, 0.0005f};
    EXPECT_EQ(describe(halt_automix_session(mix.s, mix.snap)), r.actions);
    EXPECT_EQ(mix.s.current_deck, r.keep);
    EXPECT_TRUE(mix.s.halted);
    EXPECT_FALSE(mix.s.rate_glide);
    // A halted session decides nothing more, even with its decks still on show.
    EXPECT_EQ(describe(mix.tick()), "");
  }
}

TEST(AutomixTick, AFreshAnalysisOfTheCuedTrackReCuesItAtItsNewEntry) {
  Sim sim({trk("/a", 200, 120.0f), trk("/b", 200), trk("/c", 200)});
  sim.run_to_cued();
  ASSERT_EQ(sim.s.pair_transition->kind, TransitionKind::plain_fade);
  SessionTrack analysed = trk("/b", 200, 122.0f, 0.2);
  // 500 silent bins at 50 per second are the 10 s, so a good entry lies well into the track; the
  // check further down asks for more than 5 s.
  analysed.rms.assign(10000, 100);
  analysed.rms.insert(analysed.rms.begin(), 500, 0);  // 10 s of silence first
  analysed.waveform_bins_per_sec = 50;
  // The new data makes the pair's plan out of date, so the phase falls back to loading_next and
  // the following tick plans and cues again.
  ASSERT_TRUE(update_session_track(sim.s, analysed));
  EXPECT_EQ(sim.s.phase, AutomixPhase::loading_next);
  const auto acts = sim.tick();
  // The deck already holds this session's load of /b: no reload, a new cue.
  EXPECT_FALSE(has(acts, "Load(")) << describe(acts);
  EXPECT_TRUE(has(acts, "Seek(1,")) << describe(acts);
  // With a grid on both sides the pair is now beat-locked and the incoming bass starts cut, where
  // the plain fade had it flat.
  EXPECT_TRUE(has(acts, "EqLow(1,-26)")) << describe(acts);
  EXPECT_EQ(sim.s.pair_transition->kind, TransitionKind::beatlocked);
  EXPECT_GT(sim.s.pair_transition->entry_secs, 5.0);
  // A track further on only takes the new copy.
  ASSERT_TRUE(update_session_track(sim.s, trk("/c", 150)));
  EXPECT_EQ(sim.s.phase, AutomixPhase::cued);
  EXPECT_EQ(sim.s.order[2].duration_secs, 150);
  // A path that is not in the set is reported as unknown.
  EXPECT_FALSE(update_session_track(sim.s, trk("/zzz", 1)));
}

TEST(AutomixSessionStatus, CurrentNextUpcomingAndTheTransition) {
  Sim sim({trk("/a", 40), trk("/b", 100), trk("/c", 100), trk("/d", 100)});
  AutomixLiveStatus st = sim.s.status();
  EXPECT_EQ(st.current_path, "/a");
  EXPECT_EQ(st.next_path, "/b");
  // The next track is listed separately, so upcoming starts with the one after it.
  EXPECT_EQ(st.upcoming_paths, (std::vector<std::string>{"/c", "/d"}));
  EXPECT_FALSE(st.transition);
  sim.run_to_cued();
  st = sim.s.status();
  EXPECT_EQ(st.phase, AutomixPhase::cued);
  EXPECT_EQ(st.transition, TransitionKind::plain_fade);
  // Half of the 40 s track, and the 8 s of a plain fade.
  EXPECT_EQ(st.transition_start_secs, 20);
  EXPECT_EQ(st.transition_duration_secs, 8);
  // One past the last of the four tracks: the status must answer with no paths instead of reading
  // beyond the order.
  sim.s.current_index = 4;
  st = sim.s.status();
  EXPECT_FALSE(st.current_path);
  EXPECT_FALSE(st.next_path);
  EXPECT_TRUE(st.upcoming_paths.empty());
}

// ---- the re-planning rewrite ----

std::vector<SessionTrack> tracks(std::initializer_list<const char*> paths) {
  // No tempo and an equal length, so the tracks differ by path alone.
  std::vector<SessionTrack> out;
  for (const char* p : paths) out.push_back(trk(p, 100));
  return out;
}

std::string order_of(const AutomixSession& s) {
  std::string out;
  // Drops the leading slash, so paths of one letter read as a short word such as "abdc".
  for (const SessionTrack& t : s.order) out += t.filepath.substr(1);
  return out;
}

TEST(AutomixReplan, TheCasesOfAPlaylistEdit) {
  // The order up to the current track is kept, and during a transition the incoming track as well;
  // the rest comes from the playlist. First row: b is gone from d, a, c, so a, b stay and the
  // unplayed d, c follow. Last row: after c the playlist has a and d, so a comes again, while b
  // stands before c and does not.
  struct Row {
    const char* name;
    std::vector<SessionTrack> order;
    std::size_t current;
    AutomixPhase phase;
    std::vector<SessionTrack> playlist;
    const char* new_order;
    AutomixPhase new_phase;
    bool preparation_reset;
  };
  const Row rows[] = {
      {"current removed: the unplayed tracks in playlist order", tracks({"/a", "/b", "/c", "/d"}), 1,
       AutomixPhase::cued, tracks({"/d", "/a", "/c"}), "abdc", AutomixPhase::loading_next, true},
      {"next moved while cued", tracks({"/a", "/b", "/c"}), 0, AutomixPhase::cued, tracks({"/a", "/c", "/b"}), "acb",
       AutomixPhase::loading_next, true},
      {"next unchanged while cued", tracks({"/a", "/b", "/c"}), 0, AutomixPhase::cued, tracks({"/a", "/b", "/c", "/e"}),
       "abce", AutomixPhase::cued, false},
      {"incoming kept while transitioning, its later copy dropped", tracks({"/a", "/b", "/c"}), 0,
       AutomixPhase::transitioning, tracks({"/a", "/c", "/b"}), "abc", AutomixPhase::transitioning, false},
      {"incoming kept while transitioning even when removed", tracks({"/a", "/b", "/c"}), 0,
       AutomixPhase::transitioning, tracks({"/a", "/c"}), "abc", AutomixPhase::transitioning, false},
      {"only next removed while cued", tracks({"/a", "/b"}), 0, AutomixPhase::cued, tracks({"/a"}), "a",
       AutomixPhase::end_of_set, true},
      {"added to an empty tail", tracks({"/a", "/b"}), 1, AutomixPhase::end_of_set, tracks({"/a", "/b", "/c"}), "abc",
       AutomixPhase::loading_next, true},
      {"a played track after the current one comes again, one before it not", tracks({"/a", "/b", "/c", "/d"}), 2,
       AutomixPhase::loading_next, tracks({"/b", "/c", "/a", "/d"}), "abcad", AutomixPhase::loading_next, true},
  };
  for (const Row& r : rows) {
    AutomixSession s = make_automix_session(r.order);
    s.current_index = r.current;
    s.phase = r.phase;
    // The session is filled with signs of preparation, among them a load of a path in no list. A
    // row that resets must clear both the plan and the loading path; one that does not must leave
    // both.
    s.armed = true;
    s.pair_transition = PairTransition{};
    s.loading_path = "/x";
    s.align_request = true;
    replan_automix_session(s, r.playlist);
    EXPECT_EQ(order_of(s), r.new_order) << r.name;
    EXPECT_EQ(s.phase, r.new_phase) << r.name;
    EXPECT_EQ(!s.pair_transition, r.preparation_reset) << r.name;
    EXPECT_EQ(!s.loading_path, r.preparation_reset) << r.name;
    EXPECT_EQ(s.current_index, r.current) << r.name;
    // An edit asks for a publish even when the order comes out the same.
    EXPECT_TRUE(s.publish_requested) << r.name;
  }
  // A halted set keeps its order.
  AutomixSession halted = make_automix_session(tracks({"/a", "/b"}));
  // Nothing may be rebuilt after a halt, although the playlist no longer holds the current track.
  halted.halted = true;
  replan_automix_session(halted, tracks({"/b"}));
  EXPECT_EQ(order_of(halted), "ab");
}

}  // namespace
}  // namespace tunevane::dj
