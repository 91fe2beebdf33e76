// A show that comes back after a crash: the real program (tunevane-harness) chooses the
// night's gig, plays Fran's turn and is killed outright in the middle of it; the desktop
// program then starts on the same data folder, its main window says which turn was
// interrupted and where, its Resume button plays the song on from there, and the gig is
// the one the window shows selected and whose songs are refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "catalog/sqlite.hpp"
#include "harness_process.hpp"
#include "host-app/app_settings.hpp"
#include "lsan_suppressions.hpp"
#include "shell_fixture.hpp"

namespace tunevane::e2e {
namespace {

namespace fs = std::filesystem;

// Long enough to outlast both the stretch sung before the kill, at least 3 s, and the stretch
// played after Resume.
constexpr double kSongSecs = 30.0;

// One crash and one window serve the whole suite: the crash is staged in the suite's setup, and
// the tests then read what it left in the data folder. The first test uses up the offer to resume,
// the second clears the gig.
class CrashRecovery : public FileDeviceShellTest {
 protected:
  static void SetUpTestSuite() {
    // Set before the base setup is called, so that the crashed show is already in the data folder
    // when the desktop program starts on it.
    prepare_data_ = [](const fs::path& data) { crash_during_turn(data); };
    FileDeviceShellTest::SetUpTestSuite();
  }

  // Fran sings until the saved show holds her turn a few seconds in; then the program
  // is killed.
  static void crash_during_turn(const fs::path& data) {
    const fs::path library = data.parent_path() / "Karaoke";
    write_tone(library / "Cher - Believe.mp3", 440, kSongSecs, 48000);
    // Never sung, but it has to be in the library: the later refusal must come from the gig's
    // list, and the same request must succeed once the gig is cleared.
    write_tone(library / "ABBA - Waterloo.mp3", 330, 1.0, 48000);
    Harness harness(data);
    ASSERT_TRUE(harness.call("scan_library_cmd", {{"libraryPath", library.string()}}).contains("ok"));
    {
      // The block closes this second connection to the catalog before the harness is given its
      // next command.
      auto conn = catalog::Connection::open((data / "karaoke_catalog.db").string());
      ASSERT_TRUE(conn.ok()) << conn.error();
      // The key ends in the id that set_active_gig is given below, and the value is a list of
      // artist and title pairs.
      ASSERT_TRUE(app::write_setting(*conn, "gig_blocklist:g1", R"([["ABBA","Waterloo"]])").ok());
    }
    ASSERT_TRUE(harness.call("set_active_gig", {{"gigId", "g1"}, {"gigLabel", "Friday at Joe's"}}).contains("ok"));
    ASSERT_TRUE(harness.call("add_late_arrival_song_request", {{"singerName", "Fran"},
                                                               {"songFilepath", "Cher - Believe.mp3"},
                                                               {"songTitle", "Believe"},
                                                               {"songArtist", "Cher"}})
                    .contains("ok"));
    ASSERT_TRUE(harness.call("start_playing").contains("ok"));
    const fs::path session = data / "session_state.json";
    // A session file that is absent or half written parses to a discarded value, which is no
    // object, so the poll simply tries again. A turn without a position counts as 0 and also keeps
    // it waiting.
    ASSERT_TRUE(pump_until([&] {
      std::ifstream in(session);
      std::stringstream text;
      text << in.rdbuf();
      const json saved = json::parse(text.str(), nullptr, false);
      if (!saved.is_object() || !saved.contains("resumable_turn") || !saved["resumable_turn"].is_object()) return false;
      saved_position_ = saved["resumable_turn"].value("position_secs", 0.0);
      return saved_position_ >= 3.0;
    }, 60s)) << "the turn was never saved a few seconds in";
    harness.kill_now();
  }

  // Text that is not JSON gives a discarded value instead of throwing, so inside a poll it reads
  // as "not yet".
  static json value(const std::string& expression) {
    return json::parse(run_now("main", "return " + expression), nullptr, false);
  }

  // Static because the suite's setup fills it before any test object exists.
  inline static double saved_position_ = 0.0;
};

TEST_F(CrashRecovery, TheMainWindowOffersTheInterruptedTurnAndResumePlaysOnFromWhereItStopped) {
  // The fraction is dropped, not rounded, and the seconds are padded: 3.7 gives "0:03", 65.2 gives
  // "1:05".
  const int whole = static_cast<int>(saved_position_);
  const std::string at = std::to_string(whole / 60) + ":" + (whole % 60 < 10 ? "0" : "") + std::to_string(whole % 60);
  ASSERT_TRUE(pump_until([] { return value("document.getElementById('recovery')?.hidden") == false; }));
  EXPECT_EQ(value("document.getElementById('recovery-offer').textContent"),
            "The show was restored; Fran's turn was interrupted at " + at + ".");
  EXPECT_EQ(value("document.getElementById('recovery-resume').textContent"), "Resume at " + at);
  EXPECT_EQ(value("document.getElementById('recovery-start-over').textContent"), "Start over");

  run_now("main", "document.getElementById('recovery-resume').click(); return true");
  double position = -1;
  // The position is taken at the first poll that finds it past 1 s. A song begun again from its
  // start would then read just over 1, about 2 s or more short of the saved place, and fail the
  // check below.
  ASSERT_TRUE(pump_until([&] {
    const json info = call("main", "audio_get_info")["ok"];
    if (info["state"] != "playing" || info["position"].get<double>() <= 1.0) return false;
    position = info["position"].get<double>();
    return true;
  }));
  EXPECT_NEAR(position, saved_position_, 1.0) << "played on from the saved place";
  EXPECT_TRUE(pump_until([] { return value("document.getElementById('recovery').hidden") == true; }));
  EXPECT_TRUE(pump_until([] { return value("document.querySelector('#notices .notice-text')?.textContent") ==
                                     "Resumed: Fran \u2014 Believe"; }));
  // Once resumed, the offer does not come back.
  EXPECT_TRUE(call("main", "get_resumable_turn")["ok"].is_null());
  ASSERT_TRUE(call("main", "audio_stop").contains("ok"));
}

TEST_F(CrashRecovery, TheGigComesBackSelectedAndItsSongsStayBlockedUntilTheHostChangesIt) {
  run_now("main", "document.getElementById('tab-tonight').click(); return true");
  ASSERT_TRUE(pump_until([] { return value("document.getElementById('gig-now').textContent") == "Hosting: Friday at Joe's"; }))
      << value("document.getElementById('gig-now').textContent");
  ASSERT_TRUE(pump_until([] {
    return value("[...document.querySelectorAll('#blocked-songs .title')].map((e) => e.textContent)") == json{"Waterloo"};
  }));
  run_now("main", "document.getElementById('tonight-gig').scrollIntoView(); return true");
  screenshot(1280, 800, "gig-after-restart");
  // Sent twice unchanged, with only the gig cleared in between, so the gig alone accounts for the
  // different answers.
  const json waterloo = {{"singerName", "Fran"}, {"songFilepath", "ABBA - Waterloo.mp3"}, {"songTitle", "Waterloo"},
                         {"songArtist", "ABBA"}};
  EXPECT_EQ(call("main", "add_song_request", waterloo).value("err", ""),
            "\"ABBA - Waterloo\" is on this gig's blocked-song list and can't be added");

  run_now("main", "document.getElementById('gig-clear').click(); return true");
  // The click returns before the page has finished, so its text is awaited before the program is
  // asked.
  ASSERT_TRUE(pump_until([] { return value("document.getElementById('gig-now').textContent") == "No gig selected."; }));
  EXPECT_TRUE(call("main", "get_active_gig")["ok"].is_null());
  EXPECT_TRUE(call("main", "add_song_request", waterloo).contains("ok")) << "no gig, nothing blocked";
}

}  // namespace
}  // namespace tunevane::e2e
