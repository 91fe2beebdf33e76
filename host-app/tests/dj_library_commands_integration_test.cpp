// The DJ library's commands through the dispatcher, on a catalog file made here, with
// generated WAV tracks. The engine side is a stand-in deck table behind the library's
// links (playhead, seek, pushes) and a small WAV reader as the decoder.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <numbers>
#include <thread>

#include "catalog/dj_library_store.hpp"
#include "catalog/schema.hpp"
#include "common/temp_dir.hpp"
#include "host-app/dj/library/analysis_cache.hpp"
#include "host-app/secret_store.hpp"
#include "host-app/setup.hpp"
#include "host-app/states.hpp"
#include "test_support.hpp"

namespace tunevane::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Commands go through the real dispatcher into a library whose decoder, playhead, seek and push
// links the fixture replaces. A command or the background worker decodes a generated click track,
// stores the analysis as a row in the catalog file, and reports through events and pushes that the
// fixture records. The worker has a thread of its own, so tests wait for worker_ended before they
// judge its results, and the deck table and push list share one mutex. Several tests put a gate
// into the decoder to hold work at a known point. The tap timing runs on a clock that moves when a
// test moves it.
constexpr uint32_t kRate = 44100;

// 16-bit stereo clicks at `bpm`, first at 0.25 s.
void write_click_wav(const fs::path& path, double bpm, double seconds) {
  const uint32_t frames = static_cast<uint32_t>(seconds * kRate);
  // The samples are interleaved left and right, two for each frame, and start as silence so that
  // only the clicks need writing.
  std::vector<int16_t> pcm(2 * static_cast<size_t>(frames), 0);
  // At 120 bpm the step is 0.5 s, so clicks fall at 0.25, 0.75, 1.25 and so on, while they start
  // before the end of the track.
  for (double t = 0.25; t < seconds; t += 60.0 / bpm) {
    const size_t start = static_cast<size_t>(t * kRate);
    // A click is 441 frames, 10 ms. The second condition cuts one short that would run past the
    // last frame.
    for (size_t i = 0; i < 441 && start + i < frames; ++i) {
      // The decay has brought the 1 kHz sine to about 0.4 percent of its start by frame 441, so
      // the cut adds no second edge. The peak factor of 0.8 stays inside the 16-bit range.
      const double v = 0.8 * std::exp(-static_cast<double>(i) / 80.0) * std::sin(2 * std::numbers::pi * 1000.0 * i / kRate);
      pcm[2 * (start + i)] = pcm[2 * (start + i) + 1] = static_cast<int16_t>(v * 32767);
    }
  }
  std::ofstream out(path, std::ios::binary);
  // Integers go out in the machine's own byte order, which is what WAV expects on a little-endian
  // host.
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const uint32_t data = frames * 4;
  out.write("RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 44 bytes of header less 8 is 36. An 8 s track
  // has 352800 frames, so 1411200 bytes of data and 1411236 here.
  u32(36 + data);
  out.write("WAVEfmt ", 8);
  // The format block has 16 bytes: PCM, two channels, the frame rate, 176400 bytes a second, 4
  // bytes a frame and 16 bits a sample.
  u32(16);
  u16(1);
  u16(2);
  u32(kRate);
  u32(kRate * 4);
  u16(4);
  u16(16);
  out.write("data", 4);
  u32(data);
  out.write(reinterpret_cast<const char*>(pcm.data()), data);
}

// Reads just the layout written above: the samples start at byte 44 and the rate is taken to be
// kRate, without looking at the header. A missing file reads as no bytes and gets the same error
// as one that is not RIFF.
Result<DecodedAudio> read_wav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  if (bytes.size() < 44 || std::string(bytes.data(), 4) != "RIFF") return Error{"Unsupported format: " + path};
  std::vector<float> samples((bytes.size() - 44) / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    int16_t v;
    std::memcpy(&v, bytes.data() + 44 + 2 * i, 2);
    // Dividing by 32768 maps the lowest 16-bit value to exactly -1.0 and keeps the highest just
    // below 1.0.
    samples[i] = static_cast<float>(v) / 32768.0f;
  }
  return DecodedAudio{std::make_shared<const std::vector<float>>(std::move(samples)), kRate};
}

class DjLibraryCommands : public ::testing::Test {
 protected:
  // The links are replaced after setup, which creates the library state, and before a test sends
  // its first command. From then on decoding and deck access end in this fixture.
  void SetUp() override {
    app_ = App::create({events_, make_memory_secret_store()});
    ASSERT_TRUE(setup(*app_, SetupOptions{dir_ / "data"}).ok());
    host_ = app_->states().get<DjHostState>();
    library_ = host_->library;
    library_->links.decode = [this](const std::string& path) {
      // The count lets a test tell an answer from a stored row from one that needed a new decode.
      // It is atomic because commands and the worker can decode on different threads.
      decodes_.fetch_add(1);
      return read_wav(path);
    };
    library_->links.playhead = [this](uint8_t deck) -> Result<std::optional<DeckPlayhead>> {
      std::lock_guard lock(decks_mutex_);
      // An empty entry means that no track is loaded. The table has two entries, so a deck index
      // of 2 has to be refused before this link is called.
      return decks_[deck];
    };
    library_->links.push_analysis = [this](const std::string& path, const catalog::TrackAnalysis*, double) {
      std::lock_guard lock(decks_mutex_);
      pushed_.push_back(path);
    };
    library_->links.push_manual_grid = [this](const std::string& path, double, double interval) {
      std::lock_guard lock(decks_mutex_);
      // The grid is recorded as a tempo: an interval of 0.5 s becomes 60 / 0.5, written
      // "120.000000" after the path.
      pushed_.push_back(path + " " + std::to_string(60.0 / interval));
    };
    library_->links.seek = [this](uint8_t deck, double secs) {
      std::lock_guard lock(decks_mutex_);
      // Seeking on an empty deck changes nothing and still answers with success.
      if (decks_[deck]) decks_[deck]->position_secs = secs;
      return ok_status();
    };
    // Time stands still between the steps of a test. No lock guards the clock, so a test moves it
    // between its calls.
    library_->now = [this] { return clock_; };
  }
  void TearDown() override {
    // The worker's links reach into this fixture: let it finish before the fixture goes.
    EXPECT_TRUE(worker_ended());
    // This has to follow the wait above, since a worker still running would lose the links it
    // uses. The lambdas hold this fixture's address and must not stay behind in the library.
    library_->links = {};
  }
  std::string db() const { return (dir_ / "data/karaoke_catalog.db").string(); }
  // The default of 8 s at 50 waveform bins a second is where the 400 peaks expected in several
  // tests come from.
  std::string track(const std::string& name, double bpm = 120, double seconds = 8) {
    fs::path p = dir_ / name;
    write_click_wav(p, bpm, seconds);
    return p.string();
  }
  json ok(const std::string& command, json args = json::object()) {
    return testing::call_ok(*app_, command, std::move(args));
  }
  std::string error(const std::string& command, json args = json::object()) {
    return testing::call_error(*app_, command, std::move(args));
  }
  // The fixture's table feeds the playhead link, while the host keeps its own path for each deck,
  // so both are set together. The locks are taken in the order decks_mutex_, then
  // deck_paths_mutex; code that needs both must keep that order to avoid a deadlock.
  void put_on_deck(uint8_t deck, const std::string& path, double position, bool playing = true) {
    std::lock_guard lock(decks_mutex_);
    decks_[deck] = DeckPlayhead{path, position, playing, 8.0};
    std::lock_guard paths(host_->deck_paths_mutex);
    host_->deck_paths[deck] = path;
  }
  std::vector<testing::RecordingEventSink::Event> events_named(const std::string& name) const {
    std::vector<testing::RecordingEventSink::Event> out;
    for (auto& e : events_->events())
      if (e.name == name) out.push_back(e);
    return out;
  }
  // Waits (bounded) until the analysis worker has ended.
  bool worker_ended() {
    // The limit is 2000 rounds of 10 ms, about 20 s. With no worker running the first round
    // returns true.
    for (int i = 0; i < 2000; ++i) {
      {
        // The lock is released before each sleep, so that waiting here does not keep other threads
        // from changing the worker's entry.
        std::lock_guard lock(library_->analysis_worker_mutex);
        if (!library_->analysis_worker) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Returns a copy made under the lock, because the worker can add to the list from its own
  // thread.
  std::vector<std::string> pushed() {
    std::lock_guard lock(decks_mutex_);
    return pushed_;
  }

  // Members are destroyed in reverse order, so the folder, declared first, outlives the app that
  // has its catalog file in it.
  TempDir dir_;
  std::shared_ptr<testing::RecordingEventSink> events_ = std::make_shared<testing::RecordingEventSink>();
  std::shared_ptr<App> app_;
  std::shared_ptr<DjHostState> host_;
  std::shared_ptr<DjLibraryState> library_;
  std::atomic<int> decodes_{0};
  std::mutex decks_mutex_;
  std::array<std::optional<DeckPlayhead>, 2> decks_;
  std::vector<std::string> pushed_;
  std::chrono::steady_clock::time_point clock_{std::chrono::seconds(1000)};
};

TEST_F(DjLibraryCommands, WorkerQueuesAPathOnceAndEndsAfterItsQueue) {
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool open = false, first_in = false;
  // Holds the first decode so that the queue can be inspected while the worker is busy. Waiting
  // gives up the mutex, which lets the test take it, and since the gate stays open once opened,
  // later decodes pass straight through.
  library_->links.decode = [&](const std::string& path) {
    std::unique_lock lock(gate_mutex);
    first_in = true;
    gate_cv.notify_all();
    gate_cv.wait(lock, [&] { return open; });
    return read_wav(path);
  };
  const std::string a = track("a.wav"), b = track("b.wav", 100);
  spawn_analysis_worker(events_, library_, db(), a);
  {
    std::unique_lock lock(gate_mutex);
    // After this the worker has taken a out of the queue and is inside its decode. Without the
    // wait, a could still be queued when the queue is checked.
    ASSERT_TRUE(gate_cv.wait_for(lock, 20s, [&] { return first_in; }));
  }
  for (int i = 0; i < 3; ++i) spawn_analysis_worker(events_, library_, db(), b);
  spawn_analysis_worker(events_, library_, db(), a);  // under analysis: not queued again
  {
    std::lock_guard lock(library_->analysis_queue_mutex);
    // Three requests for b leave one entry, and a is not there because it is already being
    // analysed.
    EXPECT_EQ(std::vector<std::string>(library_->analysis_queue.begin(), library_->analysis_queue.end()),
              std::vector<std::string>{b});
  }
  // A file waiting in the queue is answered at once as pending with no peaks; the call must not
  // wait for the gate, which is still closed.
  json pending = ok("dj_get_waveform", {{"filepath", b}});
  EXPECT_EQ(pending["pending"], true);
  EXPECT_TRUE(pending["peaks"].empty());
  {
    std::lock_guard lock(gate_mutex);
    open = true;
  }
  gate_cv.notify_all();
  ASSERT_TRUE(worker_ended());
  auto ready = events_named("dj-analysis-ready");
  // Five requests were made for two paths, and the events come in queue order, a before b.
  ASSERT_EQ(ready.size(), 2u);
  EXPECT_EQ(json::parse(ready[0].payload_json)["filepath"], a);
  EXPECT_EQ(json::parse(ready[1].payload_json)["filepath"], b);
  EXPECT_NEAR(json::parse(ready[1].payload_json)["bpm"].get<double>(), 100, 1);
  EXPECT_EQ(pushed(), (std::vector<std::string>{a, b}));
  json stored = ok("dj_get_waveform", {{"filepath", b}});
  EXPECT_EQ(stored["pending"], false);
  EXPECT_EQ(stored["peaks"].size(), 400u);
}

TEST_F(DjLibraryCommands, DeletedFileFailsAndReanalysisKeepsTheManualGrid) {
  const std::string gone = (dir_ / "gone.wav").string();
  const std::string kept = track("kept.wav");
  {
    auto conn = catalog::open_catalog_db(db());
    Result<catalog::FileStamp> stamp = catalog::stat_file_stamp(kept);
    // The row's size and time match the file, so its old analysis version is what makes it count
    // as missing and be queued.
    catalog::TrackAnalysis old;
    old.filepath = kept;
    old.file_size = stamp->file_size;
    old.mtime = stamp->mtime;
    old.analysis_version = 1;
    old.waveform_blob = {2, 0, 0, 0, 0};
    ASSERT_TRUE(catalog::save_track_analysis(*conn, old).ok());
    // The manual grid is anchored at 0.1 s, away from the track's clicks, which start at 0.25 s. A
    // grid taken from the analysis could therefore not pass for it.
    ASSERT_TRUE(catalog::set_manual_beat_grid(*conn, kept, catalog::ManualGrid{0.1, 0.5}).ok());
  }
  queue_missing_analysis(events_, library_, db(), {gone, kept});  // the missing file is skipped here
  // Handing the path straight to the worker goes round the check that skipped it above, so the
  // worker itself meets the missing file and has to report it.
  spawn_analysis_worker(events_, library_, db(), gone);
  ASSERT_TRUE(worker_ended());
  auto failed = events_named("dj-analysis-failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].payload_json,
            json({{"filepath", gone}, {"message", "cannot stat " + gone + ": No such file or directory"}}).dump());
  auto ready = events_named("dj-analysis-ready");
  ASSERT_EQ(ready.size(), 1u);
  json r = json::parse(ready[0].payload_json);
  EXPECT_EQ(r["grid_manual"], true);
  // An interval of 0.5 s is exactly 120 bpm, compared without a tolerance because the value is
  // computed from the manual grid and not detected.
  EXPECT_EQ(r["bpm"], 120.0);
  EXPECT_EQ(r["bpm_confidence"], 1.0);
  EXPECT_EQ(r["beat_anchor_secs"], 0.1);
}

TEST_F(DjLibraryCommands, AnalyseFileAndWaveformFromTheCache) {
  const std::string a = track("a.wav", 120, 8);
  json summary = ok("dj_analyze_file", {{"filepath", a}});
  EXPECT_EQ(summary["filepath"], a);
  EXPECT_NEAR(summary["bpm"].get<double>(), 120, 1.2);
  EXPECT_EQ(summary["duration_secs"], 8.0);
  // The decodes so far are taken as the baseline; what matters is that the waveform call adds
  // none.
  const int decoded = decodes_.load();
  json wave = ok("dj_get_waveform", {{"filepath", a}});
  EXPECT_EQ(decodes_.load(), decoded);  // answered from the stored row
  EXPECT_EQ(wave["bins_per_sec"], 50);
  EXPECT_EQ(wave["peaks"].size(), 400u);
  // The batch counts files it newly analysed. The path given twice already has its row, and the
  // one that does not exist is passed over without failing the batch.
  EXPECT_EQ(ok("dj_analyze_batch", {{"filepaths", {a, a, (dir_ / "none.wav").string()}}}), 0);
}

// A batch right after tracks were added meets the worker on one of them: it analyses the
// others meanwhile, then waits for that one, and no file is decoded twice.
TEST_F(DjLibraryCommands, ABatchWaitsForTheFileTheWorkerIsAnalysingAndDecodesNothingTwice) {
  const std::string a = track("a.wav", 120), b = track("b.wav", 100), c = track("c.wav", 110);
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool open = false;
  // Counts the decodes of each path. The worker and the batch both write it, so it is read and
  // written under gate_mutex.
  std::map<std::string, int> decoded;
  library_->links.decode = [&](const std::string& path) {
    std::unique_lock lock(gate_mutex);
    ++decoded[path];
    gate_cv.notify_all();
    // Only a is held. The wait gives up the mutex, so b and c can be decoded meanwhile.
    if (path == a) gate_cv.wait(lock, [&] { return open; });
    return read_wav(path);
  };
  // Takes gate_mutex itself, so it must not be called where that lock is held; the wait conditions
  // below read the map directly for that reason.
  const auto decodes_of = [&](const std::string& path) {
    std::lock_guard lock(gate_mutex);
    return decoded[path];
  };
  spawn_analysis_worker(events_, library_, db(), a);
  {
    std::unique_lock lock(gate_mutex);
    ASSERT_TRUE(gate_cv.wait_for(lock, 10s, [&] { return decoded[a] == 1; }));
  }
  // The batch blocks until the worker has finished a, so it needs a thread of its own while the
  // test still holds the gate.
  std::future<json> batch = std::async(std::launch::async, [&] { return ok("dj_analyze_batch", {{"filepaths", {a, b, c}}}); });
  const auto release = [&] {
    {
      std::lock_guard lock(gate_mutex);
      open = true;
    }
    gate_cv.notify_all();
  };
  // Whatever fails below, the gate opens before the batch's thread is joined.
  struct Opener {
    const decltype(release)& open;
    // The opener is declared after the future and is destroyed before it. A future from std::async
    // waits in its destructor, so with the gate closed a failed assertion would hang the test.
    // Opening twice does no harm.
    ~Opener() { open(); }
  } opener{release};
  {
    std::unique_lock lock(gate_mutex);
    // Both decodes happen while a is still held, which shows that the batch does its free files
    // first and waits afterwards.
    ASSERT_TRUE(gate_cv.wait_for(lock, 10s, [&] { return decoded[b] == 1 && decoded[c] == 1; }));
  }
  EXPECT_EQ(batch.wait_for(50ms), std::future_status::timeout) << "the batch answered before the worker's file was stored";
  release();
  EXPECT_EQ(batch.get(), 2);  // b and c; a is the worker's
  ASSERT_TRUE(worker_ended());
  for (const std::string& path : {a, b, c}) EXPECT_EQ(decodes_of(path), 1) << path;
  auto conn = catalog::open_catalog_db(db());
  EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM track_analysis")->value_or(0), 3);
}

// A file renamed after its analysis leaves a row for the old name: the next pass, a batch
// or the worker's, drops it, while a row whose whole folder is missing (a drive not
// connected) stays; the playlist entry of the old name says why automix leaves it out.
TEST_F(DjLibraryCommands, RowsOfVanishedFilesGoAtTheNextPassAndTheirEntriesSayWhy) {
  const std::string a = track("a.wav"), c = track("c.wav");
  // The process id makes it very unlikely that the folder exists, since the test depends on the
  // whole folder being absent.
  const std::string unplugged = "/media/not-connected-" + std::to_string(::getpid()) + "/t.wav";
  ok("dj_analyze_file", {{"filepath", a}});
  ok("dj_analyze_file", {{"filepath", c}});
  {
    auto conn = catalog::open_catalog_db(db());
    catalog::TrackAnalysis row;
    row.filepath = unplugged;
    row.analysis_version = catalog::kCurrentAnalysisVersion;
    row.waveform_blob = {2, 0, 0, 0, 0};
    ASSERT_TRUE(catalog::save_track_analysis(*conn, row).ok());
  }
  // Opens a new connection for each look, so it reads what the commands and the worker have stored
  // by then. The set makes the row order irrelevant.
  const auto rows = [&] {
    auto conn = catalog::open_catalog_db(db());
    std::set<std::string> paths;
    auto stmt = conn->prepare("SELECT filepath FROM track_analysis");
    while (stmt->step().value_or(false)) paths.insert(stmt->column_text(0));
    return paths;
  };
  const std::string b = (dir_ / "b.wav").string(), d = (dir_ / "d.wav").string();
  // The rename leaves the row under the old name and gives b the same content with no row of its
  // own.
  fs::rename(a, b);
  ok("dj_add_deck_track", {{"deck", 0}, {"track", {{"filepath", a}, {"artist", ""}, {"title", "a"}, {"format", "wav"}}}});
  const json listed = ok("dj_get_deck_playlist", {{"deck", 0}});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["missing"], "not found: renamed, moved or deleted");

  // One file is new, b. The same pass drops the row of a, whose folder is still there, and keeps
  // c, which is on disk although the batch did not name it.
  EXPECT_EQ(ok("dj_analyze_batch", {{"filepaths", {b}}}), 1);
  EXPECT_EQ(rows(), (std::set<std::string>{b, c, unplugged}));

  fs::rename(c, d);
  // Adding the entry may have started a worker. Letting it end first makes the request for d start
  // a pass of its own, which then has to drop the row of c.
  ASSERT_TRUE(worker_ended());
  spawn_analysis_worker(events_, library_, db(), d);
  ASSERT_TRUE(worker_ended());
  EXPECT_EQ(rows(), (std::set<std::string>{b, d, unplugged}));
  ok("dj_add_deck_track", {{"deck", 0}, {"track", {{"filepath", b}, {"artist", ""}, {"title", "b"}, {"format", "wav"}}}});
  const json again = ok("dj_get_deck_playlist", {{"deck", 0}});
  ASSERT_EQ(again.size(), 2u);
  // Entry 0 is still the one for the old name a; b, added second, exists and so has no reason to
  // be reported missing.
  EXPECT_EQ(again[1]["missing"], nullptr);
}

TEST_F(DjLibraryCommands, DamagedBlobsReadAsNotAnalysed) {
  const std::string a = track("a.wav");
  // Each value is stored as the waveform of an otherwise valid row, with the file's true size and
  // time and the current version. The blob is then the one thing that can make the row unusable.
  for (std::string hex : {"0300000000", "0200000080", "02010000000A"}) {
    SCOPED_TRACE(hex);
    auto conn = catalog::open_catalog_db(db());
    Result<catalog::FileStamp> stamp = catalog::stat_file_stamp(a);
    // Removes the good row that the round before left behind, which would otherwise share its path
    // with the damaged one.
    ASSERT_TRUE(conn->exec("DELETE FROM track_analysis").ok());
    ASSERT_TRUE(conn->exec("INSERT INTO track_analysis (filepath, file_size, mtime, analysis_version, duration_secs, "
                           "waveform_bins_per_sec, waveform_blob) VALUES ('" + a + "', " +
                           std::to_string(stamp->file_size) + ", " + std::to_string(stamp->mtime) + ", " +
                           std::to_string(catalog::kCurrentAnalysisVersion) + ", 8.0, 50, X'" +
                           hex + "')").ok());
    json wave = ok("dj_get_waveform", {{"filepath", a}});
    EXPECT_EQ(wave["pending"], false);
    // A full set of 400 peaks, 8 s at 50 bins, shows that the file was analysed afresh rather than
    // answered from the damaged row.
    EXPECT_EQ(wave["peaks"].size(), 400u);
  }
}

TEST_F(DjLibraryCommands, AtMostTwoDecodesAtOnce) {
  std::mutex m;
  std::condition_variable cv;
  int active = 0, most = 0;
  bool open = false;
  library_->links.decode = [&](const std::string& path) {
    std::unique_lock lock(m);
    // Counts the decoders inside at the same time and keeps the highest number. The count falls
    // again after the gate opens, and the wait leaves the mutex free for another decoder to enter.
    most = std::max(most, ++active);
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    --active;
    return read_wav(path);
  };
  std::vector<testing::PendingCall> calls;
  // Three different files, so each call needs a decode of its own and the third has to wait for a
  // place.
  for (const char* name : {"a.wav", "b.wav", "c.wav"})
    calls.push_back(testing::start_call(*app_, "dj_get_waveform", json{{"filepath", track(name)}}));
  {
    std::unique_lock lock(m);
    // Two must be inside together, so a limit of one decode would fail here and not only a missing
    // limit.
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return active == 2; }));
    // A third decode would start now if nothing held it back.
    cv.wait_for(lock, 300ms, [&] { return active > 2; });
    open = true;
  }
  cv.notify_all();
  // The calls use the gate in this function, so all three have to end before its locals go. The
  // maximum is also final by then and can be read without the lock.
  for (auto& c : calls) EXPECT_TRUE(c.wait().ok);
  EXPECT_EQ(most, 2);
}

TEST_F(DjLibraryCommands, BadInputIsRefusedWithClearTexts) {
  const fs::path folder = dir_ / "folder";
  fs::create_directory(folder);
  const fs::path fifo = dir_ / "pipe";
  // A FIFO without a writer would block a plain open, so the command has to refuse it by its type.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path big = dir_ / "big.wav";
  { std::ofstream(big).put('x'); }
  // The file gets its size of 60 MB without 60 MB being written, enough to pass the 50 MB cap.
  fs::resize_file(big, 60ull * 1024 * 1024);
  struct Case {
    const char* command;
    json args;
    std::string text;
  };
  const std::string deck2 = "invalid deck index: 2 (must be 0 or 1)";
  // The case with deck 2 and an empty name has two errors, and the text shows that the deck is
  // checked first. Deck 1 is empty throughout, which is what the cue and grid commands report.
  for (const Case& c : std::vector<Case>{
           {"dj_get_deck_playlist", {{"deck", 2}}, deck2},
           {"dj_tap_beatgrid", {{"deck", 2}}, deck2},
           {"dj_save_playlist_as", {{"deck", 2}, {"name", ""}}, deck2},
           {"dj_set_cue", {{"deck", 0}, {"slot", 4}}, "invalid cue slot: 4 (must be 0..=3)"},
           {"dj_save_playlist_as", {{"deck", 0}, {"name", " \t "}}, "Playlist name can't be empty"},
           {"dj_clear_manual_grid", {{"deck", 1}}, "No track loaded on this deck"},
           {"dj_jump_cue", {{"deck", 1}, {"slot", 0}}, "No track loaded on this deck"},
           {"dj_read_audio_file", {{"path", folder.string()}}, "not a file: " + folder.string()},
           {"dj_read_audio_file", {{"path", fifo.string()}}, "not a file: " + fifo.string()},
           {"dj_read_audio_file", {{"path", big.string()}},
            big.string() + " is 60 MB \xE2\x80\x94 soundboard/looper files are capped at 50 MB"},
           {"dj_read_audio_file", {{"path", (dir_ / "none").string()}},
            "cannot read " + (dir_ / "none").string() + ": No such file or directory"},
       }) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(error(c.command, c.args), c.text);
  }
  // None of the refused playlist commands may announce a change.
  EXPECT_TRUE(events_named("deck-playlist-updated").empty());
}

TEST_F(DjLibraryCommands, ReadAudioFileAnswersTheBytes) {
  // The byte 0xff cannot occur in UTF-8 text, so the answer has to carry raw bytes and not a JSON
  // string.
  const fs::path small = dir_ / "s.bin";
  { std::ofstream(small, std::ios::binary).write("\x01\x02\xff", 3); }
  testing::Answer a = testing::call(*app_, "dj_read_audio_file", {{"path", small.string()}});
  ASSERT_TRUE(a.ok) << a.json_text;
  EXPECT_EQ(a.bytes, (RawBytes{1, 2, 255}));
}

// Tests can pass a plain letter as the path. No such file exists, so the entry is listed as
// missing, while the playlist edits work on it all the same.
json entry(const std::string& path) {
  return {{"filepath", path}, {"artist", "Artist " + path}, {"title", "Title " + path}, {"format", "wav"}};
}

std::vector<std::string> playlist_paths(const json& list) {
  std::vector<std::string> out;
  for (const json& t : list) out.push_back(t["filepath"]);
  return out;
}

TEST_F(DjLibraryCommands, DeckPlaylistEditsAndSavedPlaylists) {
  for (const char* p : {"A", "B", "C"}) ok("dj_add_deck_track", {{"deck", 0}, {"track", entry(p)}});
  // Without a position a track goes to the end; position 0 puts D in front of the three others.
  ok("dj_add_deck_track", {{"deck", 0}, {"track", entry("D")}, {"position", 0}});
  EXPECT_EQ(playlist_paths(ok("dj_get_deck_playlist", {{"deck", 0}})), (std::vector<std::string>{"D", "A", "B", "C"}));
  // The track is taken out and put in at index 3: D, A, B, C becomes A, B, C, D. Four entries make
  // 3 the last valid index, so 4 is refused below.
  ok("dj_move_deck_track", {{"deck", 0}, {"from", 0}, {"to", 3}});
  EXPECT_EQ(error("dj_remove_deck_track", {{"deck", 0}, {"index", 4}}), "Index out of range");
  // The answer counts removed entries, not the paths given: B is there once, its repeat and the
  // unknown Z add nothing.
  EXPECT_EQ(ok("dj_remove_deck_tracks_by_path", {{"deck", 0}, {"filepaths", {"B", "B", "Z"}}}), 1);
  testing::Answer listed = testing::call(*app_, "dj_get_deck_playlist", {{"deck", 0}});
  EXPECT_EQ(playlist_paths(listed.value()), (std::vector<std::string>{"A", "C", "D"}));
  // The raw text is compared because the order of the fields matters here, and parsing into a json
  // object would sort them by name.
  EXPECT_TRUE(listed.json_text.starts_with(
      R"([{"filepath":"A","artist":"Artist A","title":"Title A","format":"wav","bpm":null,"key_camelot":null,)"
      R"("missing":"not found: renamed, moved or deleted"},)"))
      << listed.json_text;

  // The spaces around the name are trimmed, so this playlist and the later saves as "Friday" are
  // the same one.
  const int64_t id = ok("dj_save_playlist_as", {{"deck", 0}, {"name", "  Friday  "}});
  // Saving under a known name keeps its id and replaces its tracks, here with none. The next save
  // puts A, C and D back.
  EXPECT_EQ(ok("dj_save_playlist_as", {{"deck", 1}, {"name", "Friday"}}), id);  // deck 1 is empty
  ok("dj_save_playlist_as", {{"deck", 0}, {"name", "Friday"}});
  const int64_t empty_id = ok("dj_save_playlist_as", {{"deck", 1}, {"name", "empty"}});
  ok("dj_save_playlist_as", {{"deck", 0}, {"name", "Zed"}});
  // Ids were given in the order Friday, empty, Zed, so Zed has id + 2. The list is sorted by name
  // with capitals first, which puts "empty" after "Zed".
  EXPECT_EQ(ok("dj_list_saved_playlists").dump(),
            json::array({{{"id", id}, {"name", "Friday"}}, {{"id", id + 2}, {"name", "Zed"}},
                         {{"id", empty_id}, {"name", "empty"}}})
                .dump());

  // A saved playlist is read as the deck playlists are, without touching them.
  const size_t before_read = events_named("deck-playlist-updated").size();
  const json saved = ok("dj_get_saved_playlist", {{"playlistId", id}});
  EXPECT_EQ(playlist_paths(saved), (std::vector<std::string>{"A", "C", "D"}));
  EXPECT_EQ(saved[0]["missing"], "not found: renamed, moved or deleted");
  // A playlist saved with no tracks answers an empty list, while an unknown id is an error.
  EXPECT_TRUE(ok("dj_get_saved_playlist", {{"playlistId", empty_id}}).empty());
  EXPECT_EQ(error("dj_get_saved_playlist", {{"playlistId", 999}}), "Playlist not found");
  EXPECT_EQ(events_named("deck-playlist-updated").size(), before_read);
  EXPECT_TRUE(ok("dj_get_deck_playlist", {{"deck", 1}}).empty());

  ok("dj_load_saved_playlist", {{"deck", 1}, {"playlistId", id}});
  EXPECT_EQ(playlist_paths(ok("dj_get_deck_playlist", {{"deck", 1}})), (std::vector<std::string>{"A", "C", "D"}));
  // An unknown or deleted playlist leaves the deck as it was.
  ok("dj_delete_saved_playlist", {{"playlistId", id}});
  // Deleting an id that does not exist is accepted without an error.
  ok("dj_delete_saved_playlist", {{"playlistId", 999}});
  const size_t updates = events_named("deck-playlist-updated").size();
  for (int64_t missing : {id, int64_t{999}})
    EXPECT_EQ(error("dj_load_saved_playlist", {{"deck", 1}, {"playlistId", missing}}), "Playlist not found");
  EXPECT_EQ(events_named("deck-playlist-updated").size(), updates);
  EXPECT_EQ(playlist_paths(ok("dj_get_deck_playlist", {{"deck", 1}})), (std::vector<std::string>{"A", "C", "D"}));
  // One saved empty still empties the deck.
  ok("dj_load_saved_playlist", {{"deck", 1}, {"playlistId", empty_id}});
  EXPECT_TRUE(ok("dj_get_deck_playlist", {{"deck", 1}}).empty());
  // The payload of the event is the number of the deck whose playlist changed.
  EXPECT_EQ(events_named("deck-playlist-updated").back().payload_json, "1");
}

TEST_F(DjLibraryCommands, AddedTracksAreAnalysedInTheBackground) {
  const std::string a = track("a.wav", 120), b = track("b.wav", 100);
  ok("dj_add_deck_track", {{"deck", 0}, {"track", entry(a)}});
  ok("dj_add_deck_track", {{"deck", 0}, {"track", entry(b)}});
  // No analyse command is sent, so the tempos below can only come from the work that adding the
  // tracks started.
  ASSERT_TRUE(worker_ended());
  json list = ok("dj_get_deck_playlist", {{"deck", 0}});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_NEAR(list[0]["bpm"].get<double>(), 120, 1.2);
  EXPECT_NEAR(list[1]["bpm"].get<double>(), 100, 1);
}

TEST_F(DjLibraryCommands, TappedGridFollowsTheTapsAndTheClock) {
  const std::string a = track("a.wav");
  put_on_deck(0, a, 1.0, /*playing=*/false);
  EXPECT_EQ(error("dj_tap_beatgrid", {{"deck", 0}}), "Tap the beat while the deck is playing");
  json last;
  // The playhead and the clock both move 0.5 s from tap to tap, at 1.0, 1.5, 2.0 and 2.5 s. That
  // is 120 bpm, and going back from 1.0 in whole beats puts the anchor at 0.0.
  for (int i = 0; i < 4; ++i) {
    put_on_deck(0, a, 1.0 + 0.5 * i);
    last = ok("dj_tap_beatgrid", {{"deck", 0}});
    EXPECT_EQ(last["taps"], i + 1);
    // The clock moves after the tap, so the loop ends with 500 ms already gone since the last one.
    clock_ += 500ms;
  }
  ASSERT_TRUE(last["grid"].is_object());
  EXPECT_NEAR(last["grid"]["bpm"].get<double>(), 120, 1e-9);
  EXPECT_NEAR(last["grid"]["anchor_secs"].get<double>(), 0.0, 1e-9);
  EXPECT_EQ(pushed().back(), a + " 120.000000");

  // A file without an analysis row keeps its tapped grid in a placeholder row.
  auto conn = catalog::open_catalog_db(db());
  // The value 0.5 is exact in binary, so the equality in the query can find the row. Version 0
  // marks it as one that no analysis has filled.
  auto placeholder = conn->query_int64("SELECT analysis_version FROM track_analysis WHERE manual_interval_secs = 0.5");
  ASSERT_TRUE(placeholder.ok() && placeholder->has_value());
  EXPECT_EQ(**placeholder, 0);

  clock_ += 1500ms;  // 2.000 s since the last tap: the series goes on
  put_on_deck(0, a, 3.0);
  EXPECT_EQ(ok("dj_tap_beatgrid", {{"deck", 0}})["taps"], 5);
  clock_ += 2001ms;  // 2.001 s: a new series
  put_on_deck(0, a, 3.5);
  EXPECT_EQ(ok("dj_tap_beatgrid", {{"deck", 0}})["taps"], 1);
  put_on_deck(0, a, 3.5);  // the playhead did not move
  // Neither the position nor the clock has moved, so no beat length can be had from the two taps,
  // and the count starts again at 1 instead of going to 2.
  EXPECT_EQ(ok("dj_tap_beatgrid", {{"deck", 0}})["taps"], 1);

  // The queued analysis completes the row and keeps the grid.
  ok("dj_analyze_file", {{"filepath", a}});
  auto ready = events_named("dj-analysis-ready");
  ASSERT_FALSE(ready.empty());
  EXPECT_EQ(json::parse(ready.back().payload_json)["grid_manual"], true);

  // Clearing falls back to the tempo the analysis found, so the analysis above has to be stored
  // first.
  ok("dj_clear_manual_grid", {{"deck", 0}});
  json cleared = json::parse(events_named("dj-analysis-ready").back().payload_json);
  EXPECT_EQ(cleared["grid_manual"], false);
  EXPECT_NEAR(cleared["bpm"].get<double>(), 120, 1.2);
}

TEST_F(DjLibraryCommands, CuePointsFollowTheFile) {
  const std::string a = track("a.wav");
  put_on_deck(0, a, 12.5, /*playing=*/false);
  // The cue takes its position from the deck's playhead, 12.5 s here, and starts with an empty
  // label.
  EXPECT_EQ(ok("dj_set_cue", {{"deck", 0}, {"slot", 2}}).dump(),
            json({{"filepath", a}, {"slot", 2}, {"position_secs", 12.5}, {"label", ""}}).dump());
  put_on_deck(0, a, 20.0);
  // Setting the same slot again replaces its position, so two cues remain and not three.
  ok("dj_set_cue", {{"deck", 0}, {"slot", 2}});
  ok("dj_set_cue", {{"deck", 0}, {"slot", 0}});
  json cues = ok("dj_get_cues", {{"filepath", a}});
  ASSERT_EQ(cues.size(), 2u);
  // Slot 0 was set last but comes first, because the list is ordered by slot.
  EXPECT_EQ(cues[0]["slot"], 0);
  EXPECT_EQ(cues[1]["position_secs"], 20.0);
  put_on_deck(1, a, 3.0);  // the same file on the other deck sees the same cues
  ok("dj_jump_cue", {{"deck", 1}, {"slot", 2}});
  // The jump reaches the seek link, which moved deck 1 from 3.0 s to the cue set from deck 0.
  EXPECT_EQ(decks_[1]->position_secs, 20.0);
  EXPECT_EQ(ok("dj_clear_cue", {{"deck", 1}, {"slot", 2}}), a);
  EXPECT_EQ(error("dj_jump_cue", {{"deck", 1}, {"slot", 2}}), "Cue slot is empty");
}

TEST_F(DjLibraryCommands, CueDeviceIsKeptApartFromTheOutputs) {
  ok("dj_set_cue_device", {{"device", "Headphones"}});
  EXPECT_EQ(ok("dj_get_cue_device"), "Headphones");
  {
    auto conn = catalog::open_catalog_db(db());
    ASSERT_TRUE(conn->exec("INSERT OR REPLACE INTO app_settings (key, value) VALUES ('karaoke_output_device', 'hw:USB')").ok());
  }
  // The name matches "hw:USB" once the spaces are trimmed and the case is ignored, while the
  // message quotes it as it was given.
  EXPECT_EQ(error("dj_set_cue_device", {{"device", " HW:usb "}}),
            "\" HW:usb \" is already the karaoke or break-music output \xE2\x80\x94 the headphone cue needs its own device.");
  EXPECT_EQ(ok("dj_get_cue_device"), "Headphones");
  // A call without a device clears the choice, and the command then answers null.
  ok("dj_set_cue_device", json::object());
  EXPECT_TRUE(ok("dj_get_cue_device").is_null());
}

// Names are not devices: "default", a copy of it, a plug over that, or a layer that plays
// into the show's card reach the speakers the show plays on, and the headphone cue would
// play the preview to the room. The check follows what ALSA makes of each name.
TEST_F(DjLibraryCommands, ACueDeviceThatReachesAShowOutputIsRefused) {
  const fs::path conf = dir_ / "asound.conf";
  // There are two separate ends, default and second, and two cards. The plug showplug leads
  // through showcopy to default, secondroute leads through to_second to second, and card0dmix
  // plays into card 0.
  std::ofstream(conf) << "pcm.!default { type file slave.pcm \"null\" format \"raw\" file \"" << (dir_ / "default.raw").string()
                      << "\" }\n"
                      << "pcm.second { type file slave.pcm \"null\" format \"raw\" file \"" << (dir_ / "second.raw").string()
                      << "\" }\n"
                      << "pcm.showcopy { type copy slave.pcm \"default\" }\n"
                      << "pcm.showplug { type plug slave { pcm \"showcopy\" } }\n"
                      << "pcm_slave.to_second { pcm \"second\" }\n"
                      << "pcm.secondroute { type route slave to_second ttable.0.0 1 }\n"
                      << "pcm.card0 { type hw card 0 device 0 }\n"
                      << "pcm.card0dmix { type dmix ipc_key 1024 slave { pcm { type hw card 0 } } }\n"
                      << "pcm.card1 { type hw card 1 }\n"
                      << "pcm.null { type null }\n";
  const char* before = std::getenv("ALSA_CONFIG_PATH");
  // The value is copied because the pointer from getenv may no longer be valid once setenv changes
  // the variable.
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
  // ALSA keeps the configuration it has read for the whole process. Dropping it makes the next
  // lookup read the file just written.
  snd_config_update_free_global();
  // Writes the setting straight into the catalog. The assertion inside ends only this lambda, not
  // the test.
  auto set_output = [&](const char* key, const char* device) {
    auto conn = catalog::open_catalog_db(db());
    ASSERT_TRUE(conn->exec(std::string("INSERT OR REPLACE INTO app_settings (key, value) VALUES ('") + key + "', '" +
                           device + "')").ok());
  };
  struct Case {
    const char* karaoke;  // "" for the default device
    const char* dj;
    const char* cue;
    bool refused;
  };
  // The same name can be refused or accepted depending on the outputs: showcopy is refused while
  // the show plays on the default device and accepted once both outputs are on second. The name
  // card0dmix is refused because it shares card 0, and card1 is accepted as another card.
  const Case cases[] = {
      {"", "", "default", true},         {"", "", "showcopy", true},        {"", "", " showplug ", true},
      {"", "", "second", false},         {"", "", "secondroute", false},    {"second", "second", "secondroute", true},
      {"second", "second", "showcopy", false}, {"card0", "second", "card0dmix", true}, {"card0", "second", "card1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.karaoke) + " / " + c.dj + " / " + c.cue);
    set_output("karaoke_output_device", c.karaoke);
    set_output("dj_output_device", c.dj);
    // Clears the choice of the round before, so that a null after a refusal shows that nothing was
    // stored.
    ok("dj_set_cue_device", json::object());
    if (c.refused) {
      EXPECT_EQ(error("dj_set_cue_device", {{"device", c.cue}}),
                "\"" + std::string(c.cue) +
                    "\" is already the karaoke or break-music output \xE2\x80\x94 the headphone cue needs its own device.");
      EXPECT_TRUE(ok("dj_get_cue_device").is_null()) << "nothing is stored";
    } else {
      ok("dj_set_cue_device", {{"device", c.cue}});
      EXPECT_EQ(ok("dj_get_cue_device"), c.cue);
    }
  }
  // The variable and ALSA's kept configuration belong to the whole process. Both are reset, or
  // later tests would go on with devices from this test's folder.
  if (saved) setenv("ALSA_CONFIG_PATH", saved->c_str(), 1);
  else unsetenv("ALSA_CONFIG_PATH");
  snd_config_update_free_global();
}

}  // namespace
}  // namespace tunevane::app
