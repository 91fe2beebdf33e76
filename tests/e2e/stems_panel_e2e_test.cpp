// The cloud stems panel in the real main window under Xvfb, with the stand-in stem
// service on 127.0.0.1 over TLS: the host signs in, queues a generated song, the worker
// uploads it, the job shows done, the host downloads it for review, previews it and adds
// it, and the song is then found in the catalog. The ALSA default device is the test's
// own and writes what it plays to a file.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "fake_stem_service.hpp"
#include "host-app/secret_store.hpp"
#include "lsan_suppressions.hpp"
#include "shell_fixture.hpp"
#include "zip_fixtures.hpp"

namespace tunevane::e2e {
namespace {

namespace fs = std::filesystem;
using app::testing::FakeStemService;
using app::testing::json_answer;

// Made when the app starts and deleted after the suite, so it is null outside that time. Each test
// checks it or relies on the start having run.
FakeStemService* fake = nullptr;

// Keys in memory, or, while a test says so, no keyring at all: every call then answers as
// the desktop's Secret Service does when nothing provides it.
class SwitchableKeyring final : public app::SecretStore {
 public:
  // Atomic, as the test changes it while the app may be reading keys on another thread.
  std::atomic<bool> missing{false};
  // The switch is looked at before the store, so keys written earlier are kept while the keyring
  // is missing and can be read again once it is back.
  Result<std::optional<std::string>> read(std::string_view key) override {
    if (missing) return Error{std::string(app::kNoKeyringText)};
    return keys_->read(key);
  }
  Result<void> write(std::string_view key, std::string_view value) override {
    if (missing) return Error{std::string(app::kNoKeyringText)};
    return keys_->write(key, value);
  }

 private:
  std::shared_ptr<app::SecretStore> keys_ = app::make_memory_secret_store();
};
// The app's options and the tests hold the same object, so setting missing here changes what the
// running app gets.
std::shared_ptr<SwitchableKeyring> keyring;

// The value itself is of no use: its initializer runs before main and puts the hook in place
// before the suite starts the app.
const bool kStartsWithTheFake = [] {
  ShellTest::adjust_start = [](app::AppOptions& options, app::SetupOptions& setup) {
    // The service is made inside the hook and not at load time, so it runs only when the app is
    // about to start and its address can go straight into the set-up.
    fake = new FakeStemService();
    keyring = std::make_shared<SwitchableKeyring>();
    options.secrets = keyring;
    setup.stem_service_base = fake->base();
    // The service speaks TLS with a certificate of its own, so the app is given the authority file
    // to check it against.
    setup.stem_service_ca = fake->ca_file();
  };
  return true;
}();

// Works the cloud panel in the main window and reads from the fake service which requests arrived.
// One app and one fake serve the whole suite. Most tests therefore begin by storing a key and by
// resetting and scripting the fake, so that answers and requests of an earlier test do not count.
class StemsPanel : public FileDeviceShellTest {
 protected:
  static void TearDownTestSuite() {
    // The base goes first, as the app may still talk to the service until it is stopped. The
    // pointer is then cleared so that it does not dangle.
    FileDeviceShellTest::TearDownTestSuite();
    delete fake;
    fake = nullptr;
  }
  static json value(const std::string& expression) {
    return json::parse(run_now("main", "return " + expression), nullptr, false);
  }
  // A missing element and an empty one both read as "", so a test that needs to know whether
  // something is there asks shows instead.
  static std::string text(const std::string& selector) {
    const json t = value("document.querySelector(" + json(selector).dump() + ")?.textContent ?? null");
    return t.is_string() ? t.get<std::string>() : "";
  }
  static void click(const std::string& selector) {
    // The selector passes through json, so quotes in it, as in li[data-job='job-1'], survive the
    // trip into the script. A selector that matches nothing makes the script throw.
    run_now("main", "document.querySelector(" + json(selector).dump() + ").click(); return true");
  }
  // Sets the value without firing an input event, so it suits fields that the page reads when a
  // button is pressed.
  static void type(const std::string& id, const std::string& text) {
    run_now("main", "document.getElementById(" + json(id).dump() + ").value = " + json(text).dump() + "; return true");
  }
  // The text of all notices together, used for searching and as the message of failed checks.
  static std::string notices() { return text("#notices"); }
  // True when the element exists and neither it nor an element around it carries the hidden
  // attribute. Hiding by style alone is not noticed.
  static bool shows(const std::string& selector) {
    return value("(() => { const e = document.querySelector(" + json(selector).dump() + ");"
                 " return !!e && !e.closest('[hidden]'); })()") == true;
  }
  // The page's own question, answered with its yes or its no button.
  static void answer_ask(bool yes) {
    // Waits for the dialog to open before the click and to close after it, so that a second
    // question straight afterwards is not confused with the first.
    ASSERT_TRUE(pump_until([] { return value("!!document.querySelector('dialog.ask[open]')") == true; }));
    click(yes ? "dialog.ask .ask-yes" : "dialog.ask .ask-no");
    ASSERT_TRUE(pump_until([] { return value("!!document.querySelector('dialog.ask[open]')") == false; }));
  }
};

// Everything hangs on one job id, job-1: the fake's answers, the row in the panel and the package
// that ends up in the library.
TEST_F(StemsPanel, ASongGoesToTheCloudAndComesBackIntoTheLibrary) {
  ASSERT_NE(fake, nullptr);
  const fs::path library = data_->path() / "Karaoke";
  fs::create_directories(library);
  // Scanning the empty folder tells the app where the library is. The package added at the end is
  // looked for beneath it.
  ASSERT_TRUE(call("main", "scan_library_cmd", {{"libraryPath", library.string()}}).contains("ok"));
  const fs::path song = data_->path() / "tone.wav";
  // sox writes one second of a sine tone, so the upload is a real audio file. The command's exit
  // code must be 0, which also shows that the tool is installed.
  ASSERT_EQ(std::system(("sox -n -r 44100 -c 2 '" + song.string() + "' synth 1 sine 440 2>/dev/null").c_str()), 0);
  const fs::path served = data_->path() / "served.zip";
  const std::string mp3 = (data_->path() / "tone.mp3").string();
  ASSERT_EQ(std::system(("ffmpeg -nostdin -y -loglevel error -f lavfi -i sine=f=440:d=2 '" + mp3 + "'").c_str()), 0);
  // The graphics are 300 packets of 24 bytes, 7200 bytes or one second of CD+G, beside two seconds
  // of audio. The preview check below knows the package by that short graphics length.
  app::testing::make_zip(served, {{"Song.cdg", std::string(24 * 300, '\0')}, {"Song.mp3", app::testing::read_file(mp3)}});
  const json track = {{"id", "job-1"}, {"status", "done"}, {"artist", "Ann"}, {"title", "Song"}};
  // The list calls the job done from the start: no progress is played out, and the panel has the
  // state as soon as it asks for the tracks.
  fake->script({{"POST /api/auth/login", {json_answer(200, {{"user", {{"api_key", "the-key"}}}})}},
                {"GET /api/tracks", {json_answer(200, {{"tracks", json::array({track})}})}},
                {"POST /api/jobs", {json_answer(201, {{"id", "job-1"}})}},
                {"GET /api/jobs/job-1", {json_answer(200, {{"output_key", "jobs/job-1/out.zip"}})}},
                {"POST /api/retitle", {{{"status", 200}, {"echo", true}}}}});
  // The package itself, as base64 through Python (the fake serves what it is given).
  const std::string b64 = app::testing::python("import base64,sys\nprint(base64.b64encode(open(sys.argv[1],\"rb\").read()).decode(),end=\"\")",
                                               {served.string()});
  // This adds one route to those scripted above, which are still needed for the sign-in and the
  // upload.
  fake->script({{"GET /api/jobs/job-1/download", {{{"status", 200}, {"body_b64", b64}}}}});

  click("#tab-stems");
  // The sign-in button may not be on the page right after the tab is clicked, so typing waits
  // until it is.
  ASSERT_TRUE(pump_until([] { return !value("document.getElementById('stems-sign-in')").is_null(); }, 60s));
  type("stems-email", "host@example.com");
  type("stems-password", "secret");
  click("#stems-sign-in");
  ASSERT_TRUE(pump_until([] { return text("#stems-account") == "Signed in as host@example.com"; })) << notices();
  // The password does not stay in the page once the host is signed in.
  EXPECT_EQ(value("document.getElementById('stems-password').value"), "");

  type("stems-path", song.string());
  type("stems-artist", "Ann");
  type("stems-title", "Song");
  click("#stems-queue-add");
  // The request has to be seen first. The queue also says "Nothing waiting to upload" when it has
  // had no song at all, so that text alone would prove nothing.
  ASSERT_TRUE(pump_until([] { return !fake->requests_to("POST", "/api/jobs").empty(); }, 60s)) << notices();
  ASSERT_TRUE(pump_until([] { return text("#stems-queue-state") == "Nothing waiting to upload"; }, 60s))
      << text("#stems-queue-state") << " " << text("#stems-last-error") << " "
      << call("main", "qb_queue_list").dump();
  // The key comes from the login answer, where api_key is "the-key", and travels as a bearer
  // token.
  EXPECT_EQ(FakeStemService::header(fake->requests_to("POST", "/api/jobs")[0], "Authorization"), "Bearer the-key");

  click("#stems-refresh");
  ASSERT_TRUE(pump_until([] { return text("li[data-job='job-1'] .stems-status") == "done"; }, 60s)) << notices();
  // The panel puts a catalog number before artist and title. The same number begins the name of
  // the file in the library further down.
  EXPECT_EQ(text("li[data-job='job-1'] .stems-title"), "QB-0001 Ann – Song");
  // Review downloads the package and holds it outside the library until the host adds it.
  click("li[data-job='job-1'] button[data-act='review']");
  ASSERT_TRUE(pump_until([] { return text("li[data-job='job-1'] .stems-place") == "waiting for review"; }, 60s))
      << notices();
  // The preview plays the package in the karaoke player outside the line: a turn on stage
  // is still on stage when the preview has ended, and nothing counts as sung.
  const fs::path tone = data_->path() / "Steady Tone.mp3";
  write_tone(tone, 440, 60, 44100);
  add_song("Steady Tone", tone);
  ASSERT_EQ(call("main", "add_late_arrival_song_request",
                 {{"singerName", "Cy"}, {"songFilepath", tone.string()}, {"songTitle", "Steady Tone"}, {"songArtist", "Test Band"}})["err"],
            nullptr);
  ASSERT_EQ(call("main", "start_playing")["err"], nullptr);
  const json on_stage = call("main", "get_line_view")["ok"]["in_progress"];
  // The turn is compared with itself after the preview. Were it null here, that comparison would
  // hold without showing anything.
  ASSERT_FALSE(on_stage.is_null());
  // The listeners are in place before the preview is clicked, so no event is missed. The file flag
  // is set by a playing state with graphics between 0 and 5 seconds long, which fits the one
  // second of the package. An end counts only after that, so the end of something else is not
  // taken for the preview's.
  run_now("main", "const { listen } = await import('/bridge.js');"
                  "window.__preview = { file: false, ended: false, completed: 0 };"
                  "listen('song-completed', () => { window.__preview.completed += 1; });"
                  "listen('playback-info', (i) => {"
                  "  if (i.state === 'playing' && i.cdg_duration > 0 && i.cdg_duration < 5) window.__preview.file = true;"
                  "  if (window.__preview.file && i.is_finished) window.__preview.ended = true; });"
                  "return true");
  click("li[data-job='job-1'] button[data-act='preview']");
  // The flags stay set once raised, so a short state between two polls is still seen.
  ASSERT_TRUE(pump_until([] { return value("window.__preview.file") == true; }, 60s))
      << "the player reports the package playing " << notices();
  ASSERT_TRUE(pump_until([] { return value("window.__preview.ended") == true; }, 60s)) << "and its end";
  // A song-completed event would mark a song as sung, and the preview must not send one.
  EXPECT_EQ(value("window.__preview.completed"), 0);
  EXPECT_EQ(call("main", "get_line_view")["ok"]["in_progress"], on_stage) << "the turn on stage stays";
  EXPECT_EQ(call("main", "audio_get_info")["ok"]["song_completed"], false);
  // Listening changes nothing about the package: it still waits for the host's decision.
  EXPECT_EQ(text("li[data-job='job-1'] .stems-place"), "waiting for review");

  click("li[data-job='job-1'] button[data-act='add']");
  ASSERT_TRUE(pump_until([] { return text("li[data-job='job-1'] .stems-place") == "in the library"; }, 60s))
      << notices();
  // The file name is made of the catalog number, the artist and the title, in a folder of its own
  // inside the library.
  const fs::path added = library / "Quillbox" / "QB-0001 - Ann - Song.zip";
  ASSERT_TRUE(fs::exists(added));
  // The entries were Song.cdg and Song.mp3 in the package that was served. In the library they
  // carry the package's own name, with the graphics first.
  EXPECT_EQ(app::testing::zip_names(added),
            (std::vector<std::string>{"QB-0001 - Ann - Song.cdg", "QB-0001 - Ann - Song.mp3"}));

  // A scan of the library brings the new package into the catalog.
  ASSERT_TRUE(call("main", "scan_library_cmd", {{"libraryPath", library.string()}}).contains("ok"));
  // The catalog is polled, as a song may be found a little after the scan has answered. On failure
  // the message holds a search by artist, which shows whether the song is listed under other
  // words.
  ASSERT_TRUE(pump_until([] {
    const json page = call("main", "search_songs_cmd", {{"query", "Song"}, {"page", 1}, {"pageSize", 5}});
    return page.contains("ok") && !page["ok"]["songs"].empty();
  }, 60s)) << call("main", "search_songs_cmd", {{"query", "Ann"}, {"page", 1}, {"pageSize", 5}}).dump();
}

// What the service spoils reaches the host in the window: a damaged package is refused
// with nothing kept, and a title screen that could not be redrawn after a download the
// command waited for stays told once the download has answered.
TEST_F(StemsPanel, ADamagedPackageAndAFailedRetitleAreToldInTheWindow) {
  ASSERT_NE(fake, nullptr);
  // Storing the key directly takes the place of signing in, so no login answer has to be scripted.
  ASSERT_TRUE(call("main", "set_app_setting", {{"key", "quillbox_api_key"}, {"value", "the-key"}}).contains("ok"));
  ASSERT_TRUE(call("main", "qb_set_track_meta", {{"jobId", "job-d"}, {"artist", "Dee"}, {"title", "Tune"}}).contains("ok"));
  const std::string mp3 = (data_->path() / "tune.mp3").string();
  ASSERT_EQ(std::system(("ffmpeg -nostdin -y -loglevel error -f lavfi -i sine=f=220:d=2 '" + mp3 + "'").c_str()), 0);
  const fs::path served = data_->path() / "retitled.zip";
  app::testing::make_zip(served, {{"Tune.cdg", std::string(24 * 300, '\0')}, {"Tune.mp3", app::testing::read_file(mp3)}});
  const std::string b64 = app::testing::python(
      "import base64,sys\nprint(base64.b64encode(open(sys.argv[1],\"rb\").read()).decode(),end=\"\")", {served.string()});
  const json track = {{"id", "job-d"}, {"status", "done"}, {"artist", "Dee"}, {"title", "Tune"}};
  // The fake is shared, so answers and requests of earlier tests are dropped first. The reset has
  // to come before the new script.
  fake->reset();
  // The download route has two answers, used in turn: a web page first and the real package
  // second. The first also has status 200, so the damage shows in the body and not in the status.
  // The retitle route answers with 503.
  fake->script({{"GET /api/tracks", {json_answer(200, {{"tracks", json::array({track})}})}},
                {"GET /api/jobs/job-d", {json_answer(200, {{"output_key", "jobs/job-d/out.zip"}})}},
                {"GET /api/jobs/job-d/download", {{{"status", 200}, {"body", "<html>busy</html>"}},
                                                  {{"status", 200}, {"body_b64", b64}}}},
                {"POST /api/retitle", {{{"status", 503}, {"body", "the renderer is down"}}}}});

  click("#tab-stems");
  ASSERT_TRUE(pump_until([] { return text("li[data-job='job-d'] .stems-status") == "done"; }, 60s)) << notices();
  // The first request for a review gets the web page in place of a zip.
  click("li[data-job='job-d'] button[data-act='review']");
  ASSERT_TRUE(pump_until([] { return notices().find("The service sent a damaged package") != std::string::npos; }, 60s))
      << notices();
  // The local state has no entry for the job, so the failed download left no record that a later
  // try could stumble over.
  EXPECT_EQ(call("main", "qb_local_state")["ok"].count("job-d"), 0u) << "nothing kept of the damaged package";

  // The same button asks again and now gets the second answer, the whole package.
  click("li[data-job='job-d'] button[data-act='review']");
  ASSERT_TRUE(pump_until([] { return text("li[data-job='job-d'] .stems-place") == "waiting for review"; }, 60s))
      << notices();
  // The package is kept for review although its title screen could not be redrawn. The search
  // starts after the catalog number, which depends on how many numbers earlier tests used, and
  // takes in both the status and the body of the service's answer.
  EXPECT_NE(notices().find(" - Dee - Tune.zip could not be redrawn: retitle failed (HTTP 503): the renderer is down"),
            std::string::npos) << notices();
}

// A job's state, its review with corrected words rendered, a cancel that asks first, the
// account with its credits, and a stem listened to in the page's own player.
TEST_F(StemsPanel, AJobIsReviewedRenderedCancelledAndItsStemHeard) {
  ASSERT_NE(fake, nullptr);
  ASSERT_TRUE(call("main", "set_app_setting", {{"key", "quillbox_api_key"}, {"value", "the-key"}}).contains("ok"));
  const std::string mp3 = (data_->path() / "stem.mp3").string();
  ASSERT_EQ(std::system(("ffmpeg -nostdin -y -loglevel error -f lavfi -i sine=f=330:d=2 '" + mp3 + "'").c_str()), 0);
  const std::string stem_b64 = app::testing::python(
      "import base64,sys\nprint(base64.b64encode(open(sys.argv[1],\"rb\").read()).decode(),end=\"\")", {mp3});
  const json track = {{"id", "job-r"}, {"status", "review"}, {"artist", "Cy"}, {"title", "Tune"}};
  fake->reset();
  // The review answer holds two lines of words, one of them misspelled for the test to correct,
  // and a look that the page does not show being edited but must send back.
  fake->script({{"GET /api/tracks", {json_answer(200, {{"tracks", json::array({track})}})}},
                {"GET /api/jobs/job-r", {json_answer(200, {{"status", "review"}, {"progress", 100}})}},
                {"GET /api/jobs/job-r/review",
                 {json_answer(200, {{"artist", "Cy"}, {"title", "Tune"}, {"words", {"first line", "secnod line"}},
                                    {"look", {{"theme", "neon"}}}})}},
                {"POST /api/jobs/job-r/render", {json_answer(200, {{"status", "rendering"}})}},
                {"POST /api/jobs/job-r/cancel", {json_answer(200, {{"status", "cancelled"}})}},
                {"GET /api/account", {json_answer(200, {{"email", "host@example.com"}, {"credits", 12}})}},
                {"GET /api/auth/me", {json_answer(200, {{"user", {{"email", "host@example.com"}, {"verified", false}}}})}},
                {"POST /api/auth/resend-verification", {json_answer(200, {{"sent", true}})}},
                {"GET /api/jobs/job-r/stems/vocals", {{{"status", 200}, {"body_b64", stem_b64}}}}});

  click("#tab-stems");
  ASSERT_TRUE(pump_until([] { return text("li[data-job='job-r'] .stems-status") == "review"; }, 60s)) << notices();
  click("li[data-job='job-r'] button[data-act='job']");
  // The row now shows the job's own answer in place of the state from the list. progress comes
  // before status because json objects keep their keys sorted, whatever order the script wrote
  // them in.
  ASSERT_TRUE(pump_until([] { return text("li[data-job='job-r'] .stems-status") == "progress: 100 · status: review"; }))
      << text("li[data-job='job-r'] .stems-status") << notices();

  click("li[data-job='job-r'] button[data-act='review-words']");
  ASSERT_TRUE(pump_until([] { return shows("#stems-review-form"); })) << notices();
  // The array of words is shown as text with one entry to a line. The render below splits it at
  // the line breaks again.
  EXPECT_EQ(value("document.getElementById('stems-review-words').value"), "first line\nsecnod line");
  type("stems-review-words", "first line\nsecond line");
  click("#stems-review-render");
  answer_ask(true);
  ASSERT_TRUE(pump_until([] { return text("#stems-review-status").find("is being rendered") != std::string::npos; }))
      << text("#stems-review-status") << notices();
  const json rendered = fake->requests_to("POST", "/api/jobs/job-r/render");
  // Exactly one request: the question answered with yes must not send the render twice.
  ASSERT_EQ(rendered.size(), 1u);
  // Both sides are compared as parsed JSON, so the order of the keys does not matter. The
  // corrected line has replaced the old one, the look is unchanged, and options not chosen are
  // sent as false or null and not left out.
  EXPECT_EQ(json::parse(FakeStemService::body(rendered[0])),
            (json{{"artist", "Cy"}, {"title", "Tune"}, {"words", {"first line", "second line"}}, {"look", {{"theme", "neon"}}},
                  {"render_video", false}, {"bg_image_base64", nullptr}, {"logo_image_base64", nullptr}}));
  // The form goes away once the render is accepted, so the same words are not sent again by
  // mistake.
  EXPECT_FALSE(shows("#stems-review-form"));

  // A cancel asks first; keeping the job sends nothing.
  click("li[data-job='job-r'] button[data-act='cancel']");
  // After a no the dialog is closed and the service has had no cancel request. The second click
  // below asks the question afresh.
  answer_ask(false);
  EXPECT_TRUE(fake->requests_to("POST", "/api/jobs/job-r/cancel").empty());
  click("li[data-job='job-r'] button[data-act='cancel']");
  answer_ask(true);
  // The request is looked for first and the notice after it, so a failure tells whether the call
  // or its report went wrong.
  ASSERT_TRUE(pump_until([] { return !fake->requests_to("POST", "/api/jobs/job-r/cancel").empty(); }));
  ASSERT_TRUE(pump_until([] { return notices().find("is cancelled") != std::string::npos; })) << notices();

  click("#stems-account-show");
  // Two calls fill this part: the account route gives credits and email, the other gives the user,
  // shown below with whether the address is verified. Again the fields come in sorted order.
  ASSERT_TRUE(pump_until([] { return text("#stems-account-record") == "credits: 12 · email: host@example.com"; }))
      << text("#stems-account-info") << notices();
  EXPECT_EQ(text("#stems-me"), "email: host@example.com · verified: false");
  click("#stems-resend");
  ASSERT_TRUE(pump_until([] { return !fake->requests_to("POST", "/api/auth/resend-verification").empty(); }));
  // Asking for the verification mail again is done as the signed-in user, so it carries the key as
  // well.
  EXPECT_EQ(FakeStemService::header(fake->requests_to("POST", "/api/auth/resend-verification")[0], "Authorization"),
            "Bearer the-key");

  // The stem plays in the page from the program's own folder, never held in the page whole.
  run_now("main", "document.querySelector(\"li[data-job='job-r'] select[data-act='stem']\").value = 'vocals'; return true");
  click("li[data-job='job-r'] button[data-act='listen']");
  // The tone is two seconds long. Until the player has read the file its duration is NaN, which is
  // not greater than 1.5, so the poll goes on until the audio is really loaded.
  ASSERT_TRUE(pump_until([] { return value("document.getElementById('stems-player').duration > 1.5") == true; }, 60s))
      << text("#stems-listen-text") << " " << notices() << " "
      << value("document.getElementById('stems-player').error?.message ?? 'no error'");
  EXPECT_EQ(text("#stems-listen-text"), "The vocals stem of Cy – Tune");
  // The address holds /stem/, which shows that the player is fed from a route and not from data
  // put into the page.
  EXPECT_TRUE(value("document.getElementById('stems-player').src").get<std::string>().find("/stem/") != std::string::npos);
}

// Send now uploads the song at once with its options, past the queue, and the list of
// tracks then shows the new job.
TEST_F(StemsPanel, ASongSentNowGoesPastTheQueue) {
  ASSERT_NE(fake, nullptr);
  ASSERT_TRUE(call("main", "set_app_setting", {{"key", "quillbox_api_key"}, {"value", "the-key"}}).contains("ok"));
  const fs::path song = data_->path() / "now.wav";
  ASSERT_EQ(std::system(("sox -n -r 44100 -c 2 '" + song.string() + "' synth 1 sine 330 2>/dev/null").c_str()), 0);
  fake->reset();
  // The track list answers twice: empty at first, then with job-n. The row can therefore appear
  // only if the panel asks for the list again after the upload.
  fake->script({{"GET /api/tracks", {json_answer(200, {{"tracks", json::array()}}),
                                     json_answer(200, {{"tracks", {{{"id", "job-n"}, {"status", "queued"}}}}})}},
                {"POST /api/jobs", {json_answer(201, {{"id", "job-n"}})}}});
  click("#tab-stems");
  // The first, empty answer must be used up before the song is sent. Otherwise the panel would get
  // it after the upload and the new job would not show.
  ASSERT_TRUE(pump_until([] { return !fake->requests_to("GET", "/api/tracks").empty(); }, 60s)) << notices();
  type("stems-path", song.string());
  type("stems-artist", "Eve");
  type("stems-title", "Now");
  // Switches on the high quality option, which is looked for in the request as quality=high.
  click("#stems-hq");
  click("#stems-upload-now");
  // The panel repeats the service's answer, here the id of the new job.
  ASSERT_TRUE(pump_until([] { return text("#stems-sent") == "Sent: id: job-n"; }, 60s)) << text("#stems-sent") << notices();
  const json sent = fake->requests_to("POST", "/api/jobs");
  ASSERT_EQ(sent.size(), 1u);
  // Artist and quality travel in the query string, so that is where they are looked for.
  const std::string query = sent[0]["query"].get<std::string>();
  EXPECT_NE(query.find("artist=Eve"), std::string::npos) << query;
  EXPECT_NE(query.find("quality=high"), std::string::npos) << query;
  // An empty queue together with the single request above shows that the song did not pass through
  // the queue.
  EXPECT_TRUE(call("main", "qb_queue_list")["ok"]["items"].empty());
  EXPECT_EQ(text("#stems-queue-state"), "Nothing waiting to upload");
  // Nothing here presses the refresh button: the panel fetched the list by itself after sending.
  ASSERT_TRUE(pump_until([] { return text("li[data-job='job-n'] .stems-status") == "queued"; })) << notices();
}

// Without a keyring the key fields of the panel and of Settings are disabled with words
// the host can act on; once one runs, the next look at either panel makes them usable.
TEST_F(StemsPanel, WithoutAKeyringTheKeyFieldsSayWhy) {
  // From here each read or write of a key fails, and the click makes the panel look at the keyring
  // again.
  keyring->missing = true;
  click("#tab-stems");
  ASSERT_TRUE(pump_until([] { return shows("#stems-keyring"); }, 60s)) << notices();
  EXPECT_TRUE(text("#stems-keyring").starts_with("No keyring is running")) << text("#stems-keyring");
  EXPECT_NE(text("#stems-keyring").find("gnome-keyring"), std::string::npos);
  // Signing in is disabled along with the key field, as the key it brings would have nowhere to be
  // kept.
  for (const char* id : {"stems-key", "stems-keep-key", "stems-sign-in", "stems-email"})
    EXPECT_EQ(value(std::string("document.getElementById('") + id + "').disabled"), true) << id;

  click("#tab-settings");
  // While the field is not on the page yet the expression gives undefined, which is not true, so
  // the wait covers the building of the panel too.
  ASSERT_TRUE(pump_until([] { return value("document.getElementById('setting-quillbox_api_key')?.disabled") == true; }, 60s))
      << notices();
  EXPECT_EQ(value("document.getElementById('setting-quillbox_api_key-save').disabled"), true);
  EXPECT_TRUE(text("#setting-quillbox_api_key-error").starts_with("No keyring is running"));
  // The other key of the Settings panel rests on the same store and is disabled with it.
  EXPECT_EQ(value("document.getElementById('setting-acoustid_client_key').disabled"), true);

  // Changing the switch tells the page nothing. Settings is open at this point, so clicking the
  // stems tab is a new look that finds the keyring back.
  keyring->missing = false;
  click("#tab-stems");
  ASSERT_TRUE(pump_until([] { return !shows("#stems-keyring"); }));
  EXPECT_EQ(value("document.getElementById('stems-key').disabled"), false);
  click("#tab-settings");
  // Settings has to be opened again as well: its fields were disabled on the last look and are
  // checked afresh on this one.
  ASSERT_TRUE(pump_until([] { return value("document.getElementById('setting-quillbox_api_key').disabled") == false; }));
  // The words of explanation go together with the lock, so no old error stays beside a field that
  // works.
  EXPECT_EQ(text("#setting-quillbox_api_key-error"), "");
}

}  // namespace
}  // namespace tunevane::e2e
