// The presence watcher's pass: pause expiry and departure alerts, each reported once.
#include <gtest/gtest.h>

#include "line_fixture.hpp"
#include "rotation-engine/presence_watch.hpp"

namespace tunevane::rotation {
namespace {

using namespace testing;
using std::chrono::seconds;

// Runs the watcher's pass over a small show at chosen instants and checks both the report it
// returns and the marks it leaves in the show. Pause deadlines lead to expired names, and presence
// records lead to departure alerts. The marks are what keep a later pass quiet, so repeated calls
// on one show depend on each other and their order matters. The current time is passed in, so
// nothing here has to wait.
const UtcTime kEight = UtcTime(std::chrono::hours(24 * 365 * 50) + std::chrono::hours(20));

// P and Q are paused but have no deadline, and nobody has a presence record, so a report contains
// only what the test itself sets up.
LineShow show_of_four() {
  LineShow show;
  show.line.slots = seats({singer('A', {song(1)}), singer('B', {song(2)})});
  show.line.pause_queue = seats({paused(singer('P', {song(3)})), paused(singer('Q', {song(4)}))});
  return show;
}

TEST(PresenceWatch, APauseIsReportedOnceAtOrAfterItsDeadline) {
  LineShow show = show_of_four();
  ASSERT_TRUE(show.pause(sid('A'), kEight).ok());
  const UtcTime nine = kEight + kPauseLength;
  // The deadline itself counts as expired: one nanosecond earlier reports nothing, the exact
  // instant does.
  EXPECT_TRUE(watch_presence(show, nine - std::chrono::nanoseconds(1)).empty());
  EXPECT_EQ(watch_presence(show, nine).expired_names, std::vector<std::string>{"A"});
  EXPECT_EQ(show.pause_expired, std::vector<SingerId>{sid('A')});
  EXPECT_TRUE(show.pause_deadlines.contains(sid('A'))) << "deadlines stay";
  // The deadline is still stored and still past, so only the entry in pause_expired prevents a
  // second report.
  EXPECT_TRUE(watch_presence(show, nine + seconds(30)).empty());
  EXPECT_TRUE(watch_presence(show, nine + std::chrono::hours(5)).empty());
}

TEST(PresenceWatch, TwoExpiriesInOnePassAndOneWhoLeft) {
  LineShow show = show_of_four();
  show.pause_deadlines = {{sid('P'), kEight}, {sid('Q'), kEight - seconds(1)}, {sid('Z'), kEight}};
  PresenceReport report = watch_presence(show, kEight);
  std::vector<std::string> names = report.expired_names;
  // Sorting keeps the test independent of the order in which the pass visits the deadlines.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"P", "Q"})) << "Z left the line: marked, not named";
  EXPECT_EQ(show.pause_expired.size(), 3u);
}

TEST(PresenceWatch, DepartureAlertAfterMoreThan2700Seconds) {
  struct Case {
    const char* state;
    seconds away;
    bool alerted;
  };
  // The limit is exclusive, unlike a pause deadline: 2700 s away raises nothing, 2701 s does. The
  // state must match exactly, so a capital letter or a trailing space rules out an alert.
  const Case cases[] = {
      {"beyond", seconds(2700), false}, {"beyond", seconds(2701), true}, {"beyond", seconds(99999), true},
      {"Beyond", seconds(9999), false}, {"within", seconds(9999), false}, {"beyond ", seconds(9999), false},
  };
  for (const auto& c : cases) {
    LineShow show = show_of_four();
    show.presence[sid('B')] = PresenceRecord{c.state, kEight - c.away, false};
    PresenceReport report = watch_presence(show, kEight);
    EXPECT_EQ(report.alerts.size(), c.alerted ? 1u : 0u) << c.state << " " << c.away.count();
    EXPECT_EQ(show.presence.at(sid('B')).alerted, c.alerted);
    if (c.alerted) {
      EXPECT_EQ(report.alerts[0], (DepartureAlert{sid('B'), "B"}));
    }
  }
}

TEST(PresenceWatch, AnAlertIsRaisedOncePerRecordAndNotForSomeoneWhoLeft) {
  LineShow show = show_of_four();
  show.presence[sid('A')] = PresenceRecord{"beyond", kEight, false};
  show.presence[sid('Z')] = PresenceRecord{"beyond", kEight, false};
  const UtcTime late = kEight + kDepartureAlertAfter + seconds(1);
  PresenceReport first = watch_presence(show, late);
  EXPECT_EQ(first.alerts, (std::vector<DepartureAlert>{{sid('A'), "A"}}));
  EXPECT_TRUE(show.presence.at(sid('Z')).alerted) << "marked although not in the line";
  EXPECT_TRUE(watch_presence(show, late + seconds(30)).empty());
  // A dismissed alert (a fresh record) can be raised again.
  show.presence[sid('A')].alerted = false;
  // Clearing the flag is enough to raise the alert again, as the state and time in the record are
  // unchanged.
  EXPECT_EQ(watch_presence(show, late + seconds(60)).alerts.size(), 1u);
}

TEST(PresenceWatch, TimesFarApartDoNotOverflow) {
  LineShow show = show_of_four();
  // The span between these two times is nearly twice the largest duration, so a plain subtraction
  // would overflow; the alert must still come out.
  show.presence[sid('A')] = PresenceRecord{"beyond", UtcTime::min() + std::chrono::hours(1), false};
  show.pause_deadlines[sid('B')] = UtcTime::min();
  PresenceReport report = watch_presence(show, UtcTime::max() - std::chrono::hours(1));
  EXPECT_EQ(report.alerts.size(), 1u);
  EXPECT_EQ(report.expired_names, std::vector<std::string>{"B"});
}

}  // namespace
}  // namespace tunevane::rotation
