// Logging a finished turn in the show.
#include <gtest/gtest.h>

#include "line_fixture.hpp"
#include "rotation-engine/line_show.hpp"

namespace tunevane::rotation {
namespace {

using namespace testing;

// Records a finished turn, which takes the current applause, returns it and stores it in the log
// entry, then resets it to 0. The performers A and B lose their expired pauses and deadlines,
// while X keeps both.
TEST(LineShowPerformed, LogsTheTurnWithItsApplauseAndClearsOnlyThePerformersPauseMarks) {
  const UtcTime when = UtcTime(std::chrono::hours(24 * 365 * 56));
  LineShow show;
  show.current_applause = 5;
  show.pause_expired = {sid('A'), sid('X'), sid('B')};
  show.pause_deadlines = {{sid('A'), when}, {sid('B'), when}, {sid('X'), when}};

  EXPECT_EQ(show.record_performed_turn(song(7).song_id, {sid('A'), sid('B')}, when), 5u);

  EXPECT_EQ(show.current_applause, 0u);
  EXPECT_EQ(show.pause_expired, std::vector<SingerId>{sid('X')});
  EXPECT_EQ(show.pause_deadlines, (std::map<SingerId, UtcTime>{{sid('X'), when}}));
  ASSERT_EQ(show.performed_log.entries.size(), 1u);
  EXPECT_EQ(show.performed_log.entries[0], (PerformedSong{song(7).song_id, {sid('A'), sid('B')}, when, 5}));

  // Applause is not set again, so a 0 here proves the first turn used it up.
  EXPECT_EQ(show.record_performed_turn(song(8).song_id, {sid('X')}, when), 0u) << "the next turn starts from 0";
  EXPECT_EQ(show.performed_log.entries.size(), 2u);
}

}  // namespace
}  // namespace tunevane::rotation
