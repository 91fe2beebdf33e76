// Joining the line by policy, idle singers coming back, and where queued songs go in a
// pocket.
#include <gtest/gtest.h>

#include "line_fixture.hpp"
#include "rotation-engine/line.hpp"
#include "rotation-engine/line_show.hpp"

namespace tunevane::rotation {
namespace {

using namespace testing;

// Builds a line from a compact text: "R" returning and still to sing this lap, "S"
// returning and sung this lap, "N" a newcomer waiting, "n" a newcomer who sang this lap.
std::vector<Slot> line_from(std::string_view kinds) {
  std::vector<Slot> slots;
  // Letters follow the positions, so the first slot is A, the singer whom the turn in progress
  // names in the test below.
  char letter = 'A';
  for (char kind : kinds) {
    LineEntry e = singer(letter++, {song(1)});
    // A set last_performed_turn is what makes a singer count as returning. "S" passes both
    // conditions and gets both marks, while "N" passes neither.
    if (kind == 'R' || kind == 'S') e.last_performed_turn = 1;
    if (kind == 'S' || kind == 'n') e.had_turn_this_lap = true;
    slots.push_back(Slot::seat(e));
  }
  return slots;
}

TEST(LineJoin, JoinPositionByPolicyAndRatio) {
  struct Case {
    const char* what;
    JoinPolicy policy;
    // The default is one to one. {3, false} stands for three returning singers per newcomer and
    // {3, true} for three newcomers per returning singer.
    Alternation alternation;
    // Says who went just before the front of the line and how many of them. With three returning
    // singers per newcomer and two already counted, one more is enough, so the newcomer goes to
    // index 1.
    std::optional<AlternationCadence> cadence;
    bool in_progress;
    const char* line;
    // Describes the singer who joins, not those already in the line.
    bool returning;
    size_t expected;
  };
  const auto eol = JoinPolicy::EndOfLine;
  const auto eolap = JoinPolicy::EndOfLap;
  const auto alt = JoinPolicy::AlternateNewReturning;
  // The alternating cases count from the last newcomer still waiting. In "RNRRR" with two
  // returning per newcomer, N is at 1 and the singers at 2 and 3 fill the gap, so the answer is 4.
  // In "RNNNRR" the run of three newcomers is full, so one returning singer at 4 has to pass first
  // and the answer is 5.
  const Case cases[] = {
      {"end of line", eol, {}, {}, false, "RRSN", false, 4},
      {"end of lap, everybody sung", eolap, {}, {}, false, "SSS", false, 3},
      {"end of lap, first three still to sing", eolap, {}, {}, false, "RRRSS", false, 3},
      {"end of lap, empty line", eolap, {}, {}, false, "", false, 0},
      {"end of lap ignores the protected front", eolap, {}, {}, true, "RSS", false, 1},
      {"alternate, empty line", alt, {}, {}, false, "", false, 0},
      {"alternate, returning goes to the end", alt, {}, {}, false, "RRRR", true, 4},
      {"alternate 1:1, first newcomer after one returning", alt, {}, {}, false, "RRR", false, 1},
      {"alternate 1:1, second newcomer after the next returning", alt, {}, {}, false, "RNRR", false, 3},
      {"alternate, 2 returning per newcomer", alt, {2, false}, {}, false, "RNRRR", false, 4},
      {"alternate, 3 returning per newcomer", alt, {3, false}, {}, false, "RRRRR", false, 3},
      {"alternate, 3 newcomers per returning: run continues", alt, {3, true}, {}, false, "RNNRR", false, 3},
      {"alternate, 3 newcomers per returning: run full", alt, {3, true}, {}, false, "RNNNRR", false, 5},
      {"alternate, stops at a sung slot", alt, {3, false}, {}, false, "RSRR", false, 1},
      {"alternate, cadence of returning singers shrinks the gap", alt, {3, false}, AlternationCadence{false, 2},
       false, "RRRR", false, 1},
      {"alternate, cadence of new singers lets a newcomer go first", alt, {2, true}, AlternationCadence{true, 1},
       false, "RRR", false, 1},
      {"alternate, protected front with a turn in progress", alt, {}, AlternationCadence{true, 1}, true, "RRR",
       false, 2},
      {"alternate, protected front limited by a short line", alt, {}, {}, true, "R", false, 1},
  };
  for (const auto& c : cases) {
    Line line;
    line.join_policy = c.policy;
    line.alternation = c.alternation;
    line.alternation_cadence = c.cadence;
    line.slots = line_from(c.line);
    if (c.in_progress) line.in_progress = Turn{TurnKind::solo(), song(1), {sid('A')}};
    // The call only works out an index and inserts nothing. An answer equal to the number of slots
    // means the end of the line.
    EXPECT_EQ(line.join_position(c.returning), c.expected) << c.what;
  }
}

TEST(LineShow, AddSingerTrimsAndFindsExistingNames) {
  LineShow show;
  // The link waits under the folded name, since there is no singer id to file it under yet.
  show.pending_account_links["zoë"] = "acct-1";
  // The trailing character is an em space, so trimming has to know Unicode blanks and not just
  // ASCII ones.
  AddedSinger zoe = show.add_singer("  Zoë\u2003");
  EXPECT_FALSE(zoe.already_present);
  ASSERT_EQ(show.line.slots.size(), 1u);
  // Folding serves the lookup only. The stored name is trimmed but keeps its capital letter.
  EXPECT_EQ(show.line.slots[0].as_seat().entry.name, "Zoë");
  EXPECT_EQ(show.account_ids.at(zoe.singer), "acct-1");
  EXPECT_TRUE(show.pending_account_links.empty());

  const LineShow before = show;
  // The lookup has to fold the non-ASCII letter too, or a second Zoë would be added.
  AddedSinger again = show.add_singer(" ZOË ");
  EXPECT_TRUE(again.already_present);
  EXPECT_EQ(again.singer, zoe.singer);
  EXPECT_EQ(show, before);

  // An idle singer is found but not reported present, and stays idle.
  show.line.idle_singers.push_back(std::move(show.line.slots[0]));
  // The slot was moved from, so it is dropped here to leave the singer in the idle list alone.
  show.line.slots.clear();
  const LineShow idle = show;
  AddedSinger from_idle = show.add_singer("zoë");
  EXPECT_FALSE(from_idle.already_present);
  EXPECT_EQ(from_idle.singer, zoe.singer);
  EXPECT_EQ(show, idle);
}

TEST(LineShow, NewSingerIsBoundToRequestsWaitingForTheName) {
  LineShow show;
  show.line.incoming_reservations["r1"] = {"ann", "bob"};
  show.line.incoming_reservations["r2"] = {"ann"};
  // Z is not in this line at all, and the binding still counts as taken.
  show.line.incoming_identities["r2"]["ann"] = sid('Z');
  AddedSinger ann = show.add_singer("Ann");
  EXPECT_EQ(show.line.incoming_identities["r1"].at("ann"), ann.singer);
  EXPECT_EQ(show.line.incoming_identities["r2"].at("ann"), sid('Z')) << "a bound name stays with its first singer";
  EXPECT_EQ(show.line.link_incoming_identity(sid('Q')).error(), LineError::unknown_singer());
}

TEST(LineJoin, IdleSingerComesBackWhenASongIsQueued) {
  Line line;
  line.auto_remove_empty = true;
  line.slots = seats({singer('A', {song(1)}), singer('B', {song(2)}), singer('C', {song(3)})});
  LineEntry idle = returning(singer('I'));
  // These marks are left over from before the singer went idle, and coming back has to clear all
  // three. Had had_turn_this_lap stayed set, the singer would count as having sung this lap.
  idle.had_turn_this_lap = true;
  idle.strikes = 1;
  idle.flagged_no_show = true;
  line.idle_singers = seats({idle});
  line.join_policy = JoinPolicy::AlternateNewReturning;
  ASSERT_TRUE(line.queue_song(sid('I'), song(9)).ok());
  EXPECT_EQ(order(line.slots), "A B C I") << "a returning singer goes to the end";
  const LineEntry& back = *line.entry(sid('I'));
  EXPECT_FALSE(back.had_turn_this_lap);
  EXPECT_EQ(back.strikes, 0);
  EXPECT_FALSE(back.flagged_no_show);
  EXPECT_TRUE(line.idle_singers.empty());

  // A paused idle singer goes to the pause queue instead.
  line.idle_singers = seats({paused(singer('P'))});
  // Called directly and without a song, so the pause alone decides where P goes.
  line.return_from_idle(sid('P'));
  EXPECT_EQ(order(line.pause_queue), "P");
}

TEST(LineJoin, QueueSongForUnknownSingerChangesNothing) {
  Line line;
  line.slots = seats({singer('A', {song(1)})});
  const Line before = line;
  EXPECT_EQ(line.queue_song(sid('Z'), song(2)).error(), LineError::unknown_singer());
  EXPECT_EQ(line, before);
}

TEST(LineJoin, SoloSongForAParkedGroupMemberMidLapGivesASoloTurnFirst) {
  Line line;
  // A has sung this lap, which is what makes the lap count as begun. The second half of the test
  // leaves that mark out.
  line.slots = seats({sung(singer('A', {song(1)})), singer('C', {song(3)})});
  // P is paused so that group 50 cannot be seated, which would take B out of the queue before the
  // solo song matters.
  line.pause_queue = seats({singer('B', {song(50)}), paused(singer('P', {song(50)}))});
  line.pending_groups.push_back(pending(50, {'B', 'P'}));
  // Records that B stood ahead of C. B therefore comes back between A and C and not at the end.
  line.waiting_successors[sid('B')] = {sid('C')};
  ASSERT_TRUE(line.queue_song(sid('B'), song(7)).ok());
  EXPECT_TRUE(line.group_solo_turns.contains(sid('B')));
  EXPECT_EQ(order(line.slots), "A B C");
  // The new song lies behind the marker, so without an owed turn B would have to wait for the
  // group before singing it.
  EXPECT_EQ(pocket_of(*line.entry(sid('B'))), "50 7");

  // Before the lap has begun there is no solo turn to owe.
  Line early = line;
  early.slots = seats({singer('A', {song(1)}), singer('C', {song(3)})});
  early.pause_queue = seats({singer('B', {song(50)}), paused(singer('P', {song(50)}))});
  // The copied line already owes B a turn, so the set is emptied to show that the second call adds
  // none.
  early.group_solo_turns.clear();
  ASSERT_TRUE(early.queue_song(sid('B'), song(7)).ok());
  EXPECT_FALSE(early.group_solo_turns.contains(sid('B')));
}

TEST(LineJoin, RemoteRequestsKeepArrivalOrderBehindHostSongs) {
  struct Case {
    const char* what;
    uint64_t through;  // 0 = no manual order
    std::vector<uint32_t> anchors;
    uint32_t request;
    size_t expected;
  };
  // Pocket: host song 1, then remote requests 5 and 9 (arrival sequence = request number).
  const Case cases[] = {
      {"between two remote requests", 0, {}, 7, 2},
      {"earlier arrival goes in front, behind the host song", 0, {}, 3, 1},
      {"latest arrival at the end", 0, {}, 12, 3},
      {"host song (no arrival) at the end", 0, {}, 0, 3},
      {"covered by the host's own order", 9, {1, 5, 9}, 8, 3},
      {"later than the host's order but behind its anchors", 6, {1, 5, 9}, 7, 3},
      {"anchor pins only what it names", 6, {1, 5}, 7, 2},
  };
  // Without a host order, arrival 7 goes between 5 and 9, at index 2. A host order through 9
  // covers arrival 8, which goes to the end. With an order through 6, arrival 7 is sorted by
  // number but must stay behind every anchor, so it ends at 3 when 9 is an anchor and at 2 when it
  // is not.
  for (const auto& c : cases) {
    Line line;
    line.slots = seats({singer('A', {song(1), song(5), song(9)})});
    // Song 1 gets no number, which is what marks it as a host song. The songs to be placed need
    // numbers too, not just those in the pocket.
    for (uint32_t n : {5u, 9u, 3u, 7u, 8u, 12u}) line.incoming_order.songs[rid(n)] = n;
    if (c.through) {
      ManualOrder manual{c.through, {}};
      for (uint32_t a : c.anchors) manual.anchors.insert(rid(a));
      line.incoming_order.manual_barriers[sid('A')] = manual;
    }
    EXPECT_EQ(line.pocket_insert_index(sid('A'), song(c.request)), c.expected) << c.what;
  }
  Line empty;
  // There is no such singer in an empty line, and the answer is 0 rather than an error.
  EXPECT_EQ(empty.pocket_insert_index(sid('A'), song(5)), 0u);
}

TEST(LineJoin, QueueingClearsStrikes) {
  Line line;
  LineEntry flagged = singer('A');
  flagged.strikes = 1;
  flagged.flagged_no_show = true;
  // A is seated and not idle, so the clearing is done by queue_song itself and not by a return
  // from idle.
  line.slots = seats({flagged});
  ASSERT_TRUE(line.queue_song(sid('A'), song(2)).ok());
  EXPECT_EQ(line.entry(sid('A'))->strikes, 0);
  EXPECT_FALSE(line.entry(sid('A'))->flagged_no_show);
}

}  // namespace
}  // namespace tunevane::rotation
