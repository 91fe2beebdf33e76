// The presence watcher under a test clock: what it emits, when, and how often.
#include "host-app/rotation_watch.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "host-app/secret_store.hpp"
#include "host-app/states.hpp"
#include "rotation-engine/line_show.hpp"
#include "test_support.hpp"

namespace tunevane::app {
namespace {

using nlohmann::json;
using rotation::SingerId;
using std::chrono::seconds;

// Whole days plus 20 hours, so the time of day is 20:00; a fixed start makes the expected offsets
// exact.
const UtcTime kEight = UtcTime(std::chrono::hours(24 * 365 * 50) + std::chrono::hours(20));

// A clock that the watcher's sleep moves forward by the period it asks for, for a fixed
// number of passes; then the loop ends.
struct TestClock {
  std::mutex mutex;
  UtcTime now = kEight;
  int passes_left = 0;

  // The hooks keep a pointer to this clock: it must outlive the options, and a later change to its
  // fields reaches hooks already handed out.
  RotationWatchOptions options() {
    RotationWatchOptions o;
    o.now = [this] {
      std::lock_guard lock(mutex);
      return now;
    };
    o.sleep = [this](seconds period) {
      std::lock_guard lock(mutex);
      // Returning false is what ends the loop, and then the time stays put: with one pass left,
      // one sleep moves the clock and the next one stops.
      if (passes_left == 0) return false;
      --passes_left;
      now += period;
      return true;
    };
    return o;
  }
};

class RotationWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<testing::RecordingEventSink>();
    app_ = App::create({sink_, make_memory_secret_store()});
    show_ = std::make_shared<LineShowState>();
    server_ = std::make_shared<LocalServerState>();
    // Managed by the application, so the watcher can find the server state there; the pause test
    // compares the address it is handed.
    app_->states().manage(server_);
    auto& show = show_->show;
    ann_ = show.add_singer("Ann").singer;
    bob_ = show.add_singer("Bob").singer;
    cy_ = show.add_singer("Cy").singer;
  }
  std::vector<testing::RecordingEventSink::Event> events_named(const std::string& name) {
    std::vector<testing::RecordingEventSink::Event> out;
    for (auto& e : sink_->events())
      if (e.name == name) out.push_back(e);
    return out;
  }

  std::shared_ptr<testing::RecordingEventSink> sink_;
  std::shared_ptr<App> app_;
  std::shared_ptr<LineShowState> show_;
  std::shared_ptr<LocalServerState> server_;
  SingerId ann_, bob_, cy_;
};

TEST_F(RotationWatch, PauseExpiryIsEmittedOnceAtTheFirstPassAfterTheHour) {
  // Paused at 20:00 and 20:00:10: the pass at 21:00:00 finds the first, the one at
  // 21:00:30 the second.
  ASSERT_TRUE(show_->show.pause(ann_, kEight).ok());
  ASSERT_TRUE(show_->show.pause(cy_, kEight + seconds(10)).ok());
  std::vector<std::pair<std::string, int64_t>> sent;  // name, seconds after 20:00
  TestClock clock;
  // At 30 seconds a pass, the 120th lands on 21:00:00 and the 121st on 21:00:30; the 79 after them
  // must send nothing more.
  clock.passes_left = 200;  // 100 minutes of passes
  RotationWatchOptions options = clock.options();
  options.send_pause_expired = [&](LocalServerState& locked, const std::vector<std::string>& names) {
    EXPECT_EQ(&locked, server_.get());
    const int64_t at = std::chrono::duration_cast<seconds>(options.now() - kEight).count();
    for (const auto& name : names) sent.emplace_back(name, at);
  };
  rotation_watch_loop(app_, show_, options);

  auto expired = events_named("singers-pause-expired");
  ASSERT_EQ(expired.size(), 2u);
  EXPECT_EQ(expired[0].payload_json, R"(["Ann"])");
  EXPECT_EQ(expired[1].payload_json, R"(["Cy"])");
  // Cy's hour ends at 3610, between two passes, so 3630 is the first pass that can see it.
  EXPECT_EQ(sent, (std::vector<std::pair<std::string, int64_t>>{{"Ann", 3600}, {"Cy", 3630}}));
  EXPECT_EQ(show_->show.pause_expired, (std::vector<SingerId>{ann_, cy_}));
}

TEST_F(RotationWatch, TwoExpiriesInOnePassShareOneEvent) {
  ASSERT_TRUE(show_->show.pause(ann_, kEight).ok());
  ASSERT_TRUE(show_->show.pause(bob_, kEight).ok());
  // This id belongs to nobody in the line, so there is no name to send for it.
  show_->show.pause_deadlines[SingerId::random()] = kEight;  // a singer who left
  // For Ann and Bob the time is exactly the deadline, which already counts as expired.
  run_rotation_watch_pass(*app_, *show_, {[] { return kEight + rotation::kPauseLength; }, nullptr, nullptr});
  auto expired = events_named("singers-pause-expired");
  ASSERT_EQ(expired.size(), 1u);
  json names = json::parse(expired[0].payload_json);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, json::array({"Ann", "Bob"}));
  // All three deadlines are recorded as expired, the nameless one too, though the event names two.
  EXPECT_EQ(show_->show.pause_expired.size(), 3u);
}

TEST_F(RotationWatch, DepartureAlertIsEmittedOnceAfterMoreThan2700Seconds) {
  show_->show.presence[bob_] = rotation::PresenceRecord{"beyond", kEight, false};
  // Differs from Bob's state by the capital letter alone and must raise no alert: the state is
  // compared exactly.
  show_->show.presence[cy_] = rotation::PresenceRecord{"Beyond", kEight, false};
  TestClock clock;
  // The first sleep adds 30 to 2610, so the first pass runs at 2640.
  clock.now = kEight + seconds(2700 - 90);
  RotationWatchOptions options = clock.options();

  // 30 s passes at 2640, 2670, 2700 (exactly: not yet), 2730 and on.
  std::vector<size_t> alerts_after_pass;
  for (int pass = 0; pass < 6; ++pass) {
    // One pass for each call; the clock keeps its time between calls, so six calls reach 2790.
    clock.passes_left = 1;
    rotation_watch_loop(app_, show_, options);
    alerts_after_pass.push_back(events_named("singer-departure-alert").size());
  }
  EXPECT_EQ(alerts_after_pass, (std::vector<size_t>{0, 0, 0, 1, 1, 1}));
  auto alerts = events_named("singer-departure-alert");
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].payload_json, R"({"singer_id":")" + bob_.to_string() + R"(","name":"Bob"})");
  // The mark left on the record keeps the passes at 2760 and 2790 silent.
  EXPECT_TRUE(show_->show.presence.at(bob_).alerted);
  EXPECT_TRUE(events_named("singers-pause-expired").empty());
}

TEST_F(RotationWatch, TheLoopEndsWithTheApplication) {
  TestClock clock;
  clock.passes_left = 1000000;
  RotationWatchOptions options = clock.options();
  std::weak_ptr<App> weak = app_;
  app_.reset();
  rotation_watch_loop(weak, show_, options);  // returns at once instead of looping
  // One sleep was used: the loop sleeps first, then finds the application gone and stops.
  EXPECT_EQ(clock.passes_left, 1000000 - 1);
}

}  // namespace
}  // namespace tunevane::app
