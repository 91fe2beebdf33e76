/*
 * Drives the Debouncer with times handed in as plain milliseconds, so the tests do not sleep and
 * touch no files. Paths go in through note(), take_due() hands out what is ready at a given
 * moment, and next_due() names the moment at which asking is worthwhile. A path comes out as
 * StillChanging when it has been pending for the timeout with a change inside it, and as Settled
 * once the timeout has passed without one.
 */
#include "catalog/debounced_watcher.hpp"

#include <gtest/gtest.h>

namespace tunevane::catalog {
namespace {

using std::chrono::milliseconds;

WatchTime at(int64_t ms) { return WatchTime(milliseconds(ms)); }

TEST(Debouncer, APathIsDueOnceItHasBeenQuietForTheTimeout) {
  Debouncer d(milliseconds(2000));
  EXPECT_EQ(d.next_due(), std::nullopt);
  d.note("/lib/a.zip", at(0));
  d.note("/lib/a.zip", at(500));
  // The second note does not push the first report back: it stays at 0 + 2000, not 500 + 2000.
  EXPECT_EQ(d.next_due(), at(2000));
  EXPECT_TRUE(d.take_due(at(1999)).empty());
  // Noted at 0 and changed at 500: pending 2 s with a change inside them.
  EXPECT_EQ(d.take_due(at(2000)), (std::vector<PathChange>{{"/lib/a.zip", ChangeKind::StillChanging}}));
  // Quiet is counted from the last change, 500 + 2000, not from the report at 2000.
  EXPECT_EQ(d.next_due(), at(2500));
  EXPECT_EQ(d.take_due(at(2500)), (std::vector<PathChange>{{"/lib/a.zip", ChangeKind::Settled}}));
  EXPECT_TRUE(d.empty());
  EXPECT_TRUE(d.take_due(at(10000)).empty());
}

TEST(Debouncer, APathThatKeepsChangingIsReportedAsStillChangingUntilItSettles) {
  Debouncer d(milliseconds(2000));
  std::vector<PathChange> seen;
  for (int64_t t = 0; t <= 6000; t += 250) {
    if (t <= 5000) d.note("/lib/slow.mp3", at(t));  // a copy that takes five seconds
    for (PathChange& c : d.take_due(at(t))) seen.push_back(std::move(c));
  }
  // The last note was at 5000, so the path settles at 7000, after the loop has ended.
  for (PathChange& c : d.take_due(at(7000))) seen.push_back(std::move(c));
  // At 2, 4 and 6 s (a change came within each report's last two seconds), then quiet
  // two seconds after the last write.
  const std::vector<PathChange> expected{{"/lib/slow.mp3", ChangeKind::StillChanging},
                                         {"/lib/slow.mp3", ChangeKind::StillChanging},
                                         {"/lib/slow.mp3", ChangeKind::StillChanging},
                                         {"/lib/slow.mp3", ChangeKind::Settled}};
  EXPECT_EQ(seen, expected);
}

TEST(Debouncer, EverythingDueAtOneMomentComesTogetherParentsFirst) {
  Debouncer d(milliseconds(100));
  // Noted out of order on purpose. The expected order is that of the plain strings: '-' sorts
  // before '/', so Pop-Rock comes between Pop and the files in Pop.
  for (const char* p : {"/lib/Pop/b.zip", "/lib/Pop-Rock/c.zip", "/lib/Pop", "/lib/Pop/a.zip"}) d.note(p, at(0));
  d.note("/lib/late.zip", at(60));
  const std::vector<PathChange> expected{{"/lib/Pop", ChangeKind::Settled},
                                         {"/lib/Pop-Rock/c.zip", ChangeKind::Settled},
                                         {"/lib/Pop/a.zip", ChangeKind::Settled},
                                         {"/lib/Pop/b.zip", ChangeKind::Settled}};
  EXPECT_EQ(d.take_due(at(100)), expected);
  EXPECT_EQ(d.take_due(at(160)), (std::vector<PathChange>{{"/lib/late.zip", ChangeKind::Settled}}));
}

}  // namespace
}  // namespace tunevane::catalog
