// Track identification from the DJ library panel in the real main window under Xvfb,
// with stand-in AcoustID and MusicBrainz services on 127.0.0.1 over TLS: a generated
// track on deck A is identified from the panel, with the key entered in Settings, and
// its entry shows the names found; a cancel stops a pass after the track in hand.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "fake_lookup_services.hpp"
#include "host-app/secret_store.hpp"
#include "lsan_suppressions.hpp"
#include "shell_fixture.hpp"

namespace tunevane::e2e {
namespace {

namespace fs = std::filesystem;
using app::testing::FakeLookupServices;
using app::testing::json_answer;

FakeLookupServices* fakes = nullptr;

// The initializer of this constant runs before main, which puts the hook in place before the suite
// starts the app; the value itself carries nothing.
const bool kStartsWithTheFakes = [] {
  ShellTest::adjust_start = [](app::AppOptions& options, app::SetupOptions& setup) {
    fakes = new FakeLookupServices();
    // Keeps the key typed by the test in memory, away from the keyring of the session the tests
    // run in.
    options.secrets = app::make_memory_secret_store();
    const auto services = fakes->services();
    setup.acoustid_base = services.acoustid_base;
    setup.musicbrainz_base = services.musicbrainz_base;
    setup.identify_ca = services.ca_file;
  };
  return true;
}();

class IdentifyPanel : public ShellTest {
 protected:
  // The base class ends first, so the app is gone before the services it talks to are deleted.
  static void TearDownTestSuite() {
    ShellTest::TearDownTestSuite();
    delete fakes;
    fakes = nullptr;
  }
  // Text that is not JSON, such as an error, becomes a discarded value, which equals nothing a
  // wait compares it with, so pump_until keeps polling instead of throwing.
  static json value(const std::string& expression) {
    return json::parse(run_now("main", "return " + expression), nullptr, false);
  }
  // A missing element reads as an empty string, so callers can poll for text before the element
  // exists.
  static std::string text(const std::string& selector) {
    const json t = value("document.querySelector(" + json(selector).dump() + ")?.textContent ?? null");
    return t.is_string() ? t.get<std::string>() : "";
  }
  // The script's own result is dropped; its effect shows in the wait or check that follows.
  static void run(const std::string& script) { run_now("main", script + "; return true"); }
};

TEST_F(IdentifyPanel, ATrackOnDeckAIsIdentifiedFromThePanel) {
  ASSERT_NE(fakes, nullptr);
  const fs::path track = data_->path() / "unnamed-01.wav";
  // Five seconds with a different tone in each channel. The file has no title tag, so the deck
  // first shows its name, and the length returns as duration=5 in the lookup.
  ASSERT_EQ(std::system(("sox -n -r 22050 -c 2 '" + track.string() + "' synth 5 sine 440 sine 660 2>/dev/null").c_str()), 0);
  // The result made from "p" leads to the recording "mbid-p", whose answer is queued on the next
  // line; the two must agree for the names to be found.
  fakes->lookup_answers({json_answer(200, app::testing::acoustid_ok(json::array({app::testing::acoustid_result("p", 0.93)})))});
  // Each artist comes with the text that joins it to the next: "Panel", " & ", "Friend" and ""
  // give "Panel & Friend".
  fakes->recording_answers("mbid-p", {json_answer(200, app::testing::mb_recording("Found Song", {{"Panel", " & "}, {"Friend", ""}}, "2011-02-03"))});

  // The key goes in through Settings, as the host enters it.
  run("document.getElementById('tab-settings').click()");
  // The control may appear some time after the tab is clicked, and the scripts below would fail on
  // a missing element.
  ASSERT_TRUE(pump_until([] { return value("!!document.getElementById('setting-acoustid_client_key')") == true; }, 60s));
  run("document.getElementById('setting-acoustid_client_key').value = 'panel key'");
  run("document.getElementById('setting-acoustid_client_key-save').click()");
  // Searched for, not compared whole, since the notice area can hold other text around this
  // message.
  ASSERT_TRUE(pump_until([] { return text("#notices").find("AcoustID client key: saved.") != std::string::npos; }))
      << text("#notices");

  run("document.getElementById('tab-djlibrary').click()");
  ASSERT_TRUE(pump_until([] { return value("!!document.getElementById('identify-start')") == true; }, 60s));
  run("document.querySelector('#dj-deck-0 .track-path').value = " + json(track.string()).dump());
  run("document.querySelector('#dj-deck-0 button.add').click()");
  ASSERT_TRUE(pump_until([] { return text("#dj-deck-0 tbody tr .title") == "unnamed-01"; }));
  EXPECT_EQ(value("document.getElementById('identify-cancel').disabled"), true);

  run("document.getElementById('identify-start').click()");
  // Start does not begin the pass; it asks first, and the yes sets it going.
  ASSERT_TRUE(pump_until([] { return value("!!document.querySelector('dialog.ask[open] .ask-yes')") == true; }));
  run("document.querySelector('dialog.ask .ask-yes').click()");
  ASSERT_TRUE(pump_until([] { return text("#identify-status") == "Finished: 1 of 1 track identified."; }, 120s))
      << text("#identify-status") << " / " << text("#notices");
  // Waited for apart from the status, as the deck's row may be redrawn later than the status line.
  ASSERT_TRUE(pump_until([] { return text("#dj-deck-0 tbody tr .title") == "Found Song"; }))
      << text("#dj-deck-0 tbody tr .title");
  EXPECT_EQ(text("#dj-deck-0 tbody tr td:nth-child(2)"), "Panel & Friend");
  EXPECT_EQ(value("document.getElementById('identify-start').disabled"), false);
  EXPECT_EQ(value("document.getElementById('identify-progress').hidden"), true);
  const auto sent = fakes->acoustid.requests_to("POST", "/v2/lookup");
  ASSERT_EQ(sent.size(), 1u);
  // The space in the key arrives as %20, which shows the form encoding. The check stops at the
  // fingerprint because its value depends on the audio.
  EXPECT_TRUE(app::testing::FakeStemService::body(sent[0]).starts_with("client=panel%20key&duration=5&fingerprint="));
}

TEST_F(IdentifyPanel, CancelStopsThePassAfterTheTrackInHand) {
  ASSERT_NE(fakes, nullptr);
  // Sets the key by command, as the way through Settings has its own test; this one then does not
  // depend on that test having run.
  ASSERT_TRUE(call("main", "set_app_setting", {{"key", "acoustid_client_key"}, {"value", "k"}}).contains("ok"));
  run("document.getElementById('tab-djlibrary').click()");
  ASSERT_TRUE(pump_until([] { return value("!!document.getElementById('identify-start')") == true; }, 60s));
  for (const char* name : {"cancel-1.wav", "cancel-2.wav"}) {
    const fs::path track = data_->path() / name;
    ASSERT_EQ(std::system(("sox -n -r 22050 -c 2 '" + track.string() + "' synth 4 sine 300 2>/dev/null").c_str()), 0);
    run("document.querySelector('#dj-deck-1 .track-path').value = " + json(track.string()).dump());
    run("document.querySelector('#dj-deck-1 button.add').click()");
    // Each file must be on the deck before the next is added, which makes cancel-1 the track in
    // hand later on.
    ASSERT_TRUE(pump_until([&] { return text("#dj-deck-1 tbody").find(fs::path(name).stem().string()) != std::string::npos; }));
  }
  // The first lookup is held by the service until the cancel has been asked for.
  json held = json_answer(200, app::testing::acoustid_ok(json::array()));
  held["hold"] = true;
  // Clears the requests recorded so far, so the count of 1 below refers to this pass alone.
  fakes->acoustid.reset();
  // The second answer should stay unused. It is queued so that a pass that wrongly went on would
  // get a reply and show up in the request count.
  fakes->lookup_answers({held, json_answer(200, app::testing::acoustid_ok(json::array()))});

  run("document.getElementById('identify-start').click()");
  ASSERT_TRUE(pump_until([] { return value("!!document.querySelector('dialog.ask[open] .ask-yes')") == true; }));
  run("document.querySelector('dialog.ask .ask-yes').click()");
  ASSERT_TRUE(pump_until([] { return text("#identify-status").starts_with("Identifying cancel-1.wav: 0 of 2 done"); }, 60s))
      << text("#identify-status");
  // The status can name the track before its request has left. Waiting for the request makes sure
  // the cancel falls in the middle of a lookup.
  ASSERT_TRUE(pump_until([] { return fakes->acoustid.requests_to("POST", "/v2/lookup").size() == 1; }, 60s));
  EXPECT_EQ(value("document.getElementById('identify-start').disabled"), true);
  run("document.getElementById('identify-cancel').click()");
  ASSERT_TRUE(pump_until([] { return text("#identify-status") == "Stopping after the track in hand…"; }));
  // Must follow the check of the "Stopping" text, which shows while the lookup is still held;
  // without the release the pass could not finish its track.
  fakes->acoustid.release();
  // The held answer has an empty result list, so the first track counts as done but not as
  // identified.
  ASSERT_TRUE(pump_until([] { return text("#identify-status") == "Stopped after 1 of 2 tracks; 0 identified."; }, 60s))
      << text("#identify-status");
  // Still one request: the second track was not looked up after the cancel.
  EXPECT_EQ(fakes->acoustid.requests_to("POST", "/v2/lookup").size(), 1u);
  EXPECT_EQ(value("document.getElementById('identify-cancel').disabled"), true);
}

// A track whose lookup failed is shown with the reason, and one press looks that file
// alone up again; the table holds the cached outcome of every file of the decks.
TEST_F(IdentifyPanel, AFailedTrackSaysWhyAndIsLookedUpAgainAlone) {
  ASSERT_NE(fakes, nullptr);
  ASSERT_TRUE(call("main", "set_app_setting", {{"key", "acoustid_client_key"}, {"value", "k"}}).contains("ok"));
  const fs::path track = data_->path() / "retry-me.wav";
  ASSERT_EQ(std::system(("sox -n -r 22050 -c 2 '" + track.string() + "' synth 5 sine 550 2>/dev/null").c_str()), 0);
  fakes->acoustid.reset();
  // Answers are used in order: the pass gets the 500, the retry gets the match.
  fakes->lookup_answers({json_answer(500, json::object()),
                         json_answer(200, app::testing::acoustid_ok(json::array({app::testing::acoustid_result("r", 0.9)})))});
  fakes->recording_answers("mbid-r", {json_answer(200, app::testing::mb_recording("Second Try", {{"Retry Band", ""}}, "1999"))});

  run("document.getElementById('tab-djlibrary').click()");
  ASSERT_TRUE(pump_until([] { return value("!!document.getElementById('identify-start')") == true; }, 60s));
  run("document.querySelector('#dj-deck-0 .track-path').value = " + json(track.string()).dump());
  run("document.querySelector('#dj-deck-0 button.add').click()");
  // The row is found by its path, since the table lists the other files of the decks too; dumping
  // the path puts it in the quotes the attribute selector needs.
  const std::string row = "#identify-results tr[data-filepath=" + json(track.string()).dump() + "]";
  ASSERT_TRUE(pump_until([&] { return text(row + " .state") == "not looked up yet"; })) << text("#identify-results");

  run("document.getElementById('identify-start').click()");
  ASSERT_TRUE(pump_until([] { return value("!!document.querySelector('dialog.ask[open] .ask-yes')") == true; }));
  run("document.querySelector('dialog.ask .ask-yes').click()");
  ASSERT_TRUE(pump_until([&] { return text(row + " .state") == "failed"; }, 120s))
      << text("#identify-results") << " / " << text("#identify-status");
  // The same cell that shows the names of an identified track shows the reason of a failed one.
  EXPECT_EQ(text(row + " .found"), "AcoustID lookup: API error: HTTP 500 from server");
  EXPECT_NE(text("#identify-results-summary").find("1 failed"), std::string::npos) << text("#identify-results-summary");

  // The selector already holds quotes around the path, so it is dumped once more to escape them
  // inside the script. No question follows this click, unlike a full pass.
  run("document.querySelector(" + json(row + " button.retry").dump() + ").click()");
  ASSERT_TRUE(pump_until([&] { return text(row + " .state") == "identified"; }, 120s))
      << text("#identify-results") << " / " << text("#identify-status") << " / " << text("#notices");
  // Built from the recording's artist, title and year, here from the date "1999".
  EXPECT_EQ(text(row + " .found"), "Retry Band – Second Try (1999)");
  // One failed lookup and one retry make two; another file looked up along the way would raise the
  // count.
  EXPECT_EQ(fakes->acoustid.requests_to("POST", "/v2/lookup").size(), 2u) << "the retry looked up that file alone";
  ASSERT_TRUE(pump_until([] { return text("#dj-deck-0 tbody").find("Second Try") != std::string::npos; }));
}

}  // namespace
}  // namespace tunevane::e2e
