// The settling pass: seats that only wait for a group song step out and come back at
// their old place, returning pause-queue seats go third, empty seats go idle.
#include <gtest/gtest.h>

#include "line_fixture.hpp"
#include "rotation-engine/line.hpp"

namespace tunevane::rotation {
namespace {

using namespace testing;

// A, B, C, D with B holding only the marker of group 50, whose other member P is paused.
Line line_with_waiting_b() {
  Line line;
  // B's pocket holds nothing but the marker, so B cannot sing until P is back. A, C and D each
  // have an own song.
  line.slots = seats({singer('A', {song(1)}), singer('B', {song(50)}), singer('C', {song(3)}), singer('D', {song(4)})});
  line.pause_queue = seats({paused(singer('P', {song(50)}))});
  line.pending_groups.push_back(pending(50, {'B', 'P'}));
  return line;
}

TEST(LineSettling, SeatWaitingForAGroupSongStepsOutWithItsSuccessors) {
  Line line = line_with_waiting_b();
  line.normalize();
  EXPECT_EQ(order(line.slots), "A C D");
  EXPECT_EQ(order(line.pause_queue), "P B");
  // Only the singers who stood behind B are recorded, in line order, and A in front is left out.
  // The list later serves to find B's old place again.
  EXPECT_EQ(line.waiting_successors.at(sid('B')), (std::vector<SingerId>{sid('C'), sid('D')}));
  // Being set aside is not the same as being paused: B may come back as soon as there is an own
  // song to sing.
  EXPECT_FALSE(line.pause_queue.back().as_seat().entry.paused);
}

TEST(LineSettling, WaitingSeatComesBackInFrontOfTheFirstSuccessorStillToSing) {
  // After B has stepped out, each case changes the line and then gives B a song. B goes in front
  // of the first recorded successor who has not sung this lap.
  struct Case {
    const char* what;
    std::vector<char> sung_before;  // singers who have sung this lap when B gets a solo song
    std::vector<char> gone;         // singers who left the line
    bool b_sung;
    const char* expected;
  };
  // With C sung and D not, B lands before D. If no successor can be used, B goes to the end of the
  // current lap, behind the last unsung seat and in front of those who have sung: behind A in the
  // third case, but before A in the fourth. A B who has sung already goes to the very end.
  const Case cases[] = {
      {"C has sung, D has not", {'C'}, {}, false, "A C B D"},
      {"nobody behind has sung", {}, {}, false, "A B C D"},
      {"C and D have sung: end of the lap", {'C', 'D'}, {}, false, "A B C D"},
      {"C and D gone, lap boundary after A", {'A'}, {'C', 'D'}, false, "B A"},
      {"C and D gone, nobody sung", {}, {'C', 'D'}, false, "A B"},
      {"B had already sung this lap", {}, {}, true, "A C D B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Line line = line_with_waiting_b();
    line.normalize();
    // The marks are set after the settling pass, so B has left and the successors are recorded
    // before the lap moves on.
    for (char who : c.sung_before) line.entry(sid(who))->had_turn_this_lap = true;
    for (char who : c.gone) ASSERT_TRUE(line.remove_singer(sid(who)).ok());
    if (c.b_sung) line.entry(sid('B'))->had_turn_this_lap = true;
    // An own song is what ends B's waiting. No normalize call follows, so queue_song has to bring
    // the seat back itself.
    ASSERT_TRUE(line.queue_song(sid('B'), song(7)).ok());
    EXPECT_EQ(order(line.slots), c.expected);
    EXPECT_FALSE(line.waiting_successors.contains(sid('B')));
  }
}

TEST(LineSettling, WaitingSeatNeverLandsInFrontOfThePerformer) {
  Line line;
  line.slots = seats({singer('A'), singer('C', {song(3)})});
  line.pause_queue = seats({singer('B', {song(7), song(50)}), paused(singer('P', {song(50)}))});
  line.pending_groups.push_back(pending(50, {'B', 'P'}));
  // A is the first successor and has not sung this lap, so the plain rule would put B in front of
  // A. A is performing, though, and must stay at the head, so B goes in behind.
  line.waiting_successors[sid('B')] = {sid('A'), sid('C')};
  line.in_progress = Turn{TurnKind::solo(), song(1), {sid('A')}};
  line.normalize();
  EXPECT_EQ(order(line.slots), "A B C");
}

TEST(LineSettling, SeatsWithoutWaitingListComeBackThirdInReturnOrder) {
  Line line;
  line.slots = seats({singer('A', {song(1)}), singer('B', {song(2)}), singer('C', {song(3)}), singer('D', {song(4)}),
                      singer('E', {song(5)})});
  // C already came back and sits third. X must not overtake C and therefore goes in behind, at
  // index 3.
  line.restored_from_pause = {sid('C')};
  // X was set aside by a turn start and has a solo song again.
  line.pause_queue = seats({singer('X', {song(9)})});
  line.normalize();
  EXPECT_EQ(order(line.slots), "A B C X D E");
  EXPECT_EQ(line.restored_from_pause, (std::vector<SingerId>{sid('C'), sid('X')}));

  Line two;
  two.slots = seats({singer('A', {song(1)}), singer('B', {song(2)})});
  two.pause_queue = seats({singer('X', {song(9)})});
  two.normalize();
  // With two seats in the line, the third place is simply the end.
  EXPECT_EQ(order(two.slots), "A B X");
}

TEST(LineSettling, RestoredPositionForgetsSingersWhoMovedUp) {
  Line line;
  line.slots = seats({singer('A'), singer('B'), singer('C'), singer('D')});
  // B has reached index 1, inside the first two places, and Z is not in the line, so both are
  // forgotten. D is the last one kept, at index 3, which makes 4 the next place to insert at.
  line.restored_from_pause = {sid('B'), sid('Z'), sid('C'), sid('D')};
  EXPECT_EQ(line.restored_insert_position(), 4u);
  EXPECT_EQ(line.restored_from_pause, (std::vector<SingerId>{sid('C'), sid('D')}));

  Line empty;
  empty.restored_from_pause = {sid('A')};
  EXPECT_EQ(empty.restored_insert_position(), 0u);
  EXPECT_TRUE(empty.restored_from_pause.empty());
}

TEST(LineSettling, AutomaticRemovalParksOnlyFreeEmptySeats) {
  Line line;
  line.auto_remove_empty = true;
  line.slots = seats({singer('A'), singer('B', {song(2)}), paused(singer('P')), singer('G', {song(50)}),
                      singer('H'), singer('R'), singer('E')});
  line.pending_groups.push_back(pending(50, {'G', 'H'}));
  line.in_progress = Turn{TurnKind::solo(), song(1), {sid('A')}};
  line.incoming_reservations["res"] = {"r"};
  // E is entered in both lists so that parking has something to clear. A parked singer left in
  // them would still count as a returned one.
  line.restored_from_pause = {sid('E')};
  line.group_solo_turns = {sid('E')};
  line.park_empty_seats();
  // The performer A, paused P, group member H and R awaited by a request all stay.
  EXPECT_EQ(order(line.slots), "A B P G H R");
  EXPECT_EQ(order(line.idle_singers), "E");
  EXPECT_TRUE(line.restored_from_pause.empty());
  EXPECT_TRUE(line.group_solo_turns.empty());

  Line off = line;
  off.auto_remove_empty = false;
  // F would be parked if the setting were on, so an unchanged line shows that the setting alone
  // stops it.
  off.slots.push_back(Slot::seat(singer('F')));
  Line before = off;
  off.park_empty_seats();
  EXPECT_EQ(off, before);
}

TEST(LineSettling, ParkingTheLastUnsungSingerStartsANewLap) {
  Line line;
  line.auto_remove_empty = true;
  // B is the one seat that has not sung. Once B is parked, everyone left in the slots has sung, so
  // the lap is over without a turn having been completed.
  line.slots = seats({sung(singer('A', {song(1)})), singer('B'), sung(singer('C', {song(3)}))});
  line.pause_queue.push_back(Slot::seat(sung(singer('W', {song(9), song(50)}))));
  line.pause_queue.push_back(Slot::seat(paused(sung(singer('P', {song(8)})))));
  line.park_empty_seats();
  EXPECT_EQ(order(line.slots), "A C");
  EXPECT_FALSE(line.entry(sid('A'))->had_turn_this_lap);
  EXPECT_FALSE(line.entry(sid('C'))->had_turn_this_lap);
  EXPECT_FALSE(line.entry(sid('W'))->had_turn_this_lap);
  EXPECT_TRUE(line.entry(sid('P'))->had_turn_this_lap) << "a paused singer keeps the mark";
}

TEST(LineSettling, SeatHeldForAnIncomingRequest) {
  struct Case {
    const char* what;
    bool with_identities;
    std::map<std::string, SingerId> bound;
    bool held;
  };
  const Case cases[] = {
      {"name bound to another singer", true, {{"ann", sid('Z')}}, false},
      {"no identity map", false, {}, true},
      {"empty identity map", true, {}, true},
      {"another name bound", true, {{"bob", sid('Z')}}, true},
      {"bound to this singer under another name", true, {{"annie", sid('A')}}, true},
  };
  LineEntry entry = singer('A');
  // The reservation asks for ann, so a match depends on ignoring both the outer spaces and the
  // case.
  entry.name = "  ANN ";
  for (const auto& c : cases) {
    Line line;
    line.incoming_reservations["r1"] = {"ann"};
    // A request without an identity map and one with an empty map are different states, but both
    // leave the name unbound, so the seat is held. Only ann bound to another singer releases it.
    if (c.with_identities) line.incoming_identities["r1"] = c.bound;
    EXPECT_EQ(line.awaits_incoming_request(entry), c.held) << c.what;
  }
}

}  // namespace
}  // namespace tunevane::rotation
