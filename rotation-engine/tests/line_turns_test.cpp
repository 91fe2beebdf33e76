// The turn cycle: choosing who sings, passing over singers without a song, completing under the guest tax,
// the alternation cadence, the lap reset and taking a turn back.
#include <gtest/gtest.h>

#include "line_fixture.hpp"
#include "rotation-engine/line.hpp"

namespace tunevane::rotation {
namespace {

using namespace testing;

// Drives lines through start_turn, then complete_turn or cancel_turn, and checks who sings and
// where everyone stands afterwards. A start settles the line, sets aside paused singers near the
// front, passes over those who cannot sing and brings the chosen slot to the head. Completing
// moves the performers back and updates their records, while cancelling returns the song. One turn
// can be in progress at a time, so each start must be followed by one of the two before the next.
Turn solo_turn(char who, uint32_t n) { return Turn{TurnKind::solo(), song(n), {sid(who)}}; }

TEST(LineTurns, EmptyLineStartsNothing) {
  Line line;
  auto start = line.start_turn();
  ASSERT_TRUE(start.ok());
  // Nobody to sing is a normal result and not an error, so callers have to look at the turn inside
  // and not just at ok().
  EXPECT_EQ(*start, TurnStart{});
  EXPECT_FALSE(line.in_progress);
  EXPECT_FALSE(line.next_up());
}

TEST(LineTurns, StartingWhileATurnIsInProgressChangesNothing) {
  Line line;
  line.slots = seats({singer('A', {song(1)}), singer('B', {song(2)})});
  ASSERT_TRUE(line.start_turn().ok());
  // The copy is taken after the first start, so equality shows that the refused one neither took a
  // second song nor moved a seat.
  const Line before = line;
  EXPECT_EQ(line.start_turn().error(), LineError::turn_in_progress());
  EXPECT_EQ(line, before);
}

TEST(LineTurns, PausedSingersInTheFirstTwoPlacesAreSidelined) {
  Line line;
  line.slots = seats({singer('B', {song(2)}), paused(singer('P', {song(1)})), singer('C', {song(3)}),
                      paused(singer('Q', {song(4)})), singer('D', {song(5)})});
  auto start = line.start_turn();
  ASSERT_TRUE(start.ok());
  // P is at index 1 and goes to the pause queue. Q is at index 3, and still at index 2 once P has
  // gone, so Q stays in line.
  EXPECT_EQ(start->sidelined, std::vector<SingerId>{sid('P')});
  EXPECT_EQ(start->turn, solo_turn('B', 2));
  EXPECT_EQ(order(line.slots), "B C Q D") << "a paused singer further back keeps the place";
  EXPECT_EQ(order(line.pause_queue), "P");
  EXPECT_EQ(line.in_progress, start->turn);
}

TEST(LineTurns, GroupMarkersAreNeverSungAlone) {
  Line line;
  line.slots = seats({singer('M', {song(50)}), singer('S', {song(60), song(7)})});
  line.pause_queue = seats({paused(singer('P', {song(50)})), paused(singer('Q', {song(60)}))});
  line.pending_groups = {pending(50, {'M', 'P'}), pending(60, {'S', 'Q'})};

  // Without settling, next_up passes over the seat that holds only a marker.
  const Line unsettled = line;
  // S also has a marker in front, and the song taken is 7 behind it: the search goes on to the
  // first own song in the pocket.
  EXPECT_EQ(line.next_up(), solo_turn('S', 7));
  EXPECT_EQ(line, unsettled);

  auto start = line.start_turn();
  ASSERT_TRUE(start.ok());
  EXPECT_EQ(start->turn, solo_turn('S', 7));
  EXPECT_TRUE(start->sidelined.empty()) << "the settling pass parked M before the walk";
  EXPECT_EQ(order(line.pause_queue), "P Q M");
  EXPECT_EQ(pocket_of(*line.entry(sid('S'))), "60") << "the marker stays in front";
}

// Nobody called a singer whose queue was empty when their place came: they keep the
// place, lap after lap, and sing first once they have a song.
TEST(LineTurns, SingerWithoutASongIsPassedOverWithoutAStrike) {
  Line line;
  line.slots = seats({singer('E'), singer('A', {song(1), song(2)}), singer('B', {song(3)})});
  // E stays directly behind whoever was brought to the head. A sings and gives A E B, then goes to
  // the end, which leaves E B A, and the next start brings B forward to B E A.
  for (const char* expected : {"A E B", "B E A"}) {
    auto start = line.start_turn();
    ASSERT_TRUE(start.ok());
    EXPECT_TRUE(start->skipped.empty());
    EXPECT_EQ(order(line.slots), expected);
    const LineEntry& e = *line.entry(sid('E'));
    EXPECT_EQ(e.strikes, 0);
    EXPECT_FALSE(e.flagged_no_show);
    ASSERT_TRUE(line.complete_turn().ok());
  }
  // After two completed turns E is at the head of the line, so the new song is sung at once.
  ASSERT_TRUE(line.queue_song(sid('E'), song(9)).ok());
  auto start = line.start_turn();
  ASSERT_TRUE(start.ok());
  EXPECT_EQ(start->turn, solo_turn('E', 9));
}

// A singer called who did not come: the first time they are flagged and wait at the end
// as having sung this lap, with their songs; the second time they are out of the line.
TEST(LineTurns, ACalledSingerWhoDidNotComeIsStruckOnceThenTakenOut) {
  Line line;
  line.slots = seats({singer('A', {song(1)}), singer('B', {song(2)}), singer('C', {song(3)})});
  auto first = line.strike_no_show(sid('A'));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, (LineSkip{LineSkipKind::Flagged, sid('A'), "A"}));
  EXPECT_EQ(order(line.slots), "B C A");
  // The reference is read before the next start, since starting and completing move seats around
  // and it could then point to something else.
  const LineEntry& a = *line.entry(sid('A'));
  EXPECT_EQ(a.strikes, 1);
  EXPECT_TRUE(a.flagged_no_show);
  EXPECT_EQ(pocket_of(a), "1");
  auto start = line.start_turn();
  ASSERT_TRUE(start.ok());
  EXPECT_EQ(start->turn, solo_turn('B', 2));
  ASSERT_TRUE(line.complete_turn().ok());

  // The strike from the first time is still on A, because A has not performed since. The second
  // one removes the entry together with its songs.
  auto second = line.strike_no_show(sid('A'));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->kind, LineSkipKind::Removed);
  EXPECT_EQ(line.entry(sid('A')), nullptr);
  EXPECT_EQ(order(line.slots), "C B");
}

TEST(LineTurns, OnlyALoneSingerOfTheLineWhoIsNotOnStageCanBeStruck) {
  Line line;
  line.slots = seats({singer('A', {song(1)}), singer('B', {song(2)})});
  line.slots.push_back(Slot(block(50, {singer('G'), singer('H')})));
  ASSERT_TRUE(line.start_turn().ok());
  const struct {
    // A is performing, which gives an error of its own. G is in the line, but inside a block, and
    // is reported just like Z, who is not there at all.
    char who;
    LineError::Kind error;
  } cases[] = {{'A', LineError::Kind::TurnInProgress}, {'G', LineError::Kind::UnknownSinger}, {'Z', LineError::Kind::UnknownSinger}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    auto struck = line.strike_no_show(sid(c.who));
    ASSERT_FALSE(struck.ok());
    EXPECT_EQ(struck.error().kind(), c.error);
  }
  EXPECT_EQ(order(line.slots), "A B G+H");
}

TEST(LineTurns, EmptySeatHeldForARequestIsPassedOverWithoutAStrike) {
  Line line;
  line.auto_remove_empty = true;
  // The name r matches singer R, so the empty seat is neither parked by the automatic removal nor
  // struck. Without the reservation, R would go to the idle singers.
  line.incoming_reservations["res"] = {"r"};
  line.slots = seats({singer('R'), singer('A', {song(1)})});
  auto start = line.start_turn();
  ASSERT_TRUE(start.ok());
  EXPECT_TRUE(start->skipped.empty());
  EXPECT_EQ(order(line.slots), "A R");
  EXPECT_EQ(line.entry(sid('R'))->strikes, 0);
}

TEST(LineTurns, BlockWithAPausedSeatIsPassedOver) {
  Line line;
  line.slots = seats({singer('E'), singer('F')});
  line.slots.push_back(Slot(block(50, {singer('G'), paused(singer('H'))})));
  line.slots.push_back(Slot::seat(singer('C', {song(3)})));
  auto start = line.start_turn();
  ASSERT_TRUE(start.ok());
  EXPECT_EQ(start->turn, solo_turn('C', 3));
  // A block can sing only when none of its seats is paused, so H holds G back too. C moves to the
  // head, and the passed-over slots keep their order behind.
  EXPECT_EQ(order(line.slots), "C E F G+H");
  EXPECT_TRUE(start->skipped.empty());
}

TEST(LineTurns, GuestTaxSendsTheOtherMembersBackByRate) {
  struct Case {
    uint8_t guest_tax;
    std::optional<std::string> band;
    const char* expected;
  };
  // Lead A goes to the end, which leaves X Y Z A. The results fit B and C going in behind the
  // taxed share of these four: 0 percent is index 0, 50 percent index 2 and 100 percent index 4. A
  // band name sends all three to the end whatever the rate.
  const Case cases[] = {
      {0, std::nullopt, "B C X Y Z A"},
      {50, std::nullopt, "X Y B C Z A"},
      {100, std::nullopt, "X Y Z A B C"},
      {0, std::string("The Band"), "X Y Z A B C"},
  };
  for (const auto& c : cases) {
    Line line;
    line.guest_tax = c.guest_tax;
    Block b = block(50, {singer('A'), singer('B'), singer('C')});
    b.band_name = c.band;
    line.slots.push_back(Slot(b));
    // The character code serves as the song number, 88 to 90, which keeps the ids distinct and
    // clear of the group's 50.
    for (char s : {'X', 'Y', 'Z'}) line.slots.push_back(Slot::seat(singer(s, {song(static_cast<uint32_t>(s))})));
    auto start = line.start_turn();
    ASSERT_TRUE(start.ok());
    ASSERT_EQ(start->turn, (Turn{TurnKind::group(rid(50)), song(50), {sid('A'), sid('B'), sid('C')}}));
    auto done = line.complete_turn();
    ASSERT_TRUE(done.ok());
    EXPECT_EQ(*done, *start->turn);
    EXPECT_EQ(order(line.slots), c.expected) << int(c.guest_tax);
  }
}

TEST(LineTurns, CompletingDoesThePerformersBookkeeping) {
  Line line;
  LineEntry a = singer('A');
  a.strikes = 1;
  a.flagged_no_show = true;
  line.slots.push_back(Slot(Block{rid(50), song(50), {a, singer('B', {song(2)})}, std::nullopt}));
  line.slots.push_back(Slot::seat(singer('C', {song(3)})));
  // Starting from 6 separates the turn number from its default, so the 7 below must come from this
  // completion.
  line.turns_completed = 6;
  ASSERT_TRUE(line.start_turn().ok());
  // These lists are filled after the start, so what is gone from them afterwards was cleared by
  // complete_turn. C is in two of them without performing and must stay in the one checked for
  // that.
  line.group_solo_turns = {sid('A'), sid('C')};
  line.restored_from_pause = {sid('C'), sid('B')};
  line.waiting_successors[sid('B')] = {sid('C')};
  ASSERT_TRUE(line.complete_turn().ok());

  EXPECT_EQ(line.turns_completed, 7u);
  for (char who : {'A', 'B'}) {
    const LineEntry& e = *line.entry(sid(who));
    EXPECT_EQ(e.strikes, 0) << who;
    EXPECT_FALSE(e.flagged_no_show) << who;
    EXPECT_EQ(e.last_performed_turn, 7u) << who;
    EXPECT_TRUE(e.had_turn_this_lap) << who;
    EXPECT_EQ(line.performed_turns.at(sid(who)), 7u) << who;
  }
  EXPECT_FALSE(line.group_solo_turns.contains(sid('A')));
  EXPECT_EQ(line.restored_from_pause, std::vector<SingerId>{sid('C')});
  EXPECT_TRUE(line.waiting_successors.empty());
  // Completing ended the turn, so a second call has none to complete and cannot count it twice.
  EXPECT_EQ(line.complete_turn().error(), LineError::no_turn_in_progress());
}

TEST(LineTurns, AlternationCadenceCountsRunsOfNewAndReturningTurns) {
  Line line;
  line.join_policy = JoinPolicy::AlternateNewReturning;
  line.slots = seats({singer('N', {song(1)}), singer('M', {song(2)}), returning(singer('R', {song(3)}))});
  // The flag says whether the run is one of new singers, and the number is its length. N and M
  // make a run of two, then R, who is returning, starts a new run at 1.
  const AlternationCadence expected[] = {{true, 1}, {true, 2}, {false, 1}};
  for (const auto& cadence : expected) {
    ASSERT_TRUE(line.start_turn().ok());
    ASSERT_TRUE(line.complete_turn().ok());
    EXPECT_EQ(line.alternation_cadence, cadence);
  }

  Line capped;
  capped.join_policy = JoinPolicy::AlternateNewReturning;
  // The count stays at 255 after one more new turn. Wrapping round to 0 would make a long run look
  // as if it had just begun.
  capped.alternation_cadence = AlternationCadence{true, 255};
  capped.slots = seats({singer('N', {song(1)})});
  ASSERT_TRUE(capped.start_turn().ok());
  ASSERT_TRUE(capped.complete_turn().ok());
  EXPECT_EQ(capped.alternation_cadence, (AlternationCadence{true, 255}));

  Line other;
  other.slots = seats({singer('N', {song(1)})});
  ASSERT_TRUE(other.start_turn().ok());
  ASSERT_TRUE(other.complete_turn().ok());
  EXPECT_FALSE(other.alternation_cadence) << "only the alternating policy counts";
}

TEST(LineTurns, LastTurnOfALapStartsTheNextLap) {
  Line line;
  // A has sung already, so B's turn is the last of the lap. The marks are cleared for the slots
  // and for W, who waits without being paused.
  line.slots = seats({singer('B', {song(2)}), sung(singer('A', {song(1)}))});
  // W waits in the pause queue for group 50, whose other member P is paused.
  line.pause_queue = seats({sung(singer('W', {song(50)})), paused(sung(singer('P', {song(50)})))});
  line.pending_groups = {pending(50, {'W', 'P'})};
  ASSERT_TRUE(line.start_turn().ok());
  ASSERT_TRUE(line.complete_turn().ok());
  EXPECT_FALSE(line.entry(sid('A'))->had_turn_this_lap);
  EXPECT_FALSE(line.entry(sid('B'))->had_turn_this_lap);
  EXPECT_FALSE(line.entry(sid('W'))->had_turn_this_lap);
  EXPECT_TRUE(line.entry(sid('P'))->had_turn_this_lap) << "a paused singer keeps the mark";
}

TEST(LineTurns, CancelPutsTheSongBackAndStartingAgainSingsIt) {
  Line line;
  line.slots = seats({singer('C', {song(5)}), singer('A', {song(50), song(1), song(2)})});
  line.pause_queue = seats({paused(singer('P', {song(50)}))});
  line.pending_groups = {pending(50, {'A', 'P'})};
  // C is paused in the first place, so the start sets C aside and goes on to A, although C has a
  // song.
  line.slots.front().as_seat().entry.paused = true;
  auto first = line.start_turn();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->turn, solo_turn('A', 1));
  ASSERT_TRUE(line.cancel_turn().ok());
  EXPECT_FALSE(line.in_progress);
  // The song goes back to the very front and not to its old place: 50 1 2 became 50 2 at the start
  // and is now 1 50 2. In front, it is again the first own song that the next start finds.
  EXPECT_EQ(pocket_of(*line.entry(sid('A'))), "1 50 2");
  auto again = line.start_turn();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->turn, first->turn);

  ASSERT_TRUE(line.cancel_turn().ok());
  EXPECT_EQ(line.cancel_turn().error(), LineError::no_turn_in_progress());
}

TEST(LineTurns, CancelledGroupTurnLeavesTheBlockWithItsSong) {
  Line line;
  line.slots.push_back(Slot(block(50, {singer('A'), singer('B')})));
  line.slots.push_back(Slot::seat(singer('C', {song(3)})));
  auto first = line.start_turn();
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(line.cancel_turn().ok());
  EXPECT_EQ(order(line.slots), "A+B C");
  // A block keeps its song while it is being sung, unlike a single seat, whose song leaves the
  // pocket at the start. Cancelling therefore has nothing to put back.
  EXPECT_EQ(line.slots[0].as_block().song, song(50));
  EXPECT_EQ(line.start_turn()->turn, first->turn);
}

TEST(LineTurns, CompletingFindsTheSlotWhereverItWasMoved) {
  Line line;
  line.slots = seats({singer('A', {song(1)}), singer('B', {song(2)})});
  ASSERT_TRUE(line.start_turn().ok());
  // Something set the performing seat aside while the song played.
  line.pause_queue.push_back(std::move(line.slots[0]));
  // Moving the seat left a hollow slot behind, which has to be erased or the line would hold an
  // entry for nobody.
  line.slots.erase(line.slots.begin());
  auto done = line.complete_turn();
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(*done, solo_turn('A', 1));
  // The slot is looked up in the pause queue as well, and then goes to the end of the slots as
  // after any other solo turn.
  EXPECT_EQ(order(line.slots), "B A");
  EXPECT_TRUE(line.pause_queue.empty());
  EXPECT_EQ(line.entry(sid('A'))->last_performed_turn, 1u);
}

TEST(LineTurns, CompletingATurnWhoseSlotIsGoneLosesNothing) {
  Line line;
  line.slots = seats({singer('A', {song(1)}), singer('B', {song(2)})});
  ASSERT_TRUE(line.start_turn().ok());
  // A's seat disappears while the turn still names A, so completing finds nobody to move or to
  // credit with the turn.
  line.slots.erase(line.slots.begin());
  const Line before = line;
  // The error is the same as for a line without a turn, so a caller has to read in_progress to
  // tell the two apart.
  EXPECT_EQ(line.complete_turn().error(), LineError::no_turn_in_progress());
  EXPECT_EQ(line, before);
  EXPECT_TRUE(line.in_progress) << "the turn can still be taken back";
  EXPECT_TRUE(line.cancel_turn().ok());
}

}  // namespace
}  // namespace tunevane::rotation
