// Automatic backups in a real folder with an injected clock: when one is due, and which
// folders retention removes and which it must leave.
#include <gtest/gtest.h>

#include "backup_test_support.hpp"
#include "host-app/backup/automatic_backup.hpp"

namespace tunevane::app::testing {
namespace {

using namespace backup;

// Each test works in the fixture's destination folder and states time as a plain number of
// seconds, which the injected clock hands to the code under test. Automatic backups come from
// run_at, the other kind from a direct create_backup call in made_by_hand, and folders() reads
// back what is left on disk. Backups pile up within one test, so the order of the runs decides
// what is due and what gets pruned.
class AutomaticBackupTest : public BackupFolderTest {
 protected:
  Result<AutomaticBackupOutcome> run_at(int64_t now, uint32_t interval_hours = 1, uint64_t retention = 10) {
    AutomaticBackupRequest request{dest(), db_path(), interval_hours, retention, {{"app-theme", "dark"}}};
    return perform_automatic_backup(request, [now] { return at_seconds(now); });
  }
  fs::path made_by_hand(int64_t at) {
    // EXPECT rather than ASSERT, since an ASSERT can't be used in a function that returns a value;
    // on failure the caller gets an empty path.
    auto folder = create_backup(db_path(), dest(), {}, made_at(at));
    EXPECT_TRUE(folder.ok()) << folder.error();
    return folder.ok() ? *folder : fs::path();
  }
  std::vector<std::string> folders() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dest())) names.push_back(e.path().filename().string());
    // Directory iteration has no set order, so names are sorted as text: "tunevane-backup-160000"
    // comes before "tunevane-backup-20".
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(AutomaticBackupTest, ABackupIsDueAtExactlyTheIntervalNotASecondBefore) {
  auto first = run_at(100000);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(first->created);
  EXPECT_EQ(first->message, "Automatic backup saved to " + (dest() / "tunevane-backup-100000").string());

  struct Case {
    int64_t now;
    uint32_t hours;
    bool created;
  };
  // The due case must stay last: it makes a new backup at 107200, and later cases would be
  // measured from that one instead of 100000.
  const Case cases[] = {
      {100000 + 2 * 3600 - 1, 2, false},
      {100000 + 3600 - 1, 0, false},  // 0 hours counts as 1
      {99000, 1, false},              // a clock set back is never due
      {100000 + 2 * 3600, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now);
    auto r = run_at(c.now, c.hours);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->created, c.created);
    if (!c.created) {
      EXPECT_EQ(r->message, "Automatic backup is up to date.");
    }
  }
}

TEST_F(AutomaticBackupTest, ADamagedNewestBackupIsPassedOverForTheNextOne) {
  made_by_hand(1000);
  fs::path newest = made_by_hand(5000);
  // Changing a file inside the backup of 5000 damages it. Were that backup still the yardstick, a
  // run at 4600 would lie before it and not be due.
  put_file(newest / "session_state.json", "changed");
  // Judged by the backup of 1000, a backup at 1000 + 3600 is due.
  auto r = run_at(1000 + 3600);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->created);
}

TEST_F(AutomaticBackupTest, RetentionKeepsTheNewestAndNeverTouchesHandMadeOrDamagedBackups) {
  fs::path by_hand = made_by_hand(10);
  fs::path damaged = made_by_hand(20);
  fs::remove(damaged / "frontend_preferences.json");
  put_file(dest() / "tunevane-backup-30", "a stray file");

  // The runs lie more than an hour apart, so each is due, and a retention of 5 prunes none of the
  // three.
  for (int64_t t : {40000, 80000, 120000}) ASSERT_TRUE(run_at(t, 1, 5).ok());
  // Three automatic backups, the two made by hand and the stray file.
  EXPECT_EQ(folders().size(), 6u);
  auto r = run_at(160000, 1, 0);  // 0 keeps 1
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(folders(), (std::vector<std::string>{"tunevane-backup-10", "tunevane-backup-160000", "tunevane-backup-20",
                                                 "tunevane-backup-30"}));
}

TEST_F(AutomaticBackupTest, RetentionAboveAHundredKeepsAHundred) {
  BackupOptions automatic;
  automatic.automatic = true;
  // Backups at 3600, 7200 and so on up to 360000; the run at 363600 is then due to the second.
  for (int i = 0; i < 100; ++i) {
    automatic.now = [i] { return at_seconds(3600 * (i + 1)); };
    ASSERT_TRUE(create_backup(db_path(), dest(), {}, automatic).ok()) << i;
  }
  // This makes 101 automatic backups. A limit of 250 taken literally would keep them all, so a
  // count of 100 shows the cap.
  auto r = run_at(3600 * 101, 1, 250);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->created);
  EXPECT_EQ(folders().size(), 100u);
  EXPECT_FALSE(fs::exists(dest() / "tunevane-backup-3600")) << "the oldest went";
}

TEST_F(AutomaticBackupTest, TiesGoByNameAndAFolderAlreadyGoneCountsAsRemoved) {
  const std::vector<ListedBackup> listed = {
      {"tunevane-backup-7", 7, dest() / "tunevane-backup-7", true},
      {"tunevane-backup-7-1", 7, dest() / "tunevane-backup-7-1", true},
      {"tunevane-backup-5", 5, dest() / "tunevane-backup-5", true},  // pruned by another call already
  };
  fs::create_directories(dest() / "tunevane-backup-7");
  fs::create_directories(dest() / "tunevane-backup-7-1");
  // With room for one, the two backups of time 7 tie and the name ending in "-1" wins. The entry
  // for 5 has no folder on disk, yet pruning still succeeds.
  ASSERT_TRUE(prune_automatic_backups(listed, 1).ok());
  EXPECT_EQ(folders(), std::vector<std::string>{"tunevane-backup-7-1"});
}

TEST_F(AutomaticBackupTest, ADestinationThatIsAFileIsNoFolder) {
  put_file(tmp_.path() / "plain", "x");
  AutomaticBackupRequest request{tmp_.path() / "plain", db_path(), 1, 1, {}};
  auto r = perform_automatic_backup(request);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Not a folder: " + (tmp_.path() / "plain").string());
}

}  // namespace
}  // namespace tunevane::app::testing
