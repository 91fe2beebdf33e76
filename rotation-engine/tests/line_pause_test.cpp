// Pausing, unpausing and moving singers.
#include <gtest/gtest.h>

#include "line_fixture.hpp"
#include "rotation-engine/line.hpp"
#include "rotation-engine/line_show.hpp"

namespace tunevane::rotation {
namespace {

using namespace testing;

const UtcTime kEight = UtcTime(std::chrono::hours(24 * 365 * 50) + std::chrono::hours(20));

// A line of the given singers, each with one song.
Line line_of(const std::string& letters) {
  Line line;
  uint32_t n = 0;
  for (char c : letters) line.slots.push_back(Slot::seat(singer(c, {song(++n)})));
  return line;
}

TEST(LinePause, UnpausedSingersComeBackThirdInTheOrderTheyReturn) {
  struct Case {
    const char* what;
    const char* line;
    const char* paused;     // in the pause queue, in this order
    const char* unpause;    // unpaused in this order
    const char* expected;
  };
  const Case cases[] = {
      {"one into five", "ABCDE", "X", "X", "A B X C D E"},
      {"two into five", "ABCDE", "XY", "XY", "A B X Y C D E"},
      {"three into three, last first", "ABC", "XYZ", "ZXY", "A B Z X Y C"},
      {"into a line of one", "A", "X", "X", "A X"},
      {"into a line of two", "AB", "XY", "XY", "A B X Y"},
      {"into an empty line", "", "X", "X", "X"},
  };
  for (const auto& c : cases) {
    Line line = line_of(c.line);
    uint32_t n = 100;
    for (const char* p = c.paused; *p; ++p) line.pause_queue.push_back(Slot::seat(paused(singer(*p, {song(++n)}))));
    for (const char* u = c.unpause; *u; ++u) ASSERT_TRUE(line.unpause_singer(sid(*u)).ok()) << c.what;
    EXPECT_EQ(order(line.slots), c.expected) << c.what;
    EXPECT_TRUE(line.pause_queue.empty()) << c.what;
    for (const char* u = c.unpause; *u; ++u) EXPECT_FALSE(line.entry(sid(*u))->paused) << c.what;
  }
}

TEST(LinePause, UnpausingAMemberBringsTheWholeBlockBack) {
  Line line = line_of("ABCD");
  Block b = block(50, {paused(singer('X')), paused(singer('Y'))});
  line.pause_queue.push_back(Slot(b));
  ASSERT_TRUE(line.unpause_singer(sid('Y')).ok());
  EXPECT_EQ(order(line.slots), "A B X+Y C D");
  for (const auto& e : line.slots[2].entries()) EXPECT_FALSE(e.paused);
  EXPECT_EQ(line.restored_from_pause, (std::vector<SingerId>{sid('X'), sid('Y')}));
}

TEST(LinePause, PausingBehindTheFrontKeepsThePlaceAndUnpausingOnlyClearsTheFlag) {
  LineShow show;
  show.line = line_of("ABCDEF");
  ASSERT_TRUE(show.pause(sid('F'), kEight).ok());
  EXPECT_EQ(order(show.line.slots), "A B C D E F");
  EXPECT_TRUE(show.line.entry(sid('F'))->paused);
  EXPECT_EQ(show.pause_deadlines.at(sid('F')), kEight + std::chrono::hours(1));

  ASSERT_TRUE(show.line.unpause_singer(sid('F')).ok());
  EXPECT_EQ(order(show.line.slots), "A B C D E F");
  EXPECT_FALSE(show.line.entry(sid('F'))->paused);
  EXPECT_TRUE(show.line.restored_from_pause.empty());
}

TEST(LinePause, PausingInTheFirstTwoPlacesStepsOutAtOnce) {
  for (char who : {'A', 'B'}) {
    LineShow show;
    show.line = line_of("ABCD");
    show.line.pause_queue.push_back(Slot::seat(paused(singer('X', {song(9)}))));
    ASSERT_TRUE(show.pause(sid(who), kEight).ok());
    ASSERT_EQ(show.line.pause_queue.size(), 2u) << who;
    EXPECT_TRUE(show.line.pause_queue[1].is_seat_of(sid(who))) << "to the end of the pause queue";
    EXPECT_EQ(show.line.slots.size(), 3u);
  }
}

TEST(LinePause, PauseRefusesPerformersAndStrangersAndANewPauseIsReportedAgain) {
  LineShow show;
  show.line = line_of("ABC");
  ASSERT_TRUE(show.line.start_turn().ok());
  const LineShow before = show;
  EXPECT_EQ(show.pause(sid('A'), kEight).error(), LineError::turn_in_progress());
  EXPECT_EQ(show.pause(sid('Z'), kEight).error(), LineError::unknown_singer());
  EXPECT_EQ(show, before);

  show.pause_expired = {sid('C')};
  ASSERT_TRUE(show.pause(sid('C'), kEight).ok());
  EXPECT_TRUE(show.pause_expired.empty());
}

TEST(LinePause, UnpauseOfAStrangerChangesNothingAndOfAnIdleSingerKeepsThemIdle) {
  Line line = line_of("AB");
  line.idle_singers = seats({paused(singer('I'))});
  const Line before = line;
  EXPECT_EQ(line.unpause_singer(sid('Z')).error(), LineError::unknown_singer());
  EXPECT_EQ(line, before);
  ASSERT_TRUE(line.unpause_singer(sid('I')).ok());
  ASSERT_EQ(line.idle_singers.size(), 1u);
  EXPECT_FALSE(line.idle_singers[0].as_seat().entry.paused);
}

TEST(LineMove, MoveSingerToEveryPlace) {
  struct Case {
    char who;
    size_t to;
    const char* expected;  // empty: BadPosition
  };
  const Case cases[] = {
      {'A', 0, "A B C+D E"}, {'A', 3, "B C+D E A"}, {'E', 0, "E A B C+D"},
      {'D', 0, "C+D A B E"}, {'B', 2, "A C+D B E"}, {'A', 4, ""}, {'A', 99, ""},
  };
  for (const auto& c : cases) {
    Line line = line_of("AB");
    line.slots.push_back(Slot(block(50, {singer('C'), singer('D')})));
    line.slots.push_back(Slot::seat(singer('E', {song(5)})));
    const Line before = line;
    LineStatus moved = line.move_singer(sid(c.who), c.to);
    if (*c.expected == '\0') {
      EXPECT_EQ(moved.error(), LineError::bad_position()) << c.who << " to " << c.to;
      EXPECT_EQ(line, before);
    } else {
      ASSERT_TRUE(moved.ok());
      EXPECT_EQ(order(line.slots), c.expected) << c.who << " to " << c.to;
    }
  }
}

TEST(LineMove, PauseQueueSingersCannotBeMovedAndIdleSingersComeBackFirst) {
  Line line = line_of("ABC");
  line.pause_queue.push_back(Slot::seat(paused(singer('P', {song(7)}))));
  line.idle_singers = seats({singer('I')});
  const Line before = line;
  EXPECT_EQ(line.move_singer(sid('P'), 0).error(), LineError::unknown_singer());
  EXPECT_EQ(line.move_singer(sid('Z'), 0).error(), LineError::unknown_singer());
  EXPECT_EQ(line, before);

  ASSERT_TRUE(line.move_singer(sid('I'), 0).ok());
  EXPECT_EQ(order(line.slots), "I A B C");
  EXPECT_TRUE(line.idle_singers.empty());
  // The return stands even when the move itself is refused.
  line.idle_singers = seats({singer('J')});
  EXPECT_EQ(line.move_singer(sid('J'), 9).error(), LineError::bad_position());
  EXPECT_EQ(order(line.slots), "I A B C J");
}

}  // namespace
}  // namespace tunevane::rotation
