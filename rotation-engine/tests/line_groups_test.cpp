// Group songs: queuing, eligibility reasons, seating as a block, pocket order.
#include <functional>

#include <gtest/gtest.h>

#include "line_fixture.hpp"
#include "rotation-engine/line.hpp"

namespace tunevane::rotation {
namespace {

using namespace testing;

// Checks how Line turns a group song into a block of seats. add_group_song records a pending group
// and puts a marker, a song with the group's request id, in each member's pocket.
// group_eligibility lists what still holds the group back, and normalize seats the group as a
// block once that list is empty. The markers' order in the pockets also matters across groups, so
// move_song refuses a result in which two groups wait on each other. The tests build small lines
// by hand, often with pockets and pending groups set directly, and then make the one call under
// test.
Line four_singers() {
  Line line;
  line.slots = seats({singer('A', {song(1)}), singer('B', {song(2)}), singer('C', {song(3)}), singer('D', {song(4)})});
  return line;
}

TEST(LineGroups, AddGroupSongRefusesBadCallsAndChangesNothing) {
  struct Case {
    const char* what;
    std::vector<char> members;
    LineError error;
  };
  const Case cases[] = {
      {"empty", {}, LineError::bad_group_size()},
      {"one singer", {'A'}, LineError::bad_group_size()},
      {"the same singer twice", {'A', 'A'}, LineError::bad_group_size()},
      {"a repeat among three", {'A', 'B', 'A'}, LineError::bad_group_size()},
      {"five singers", {'A', 'B', 'C', 'D', 'E'}, LineError::bad_group_size()},
      {"unknown singer", {'A', 'Z'}, LineError::unknown_singer()},
      {"same set pending, other order", {'B', 'A'}, LineError::duplicate_group()},
      {"same set seated as a block", {'G', 'F'}, LineError::duplicate_group()},
  };
  Line line = four_singers();
  // E is really seated, so the five-singer case is refused for its size and not for an unknown
  // singer.
  line.slots.push_back(Slot::seat(singer('E', {song(5)})));
  ASSERT_TRUE(line.add_group_song({sid('A'), sid('B')}, song(50), std::nullopt).ok());
  // F and G exist only inside this block. The case that asks for G and F therefore shows that
  // seated blocks are searched as well as pending_groups, and that the order of the members does
  // not matter.
  line.slots.push_back(Slot(block(60, {singer('F'), singer('G')})));
  for (const auto& c : cases) {
    std::vector<SingerId> ids;
    for (char m : c.members) ids.push_back(sid(m));
    // All cases share one line, so comparing the whole line also stops one refusal from leaking
    // into the next case.
    const Line before = line;
    auto r = line.add_group_song(ids, song(70), std::nullopt);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    EXPECT_EQ(line, before) << c.what;
  }
  // A superset of a pending group's singers is another group.
  EXPECT_TRUE(line.add_group_song({sid('A'), sid('B'), sid('E')}, song(80), std::nullopt).ok());
}

TEST(LineGroups, AddGroupSongPlacesMarkersAndKeepsTheCallersLead) {
  Line line = four_singers();
  // This reference is used only before the push_back below, which may reallocate slots and leave
  // it dangling.
  LineEntry& d = line.slots[3].as_seat().entry;
  d.strikes = 1;
  d.flagged_no_show = true;
  line.slots[2].as_seat().entry.paused = true;
  line.slots.push_back(Slot::seat(singer('E', {song(5)})));
  line.idle_singers = seats({singer('I')});

  auto id = line.add_group_song({sid('D'), sid('C'), sid('I')}, song(50), std::string("The Ds"));
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, rid(50));
  ASSERT_EQ(line.pending_groups.size(), 1u);
  // D stays the lead although C sits ahead of D in the line. The first member is the one whose
  // earlier songs are reported as LeadSongsFirst.
  EXPECT_EQ(line.pending_groups[0].members, (std::vector<SingerId>{sid('D'), sid('C'), sid('I')}));
  EXPECT_EQ(line.pending_groups[0].band_name, "The Ds");
  // The marker goes behind the solo song already there, so song 4 still comes first and the group
  // stays pending.
  EXPECT_EQ(pocket_of(*line.entry(sid('D'))), "4 50");
  EXPECT_EQ(pocket_of(*line.entry(sid('C'))), "3 50");
  EXPECT_EQ(line.entry(sid('D'))->strikes, 0);
  EXPECT_FALSE(line.entry(sid('D'))->flagged_no_show);
  EXPECT_TRUE(line.entry(sid('C'))->paused) << "joining a group song does not unpause";
  EXPECT_TRUE(line.idle_singers.empty()) << "the idle singer is back for the marker";
  EXPECT_EQ(order(line.pause_queue), "I") << "with only the marker, the returned singer waits";
}

TEST(LineGroups, EligibilityReasonsPerMember) {
  struct Case {
    // Each arrange function starts from a ready group and spoils it in its own way. An empty
    // expected list means that nothing holds the group back.
    const char* what;
    std::function<void(Line&)> arrange;
    std::vector<MemberWait> expected;
  };
  // Group 50 for A (lead) and B; both have the marker at the front unless a case changes it.
  const Case cases[] = {
      {"ready", [](Line&) {}, {}},
      {"lead has a solo song first",
       [](Line& l) { l.entry(sid('A'))->pocket.push_front(song(1)); },
       {{MemberWaitKind::LeadSongsFirst, sid('A'), 1, "A"}}},
      {"member has no marker and three songs",
       [](Line& l) { l.entry(sid('B'))->pocket = {song(2), song(3), song(4)}; },
       {{MemberWaitKind::MemberSongsFirst, sid('B'), 3, "B"}}},
      {"member with an empty pocket counts 1",
       [](Line& l) { l.entry(sid('B'))->pocket.clear(); },
       {{MemberWaitKind::MemberSongsFirst, sid('B'), 1, "B"}}},
      {"solo turn owed",
       [](Line& l) {
         // The marker stays at the front of B's pocket, so no songs-first reason applies and only
         // the owed turn holds the group back.
         l.entry(sid('B'))->pocket.push_back(song(2));
         l.group_solo_turns.insert(sid('B'));
       },
       {{MemberWaitKind::SoloTurnFirst, sid('B'), 0, "B"}}},
      {"songs first wins over the solo turn",
       [](Line& l) {
         // B now has a song ahead of the marker and an owed turn, yet one reason is expected. Its
         // count of 1 is the single song before the marker.
         l.entry(sid('B'))->pocket.push_front(song(2));
         l.group_solo_turns.insert(sid('B'));
       },
       {{MemberWaitKind::MemberSongsFirst, sid('B'), 1, "B"}}},
      {"paused and singing now",
       [](Line& l) {
         // Unlike the songs-first and solo-turn pair, these two reasons are reported together for
         // one singer. The vectors are compared in order, so Paused has to come before SingingNow.
         l.entry(sid('A'))->paused = true;
         l.in_progress = Turn{TurnKind::solo(), song(1), {sid('A')}};
       },
       {{MemberWaitKind::Paused, sid('A'), 0, "A"}, {MemberWaitKind::SingingNow, sid('A'), 0, "A"}}},
      {"member sits in a block",
       [](Line& l) {
         // B's and C's roles differ here: B's own seat is erased first, so B is found only inside
         // the block.
         l.slots.erase(l.slots.begin() + 1);
         l.slots.push_back(Slot(block(60, {singer('B'), singer('C')})));
       },
       {{MemberWaitKind::InAnotherGroup, sid('B'), 0, "B"}}},
      {"member is idle",
       [](Line& l) {
         // The slot has to be moved out before the erase destroys it. An idle member gets the same
         // reason as one who sits in a block.
         l.idle_singers.push_back(std::move(l.slots[1]));
         l.slots.erase(l.slots.begin() + 1);
       },
       {{MemberWaitKind::InAnotherGroup, sid('B'), 0, "B"}}},
      {"member left the line",
       [](Line& l) { l.slots.erase(l.slots.begin() + 1); },
       {{MemberWaitKind::LeftLine, sid('B'), 0, std::nullopt}}},
  };
  for (const auto& c : cases) {
    Line line;
    line.slots = seats({singer('A', {song(50)}), singer('B', {song(50)})});
    // The group is added directly, and normalize is not called, because it would seat the ready
    // group and leave nothing to ask about.
    line.pending_groups.push_back(pending(50, {'A', 'B'}));
    c.arrange(line);
    EXPECT_EQ(line.group_eligibility(line.pending_groups[0]), c.expected) << c.what;
  }
}

TEST(LineGroups, BlockIsSeatedAtTheRearmostMember) {
  struct Case {
    const char* what;
    std::vector<char> members;
    const char* expected;
  };
  // The rearmost member fixes the place and the member list fixes the order inside the block. With
  // C at index 2 and G at 6, both seats go and the block lands between F and H. Swapping the lead
  // changes C+G to G+C but not the place.
  const Case cases[] = {
      {"members at 2 and 6 of eight", {'C', 'G'}, "A B D E F C+G H"},
      {"lead behind the other member", {'G', 'C'}, "A B D E F G+C H"},
      {"three members", {'B', 'H', 'D'}, "A C E F G B+H+D"},
  };
  for (const auto& c : cases) {
    Line line;
    // The letter's character code serves as the song number, 65 for A up to 72 for H, so no solo
    // song collides with the marker 50.
    for (char l = 'A'; l <= 'H'; ++l) line.slots.push_back(Slot::seat(singer(l, {song(static_cast<uint32_t>(l))})));
    std::vector<SingerId> ids;
    for (char m : c.members) {
      ids.push_back(sid(m));
      // With the marker in front the group can be seated at once. C's pocket "50 67" must come out
      // as "67".
      line.entry(sid(m))->pocket = {song(50), song(static_cast<uint32_t>(m))};
    }
    PendingGroup g{rid(50), song(50), ids, std::nullopt};
    line.pending_groups.push_back(g);
    line.normalize();
    EXPECT_EQ(order(line.slots), c.expected) << c.what;
    EXPECT_TRUE(line.pending_groups.empty());
    // Each seat lost exactly its marker; the solo song behind it stays in the block.
    for (char m : c.members) EXPECT_EQ(pocket_of(*line.entry(sid(m))), std::to_string(m)) << c.what;
  }
}

TEST(LineGroups, MembersWaitingInThePauseQueueAreSeatedAtTheEnd) {
  Line line;
  line.slots = seats({singer('A', {song(1)}), singer('B', {song(2)})});
  // C and D are not paused. They hold nothing but the marker, so they have no seat in slots to
  // mark a place, and the block goes to the end.
  line.pause_queue = seats({singer('C', {song(50)}), singer('D', {song(50)})});
  line.pending_groups.push_back(pending(50, {'C', 'D'}));
  line.normalize();
  EXPECT_EQ(order(line.slots), "A B C+D");
  EXPECT_TRUE(line.pause_queue.empty());
}

TEST(LineGroups, SeatingOneGroupLetsTheNextBeSeatedInTheSamePass) {
  Line line;
  line.slots = seats({singer('A', {song(50), song(60)}), singer('B', {song(50)}), singer('C', {song(60)})});
  // Group 60 is listed first although it cannot be seated, so the pass has to go on past it to
  // find 50.
  line.pending_groups = {pending(60, {'A', 'C'}), pending(50, {'A', 'B'})};
  line.normalize();
  // 60 waits on A's marker 50; once 50 is seated A's pocket starts with 60, but A then
  // sits in a block, so 60 keeps waiting.
  EXPECT_EQ(order(line.slots), "A+B");
  EXPECT_EQ(order(line.pause_queue), "C") << "C has nothing but the waiting group song";
  // Group 50 was removed when it was seated, so index 0 is now group 60.
  ASSERT_EQ(line.pending_groups.size(), 1u);
  EXPECT_EQ(line.group_eligibility(line.pending_groups[0]),
            (std::vector<MemberWait>{{MemberWaitKind::InAnotherGroup, sid('A'), 0, "A"}}));

  // These two groups share no singer, so one normalize seats both. The blocks stand where their
  // members stood, not in the order of pending_groups, which lists 60 first.
  Line both;
  both.slots = seats({singer('A', {song(50)}), singer('B', {song(50)}), singer('C', {song(60)}), singer('D', {song(60)})});
  both.pending_groups = {pending(60, {'C', 'D'}), pending(50, {'A', 'B'})};
  both.normalize();
  EXPECT_EQ(order(both.slots), "A+B C+D");
  EXPECT_EQ(both.slots[0].as_block().id, rid(50));
}

TEST(LineGroups, OwedSoloTurnIsSungBeforeTheGroupIsSeated) {
  Line line;
  line.slots = seats({singer('A', {song(50), song(1)}), singer('B', {song(50)})});
  line.pending_groups = {pending(50, {'A', 'B'})};
  line.group_solo_turns = {sid('A')};
  line.normalize();
  EXPECT_EQ(line.group_eligibility(line.pending_groups[0]),
            (std::vector<MemberWait>{{MemberWaitKind::SoloTurnFirst, sid('A'), 0, "A"}}));
  // A keeps the seat to sing the owed song, while B, with only the marker, waits in the pause
  // queue.
  EXPECT_EQ(order(line.slots), "A");
  EXPECT_EQ(order(line.pause_queue), "B");

  auto start = line.start_turn();
  ASSERT_TRUE(start.ok());
  // Song 1 is sung although the marker 50 stands ahead of it in A's pocket. The owed turn skips
  // the marker.
  EXPECT_EQ(start->turn->song, song(1));
  // Completing the turn also settles the line: the test makes no further normalize call before it
  // expects the block.
  ASSERT_TRUE(line.complete_turn().ok());
  // Having sung, A owes nothing more and the group takes A's place.
  EXPECT_TRUE(line.group_solo_turns.empty());
  EXPECT_TRUE(line.pending_groups.empty());
  EXPECT_EQ(order(line.slots), "A+B");
  EXPECT_TRUE(line.pause_queue.empty());
}

TEST(LineGroups, GroupOrderCycleIsRefusedAndAMoveThatBreaksItIsAllowed) {
  Line line;
  // A's pocket wants 50 before 60 and B's wants 60 before 50, so neither group could ever be
  // first.
  line.slots = seats({singer('A', {song(1), song(50), song(60)}), singer('B', {song(60), song(50)})});
  line.pending_groups = {pending(50, {'A', 'B'}), pending(60, {'A', 'B'})};
  EXPECT_FALSE(line.group_order_is_consistent());

  const Line before = line;
  // Any move that keeps the cycle fails and leaves the pocket alone.
  auto r = line.move_song(sid('A'), 0, 2);
  // Moving song 1 to the end would give A "50 60 1", which still has 50 ahead of 60 against B's
  // order.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), LineError::circular_group_order());
  EXPECT_EQ(line, before);

  // The check looks at the pocket as it would be after the move, not at the line as it stands.
  // Otherwise an inconsistent line could not be repaired by a move.
  ASSERT_TRUE(line.move_song(sid('B'), 1, 0).ok());
  EXPECT_EQ(pocket_of(*line.entry(sid('B'))), "50 60");
  EXPECT_TRUE(line.group_order_is_consistent());
}

TEST(LineGroups, MoveSongRecordsTheHostsOrder) {
  Line line;
  line.slots = seats({singer('A', {song(1), song(2), song(3)})});
  line.incoming_order.next = 9;
  ASSERT_TRUE(line.move_song(sid('A'), 2, 0).ok());
  EXPECT_EQ(pocket_of(*line.entry(sid('A'))), "3 1 2");
  // A move onto the same position is accepted and changes no order.
  ASSERT_TRUE(line.move_song(sid('A'), 1, 1).ok());
  EXPECT_EQ(pocket_of(*line.entry(sid('A'))), "3 1 2");
  const ManualOrder& order = line.incoming_order.manual_barriers.at(sid('A'));
  // The barrier takes the current value of next, so arrivals numbered up to 9 count as covered by
  // the host's order. Its anchors are the songs in the pocket at that time.
  EXPECT_EQ(order.through, 9u);
  EXPECT_EQ(order.anchors, (std::set<RequestId>{rid(1), rid(2), rid(3)}));

  const Line before = line;
  // Three songs give the positions 0 to 2, so 3 is already out of range and does not mean "at the
  // end".
  EXPECT_EQ(line.move_song(sid('A'), 0, 3).error(), LineError::bad_position());
  EXPECT_EQ(line.move_song(sid('Z'), 0, 0).error(), LineError::unknown_singer());
  EXPECT_EQ(line, before);
}

TEST(LineGroups, RepeatedMarkersOfOneGroupAddNoEdge) {
  Line line;
  // Counted naively, 50 followed by 50 would make the group wait on itself. Only A's step from 50
  // to 60 is a real order, and B's pocket does not contradict it.
  line.slots = seats({singer('A', {song(50), song(50), song(60)}), singer('B', {song(60), song(60)})});
  line.pending_groups = {pending(50, {'A', 'B'}), pending(60, {'A', 'B'})};
  EXPECT_TRUE(line.group_order_is_consistent());
}

}  // namespace
}  // namespace tunevane::rotation
