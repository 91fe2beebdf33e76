// The cloud stems panel in the real main window under Xvfb, with the stand-in stem
// service on 127.0.0.1 over TLS: the host signs in, queues a generated song, the worker
// uploads it, the job shows done, the host downloads it for review, previews it and adds
// it, and the song is then found in the catalog. The ALSA default device is the test's
// own and writes what it plays to a file.
#include <gtest/gtest.h>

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

FakeStemService* fake = nullptr;

const bool kStartsWithTheFake = [] {
  ShellTest::adjust_start = [](app::AppOptions& options, app::SetupOptions& setup) {
    fake = new FakeStemService();
    options.secrets = app::make_memory_secret_store();
    setup.stem_service_base = fake->base();
    setup.stem_service_ca = fake->ca_file();
  };
  return true;
}();

class StemsPanel : public FileDeviceShellTest {
 protected:
  static void TearDownTestSuite() {
    FileDeviceShellTest::TearDownTestSuite();
    delete fake;
    fake = nullptr;
  }
  static json value(const std::string& expression) {
    return json::parse(run_now("main", "return " + expression), nullptr, false);
  }
  static std::string text(const std::string& selector) {
    const json t = value("document.querySelector(" + json(selector).dump() + ")?.textContent ?? null");
    return t.is_string() ? t.get<std::string>() : "";
  }
  static void click(const std::string& selector) {
    run_now("main", "document.querySelector(" + json(selector).dump() + ").click(); return true");
  }
  static void type(const std::string& id, const std::string& text) {
    run_now("main", "document.getElementById(" + json(id).dump() + ").value = " + json(text).dump() + "; return true");
  }
  static std::string notices() { return text("#notices"); }
};

TEST_F(StemsPanel, ASongGoesToTheCloudAndComesBackIntoTheLibrary) {
  ASSERT_NE(fake, nullptr);
  const fs::path library = data_->path() / "Karaoke";
  fs::create_directories(library);
  ASSERT_TRUE(call("main", "scan_library_cmd", {{"libraryPath", library.string()}}).contains("ok"));
  const fs::path song = data_->path() / "tone.wav";
  ASSERT_EQ(std::system(("sox -n -r 44100 -c 2 '" + song.string() + "' synth 1 sine 440 2>/dev/null").c_str()), 0);
  const fs::path served = data_->path() / "served.zip";
  const std::string mp3 = (data_->path() / "tone.mp3").string();
  ASSERT_EQ(std::system(("ffmpeg -nostdin -y -loglevel error -f lavfi -i sine=f=440:d=2 '" + mp3 + "'").c_str()), 0);
  app::testing::make_zip(served, {{"Song.cdg", std::string(24 * 300, '\0')}, {"Song.mp3", app::testing::read_file(mp3)}});
  const json track = {{"id", "job-1"}, {"status", "done"}, {"artist", "Ann"}, {"title", "Song"}};
  fake->script({{"POST /api/auth/login", {json_answer(200, {{"user", {{"api_key", "the-key"}}}})}},
                {"GET /api/tracks", {json_answer(200, {{"tracks", json::array({track})}})}},
                {"POST /api/jobs", {json_answer(201, {{"id", "job-1"}})}},
                {"GET /api/jobs/job-1", {json_answer(200, {{"output_key", "jobs/job-1/out.zip"}})}},
                {"POST /api/retitle", {{{"status", 200}, {"echo", true}}}}});
  // The package itself, as base64 through Python (the fake serves what it is given).
  const std::string b64 = app::testing::python("import base64,sys\nprint(base64.b64encode(open(sys.argv[1],\"rb\").read()).decode(),end=\"\")",
                                               {served.string()});
  fake->script({{"GET /api/jobs/job-1/download", {{{"status", 200}, {"body_b64", b64}}}}});

  click("#tab-stems");
  ASSERT_TRUE(pump_until([] { return !value("document.getElementById('stems-sign-in')").is_null(); }, 60s));
  type("stems-email", "host@example.com");
  type("stems-password", "secret");
  click("#stems-sign-in");
  ASSERT_TRUE(pump_until([] { return text("#stems-account") == "Signed in as host@example.com"; })) << notices();
  EXPECT_EQ(value("document.getElementById('stems-password').value"), "");

  type("stems-path", song.string());
  type("stems-artist", "Ann");
  type("stems-title", "Song");
  click("#stems-queue-add");
  ASSERT_TRUE(pump_until([] { return !fake->requests_to("POST", "/api/jobs").empty(); }, 60s)) << notices();
  ASSERT_TRUE(pump_until([] { return text("#stems-queue-state") == "Nothing waiting to upload"; }, 60s))
      << text("#stems-queue-state") << " " << text("#stems-last-error") << " "
      << call("main", "qb_queue_list").dump();
  EXPECT_EQ(FakeStemService::header(fake->requests_to("POST", "/api/jobs")[0], "Authorization"), "Bearer the-key");

  click("#stems-refresh");
  ASSERT_TRUE(pump_until([] { return text("li[data-job='job-1'] .stems-status") == "done"; }, 60s)) << notices();
  EXPECT_EQ(text("li[data-job='job-1'] .stems-title"), "QB-0001 Ann – Song");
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
  ASSERT_FALSE(on_stage.is_null());
  run_now("main", "const { listen } = await import('/bridge.js');"
                  "window.__preview = { file: false, ended: false, completed: 0 };"
                  "listen('song-completed', () => { window.__preview.completed += 1; });"
                  "listen('playback-info', (i) => {"
                  "  if (i.state === 'playing' && i.cdg_duration > 0 && i.cdg_duration < 5) window.__preview.file = true;"
                  "  if (window.__preview.file && i.is_finished) window.__preview.ended = true; });"
                  "return true");
  click("li[data-job='job-1'] button[data-act='preview']");
  ASSERT_TRUE(pump_until([] { return value("window.__preview.file") == true; }, 60s))
      << "the player reports the package playing " << notices();
  ASSERT_TRUE(pump_until([] { return value("window.__preview.ended") == true; }, 60s)) << "and its end";
  EXPECT_EQ(value("window.__preview.completed"), 0);
  EXPECT_EQ(call("main", "get_line_view")["ok"]["in_progress"], on_stage) << "the turn on stage stays";
  EXPECT_EQ(call("main", "audio_get_info")["ok"]["song_completed"], false);
  EXPECT_EQ(text("li[data-job='job-1'] .stems-place"), "waiting for review");

  click("li[data-job='job-1'] button[data-act='add']");
  ASSERT_TRUE(pump_until([] { return text("li[data-job='job-1'] .stems-place") == "in the library"; }, 60s))
      << notices();
  const fs::path added = library / "Quillbox" / "QB-0001 - Ann - Song.zip";
  ASSERT_TRUE(fs::exists(added));
  EXPECT_EQ(app::testing::zip_names(added),
            (std::vector<std::string>{"QB-0001 - Ann - Song.cdg", "QB-0001 - Ann - Song.mp3"}));

  // A scan of the library brings the new package into the catalog.
  ASSERT_TRUE(call("main", "scan_library_cmd", {{"libraryPath", library.string()}}).contains("ok"));
  ASSERT_TRUE(pump_until([] {
    const json page = call("main", "search_songs_cmd", {{"query", "Song"}, {"page", 1}, {"pageSize", 5}});
    return page.contains("ok") && !page["ok"]["songs"].empty();
  }, 60s)) << call("main", "search_songs_cmd", {{"query", "Ann"}, {"page", 1}, {"pageSize", 5}}).dump();
}

}  // namespace
}  // namespace tunevane::e2e
