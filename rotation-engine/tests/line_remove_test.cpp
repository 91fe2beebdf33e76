// Taking songs, group songs and singers out of the line.
#include <gtest/gtest.h>

#include "line_fixture.hpp"
#include "rotation-engine/line.hpp"

namespace tunevane::rotation {
namespace {

using namespace testing;

// Builds small lines by hand, takes something out through remove_song, leave_group_song,
// cancel_group_song or remove_singer, and compares the seat order, pockets and pending groups with
// literals. A group song occurs in two forms: as a block in the slots, or as a pending group whose
// members carry its request id as a marker in their pockets. In both, the first singer named is
// the lead, and whether the lead or a member takes the song out decides what is left of it. Where
// refused calls are tested against a copy of the line, the copy must still be equal afterwards.
TEST(LineRemove, OwnSongGoesEveryCopyAndAMissingSongIsNoError) {
  Line line;
  line.slots = seats({singer('A', {song(1), song(2), song(1), song(3)})});
  // Removal matches on the request id and takes out both copies of 1, so the pocket goes from 1 2
  // 1 3 to 2 3.
  ASSERT_TRUE(line.remove_song(sid('A'), rid(1)).ok());
  EXPECT_EQ(pocket_of(*line.entry(sid('A'))), "2 3");
  ASSERT_TRUE(line.remove_song(sid('A'), rid(9)).ok());
  EXPECT_EQ(pocket_of(*line.entry(sid('A'))), "2 3");
  // A missing song is accepted, but a missing singer is an error, even though request 2 is in A's
  // pocket.
  EXPECT_EQ(line.remove_song(sid('Z'), rid(2)).error(), LineError::unknown_singer());
}

// The same remove_song call with the block's id 50 does three different things. From lead B it
// cancels the song and B, C and D become single seats. From a member it takes only that singer
// out, who then sits directly behind the rest of the block.
TEST(LineRemove, SeatedBlockByRole) {
  struct Case {
    const char* what;
    std::vector<char> seats;
    char who;
    const char* line;
    const char* first_pocket;  // pocket of the singer who now sits at the block's index
  };
  const Case cases[] = {
      {"lead of three cancels", {'B', 'C', 'D'}, 'B', "A B C D E", "2"},
      {"member leaves a block of two", {'B', 'C'}, 'C', "A B C E", "50 2"},
      {"member leaves a block of three", {'B', 'C', 'D'}, 'D', "A B+C D E", ""},
  };
  for (const auto& c : cases) {
    Line line;
    line.slots = seats({singer('A', {song(1)})});
    Block b{rid(50), song(50), {}, std::string("band")};
    // Songs are numbered by letter, B gets 2, C gets 3 and D gets 4, so a pocket shows whose it is
    // and whether 50 was added in front.
    for (char s : c.seats) b.seats.push_back(singer(s, {song(static_cast<uint32_t>(s - 'A' + 1))}));
    line.slots.push_back(Slot(b));
    line.slots.push_back(Slot::seat(singer('E', {song(5)})));
    ASSERT_TRUE(line.remove_song(sid(c.who), rid(50)).ok()) << c.what;
    EXPECT_EQ(order(line.slots), c.line) << c.what;
    // When D leaves a block of three, index 1 still holds the block B+C. It has no single pocket
    // to compare, so the empty first_pocket of that case is not read.
    if (line.slots[1].is_seat()) {
      EXPECT_EQ(pocket_of(line.slots[1].as_seat().entry), c.first_pocket) << c.what;
    }
  }
}

// One slot turns into two here, so F must be put in at index 5, directly behind E. E had no songs
// and takes over the group song as an own song, while F keeps only 6.
TEST(LineRemove, MemberLeavingABlockOfTwoAtIndexFour) {
  Line line;
  line.slots = seats({singer('A', {song(1)}), singer('B', {song(2)}), singer('C', {song(3)}), singer('D', {song(4)})});
  line.slots.push_back(Slot(block(50, {singer('E'), singer('F', {song(6)})})));
  ASSERT_TRUE(line.leave_group_song(rid(50), sid('F')).ok());
  EXPECT_EQ(order(line.slots), "A B C D E F");
  EXPECT_EQ(pocket_of(line.slots[4].as_seat().entry), "50");
  EXPECT_EQ(pocket_of(line.slots[5].as_seat().entry), "6");
}

TEST(LineRemove, PendingGroupByRole) {
  // A leads group 50 with B and C; group 60 of B and D waits as well.
  auto make = [] {
    Line line;
    line.slots = seats({singer('A', {song(1), song(50)}), singer('B', {song(50), song(60), song(2)}),
                        singer('C', {song(3), song(50)}), singer('D', {song(4), song(60)})});
    // A is the lead of group 50 because A is named first, and B the lead of group 60. B sits in
    // both groups, which shows that leaving one keeps the marker of the other.
    line.pending_groups = {pending(50, {'A', 'B', 'C'}), pending(60, {'B', 'D'})};
    return line;
  };
  {
    Line line = make();
    // B is a member here, so the group goes on with A and C, and B's pocket shrinks from 50 60 2
    // to 60 2.
    ASSERT_TRUE(line.remove_song(sid('B'), rid(50)).ok());
    EXPECT_EQ(line.pending_groups[0].members, (std::vector<SingerId>{sid('A'), sid('C')}));
    EXPECT_EQ(pocket_of(*line.entry(sid('B'))), "60 2");
    ASSERT_TRUE(line.remove_song(sid('C'), rid(50)).ok());
    // One member left: the group goes and the lead keeps the marker as an own song.
    ASSERT_EQ(line.pending_groups.size(), 1u);
    EXPECT_EQ(pocket_of(*line.entry(sid('A'))), "1 50");
    // An id in a pocket counts as a marker only while a pending group carries it. With group 50
    // gone, the same entry is a song A can sing alone.
    EXPECT_FALSE(line.is_group_marker(line.entry(sid('A'))->pocket[1]));
  }
  {
    Line line = make();
    // The lead's removal cancels the group for everyone: the marker also leaves C's pocket, and
    // group 60 is not touched.
    ASSERT_TRUE(line.remove_song(sid('A'), rid(50)).ok());
    EXPECT_EQ(line.pending_groups, (std::vector<PendingGroup>{pending(60, {'B', 'D'})}));
    EXPECT_EQ(pocket_of(*line.entry(sid('A'))), "1");
    EXPECT_EQ(pocket_of(*line.entry(sid('C'))), "3");
  }
  {
    Line line = make();
    const Line before = line;
    // D has a seat and belongs to group 60 but not to 50, so for group 50 D counts as an unknown
    // singer. An unknown group id gives the other error, even for a singer who exists.
    EXPECT_EQ(line.remove_song(sid('D'), rid(50)).error(), LineError::unknown_singer());
    EXPECT_EQ(line.leave_group_song(rid(50), sid('D')).error(), LineError::unknown_singer());
    EXPECT_EQ(line.leave_group_song(rid(99), sid('B')).error(), LineError::unknown_group());
    EXPECT_EQ(line.cancel_group_song(rid(99)).error(), LineError::unknown_group());
    EXPECT_EQ(line, before);
  }
}

TEST(LineRemove, CancellingAPendingGroupClearsIdleMembersMarkersToo) {
  Line line;
  line.slots = seats({singer('A', {song(1), song(50)})});
  // The three members are spread over the slots, the pause queue and the idle singers. A marker
  // left behind in one of them would turn into an own song once the group is gone.
  line.pause_queue = seats({paused(singer('P', {song(50)}))});
  line.idle_singers = seats({singer('I', {song(50)})});
  line.pending_groups = {pending(50, {'A', 'P', 'I'})};
  ASSERT_TRUE(line.cancel_group_song(rid(50)).ok());
  EXPECT_TRUE(line.pending_groups.empty());
  for (char who : {'A', 'P', 'I'})
    for (const auto& s : line.entry(sid(who))->pocket) EXPECT_NE(s.request_id, rid(50)) << who;
}

TEST(LineRemove, GroupSongBeingSungCannotBeLeftOrCancelled) {
  Line line;
  // The block stays in the slots while its song is sung, and the turn refers to it by request id
  // 50. Taking the block or one of its singers away now would leave the turn pointing at nothing.
  line.slots.push_back(Slot(block(50, {singer('A', {song(60)}), singer('B', {song(60)})})));
  line.in_progress = Turn{TurnKind::group(rid(50)), song(50), {sid('A'), sid('B')}};
  line.pending_groups = {pending(60, {'A', 'B'})};
  const Line before = line;
  EXPECT_EQ(line.cancel_group_song(rid(50)).error(), LineError::turn_in_progress());
  EXPECT_EQ(line.leave_group_song(rid(50), sid('B')).error(), LineError::turn_in_progress());
  EXPECT_EQ(line.remove_song(sid('A'), rid(50)).error(), LineError::turn_in_progress());
  EXPECT_EQ(line.remove_singer(sid('B')).error(), LineError::turn_in_progress());
  EXPECT_EQ(line, before);
  // Another group song of the same singers can still go.
  EXPECT_TRUE(line.leave_group_song(rid(60), sid('B')).ok());
  // B's leaving left A as the one member, which is too few for a group.
  EXPECT_TRUE(line.pending_groups.empty());
}

TEST(LineRemove, RemoveSingerFromEveryPlace) {
  Line line;
  line.slots = seats({singer('A', {song(1)})});
  line.slots.push_back(Slot(block(50, {singer('B'), singer('C', {song(3)})})));
  line.slots.push_back(Slot(block(60, {singer('D'), singer('E'), singer('F')})));
  line.pause_queue = seats({paused(singer('P'))});
  line.idle_singers = seats({singer('I')});

  // Removing the lead as a singer differs from the lead removing the song: the song is not
  // cancelled but passes to C, in front of C's own song 3.
  auto removed = line.remove_singer(sid('B'));
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(removed->name, "B");
  EXPECT_EQ(order(line.slots), "A C D+E+F");
  EXPECT_EQ(pocket_of(line.slots[1].as_seat().entry), "50 3") << "the other singer sings the song alone";
  // E sits in the middle of a block of three. Two singers remain, so D and F stay together as a
  // block.
  ASSERT_TRUE(line.remove_singer(sid('E')).ok());
  EXPECT_EQ(order(line.slots), "A C D+F");
  ASSERT_TRUE(line.remove_singer(sid('P')).ok());
  ASSERT_TRUE(line.remove_singer(sid('I')).ok());
  EXPECT_TRUE(line.pause_queue.empty());
  EXPECT_TRUE(line.idle_singers.empty());
  const Line before = line;
  EXPECT_EQ(line.remove_singer(sid('Z')).error(), LineError::unknown_singer());
  EXPECT_EQ(line, before);
}

}  // namespace
}  // namespace tunevane::rotation
