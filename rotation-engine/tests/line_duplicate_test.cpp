// The duplicate song check under each policy.
#include <gtest/gtest.h>

#include "line_fixture.hpp"
#include "rotation-engine/line_show.hpp"

namespace tunevane::rotation {
namespace {

using namespace testing;
using std::chrono::minutes;

// A fixed instant keeps the cases repeatable, and it is far enough from the epoch that going back
// 600000 minutes, about 417 days, still lands after it.
const UtcTime kNow = UtcTime(std::chrono::hours(24 * 365 * 50));

SongId song_id(uint32_t n) { return song(n).song_id; }

// The line itself stays empty, so a duplicate found in this show can come only from the performed
// log.
LineShow sung_at(uint32_t n, UtcTime when) {
  LineShow show;
  show.performed_log.entries.push_back(PerformedSong{song_id(n), {sid('A')}, when, 0});
  return show;
}

TEST(LineDuplicate, PerformedSongsByPolicy) {
  struct Case {
    const char* what;
    DuplicatePolicy policy;
    UtcTime performed;
    bool duplicate;
  };
  // The cooldown excludes its far end: at exactly 120 minutes the song is free again, one
  // nanosecond sooner it is not. A performance dated in the future counts as inside even a zero
  // cooldown. The longest cooldown is some 2.6e20 nanoseconds, more than 64 bits hold, so the
  // check must not overflow on it.
  const Case cases[] = {
      {"off, five minutes ago", DuplicatePolicy::off(), kNow - minutes(5), false},
      {"session ban, five minutes ago", DuplicatePolicy::session_ban(), kNow - minutes(5), true},
      {"session ban, at the start of the show", DuplicatePolicy::session_ban(), kNow - minutes(600), true},
      {"cooldown 120, 119 minutes ago", DuplicatePolicy::cooldown(120), kNow - minutes(119), true},
      {"cooldown 120, exactly 120 minutes ago", DuplicatePolicy::cooldown(120), kNow - minutes(120), false},
      {"cooldown 120, 121 minutes ago", DuplicatePolicy::cooldown(120), kNow - minutes(121), false},
      {"cooldown 120, a nanosecond inside", DuplicatePolicy::cooldown(120),
       kNow - minutes(120) + std::chrono::nanoseconds(1), true},
      {"cooldown 0, a moment ago", DuplicatePolicy::cooldown(0), kNow - std::chrono::nanoseconds(1), false},
      {"cooldown 0, in the future", DuplicatePolicy::cooldown(0), kNow + std::chrono::seconds(1), true},
      {"the longest cooldown", DuplicatePolicy::cooldown(UINT32_MAX), kNow - minutes(600000), true},
  };
  for (const auto& c : cases) {
    LineShow show = sung_at(7, c.performed);
    show.duplicate_policy = c.policy;
    EXPECT_EQ(show.is_duplicate_song(song_id(7), kNow), c.duplicate) << c.what;
    // Song 8 was never logged, so it must stay free under each policy.
    EXPECT_FALSE(show.is_duplicate_song(song_id(8), kNow)) << c.what << ": another song";
  }
}

TEST(LineDuplicate, WaitingAndSungSongsUnderEveryPolicy) {
  LineShow show;
  // Each place a song can wait in gets its own number, so a failing case points at one place.
  show.line.slots = seats({singer('A', {song(1), song(2)}), singer('B', {song(3)})});
  show.line.slots.push_back(Slot(block(40, {singer('C', {song(4)}), singer('D')})));
  show.line.pause_queue = seats({paused(singer('P', {song(5)}))});
  show.line.idle_singers = seats({singer('I', {song(6)})});
  ASSERT_TRUE(show.line.start_turn().ok());  // A sings song 1
  struct Case {
    uint32_t song;
    bool duplicate;
    const char* where;
  };
  const Case cases[] = {
      {1, true, "being sung"},          {2, true, "second in a pocket"},
      {40, true, "a seated block's song"}, {4, true, "in a block seat's pocket"},
      {5, true, "a paused singer's pocket"}, {6, false, "idle singers are not looked at"},
      {9, false, "nowhere"},
  };
  // The performed log is empty here, so the policy must make no difference: waiting songs count as
  // duplicates even when it is off.
  for (const DuplicatePolicy& policy :
       {DuplicatePolicy::off(), DuplicatePolicy::session_ban(), DuplicatePolicy::cooldown(60)}) {
    show.duplicate_policy = policy;
    for (const auto& c : cases) EXPECT_EQ(show.is_duplicate_song(song_id(c.song), kNow), c.duplicate) << c.where;
  }
}

TEST(LineDuplicate, CollectSlotSongsPutsTheBlockSongFirst) {
  const Slot b(block(40, {singer('C', {song(4), song(5)}), singer('D', {song(6)})}));
  std::vector<uint32_t> numbers;
  // The fixture keeps the low byte of the request number in byte 15, which is enough for numbers
  // up to 255.
  for (const LineSong* s : collect_slot_songs(b)) numbers.push_back(s->request_id.uuid().bytes[15]);
  // The block's song 40 leads, then the pockets follow in seat order, each front first.
  EXPECT_EQ(numbers, (std::vector<uint32_t>{40, 4, 5, 6}));
  EXPECT_EQ(collect_slot_songs(Slot::seat(singer('E'))).size(), 0u);
}

}  // namespace
}  // namespace tunevane::rotation
