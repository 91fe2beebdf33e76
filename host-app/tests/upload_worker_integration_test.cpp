// The upload worker against the fake service, with its waits answered at once and
// recorded: what each step does to the queue and the service, and how long it waits.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "catalog/schema.hpp"
#include "host-app/states/db_state.hpp"
#include "host-app/states/library_watcher_state.hpp"
#include "stem_test_support.hpp"
#include "stems/track_naming.hpp"
#include "stems/upload_queue.hpp"
#include "stems/upload_worker.hpp"

namespace tunevane::app::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Answers every wait at once: woken when a message is queued, timed out otherwise, and
// closed after `steps` waits so that the loop ends.
class RecordedWaits final : public WorkerWaits {
 public:
  // The log belongs to the test because the worker takes ownership of this object; the test reads
  // the log after the loop has ended. It must start empty, since its length also counts the waits.
  explicit RecordedWaits(size_t steps, std::vector<std::pair<std::chrono::milliseconds, RecvStatus>>& log)
      : steps_(steps), log_(log) {}
  RecvStatus wait(Receiver<UploadWake>& wake, std::chrono::milliseconds timeout) override {
    // The closing call is not logged, so the log ends with exactly steps_ entries.
    if (log_.size() >= steps_) return RecvStatus::Closed;
    // try_recv takes at most one message, so two queued wakes end two waits and not one.
    RecvStatus status = wake.try_recv().status == RecvStatus::Received ? RecvStatus::Received : RecvStatus::Timeout;
    log_.emplace_back(timeout, status);
    return status;
  }

 private:
  size_t steps_;
  std::vector<std::pair<std::chrono::milliseconds, RecvStatus>>& log_;
};

// Adds two entries that must not count, a finished track and a string, so tracks_in(4,
// "separating") has six entries of which four are in flight.
json tracks_in(int count, const std::string& status) {
  json tracks = json::array();
  for (int i = 0; i < count; ++i) tracks.push_back({{"id", i}, {"status", status}});
  tracks.push_back({{"status", "done"}});
  tracks.push_back("not an object");
  return {{"tracks", tracks}};
}

// Registers by hand the states the worker needs and calls its steps on the test's own thread, so
// what a step did can be checked as soon as it returns.
class UploadWorkerTest : public StemTestBase {
 protected:
  void SetUp() override {
    make_app();
    db_path_ = (dir_ / "karaoke_catalog.db").string();
    auto queue = std::make_shared<QbQueueState>();
    queue->queue.path = dir_ / "qb_upload_queue.json";
    // The sending half goes into the state, where wakes are sent from; the receiving half stays
    // here until a test hands it to run_upload_worker.
    auto [tx, rx] = make_unbounded_channel<UploadWake>();
    queue->wake = std::move(tx);
    wake_ = std::move(rx);
    app_->states().manage(queue);
    app_->states().manage(std::make_shared<DbState>(db_path_));
    app_->states().manage(std::make_shared<LibraryWatcherState>());
    state_ = queue;
    // The blanks around the key are deliberate: the upload test expects the header "Bearer key"
    // without them.
    ASSERT_TRUE(app_->secrets().write("quillbox_api_key", " key ").ok());
  }

  // The last member runs the function it is given on the spot, so that work is done before the
  // step returns.
  WorkerContext context() { return WorkerContext{app_, fake_.service(), [](std::function<void()> f) { f(); }}; }

  // Puts an item straight into memory: no save and no wake, so a queue file in dir_ comes from the
  // worker. The default id counts the items present, "id-1" in an empty queue.
  void queue(std::string path, std::string artist = "", std::string title = "", std::string id = "") {
    std::lock_guard lock(state_->queue_mutex);
    QueueItem item;
    item.id = id.empty() ? fmt::format("id-{}", state_->queue.items.size() + 1) : id;
    item.path = std::move(path);
    item.artist = std::move(artist);
    item.title = std::move(title);
    state_->queue.items.push_back(item);
  }
  json snapshot() { return queue_snapshot(*state_); }

  std::shared_ptr<QbQueueState> state_;
  Receiver<UploadWake> wake_;
  std::string db_path_;
};

TEST_F(UploadWorkerTest, ThreeTracksInFlightUploadAndFourWait) {
  write_file(dir_ / "song one.mp3", "AUDIO-BYTES");
  queue((dir_ / "song one.mp3").string(), "Ann", "Song?");
  // The answers are used up in order: the first step sees four tracks in flight and holds back,
  // the second sees three and uploads. The limit therefore lies between three and four.
  fake_.script({{"GET /api/tracks", {json_answer(200, tracks_in(4, "separating")), json_answer(200, tracks_in(3, "rendering"))}},
                {"POST /api/jobs", {json_answer(200, {{"id", 42}})}}});
  const size_t events_before = events_->events().size();
  EXPECT_EQ(upload_worker_step(context()), UploadWorkerWait::ServerBusy);
  EXPECT_EQ(events_->events().size(), events_before) << "a busy service changes nothing";
  EXPECT_TRUE(fake_.requests_to("POST", "/api/jobs").empty());

  EXPECT_EQ(upload_worker_step(context()), UploadWorkerWait::Progress);
  auto uploads = fake_.requests_to("POST", "/api/jobs");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(FakeStemService::body(uploads[0]), "AUDIO-BYTES");
  // The item has only a path, artist and title, so the other values are what the worker sends for
  // options left unset. In the query a blank becomes + and the question mark %3F.
  EXPECT_EQ(uploads[0]["query"],
            "filename=song+one.mp3&artist=Ann&title=Song%3F&review=1&harmony=0&quality=standard&lyric_source=transcribe"
            "&title_screen=synthwave");
  EXPECT_EQ(FakeStemService::header(uploads[0], "Authorization"), "Bearer key");
  EXPECT_FALSE(FakeStemService::has_header(uploads[0], "Content-Type"));
  EXPECT_TRUE(snapshot()["items"].empty());
  EXPECT_EQ(snapshot()["lastError"], nullptr);
  // The new job is named: number 1, the title cleaned.
  auto meta = track_meta(db_path_);
  ASSERT_TRUE(meta.ok()) << meta.error();
  // The names are stored under the job id as text, 42 from the answer becoming "42". The service
  // was sent "Song?", the catalog keeps "Song".
  EXPECT_EQ(*meta, json({{"42", {{"seq", 1}, {"artist", "Ann"}, {"title", "Song"}}}}));

  // The marks seen while uploading: the item's id, then none.
  std::vector<json> uploading;
  // Indexing a parsed object that lacks the key yields null, so an event without this field counts
  // as no mark.
  for (const auto& e : events_->events()) uploading.push_back(json::parse(e.payload_json)["uploading"]);
  EXPECT_NE(std::find(uploading.begin(), uploading.end(), json("id-1")), uploading.end());
  EXPECT_EQ(uploading.back(), nullptr);
  EXPECT_EQ(upload_worker_step(context()), UploadWorkerWait::QueueEmpty);
}

TEST_F(UploadWorkerTest, InFlightCountsOnlyTheFourStatusesExactly) {
  struct Case {
    json answer;
    UploadWorkerWait wait;
  };
  // In turn: wrong case, a status that is not in flight, tracks as an object, tracks as a string,
  // and an array around the whole answer all count as none. The last case has one track of each
  // counted status, which makes four and so a busy service.
  const Case cases[] = {
      {tracks_in(4, "Queued"), UploadWorkerWait::Progress},
      {tracks_in(4, "failed"), UploadWorkerWait::Progress},
      {{{"tracks", {{"status", "queued"}}}}, UploadWorkerWait::Progress},
      {{{"tracks", "queued queued queued queued"}}, UploadWorkerWait::Progress},
      {json::array({tracks_in(9, "queued")}), UploadWorkerWait::Progress},
      {{{"tracks", {{{"status", "queued"}}, {{"status", "separating"}}, {{"status", "transcribing"}}, {{"status", "rendering"}}}}},
       UploadWorkerWait::ServerBusy},
  };
  write_file(dir_ / "a.mp3", "a");
  for (const Case& c : cases) {
    queue((dir_ / "a.mp3").string());
    // The upload's answer carries no id, and the step still reports progress.
    fake_.script({{"GET /api/tracks", {json_answer(200, c.answer)}}, {"POST /api/jobs", {json_answer(200, json::object())}}});
    EXPECT_EQ(upload_worker_step(context()), c.wait) << c.answer.dump();
    std::lock_guard lock(state_->queue_mutex);
    // A busy case leaves its item queued; without this the next case would start with two.
    state_->queue.items.clear();
  }
}

TEST_F(UploadWorkerTest, AVanishedFileIsSkippedAndAFailedUploadStaysAtTheHead) {
  // The folder exists and bears a song's name, so a check for mere existence would not skip it.
  fs::create_directories(dir_ / "a folder.mp3");
  write_file(dir_ / "b.mp3", "b");
  queue((dir_ / "gone.mp3").string());
  queue((dir_ / "a folder.mp3").string());
  queue((dir_ / "b.mp3").string(), "  ", "Title");
  // The single track answer serves all steps, as the last answer of a list repeats. The third
  // upload is answered with 201 instead of 200 and a null id, and still counts as done.
  fake_.script({{"GET /api/tracks", {json_answer(200, json::object())}},
                {"POST /api/jobs", {json_answer(503, {{"error", "Busy"}}), json_answer(503, {{"error", "Busy"}}),
                                    json_answer(201, {{"id", nullptr}, {"job_id", "j"}})}}});
  EXPECT_EQ(upload_worker_step(context()), UploadWorkerWait::Progress);
  EXPECT_EQ(snapshot()["lastError"], "Skipped " + (dir_ / "gone.mp3").string() + " — the file no longer exists");
  EXPECT_EQ(upload_worker_step(context()), UploadWorkerWait::Progress) << "a folder is no file";
  EXPECT_EQ(snapshot()["items"].size(), 1u);
  // The helper saved nothing, so this file was written by the worker when it skipped the songs.
  EXPECT_EQ(read_file(dir_ / "qb_upload_queue.json"), queue_file_text({state_->queue.items}));

  // The same song is tried again at each step and stays first. Its mark is cleared after each
  // failure.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(upload_worker_step(context()), UploadWorkerWait::Failed);
    EXPECT_EQ(snapshot()["lastError"], "Busy (HTTP 503 Service Unavailable)");
    EXPECT_EQ(snapshot()["items"][0]["path"], (dir_ / "b.mp3").string());
    EXPECT_EQ(snapshot()["uploading"], nullptr);
  }
  EXPECT_EQ(upload_worker_step(context()), UploadWorkerWait::Progress);
  EXPECT_TRUE(snapshot()["items"].empty());
  EXPECT_EQ(snapshot()["lastError"], nullptr);
  auto meta = track_meta(db_path_);
  EXPECT_EQ(*meta, json::object()) << "an artist of blanks names nothing";
  // Five steps, five requests: the two that skipped a song asked for the tracks as well.
  EXPECT_EQ(fake_.requests_to("GET", "/api/tracks").size(), 5u);
}

TEST_F(UploadWorkerTest, AMissingKeyFailsBeforeAnyCall) {
  ASSERT_TRUE(app_->secrets().write("quillbox_api_key", "").ok());
  queue("/a.mp3");
  EXPECT_EQ(upload_worker_step(context()), UploadWorkerWait::Failed);
  EXPECT_TRUE(snapshot()["lastError"].get<std::string>().starts_with("Quillbox API key is not set"));
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(UploadWorkerTest, AnItemRemovedAfterItWasTakenIsNotUploaded) {
  queue("/a.mp3", "", "", "x-1");
  {
    // Stands for a removal between the moment the worker picks the item and the moment it marks
    // it. begin_upload has to look the id up again, and sets the mark only when it is still
    // queued.
    std::lock_guard lock(state_->queue_mutex);
    state_->queue.items.clear();
  }
  EXPECT_FALSE(begin_upload(*state_, "x-1"));
  EXPECT_EQ(snapshot()["uploading"], nullptr);
  queue("/a.mp3", "", "", "x-2");
  EXPECT_TRUE(begin_upload(*state_, "x-2"));
  EXPECT_EQ(snapshot()["uploading"], "x-2");
}

TEST_F(UploadWorkerTest, EachWakeEndsOneWaitAndTheWaitsFollowTheSteps) {
  write_file(dir_ / "b.mp3", "b");
  // The steps run: busy, upload refused with 500, uploaded, empty, empty. The second track answer
  // repeats, so the service stays free after the first step.
  fake_.script({{"GET /api/tracks", {json_answer(200, tracks_in(4, "queued")), json_answer(200, json::object())}},
                {"POST /api/jobs", {json_answer(500, json::object()), json_answer(200, {{"id", "j"}})}}});
  queue((dir_ / "b.mp3").string());
  // Two wakes sent during the first step end the next two waits at once.
  {
    std::lock_guard lock(state_->wake_mutex);
    state_->wake.try_send(UploadWake{});
    state_->wake.try_send(UploadWake{});
  }
  std::vector<std::pair<std::chrono::milliseconds, RecvStatus>> waits;
  // Runs the loop on this thread until the sixth wait answers Closed. The receiver is moved in, so
  // wake_ is spent afterwards.
  run_upload_worker(context(), std::move(wake_), std::make_unique<RecordedWaits>(5, waits));
  using W = std::pair<std::chrono::milliseconds, RecvStatus>;
  // The timeout logged is the one asked for, even where a wake cut the wait short. The two wakes
  // are used by the first two waits, and the other three run out.
  EXPECT_EQ(waits, (std::vector<W>{{15s, RecvStatus::Received},  // busy
                                   {30s, RecvStatus::Received},  // the upload failed
                                   {500ms, RecvStatus::Timeout}, // uploaded
                                   {600s, RecvStatus::Timeout},  // empty
                                   {600s, RecvStatus::Timeout}}));
}

}  // namespace
}  // namespace tunevane::app::testing
