// Merging two singers into one.
#include <functional>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "line_fixture.hpp"
#include "rotation-engine/line_show.hpp"

namespace tunevane::rotation {
namespace {

using namespace testing;

// Merges an absorbed singer into a survivor through LineShow::merge_entries and reads back both
// the line and the maps the show keeps beside it. One of the two seats is kept and decides the
// place, while the survivor's id and name stay. Pockets, bindings, accounts, pause marks and group
// memberships filed under the absorbed id pass to the survivor or are dropped. A refused merge
// must leave the whole show equal to a copy taken before. The time here is a fixed value, so the
// deadlines do not depend on when the tests run.
const UtcTime kLater = UtcTime(std::chrono::hours(24 * 365 * 50));

LineEntry named(LineEntry e, const char* name) {
  e.name = name;
  return e;
}

TEST(LineMerge, WhereTheMergedSingerSits) {
  // S is the survivor, A the absorbed singer. The line is "lone" singers by letter; the
  // survivor keeps its id and name wherever the kept seat was.
  struct Case {
    const char* what;
    std::function<void(Line&)> build;
    const char* line_after;
    const char* pause_after;
    const char* s_pocket;
  };
  const Case cases[] = {
      {"S at 4, A at 1: A's place",
       [](Line& l) {
         // The seat further forward wins. S gives up index 4 and takes index 1, yet S's own song
         // still comes first in the pocket.
         l.slots = seats({singer('B', {song(1)}), singer('A', {song(20)}), singer('C', {song(3)}),
                          singer('D', {song(4)}), singer('S', {song(10)})});
       },
       "B S C D", "", "10 20"},
      {"S at 1, A at 4: S's place",
       [](Line& l) {
         l.slots = seats({singer('B', {song(1)}), singer('S', {song(10)}), singer('C', {song(3)}),
                          singer('D', {song(4)}), singer('A', {song(20)})});
       },
       "B S C D", "", "10 20"},
      {"S paused in the pause queue, A at 3",
       [](Line& l) {
         l.slots = seats({singer('B', {song(1)}), singer('C', {song(3)}), singer('D', {song(4)}),
                          singer('A', {song(20)})});
         // A seat in the line beats one in the pause queue, even though that seat is the last one.
         l.pause_queue = seats({paused(singer('S', {song(10)}))});
       },
       "B C D S", "", "10 20"},
      {"S in a block, A lone",
       [](Line& l) {
         l.slots = seats({singer('A', {song(20)}), singer('B', {song(1)})});
         // A seat in a block beats a lone seat, even one at the front of the line. Otherwise the
         // block would lose a member.
         l.slots.push_back(Slot(block(50, {singer('S', {song(10)}), singer('C')})));
       },
       "B S+C", "", "10 20"},
      {"S lone, A in a block",
       [](Line& l) {
         l.slots = seats({singer('S', {song(10)}), singer('B', {song(1)})});
         // S takes over A's place inside the block, so C stays in front and the block reads C+S.
         l.slots.push_back(Slot(block(50, {singer('C'), singer('A', {song(20)})})));
       },
       "B C+S", "", "10 20"},
      {"S idle comes back first",
       [](Line& l) {
         l.slots = seats({singer('A', {song(20)}), singer('B', {song(1)})});
         // S has no songs, so the merged pocket holds only A's. Once S is back from idle, A's seat
         // at the front is the one kept.
         l.idle_singers = seats({singer('S')});
       },
       "S B", "", "20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LineShow show;
    c.build(show.line);
    ASSERT_TRUE(show.merge_entries(sid('S'), sid('A')).ok());
    EXPECT_EQ(order(show.line.slots), c.line_after);
    EXPECT_EQ(order(show.line.pause_queue), c.pause_after);
    // Stops the test before the pointer is dereferenced below.
    ASSERT_NE(show.line.entry(sid('S')), nullptr);
    EXPECT_EQ(show.line.entry(sid('A')), nullptr);
    EXPECT_EQ(pocket_of(*show.line.entry(sid('S'))), c.s_pocket);
  }
}

TEST(LineMerge, EntryFieldsAndShowFieldsGoToTheSurvivor) {
  LineShow show;
  LineEntry s = named(singer('S', {song(10)}), "Sam");
  s.last_performed_turn = 3;
  LineEntry a = named(singer('A', {song(20)}), "Al");
  // Only A is flagged, so neither the strikes nor the flag may reach the survivor.
  a.strikes = 2;
  a.flagged_no_show = true;
  a.last_performed_turn = 6;
  show.line.slots = seats({a, singer('B', {song(1)}), s});
  show.line.turns_completed = 6;
  // From here on, the marks are filed under A's id. The ones checked below have to move to S or
  // disappear, as A no longer exists after the merge.
  show.line.restored_from_pause = {sid('A')};
  show.line.group_solo_turns = {sid('A')};
  show.line.incoming_identities["r1"] = {{"al", sid('A')}};
  show.line.incoming_reservations["r1"] = {"al"};
  show.line.incoming_order.manual_barriers[sid('A')] = ManualOrder{4, {rid(20)}};
  show.line.incoming_order.manual_barriers[sid('S')] = ManualOrder{2, {rid(10)}};
  show.pause_deadlines[sid('A')] = kLater;
  // B has nothing to do with the merge and shows that only A's mark is taken out.
  show.pause_expired = {sid('A'), sid('B')};
  show.account_ids[sid('A')] = "acct-a";

  ASSERT_TRUE(show.merge_entries(sid('S'), sid('A')).ok());
  const LineEntry& merged = *show.line.entry(sid('S'));
  EXPECT_EQ(order(show.line.slots), "Sam B");
  EXPECT_EQ(merged.strikes, 0);
  EXPECT_FALSE(merged.flagged_no_show) << "flagged only when both were";
  // The later of turns 3 and 6 is kept.
  EXPECT_EQ(merged.last_performed_turn, 6u);
  EXPECT_EQ(show.line.performed_turns.at(sid('S')), 6u);
  EXPECT_EQ(show.line.incoming_identities.at("r1").at("al"), sid('S'));
  // The merged barrier takes the larger through value, 4 over 2, and the union of both anchor
  // sets, so neither singer's host order is lost.
  EXPECT_EQ(show.line.incoming_order.manual_barriers.at(sid('S')), (ManualOrder{4, {rid(10), rid(20)}}));
  EXPECT_FALSE(show.line.incoming_order.manual_barriers.contains(sid('A')));
  EXPECT_FALSE(show.pause_deadlines.contains(sid('A')));
  EXPECT_EQ(show.pause_expired, std::vector<SingerId>{sid('B')});
  // The whole map is compared, so an entry left under A would fail here as well.
  EXPECT_EQ(show.account_ids, (std::map<SingerId, std::string>{{sid('S'), "acct-a"}}));

  // When the survivor has an account, the absorbed one's is dropped.
  LineShow both;
  both.line.slots = seats({singer('S', {song(1)}), singer('A', {song(2)})});
  both.account_ids = {{sid('S'), "acct-s"}, {sid('A'), "acct-a"}};
  ASSERT_TRUE(both.merge_entries(sid('S'), sid('A')).ok());
  EXPECT_EQ(both.account_ids, (std::map<SingerId, std::string>{{sid('S'), "acct-s"}}));
}

TEST(LineMerge, PauseMarksFollowTheMergedSeat) {
  // The merged singer is paused as the kept seat was; a pause that seat did not keep
  // must not be reported as run out later, and one it kept must still run out.
  const UtcTime kS = kLater;
  // The two deadlines differ, so the result shows whose pause was kept.
  const UtcTime kA = kLater + std::chrono::minutes(5);
  struct Case {
    const char* what;
    std::function<void(LineShow&)> build;
    bool paused_after;
    std::map<SingerId, UtcTime> deadlines_after;
    std::vector<SingerId> expired_after;
  };
  const Case cases[] = {
      {"S paused in the pause queue, A's seat in the line stays",
       [&](LineShow& s) {
         // A's unpaused seat in the line is kept, so S ends up unpaused. The deadline and the
         // expired mark must both go, or a pause that no longer exists would run out later.
         s.line.slots = seats({singer('B', {song(1)}), singer('C', {song(3)}), singer('A', {song(20)})});
         s.line.pause_queue = seats({paused(singer('S', {song(10)}))});
         s.pause_deadlines = {{sid('S'), kS}};
         s.pause_expired = {sid('S')};
       },
       false, {}, {}},
      {"A paused in place and further forward: S takes over A's pause",
       [&](LineShow& s) {
         // A's seat is further forward and is kept together with its pause. The deadline and the
         // expired mark move from A's id to S's.
         s.line.slots = seats({singer('B', {song(1)}), singer('C', {song(3)}), paused(singer('A', {song(20)})),
                               singer('S', {song(10)})});
         s.pause_deadlines = {{sid('A'), kA}};
         s.pause_expired = {sid('A')};
       },
       true, {{sid('S'), kA}}, {sid('S')}},
      {"both paused: S keeps its own pause",
       [&](LineShow& s) {
         // A's seat is again the one further forward, but S was paused already, so S's own
         // deadline wins over the one that belongs to the kept seat.
         s.line.slots = seats({singer('B', {song(1)}), singer('C', {song(3)}), paused(singer('A', {song(20)})),
                               paused(singer('S', {song(10)}))});
         s.pause_deadlines = {{sid('A'), kA}, {sid('S'), kS}};
       },
       true, {{sid('S'), kS}}, {}},
  };
  for (const auto& c : cases) {
    LineShow show;
    c.build(show);
    ASSERT_TRUE(show.merge_entries(sid('S'), sid('A')).ok()) << c.what;
    ASSERT_NE(show.line.entry(sid('S')), nullptr) << c.what;
    EXPECT_EQ(show.line.entry(sid('S'))->paused, c.paused_after) << c.what;
    EXPECT_EQ(show.pause_deadlines, c.deadlines_after) << c.what;
    EXPECT_EQ(show.pause_expired, c.expired_after) << c.what;
  }
}

TEST(LineMerge, SharedGroupSongs) {
  LineShow show;
  // Group 40 of S and A only, group 41 of A, B and S, group 42 of A and B.
  show.line.slots = seats({singer('S', {song(40), song(41), song(10)}), singer('A', {song(40), song(41), song(42), song(20)}),
                           singer('B', {song(41), song(42), song(2)})});
  // Each group takes another path: 40 would shrink to a single singer and is dissolved, 41 already
  // has S and just loses A, and in 42 S steps in for A.
  show.line.pending_groups = {pending(40, {'S', 'A'}), pending(41, {'A', 'B', 'S'}), pending(42, {'A', 'B'})};
  ASSERT_TRUE(show.merge_entries(sid('S'), sid('A')).ok());
  ASSERT_EQ(show.line.pending_groups.size(), 2u);
  // Group 40 is gone, so index 0 is group 41. A was its lead, and that role now falls to B.
  EXPECT_EQ(show.line.pending_groups[0].members, (std::vector<SingerId>{sid('B'), sid('S')}));
  EXPECT_EQ(show.line.pending_groups[1].members, (std::vector<SingerId>{sid('S'), sid('B')}));
  // S's own songs 40, 41 and 10 come first. Of A's songs, 40 and 41 are already there, so only 42
  // and 20 are added.
  EXPECT_EQ(pocket_of(*show.line.entry(sid('S'))), "40 41 10 42 20") << "song 40 is S's own now, once";
}

TEST(LineMerge, IntoItselfOnlySettles) {
  LineShow show;
  show.line.slots = seats({singer('S', {song(1)}), singer('B', {song(2)})});
  // Here the absorbed id is the survivor's own, so clearing the absorbed singer's marks as usual
  // would wipe the deadline and the account.
  show.pause_deadlines[sid('S')] = kLater;
  show.account_ids[sid('S')] = "acct";
  const LineShow before = show;
  ASSERT_TRUE(show.merge_entries(sid('S'), sid('S')).ok());
  EXPECT_EQ(show, before);
}

TEST(LineMerge, RefusalsChangeNothing) {
  struct Case {
    const char* what;
    char survivor;
    char absorbed;
    LineError error;
  };
  // For singers in blocks, the error carries the id of the absorbed one: E when C absorbs E, and D
  // when C absorbs D.
  const Case cases[] = {
      {"survivor performing", 'P', 'B', LineError::turn_in_progress()},
      {"absorbed performing", 'B', 'P', LineError::turn_in_progress()},
      {"unknown survivor", 'Z', 'B', LineError::unknown_singer()},
      {"unknown absorbed", 'B', 'Z', LineError::unknown_singer()},
      {"both in blocks", 'C', 'E', LineError::already_in_group(sid('E'))},
      {"the same block", 'C', 'D', LineError::already_in_group(sid('D'))},
  };
  LineShow show;
  show.line.slots = seats({singer('P', {song(1)}), singer('B', {song(2)})});
  show.line.slots.push_back(Slot(block(50, {singer('C'), singer('D')})));
  show.line.slots.push_back(Slot(block(51, {singer('E'), singer('F')})));
  show.line.idle_singers = seats({singer('I')});
  // P is at the front and has a song, so this puts P on stage for the first two cases.
  ASSERT_TRUE(show.line.start_turn().ok());
  for (const auto& c : cases) {
    // The copy is taken anew for each case, though the show should still be the one all cases
    // started with.
    const LineShow before = show;
    LineStatus merged = show.merge_entries(sid(c.survivor), sid(c.absorbed));
    ASSERT_FALSE(merged.ok()) << c.what;
    EXPECT_EQ(merged.error(), c.error) << c.what;
    EXPECT_EQ(show, before) << c.what;
  }
}

TEST(LineMerge, MergeThatWouldCrossGroupSongsIsRefused) {
  // P (10) is A's and C's, Q (20) is A's and S's. A holds Q before P. When C absorbs S,
  // C holds P, then S's solo song, then Q: the two orders cross.
  LineShow show;
  // Before the merge only A's pocket orders the two groups, 20 before 10. Afterwards C's pocket
  // would read "10 4 20" and ask for the opposite.
  show.line.slots = seats({singer('A', {song(20), song(10)}), singer('C', {song(10)}),
                           singer('S', {song(4), song(20)}), singer('B', {song(1)})});
  show.line.pending_groups = {pending(10, {'A', 'C'}), pending(20, {'A', 'S'})};
  // Makes sure that the cycle comes from the merge and was not there from the start.
  ASSERT_TRUE(show.line.group_order_is_consistent());
  const LineShow before = show;
  LineStatus merged = show.merge_entries(sid('C'), sid('S'));
  ASSERT_FALSE(merged.ok());
  EXPECT_EQ(merged.error(), LineError::circular_group_order());
  // The conflict shows only in the merged pocket, so this checks that no part of the attempted
  // merge stays behind.
  EXPECT_EQ(show, before);
}

}  // namespace
}  // namespace tunevane::rotation
