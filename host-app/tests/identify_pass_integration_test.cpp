// The identification pass on a real catalog file with generated tracks, against the
// stand-in lookup services: files shared by both decks, locked entries, the cache and
// its retries, cancelling, failures of one track, and the start and cancel commands.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>

#include "catalog/schema.hpp"
#include "fake_lookup_services.hpp"
#include "host-app/app.hpp"
#include "host-app/secret_store.hpp"
#include "host-app/setup.hpp"
#include "host-app/states/dj_host_state.hpp"
#include "identify/identify_pass.hpp"
#include "test_support.hpp"

namespace tunevane::app::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using namespace identify;

// Keeps every event and lets a test act on one as it goes out (or fail its delivery).
class HookedSink final : public EventSink {
 public:
  // The event is stored before the hook runs, so it stays in the list even when the hook throws.
  // The hook is copied under the lock but called after it is released: a hook that reads the
  // events or sets another hook would otherwise block on the mutex its own thread holds.
  void deliver(std::string_view name, std::string_view payload_json) override {
    std::function<void(std::string_view, const json&)> hook;
    json payload = json::parse(payload_json);
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(name), payload});
      hook = hook_;
    }
    if (hook) hook(name, payload);
  }
  // Replaces the hook for the deliveries that follow. One already copied by a delivery in progress
  // still runs.
  void set_hook(std::function<void(std::string_view, const json&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  std::vector<json> progress() const {
    std::lock_guard lock(mutex_);
    std::vector<json> out;
    for (const auto& [name, payload] : events_)
      if (name == "identify-progress") out.push_back(payload);
    return out;
  }
  // Payloads come back in delivery order, so a test can compare the order of events as well as
  // their number.
  std::vector<json> named(std::string_view wanted) const {
    std::lock_guard lock(mutex_);
    std::vector<json> out;
    for (const auto& [name, payload] : events_)
      if (name == wanted) out.push_back(payload);
    return out;
  }

 private:
  // Guards both the list and the hook. It is mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, json>> events_;
  std::function<void(std::string_view, const json&)> hook_;
};

// Builds the full payload of a progress event. Comparing with it checks all six fields at once,
// including that "current" and "error" are null when a caller leaves them out.
json progress(std::string_view phase, uint32_t done, uint32_t total, uint32_t identified, json current = nullptr,
              json error = nullptr) {
  return {{"phase", phase}, {"done", done}, {"total", total}, {"identified", identified}, {"current", current},
          {"error", error}};
}

// A short stereo tone, a different pitch for each file.
fs::path make_track(const fs::path& dir, const std::string& name, int hz) {
  const fs::path path = dir / name;
  // The second sine is half as high again as the first, in whole numbers: 440 gives 440 and 660
  // Hz. The path is quoted for the shell, so a name must hold no single quote.
  const std::string cmd = "sox -n -r 22050 -c 2 '" + path.string() + "' synth 4 sine " + std::to_string(hz) +
                          " sine " + std::to_string(hz * 3 / 2) + " 2>/dev/null";
  // An ASSERT cannot be used in a function that returns a value, so a failed sox run is recorded
  // and the test carries on with a path to no file.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return path;
}

// Runs the pass directly, without the program around it. Tests fill the deck tables through their
// own connection, script the services, run the pass, then read back the tables and the events. The
// pass opens the same catalog by its path.
class IdentifyPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = catalog::open_catalog_db(db_path_);
    ASSERT_TRUE(conn.ok()) << conn.error();
    conn_ = std::move(conn).value();
    ASSERT_TRUE(secrets_->write(kAcoustidKeySetting, "the key").ok());
    // The pass gets the same sink and state objects the tests hold, which is how a hook can set
    // the cancel flag in the middle of a run. The waits are passed as a plain pointer to a member,
    // so the fixture must outlive the pass.
    parts_.events = sink_;
    parts_.state = state_;
    parts_.db_path = db_path_;
    parts_.services = fakes_.services();
    parts_.waits = &waits_;
  }

  // Writes the row straight into the table, so no command touches the names or the lock on the
  // way.
  void add_entry(int deck, const fs::path& path, int sort, const std::string& title, bool locked = false,
                 const std::string& artist = "") {
    auto stmt = conn_.prepare(
        "INSERT INTO deck_playlists (deck, filepath, artist, title, sort_order, meta_locked) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    ASSERT_TRUE(stmt.ok());
    stmt->bind(1, deck).bind(2, path.string()).bind(3, artist).bind(4, title).bind(5, sort).bind(6, locked ? 1 : 0);
    ASSERT_TRUE(stmt->run().ok());
  }
  // artist|title|locked of the deck's entry for `path`.
  std::string entry(int deck, const fs::path& path) {
    auto stmt = conn_.prepare("SELECT artist, title, meta_locked FROM deck_playlists WHERE deck = ?1 AND filepath = ?2");
    stmt->bind(1, deck).bind(2, path.string());
    if (!*stmt->step()) return "none";
    return stmt->column_text(0) + "|" + stmt->column_text(1) + "|" + std::to_string(stmt->column_int64(2));
  }
  // status|artist|title|year|has fingerprint of the cached row.
  std::string cached(const fs::path& path) {
    // A NULL column shows as "-" while an empty text shows as nothing, so "identified|A||-|1"
    // means an empty title, no year and a stored fingerprint.
    auto stmt = conn_.prepare("SELECT status, id_artist, id_title, id_year, fingerprint_b64 IS NOT NULL FROM track_id WHERE filepath = ?1");
    stmt->bind(1, path.string());
    if (!*stmt->step()) return "none";
    return stmt->column_text(0) + "|" + stmt->column_optional_text(1).value_or("-") + "|" +
           stmt->column_optional_text(2).value_or("-") + "|" +
           (stmt->column_is_null(3) ? std::string("-") : std::to_string(stmt->column_int64(3))) + "|" +
           std::to_string(stmt->column_int64(4));
  }
  std::vector<IdentifyWorkItem> candidates() {
    // A failed listing is reported and then treated as an empty list, so the caller's own
    // comparison fails as well instead of reading a missing value.
    auto listed = list_identify_candidates(db_path_, *secrets_);
    EXPECT_TRUE(listed.ok()) << (listed.ok() ? "" : listed.error());
    return listed.ok() ? listed->work : std::vector<IdentifyWorkItem>{};
  }
  std::vector<std::string> candidate_names() {
    std::vector<std::string> names;
    for (const auto& item : candidates()) names.push_back(fs::path(item.filepath).filename().string());
    return names;
  }
  // Raises the running flag first, because the pass is expected to lower it when it ends. The pass
  // works on the calling thread, so results can be checked as soon as this returns. The cancel
  // flag is left alone: a test that raised it must lower it before the next run.
  void run_pass() {
    state_->running.store(true);
    run_identify_pass(parts_, "the key", candidates());
  }

  // The order of these members matters. The catalog path is built from the directory, so the
  // directory comes first, and on the way out the connection closes before the directory object is
  // destroyed.
  TempDir dir_{"identify-pass"};
  std::string db_path_ = (dir_.path() / "karaoke_catalog.db").string();
  catalog::Connection conn_;
  FakeLookupServices fakes_;
  FakeWaits waits_;
  std::shared_ptr<SecretStore> secrets_ = make_memory_secret_store();
  std::shared_ptr<HookedSink> sink_ = std::make_shared<HookedSink>();
  std::shared_ptr<IdentifyState> state_ = std::make_shared<IdentifyState>();
  IdentifyPassParts parts_;
};

TEST_F(IdentifyPassTest, AFileOnBothDecksIsIdentifiedOnceAndBothEntriesTakeItsNames) {
  const fs::path shared = make_track(dir_.path(), "shared.wav", 440);
  const fs::path locked = make_track(dir_.path(), "locked.wav", 550);
  add_entry(0, shared, 0, "shared");
  add_entry(1, shared, 0, "shared");
  add_entry(1, locked, 1, "Mine", true, "Me");
  // Answers are handed out in the order of the lookups, so the first belongs to the shared file
  // and the second to the locked one.
  fakes_.lookup_answers({json_answer(200, acoustid_ok(json::array({acoustid_result("s", 0.9)}))),
                         json_answer(200, acoustid_ok(json::array({acoustid_result("l", 0.8)})))});
  // Each name is followed by its joining text, so "A" + " feat. " + "B" + "" becomes "A feat. B".
  // Only the year of the date is kept: "2004-05-01" is cached as 2004.
  fakes_.recording_answers("mbid-s", {json_answer(200, mb_recording("Real Song", {{"A", " feat. "}, {"B", ""}}, "2004-05-01"))});
  fakes_.recording_answers("mbid-l", {json_answer(200, mb_recording("Other", {{"C", ""}}, "1999"))});
  parts_.dj = std::make_shared<DjHostState>();

  run_pass();

  // Three deck entries name two files, and lookups go by file, so two requests are right.
  EXPECT_EQ(fakes_.acoustid.requests_to("POST", "/v2/lookup").size(), 2u);
  EXPECT_EQ(entry(0, shared), "A feat. B|Real Song|1");
  EXPECT_EQ(entry(1, shared), "A feat. B|Real Song|1");
  // The lock protects the deck entry only. The locked file is still looked up, and its result is
  // cached below.
  EXPECT_EQ(entry(1, locked), "Me|Mine|1");
  EXPECT_EQ(cached(shared), "identified|A feat. B|Real Song|2004|1");
  EXPECT_EQ(cached(locked), "identified|C|Other|1999|1");
  // Both decks are told once, for the file whose entries changed.
  EXPECT_EQ(sink_->named("deck-playlist-updated"), (std::vector<json>{0, 1}));
  // One event opens the pass, each track then has one before and one after its work, and a last
  // one closes the pass. The second event of a track is the one that raises "done" and
  // "identified".
  const std::vector<json> expected = {progress("running", 0, 2, 0),          progress("running", 0, 2, 0, "shared.wav"),
                                      progress("running", 1, 2, 1, "shared.wav"), progress("running", 1, 2, 1, "locked.wav"),
                                      progress("running", 2, 2, 2, "locked.wav"), progress("done", 2, 2, 2)};
  EXPECT_EQ(sink_->progress(), expected);
  EXPECT_FALSE(state_->running.load());
  // The second recording waited out the spacing; the decoded audio also fed the analysis.
  EXPECT_EQ(waits_.slept, (std::vector<std::chrono::milliseconds>{1100ms}));
  // Both files count here, the locked one included, since its audio was decoded as well.
  EXPECT_EQ(conn_.query_int64("SELECT COUNT(*) FROM track_analysis WHERE analysis_version >= 2")->value_or(0), 2);
}

TEST_F(IdentifyPassTest, NamesAreWrittenOnlyWhenArtistAndTitleAreBothThere) {
  const fs::path no_title = make_track(dir_.path(), "no-title.wav", 300);
  const fs::path no_artist = make_track(dir_.path(), "no-artist.wav", 350);
  const fs::path blank_title = make_track(dir_.path(), "blank-title.wav", 400);
  add_entry(0, no_title, 0, "keep 1");
  add_entry(0, no_artist, 1, "keep 2");
  add_entry(0, blank_title, 2, "keep 3");
  // A null argument leaves the field out of the recording, which is a different case from a field
  // that is there but empty. The recording carries no id, and the cached year stays absent.
  auto bare = [](const std::string& id, json title, json artists) {
    json rec = json::object();
    if (!title.is_null()) rec["title"] = title;
    if (!artists.is_null()) rec["artists"] = artists;
    return json_answer(200, acoustid_ok(json::array({acoustid_result(id, 0.9, json::array({rec}))})));
  };
  fakes_.lookup_answers({bare("1", "", json::array({{{"name", "A"}}})), bare("2", "T", nullptr),
                         bare("3", "  ", json::array({{{"name", "A"}}}))});

  run_pass();

  // The lock must stay at 0 along with the old title: an entry that took no names is not locked.
  EXPECT_EQ(entry(0, no_title), "|keep 1|0");
  EXPECT_EQ(entry(0, no_artist), "|keep 2|0");
  EXPECT_EQ(entry(0, blank_title), "|keep 3|0");
  // The cache keeps what the service said, unusable for a deck or not. The blank title is stored
  // with its two spaces, untrimmed.
  EXPECT_EQ(cached(no_title), "identified|A||-|1");
  EXPECT_EQ(cached(no_artist), "identified|-|T|-|1");
  EXPECT_EQ(cached(blank_title), "identified|A|  |-|1");
  EXPECT_TRUE(sink_->named("deck-playlist-updated").empty());
  // These tracks count as identified although no deck entry changed, because the count follows the
  // outcome of the lookup and not the writes.
  EXPECT_EQ(sink_->progress().back(), progress("done", 3, 3, 3));
}

TEST_F(IdentifyPassTest, AFailedTrackIsCachedAsAnErrorAndThePassGoesOn) {
  const fs::path not_audio = dir_.path() / "not-audio.wav";
  // The stream is a temporary that closes at the end of this statement, so the text is on disk
  // before the pass reads it.
  std::ofstream(not_audio) << "no sound here";
  const fs::path garbled = make_track(dir_.path(), "garbled.wav", 440);
  const fs::path unknown_recording = make_track(dir_.path(), "unknown.wav", 660);
  add_entry(0, not_audio, 0, "a");
  add_entry(0, garbled, 1, "b");
  add_entry(0, unknown_recording, 2, "c");
  // Two answers serve three files. The first file cannot be decoded and never asks the service, so
  // the page that is not JSON goes to the second file and the match to the third.
  fakes_.lookup_answers({text_answer(200, "<html>not json</html>"),
                         json_answer(200, acoustid_ok(json::array({acoustid_result("u", 0.7)})))});
  fakes_.recording_answers("mbid-u", {json_answer(404, {{"error", "Not Found"}})});

  run_pass();

  EXPECT_EQ(cached(not_audio), "error|-|-|-|0");
  // This file did get as far as a lookup, yet its error row holds no fingerprint either.
  EXPECT_EQ(cached(garbled), "error|-|-|-|0");
  // MusicBrainz could not serve the recording: AcoustID's names stand, without a year.
  EXPECT_EQ(cached(unknown_recording), "identified|Artist u|Title u|-|1");
  EXPECT_EQ(entry(0, unknown_recording), "Artist u|Title u|1");
  // Failed tracks count as done but not as identified, and the "error" field stays null because
  // the pass itself did not fail.
  EXPECT_EQ(sink_->progress().back(), progress("done", 3, 3, 1));
  // Error rows are looked at again by the next pass; the identified one is not.
  EXPECT_EQ(candidate_names(), (std::vector<std::string>{"not-audio.wav", "garbled.wav"}));
}

TEST_F(IdentifyPassTest, CachedOutcomesAreSkippedUntilTheFileChanges) {
  std::vector<fs::path> files;
  for (const char* name : {"identified.wav", "no-match.wav", "error.wav", "new.wav"}) {
    files.push_back(dir_.path() / name);
    // Plain text will do for these files, as this test only lists candidates and decodes nothing.
    std::ofstream(files.back()) << name;
    add_entry(0, files.back(), static_cast<int>(files.size()), name);
  }
  // An entry whose file does not exist is in neither list below.
  add_entry(1, dir_.path() / "missing.wav", 0, "gone");
  // The first three files get a cache row stamped with their present size and time. The last has
  // no row, which makes it new.
  for (size_t i = 0; i < 3; ++i) {
    auto stamp = catalog::stat_file_stamp(files[i].string());
    auto stmt = conn_.prepare("INSERT INTO track_id (filepath, file_size, mtime, status) VALUES (?1, ?2, ?3, ?4)");
    stmt->bind(1, files[i].string()).bind(2, stamp->file_size).bind(3, stamp->mtime);
    stmt->bind(4, std::vector<std::string>{"identified", "no_match", "error"}[i]);
    ASSERT_TRUE(stmt->run().ok());
  }
  EXPECT_EQ(candidate_names(), (std::vector<std::string>{"error.wav", "new.wav"}));
  // Only the time moves and the size stays the same. That alone makes the cached outcome stale and
  // brings the identified file back, in its deck order.
  fs::last_write_time(files[0], fs::last_write_time(files[0]) + 10s);
  EXPECT_EQ(candidate_names(), (std::vector<std::string>{"identified.wav", "error.wav", "new.wav"}));

  // A key of nothing but blanks is refused like an empty one.
  for (const char* key : {"", "  \t"}) {
    ASSERT_TRUE(secrets_->write(kAcoustidKeySetting, key).ok());
    auto refused = list_identify_candidates(db_path_, *secrets_);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "AcoustID API key is not configured — add it in Settings");
  }
}

TEST_F(IdentifyPassTest, TheKeyComesFromTheKeyringAndACopyLeftInTheClearMovesThere) {
  // The store filled by the setup is swapped for an empty one, so the key can only come from the
  // settings row written next.
  secrets_ = make_memory_secret_store();
  ASSERT_TRUE(conn_.exec("INSERT INTO app_settings (key, value) VALUES ('acoustid_client_key', ' old key ')").ok());
  auto listed = list_identify_candidates(db_path_, *secrets_);
  ASSERT_TRUE(listed.ok()) << listed.error();
  // The spaces around the key survive the move: it is neither trimmed in the answer nor in the
  // store.
  EXPECT_EQ(listed->key, " old key ");
  EXPECT_EQ(*secrets_->read(kAcoustidKeySetting), std::optional<std::string>(" old key "));
  // The row has to be gone after the move, or a readable copy of the key would remain in the
  // catalog.
  EXPECT_EQ(conn_.query_int64("SELECT COUNT(*) FROM app_settings WHERE key = 'acoustid_client_key'")->value_or(-1), 0);
}

TEST_F(IdentifyPassTest, ACancelEndsThePassAfterTheTrackInHand) {
  struct Case {
    int cancel_in;  // 1-based track during which the cancel comes
    std::string phase;
    uint32_t done;
  };
  // A cancel during track 3 of 5 lets that track finish and stops there. A cancel during track 5
  // leaves nothing to skip, so the pass ends as "done".
  const Case cases[] = {{3, "cancelled", 3}, {5, "done", 5}};
  std::vector<fs::path> files;
  for (int i = 0; i < 5; ++i) {
    files.push_back(make_track(dir_.path(), "t" + std::to_string(i + 1) + ".wav", 300 + 70 * i));
    add_entry(0, files.back(), i, "t");
  }
  for (const Case& c : cases) {
    // The first case leaves cached outcomes behind. Without this, its "no_match" files would be
    // skipped and the second case would not see five tracks.
    ASSERT_TRUE(conn_.exec("DELETE FROM track_id").ok());
    // Forgets the requests of the previous case, since the count checked below is that of one run.
    // The answer is then set again.
    fakes_.acoustid.reset();
    fakes_.lookup_answers({json_answer(200, acoustid_ok(json::array()))});
    const std::string during = "t" + std::to_string(c.cancel_in) + ".wav";
    // The event that opens the track: the cancel comes while it is in hand.
    sink_->set_hook([this, during, c](std::string_view, const json& p) {
      // Both events of a track name it, so the count tells them apart: for track 3 the opening one
      // has 2 done and the closing one 3.
      if (p["current"] == during && p["done"] == c.cancel_in - 1) state_->cancel.store(true);
    });
    // The hook of the previous case left this flag raised.
    state_->cancel.store(false);
    run_pass();
    EXPECT_EQ(sink_->progress().back(), progress(c.phase, c.done, 5, 0)) << c.cancel_in;
    EXPECT_EQ(fakes_.acoustid.requests_to("POST", "/v2/lookup").size(), c.done) << c.cancel_in;
  }
}

TEST_F(IdentifyPassTest, AnExceptionInATrackStillEndsThePassAndLetsTheNextOneIn) {
  const fs::path track = make_track(dir_.path(), "boom.wav", 500);
  add_entry(0, track, 0, "boom");
  bool thrown = false;
  sink_->set_hook([&thrown](std::string_view, const json& p) {
    // The first event names no track, so the throw waits for one that does. It happens once only,
    // or the closing event could not be delivered either.
    if (!thrown && p["current"].is_string()) {
      thrown = true;
      throw std::runtime_error("the window went away");
    }
  });

  run_pass();

  // A running flag left raised would make the start command refuse each later pass.
  EXPECT_FALSE(state_->running.load());
  // The track did not finish, so "done" stays at 0 of 1. The phase is still "done", and only the
  // error text shows that the pass broke off.
  EXPECT_EQ(sink_->progress().back(), progress("done", 0, 1, 0, nullptr, "the pass stopped: the window went away"));
}

// The commands through the program's own dispatcher, on a program set up in this process.
class IdentifyCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AppOptions options;
    options.events = events_;
    options.secrets = make_memory_secret_store();
    app_ = App::create(std::move(options));
    SetupOptions setup_options;
    setup_options.data_dir = dir_.path() / "data";
    const auto services = fakes_.services();
    setup_options.acoustid_base = services.acoustid_base;
    setup_options.musicbrainz_base = services.musicbrainz_base;
    setup_options.identify_ca = services.ca_file;
    ASSERT_TRUE(setup(*app_, setup_options).ok());
  }
  // Polls for the end of a pass started by command, for 6000 rounds of 10 ms or about a minute,
  // then gives a null that matches no expected event. It returns the first closing event on
  // record, so it serves one pass per test.
  json finished() {
    for (int i = 0; i < 6000; ++i) {
      for (const auto& e : events_->events())
        if (e.name == "identify-progress" && json::parse(e.payload_json)["phase"] != "running")
          return json::parse(e.payload_json);
      std::this_thread::sleep_for(10ms);
    }
    return nullptr;
  }

  TempDir dir_{"identify-commands"};
  FakeLookupServices fakes_;
  std::shared_ptr<RecordingEventSink> events_ = std::make_shared<RecordingEventSink>();
  std::shared_ptr<App> app_;
};

TEST_F(IdentifyCommandsTest, AStartNeedsTheKeyAndRunsOnePassAtATime) {
  EXPECT_EQ(call_error(*app_, "identify_tracks_start"), "AcoustID API key is not configured — add it in Settings");
  auto state = app_->states().get<IdentifyState>();
  // The refused start must not leave the flag raised, or adding the key would not help.
  EXPECT_FALSE(state->running.load());

  call_ok(*app_, "set_app_setting", {{"key", "acoustid_client_key"}, {"value", "k"}});
  // The flag is raised by hand to stand for a pass under way. The refused start leaves it as it
  // was, so the test lowers it again before the real start.
  state->running.store(true);
  EXPECT_EQ(call_error(*app_, "identify_tracks_start"), "Track identification is already running");
  EXPECT_TRUE(state->running.load());
  state->running.store(false);

  // The answer is the number of tracks to work on. With empty decks it is 0, and a closing event
  // still comes.
  EXPECT_EQ(call_ok(*app_, "identify_tracks_start"), 0);
  EXPECT_EQ(finished(), progress("done", 0, 0, 0));
  // Cancelling is accepted when no pass is running, and the flag then stays raised.
  EXPECT_EQ(call_ok(*app_, "identify_tracks_cancel"), nullptr);
  EXPECT_TRUE(state->cancel.load());
}

TEST_F(IdentifyCommandsTest, APassFromTheCommandNamesTheDeckEntry) {
  call_ok(*app_, "set_app_setting", {{"key", "acoustid_client_key"}, {"value", "k"}});
  const fs::path track = make_track(dir_.path(), "deck.wav", 440);
  call_ok(*app_, "dj_add_deck_track",
          {{"deck", 0}, {"track", {{"filepath", track.string()}, {"artist", ""}, {"title", "deck"}, {"format", "wav"}}}});
  // The answers must be in place before the start command, because the pass goes on by itself once
  // that has returned.
  fakes_.lookup_answers({json_answer(200, acoustid_ok(json::array({acoustid_result("d", 0.95)})))});
  fakes_.recording_answers("mbid-d", {json_answer(200, mb_recording("Found", {{"Singer", ""}}, "2010"))});

  EXPECT_EQ(call_ok(*app_, "identify_tracks_start"), 1);
  EXPECT_EQ(finished(), progress("done", 1, 1, 1));
  const json list = call_ok(*app_, "dj_get_deck_playlist", {{"deck", 0}});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["artist"], "Singer");
  EXPECT_EQ(list[0]["title"], "Found");
  EXPECT_EQ(FakeStemService::header(fakes_.acoustid.requests_to("POST", "/v2/lookup")[0], "User-Agent"),
            "Tunevane/1.30.0 (https://tunevane.org)");
}

}  // namespace
}  // namespace tunevane::app::testing
