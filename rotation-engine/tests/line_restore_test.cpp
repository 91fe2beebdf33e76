// Restoring a stored line: the repairs of the restore, and stored lines that would break
// the line's rules.
#include <algorithm>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "line_fixture.hpp"
#include "rotation-engine/line.hpp"

namespace tunevane::rotation {
namespace {

using namespace testing;

// How often each singer has an entry; `distinct` counts every stored singer once.
std::map<SingerId, int> singer_counts(const Line& line, bool distinct = false) {
  std::map<SingerId, int> counts;
  // All three lists are read, and entries() yields the singers of a single seat and of a block
  // alike, so a singer who moved between lists is still counted.
  for (const auto* list : {&line.slots, &line.pause_queue, &line.idle_singers})
    for (const auto& slot : *list)
      for (const auto& e : slot.entries()) counts[e.singer] = distinct ? 1 : counts[e.singer] + 1;
  return counts;
}

// Takes the members by value because it sorts them: sorting brings equal ids next to each other,
// where adjacent_find sees them. A, B, A becomes A, A, B and fails, and a group of one fails on
// its size.
bool distinct_group(std::vector<SingerId> members) {
  std::sort(members.begin(), members.end());
  return members.size() >= 2 && members.size() <= kMaxGroupSize &&
         std::adjacent_find(members.begin(), members.end()) == members.end();
}

// The ratio is clamped to 1 through 4: 0 rises to 1, while 5, 9 and 255 all drop to 4.
TEST(LineRestore, AlternationRatioIsBroughtIntoRange) {
  const std::pair<uint8_t, uint8_t> cases[] = {{0, 1}, {1, 1}, {3, 3}, {4, 4}, {5, 4}, {9, 4}, {255, 4}};
  for (auto [stored, restored] : cases) {
    Line stored_line;
    stored_line.alternation.ratio = stored;
    // The cast makes a failure print the ratio as a number, since a uint8_t would be streamed as a
    // character.
    EXPECT_EQ(Line::from_snapshot(stored_line).alternation.ratio, restored) << int(stored);
  }
}

// For a singer in the slots or the pause queue the larger number wins: A has 7 on the entry
// against 5 stored and gets 7, B has 3 against 5 and keeps 5. C has no stored value and takes 4
// from the entry.
TEST(LineRestore, PerformedTurnsTakeTheLaterOfStoredAndEntry) {
  Line stored;
  LineEntry a = singer('A', {song(1)});
  a.last_performed_turn = 7;
  LineEntry b = singer('B', {song(2)});
  b.last_performed_turn = 3;
  LineEntry c = singer('C', {song(3)});
  c.last_performed_turn = 4;
  LineEntry i = singer('I');
  i.last_performed_turn = 9;
  stored.slots = seats({a, b});
  stored.pause_queue = seats({paused(c)});
  stored.idle_singers = seats({i});
  stored.performed_turns = {{sid('A'), 5}, {sid('B'), 5}, {sid('Z'), 2}};
  const Line line = Line::from_snapshot(stored);
  EXPECT_EQ(line.performed_turns,
            (std::map<SingerId, uint64_t>{{sid('A'), 7}, {sid('B'), 5}, {sid('C'), 4}, {sid('Z'), 2}}))
      << "idle entries are not read; unknown singers keep their values";
}

TEST(LineRestore, LineWithoutPendingGroupsIsNotSettled) {
  Line stored;
  // A settling pass would park the empty seat.
  stored.auto_remove_empty = true;
  stored.slots = seats({singer('A', {song(1)}), singer('B')});
  // Comparing the whole line also shows that a restore leaves a line with nothing to repair
  // exactly as it was stored.
  EXPECT_EQ(Line::from_snapshot(stored), stored);
}

TEST(LineRestore, MissingMarkersComeBackAndCrossedOnesAreReordered) {
  Line stored;
  // Groups P (10) and Q (20) of A and B. A holds [solo, P, Q]; B lost its P marker and
  // holds [Q, solo]: appending P behind gives B [Q, solo, P], which crosses A's order.
  stored.slots = seats({singer('A', {song(1), song(10), song(20)}), singer('B', {song(20), song(2)}),
                        singer('C', {song(3)})});
  PendingGroup p = pending(10, {'A', 'B'});
  // Q names its members in the opposite order from P, so the markers cannot be put in order by
  // looking at who is named first.
  PendingGroup q = pending(20, {'B', 'A'});
  stored.pending_groups = {p, q};
  // B's pocket goes from 20 2 to 20 2 10 when the missing marker is appended. The places that hold
  // markers, first and third, are then refilled in the order A has them, which gives 10 2 20.
  const Line line = Line::from_snapshot(stored);
  EXPECT_TRUE(line.group_order_is_consistent());
  EXPECT_EQ(pocket_of(*line.entry(sid('A'))), "1 10 20");
  EXPECT_EQ(pocket_of(*line.entry(sid('B'))), "10 2 20") << "markers swap places, the solo song stays";
}

TEST(LineRestore, IdleMemberGetsItsMarkerButIsNotReordered) {
  Line stored;
  stored.slots = seats({singer('A', {song(20), song(10)}), singer('B', {song(10), song(20)})});
  stored.idle_singers = seats({singer('I', {song(20)})});
  stored.pending_groups = {pending(10, {'A', 'B', 'I'}), pending(20, {'A', 'B', 'I'})};
  const Line line = Line::from_snapshot(stored);
  EXPECT_EQ(pocket_of(*line.entry(sid('I'))), "20 10");
  EXPECT_EQ(pocket_of(*line.entry(sid('A'))), "10 20");
  EXPECT_EQ(pocket_of(*line.entry(sid('B'))), "10 20");
}

TEST(LineRestore, StoredReservationsGainBindingsWithoutNewDeliveries) {
  Line stored;
  stored.slots = seats({singer('A', {song(1)})});
  stored.idle_singers = seats({singer('B')});
  stored.auto_remove_empty = true;
  stored.incoming_reservations = {{"r1", {"a", "b"}}};
  // The counter holds the last number given out, not the next free one: r1 already has 4, and r2
  // below gets 5.
  stored.incoming_order.next = 4;
  stored.incoming_order.deliveries["r1"] = OrderedDelivery{4, rid(99), false};
  const Line line = Line::from_snapshot(stored);
  // The reserved names a and b are matched to the singers A and B without regard to case, and each
  // match is stored as a binding.
  EXPECT_EQ(line.incoming_identities.at("r1"), (std::map<std::string, SingerId>{{"a", sid('A')}, {"b", sid('B')}}));
  // The existing delivery keeps its number. A fresh one would have moved r1 behind requests that
  // came later.
  EXPECT_EQ(line.incoming_order.deliveries.at("r1").sequence, 4u);
  EXPECT_EQ(line.incoming_order.next, 4u);
  EXPECT_EQ(order(line.slots), "A B") << "the bound idle singer came back";

  // The next request continues the stored count.
  Line restored = line;
  // sync_incoming_request changes the line, so it runs on a copy of the const result.
  restored.sync_incoming_request("r2", {});
  EXPECT_EQ(restored.incoming_order.deliveries.at("r2").sequence, 5u);
}

// Stored lines that break the rules the operations rely on. Each must restore into a line
// that turns can run on without faults, and lose no singer.
TEST(LineRestore, BrokenStoredLinesAreRepaired) {
  // Each case spoils a valid line through damage before the restore and looks at the result
  // through check. What must hold for every case is tested once in the loop below, so check covers
  // only what is special to its case.
  struct Case {
    const char* what;
    std::function<void(Line&)> damage;
    std::function<void(const Line&)> check;
  };
  const Case cases[] = {
      {"a turn with no performers",
       [](Line& l) { l.in_progress = Turn{TurnKind::solo(), song(9), {}}; },
       [](const Line& l) { EXPECT_FALSE(l.in_progress); }},
      {"a solo turn with two performers",
       [](Line& l) { l.in_progress = Turn{TurnKind::solo(), song(9), {sid('A'), sid('B')}}; },
       [](const Line& l) { EXPECT_EQ(l.in_progress->performers, std::vector<SingerId>{sid('A')}); }},
      {"a group turn whose block is gone",
       [](Line& l) { l.in_progress = Turn{TurnKind::group(rid(77)), song(77), {sid('A'), sid('B')}}; },
       [](const Line& l) { EXPECT_FALSE(l.in_progress); }},
      {"a solo turn whose seat is gone",
       [](Line& l) { l.in_progress = Turn{TurnKind::solo(), song(9), {sid('Z')}}; },
       [](const Line& l) { EXPECT_FALSE(l.in_progress); }},
      {"a block of one seat",
       [](Line& l) { l.slots.push_back(Slot(block(50, {singer('X', {song(7)})}))); },
       [](const Line& l) {
         // A block needs two singers. The lone one becomes a plain seat and the block's song moves
         // to the front of the pocket, ahead of 7, so it is not lost.
         ASSERT_TRUE(l.slots.back().is_seat_of(sid('X')));
         EXPECT_EQ(pocket_of(l.slots.back().as_seat().entry), "50 7");
       }},
      {"a block of no seats",
       [](Line& l) { l.pause_queue.push_back(Slot(block(50, {}))); },
       [](const Line& l) { EXPECT_TRUE(l.pause_queue.empty()); }},
      {"a block among the idle singers",
       [](Line& l) { l.idle_singers.push_back(Slot(block(50, {singer('X'), singer('Y')}))); },
       [](const Line& l) {
         EXPECT_TRUE(l.idle_singers.empty());
         // The block is kept whole and goes to the end of the slots.
         EXPECT_EQ(order(l.slots), "A B C X+Y");
       }},
      {"a singer in the line twice",
       [](Line& l) { l.slots.push_back(Slot::seat(singer('A', {song(1), song(8)}))); },
       [](const Line& l) {
         // A keeps the earlier place. The songs are merged by request id: 1 is already in the
         // pocket and is not doubled, and 8 is added behind it.
         EXPECT_EQ(order(l.slots), "A B C");
         EXPECT_EQ(pocket_of(*l.entry(sid('A'))), "1 8") << "the later entry's new songs join the first";
       }},
      {"a singer in a seat and in a block",
       [](Line& l) {
         l.slots.push_back(Slot(block(50, {singer('X'), singer('B', {song(6)})})));
       },
       [](const Line& l) {
         // B keeps the single seat and takes song 6 along from the block. That leaves X alone in
         // the block, which then becomes a seat as well, so one repair calls for the next.
         EXPECT_EQ(order(l.slots), "A B C X");
         EXPECT_EQ(pocket_of(*l.entry(sid('B'))), "2 6");
         EXPECT_EQ(pocket_of(*l.entry(sid('X'))), "50");
       }},
      {"a block of five seats",
       [](Line& l) {
         // Inserted between A and B rather than at the end, so the check can tell a seat placed
         // directly behind the block from one sent to the end of the line.
         l.slots.insert(l.slots.begin() + 1,
                        Slot(block(50, {singer('V'), singer('W'), singer('X'), singer('Y'), singer('Z', {song(6)})})));
       },
       [](const Line& l) {
         EXPECT_EQ(order(l.slots), "A V+W+X+Y Z B C") << "the fifth seat stands alone behind the block";
         EXPECT_EQ(pocket_of(*l.entry(sid('Z'))), "6") << "it keeps its own songs, not the block's";
       }},
      {"a paused block of six seats whose song is being sung",
       [](Line& l) {
         l.pause_queue.push_back(Slot(block(
             50, {singer('U'), singer('V'), singer('W'), singer('X'), singer('Y', {song(6)}), singer('Z')})));
         // The turn names all six singers, so shortening the block alone would leave it with
         // performers who are no longer in the block.
         l.in_progress = Turn{TurnKind::group(rid(50)), song(50),
                              {sid('U'), sid('V'), sid('W'), sid('X'), sid('Y'), sid('Z')}};
       },
       [](const Line& l) {
         EXPECT_EQ(order(l.pause_queue), "U+V+W+X Y Z");
         // The block still exists after the split, so the turn goes on, with the performers cut to
         // the four who stayed seated.
         ASSERT_TRUE(l.in_progress);
         EXPECT_EQ(l.in_progress->performers, (std::vector<SingerId>{sid('U'), sid('V'), sid('W'), sid('X')}));
       }},
      {"a block naming one seat twice",
       [](Line& l) { l.slots.push_back(Slot(block(50, {singer('X'), singer('X', {song(6)}), singer('Y')}))); },
       [](const Line& l) {
         // The two X seats become one that holds the songs of both, and with Y there are still two
         // distinct singers, so the block survives.
         EXPECT_EQ(order(l.slots), "A B C X+Y");
         EXPECT_EQ(pocket_of(*l.entry(sid('X'))), "6");
       }},
      {"a block of five seats, one of them twice",
       [](Line& l) {
         // Five seats but four distinct singers. Repeats have to be dropped before the size limit
         // is applied, otherwise Y would be cut off without need.
         l.slots.push_back(Slot(block(50, {singer('V'), singer('W'), singer('V'), singer('X'), singer('Y')})));
       },
       [](const Line& l) { EXPECT_EQ(order(l.slots), "A B C V+W+X+Y") << "only distinct seats count"; }},
      {"a group song of five members",
       [](Line& l) {
         // The base line has only A, B and C, so D and E are added first: entry must find a singer
         // before a marker can be put in the pocket.
         l.slots.push_back(Slot::seat(singer('D', {song(4)})));
         l.pause_queue = seats({singer('E')});
         for (char m : {'A', 'B', 'C', 'D', 'E'}) l.entry(sid(m))->pocket.push_back(song(40));
         l.pending_groups.push_back(pending(40, {'A', 'B', 'C', 'D', 'E'}));
       },
       [](const Line& l) {
         ASSERT_EQ(l.pending_groups.size(), 1u);
         // The first four members stay in the order in which they were named, which keeps A as the
         // lead.
         EXPECT_EQ(l.pending_groups[0].members, (std::vector<SingerId>{sid('A'), sid('B'), sid('C'), sid('D')}));
         EXPECT_EQ(pocket_of(*l.entry(sid('A'))), "1 40");
         EXPECT_EQ(pocket_of(*l.entry(sid('E'))), "") << "the fifth member's marker goes with his place in the group";
         EXPECT_TRUE(l.pause_queue.empty()) << "E no longer waits for the group song";
       }},
      {"a group song of six names, five distinct",
       [](Line& l) {
         l.slots.push_back(Slot::seat(singer('D', {song(4)})));
         l.slots.push_back(Slot::seat(singer('E', {song(5)})));
         for (char m : {'A', 'B', 'C', 'D', 'E'}) l.entry(sid(m))->pocket.push_back(song(40));
         // A is named twice among the first four names. Cutting to four before dropping repeats
         // would give A, B, C and lose D, who still has a right to a place.
         l.pending_groups.push_back(pending(40, {'A', 'B', 'A', 'C', 'D', 'E'}));
       },
       [](const Line& l) {
         ASSERT_EQ(l.pending_groups.size(), 1u);
         EXPECT_EQ(l.pending_groups[0].members, (std::vector<SingerId>{sid('A'), sid('B'), sid('C'), sid('D')}));
         EXPECT_EQ(pocket_of(*l.entry(sid('E'))), "5");
       }},
      {"a group song naming one member twice",
       [](Line& l) {
         l.pending_groups.push_back(pending(40, {'A', 'A', 'B'}));
         // The markers go in front of the own songs, so the restore finds them present and adds
         // none.
         l.entry(sid('A'))->pocket.push_front(song(40));
         l.entry(sid('B'))->pocket.push_front(song(40));
       },
       [](const Line& l) {
         ASSERT_EQ(l.pending_groups.size(), 1u);
         EXPECT_EQ(l.pending_groups[0].members, (std::vector<SingerId>{sid('A'), sid('B')}));
       }},
      {"a group song of one distinct member",
       [](Line& l) {
         l.pending_groups.push_back(pending(40, {'A', 'A'}));
         l.entry(sid('A'))->pocket.push_front(song(40));
       },
       [](const Line& l) {
         // A, A comes down to one member, too few for a group. With the group gone, 40 is an
         // ordinary song that A can sing alone.
         EXPECT_TRUE(l.pending_groups.empty());
         EXPECT_EQ(pocket_of(*l.entry(sid('A'))), "40 1") << "the marker stays as A's own song";
       }},
      {"a released request still pending",
       [](Line& l) {
         // The request is in both sets, pending and settled. The settled mark wins, otherwise the
         // line would go on holding places for a request that is already done.
         l.incoming_reservations["r1"] = {"a"};
         l.settled_reservations.insert("r1");
       },
       [](const Line& l) { EXPECT_FALSE(l.incoming_reservations.contains("r1")); }},
  };
  for (const auto& c : cases) {
    // The checks run inside lambdas, so without the trace a failure would not tell which case it
    // belongs to.
    SCOPED_TRACE(c.what);
    Line stored;
    stored.slots = seats({singer('A', {song(1)}), singer('B', {song(2)}), singer('C', {song(3)})});
    c.damage(stored);
    Line line = Line::from_snapshot(stored);
    c.check(line);
    // The restored side counts real entries and the stored side counts each singer as 1. A lost
    // singer and one still doubled therefore both make the maps differ.
    EXPECT_EQ(singer_counts(line), singer_counts(stored, true)) << "every stored singer is there exactly once";
    for (const auto* list : {&line.slots, &line.pause_queue})
      for (const auto& slot : *list)
        if (slot.is_block()) {
          std::vector<SingerId> seated;
          for (const auto& e : slot.entries()) seated.push_back(e.singer);
          EXPECT_TRUE(distinct_group(seated)) << order({slot});
        }
    for (const auto& g : line.pending_groups) EXPECT_TRUE(distinct_group(g.members));
    // Everything the line holds can still be sung through.
    if (line.in_progress) {
      // start_turn refuses while a turn is in progress, so one that survived the restore is ended
      // first.
      ASSERT_TRUE(line.cancel_turn().ok());
    }
    for (int turn = 0; turn < 8; ++turn) {
      auto started = line.start_turn();
      ASSERT_TRUE(started.ok());
      // A start without a turn is still ok: nobody has anything left to sing, and the loop can end
      // before its bound of eight.
      if (!started->turn) break;
      ASSERT_TRUE(line.complete_turn().ok());
    }
  }
}

}  // namespace
}  // namespace tunevane::rotation
