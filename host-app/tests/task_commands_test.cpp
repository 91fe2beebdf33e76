/*
 * Checks how commands run as tasks: arguments are decoded, a body runs on the blocking pool or as
 * a coroutine, and one answer comes back on another thread. The tests replace the body of a real
 * command with a lambda, start calls by name with JSON arguments, and wait on the PendingCall.
 * Several lambdas hold test locals by reference, so a test has to wait for its calls before it
 * returns. The last test drives a BlockingPool directly.
 */
#include "host-app/async_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.hpp"
#include "host-app/app.hpp"
#include "host-app/secret_store.hpp"
#include "host-app/setup.hpp"
#include "test_support.hpp"

namespace tunevane::app {
namespace {

using nlohmann::json;
using testing::Answer;
using testing::PendingCall;
using testing::start_call;

class TaskCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No event sink is given, and secrets stay in memory. Setup runs before a test replaces any
    // body.
    app_ = App::create({nullptr, make_memory_secret_store()});
    ASSERT_TRUE(setup(*app_, SetupOptions{dir_.path() / "data"}).ok());
  }
  TempDir dir_;
  std::shared_ptr<App> app_;
};

TEST_F(TaskCommandsTest, ManyCallsAtOnceEachAnswerOnceFromAnotherThread) {
  // The body waits inside its blocking step until every call has started, so the calls
  // really overlap.
  constexpr int kCalls = 64;
  std::mutex m;
  std::condition_variable cv;
  int entered = 0;
  app_->commands().set_blocking("search_songs_cmd", [&](CommandCall& c) -> Outcome {
    {
      std::unique_lock lock(m);
      ++entered;
      cv.notify_all();
      // The last of the 64 to enter wakes the rest. The time limit keeps a pool with fewer threads
      // from hanging the test: its first calls would wait here while the others stayed queued.
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered >= kCalls; });
    }
    // Echoing the arguments lets each answer be matched to its own call, so swapped answers would
    // show.
    return json{{"query", c.arg<std::string>("query")}, {"page", c.arg<int64_t>("page")}};
  });
  std::vector<PendingCall> calls;
  for (int i = 0; i < kCalls; ++i)
    calls.push_back(start_call(*app_, "search_songs_cmd",
                               json{{"query", "q" + std::to_string(i)}, {"page", i}, {"pageSize", 10}}));
  const auto main_thread = std::this_thread::get_id();
  for (int i = 0; i < kCalls; ++i) {
    Answer a = calls[i].wait();
    ASSERT_TRUE(a.handled);
    ASSERT_TRUE(a.ok) << a.json_text;
    EXPECT_EQ(a.value(), (json{{"query", "q" + std::to_string(i)}, {"page", i}}));
    EXPECT_NE(a.thread, main_thread);
  }
  // Late extra answers would show here.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // now() reads the state without waiting, so a second answer to a call would make its count 2.
  for (auto& c : calls) EXPECT_EQ(c.now().answers, 1);
  EXPECT_LE(app_->runtime().blocking().thread_count(), BlockingPool::kMaxThreads);
}

TEST_F(TaskCommandsTest, AFailedBlockingStepAnswersItsLabelAndOthersCarryOn) {
  app_->commands().set_blocking("audit_library_cmd", [](CommandCall&) -> Outcome {
    throw std::runtime_error("disk on fire");
  });
  // Throws like the audit body, but this command has no label: the exception's text is the whole
  // answer, while the audit puts "Audit task failed: " in front.
  app_->commands().set_blocking("qb_cloud_upload", [](CommandCall&) -> Outcome {
    throw std::runtime_error("upload broke");
  });
  app_->commands().set_blocking("get_song_count_cmd", [](CommandCall&) -> Outcome { return 7; });
  // A body's own error is answered unchanged, without the label.
  app_->commands().set_blocking("export_songbook_cmd", [](CommandCall&) -> Outcome {
    return Error{"Could not write the songbook"};
  });
  PendingCall audit = start_call(*app_, "audit_library_cmd", json::object());
  // Started between two failing calls to show that a throwing step does not harm the others.
  PendingCall count = start_call(*app_, "get_song_count_cmd", json::object());
  PendingCall upload = start_call(*app_, "qb_cloud_upload", json{{"filePath", "/m/a.mp3"}});
  PendingCall songbook = start_call(*app_, "export_songbook_cmd", json{{"path", "/tmp/x.pdf"}});
  EXPECT_EQ(audit.wait().error(), "Audit task failed: disk on fire");
  Answer c = count.wait();
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.json_text, "7");
  EXPECT_EQ(upload.wait().error(), "upload broke");
  EXPECT_EQ(songbook.wait().error(), "Could not write the songbook");
}

TEST_F(TaskCommandsTest, DecodingHappensInTheTaskWithTheSameTexts) {
  std::atomic<int> runs{0};
  app_->commands().set_blocking("scan_library_cmd", [&](CommandCall&) -> Outcome {
    ++runs;
    return nullptr;
  });
  // Reports what has_arg says: a "date" sent as null counts as absent, just like the two keys that
  // are not sent at all.
  app_->commands().set_blocking("export_show_report_html", [](CommandCall& c) -> Outcome {
    return json{{"date", c.has_arg("date")}, {"gigId", c.has_arg("gigId")}, {"gigLabel", c.has_arg("gigLabel")}};
  });
  app_->commands().set_blocking("dj_get_output_device", [](CommandCall&) -> Outcome { return "hw:1"; });

  EXPECT_EQ(start_call(*app_, "scan_library_cmd", json::object()).wait().error(),
            "invalid args `libraryPath` for command `scan_library_cmd`: command scan_library_cmd missing required key "
            "libraryPath");
  // Still zero because decoding failed first, so the body was never entered.
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(start_call(*app_, "backup_data", json{{"frontendPreferences", json::object()}}).wait().error(),
            "invalid args `destDir` for command `backup_data`: command backup_data missing required key destDir");
  Answer report =
      start_call(*app_, "export_show_report_html", json{{"destPath", "/tmp/r.html"}, {"date", nullptr}}).wait();
  EXPECT_EQ(report.value(), (json{{"date", false}, {"gigId", false}, {"gigLabel", false}}));
  // destPath is required even though the replaced body never reads it, so the check belongs to the
  // command and not to its body.
  EXPECT_EQ(start_call(*app_, "export_show_report_html", json{{"date", "2024-05-01"}}).wait().error(),
            "invalid args `destPath` for command `export_show_report_html`: command export_show_report_html missing "
            "required key destPath");
  EXPECT_EQ(start_call(*app_, "dj_get_output_device", json::object()).wait().json_text, "\"hw:1\"");
  // A member whose body is not built yet still decodes first.
  EXPECT_TRUE(start_call(*app_, "automix_start", json{{"replan", "yes"}}).wait().error().starts_with(
      "invalid args `replan` for command `automix_start`: "));
  // Taking the body away leaves the command known: the call is still answered, with an error that
  // names it.
  app_->commands().set_task("identify_tracks_start", nullptr);
  EXPECT_EQ(start_call(*app_, "identify_tracks_start", json::object()).wait().error(),
            "`identify_tracks_start` is not available in this build");
}

TEST_F(TaskCommandsTest, BodiesAwaitSeveralBlockingStepsAndTheRuntimeIsMadeOnce) {
  app_->commands().set_task("rename_song_file_to_cmd", [](CommandCall& c) -> boost::asio::awaitable<Outcome> {
    std::function<Outcome()> ok_step = [] { return Outcome(json(1)); };
    std::function<Outcome()> failing_step = []() -> Outcome { throw std::runtime_error("second step"); };
    // Each co_await gives back an Outcome. The exception in the second step arrives as an error
    // value with the label "Catalog task failed: " and is not thrown into the coroutine, so the
    // body can still return both results.
    Outcome first = co_await run_blocking_step(c, std::move(ok_step));
    Outcome second = co_await run_blocking_step(c, std::move(failing_step));
    co_return json{{"first", first.value()}, {"second", second.error_text()}};
  });
  // Taken before the call and compared afterwards, to show that running a command does not create
  // a second runtime.
  AsyncRuntime* runtime = &app_->runtime();
  Answer a = start_call(*app_, "rename_song_file_to_cmd", json{{"songId", 3}, {"newName", "x.zip"}}).wait();
  EXPECT_EQ(a.value(), (json{{"first", 1}, {"second", "Catalog task failed: second step"}}));
  EXPECT_EQ(&app_->runtime(), runtime);
}

TEST(BlockingPool, NeverRunsMoreThreadsThanItsLimit) {
  BlockingPool pool(3);
  std::mutex m;
  std::condition_variable cv;
  int running = 0, peak = 0, finished = 0;
  bool release = false;
  for (int i = 0; i < 10; ++i) {
    // Each job counts itself in under the lock and then holds its thread until release, so three
    // jobs fill the pool and seven have to queue.
    ASSERT_TRUE(pool.post([&] {
      std::unique_lock lock(m);
      peak = std::max(peak, ++running);
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      --running;
      ++finished;
      cv.notify_all();
    }));
  }
  {
    std::unique_lock lock(m);
    // Wait until the pool is full before looking at it; earlier, the thread count could still be
    // growing.
    cv.wait(lock, [&] { return running == 3; });
    EXPECT_EQ(pool.thread_count(), 3u);
    release = true;
    cv.notify_all();
    // All ten must finish before the test ends, because the jobs use its locals by reference. It
    // also makes the later read of peak without the lock sound.
    cv.wait(lock, [&] { return finished == 10; });
  }
  EXPECT_EQ(peak, 3);
}

}  // namespace
}  // namespace tunevane::app
