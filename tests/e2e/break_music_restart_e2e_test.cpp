// Break music that outlives the program: the real program (tunevane-harness) plays a set
// into the DJ file device and is killed outright in the middle of a track; the desktop
// program then starts on the same data folder and the set plays on from that track's
// place, the DJ tab shows its plan and the Show screen what plays. Later, with the DJ
// engine stopped as a start leaves it, a song's end with "Crossfade into break music"
// starts the engine and the break music again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "break_music_fixture.hpp"
#include "harness_process.hpp"
#include "lsan_suppressions.hpp"

namespace tunevane::e2e {
namespace {

namespace fs = std::filesystem;

class BreakMusicRestart : public BreakMusicShellTest {
 protected:
  static void SetUpTestSuite() {
    prepare_data_ = [](const fs::path& data) {
      not_prepared_ = crash_during_break_music(data);
      restarted_at_ = std::chrono::steady_clock::now();
    };
    BreakMusicShellTest::SetUpTestSuite();
  }

  static json saved_break_music(const fs::path& data) {
    std::ifstream in(data / "session_state.json");
    std::stringstream text;
    text << in.rdbuf();
    const json saved = json::parse(text.str(), nullptr, false);
    return saved.is_object() && saved.contains("break_music") ? saved["break_music"] : json();
  }

  // The set plays until the saved show holds it a few seconds into a track; then the
  // program is killed. Answers what went wrong, or nothing: the test says it, since a
  // failure in the suite's set-up would only have the test skipped.
  static std::string crash_during_break_music(const fs::path& data) {
    const fs::path karaoke = data.parent_path() / "Karaoke";
    fs::create_directories(karaoke);
    const std::string cmd = "ffmpeg -nostdin -y -loglevel error -f lavfi -i sine=f=440:d=3:r=48000 -ac 2 -c:a libmp3lame '" +
                            (karaoke / "Cher - Believe.mp3").string() + "'";
    if (std::system(cmd.c_str()) != 0) return "the song was not made: " + cmd;
    if (!fs::exists(Harness::program())) return "the headless program is not built: " + Harness::program();
    Harness harness(data);
    for (const auto& [command, args] : {std::pair<const char*, json>{"scan_library_cmd", {{"libraryPath", karaoke.string()}}},
                                        {"dj_set_output_device", {{"device", "djout"}}}}) {
      if (const json answer = harness.call(command, args); !answer.contains("ok"))
        return std::string(command) + ": " + answer.dump();
    }
    tracks_ = put_break_playlist((data / "karaoke_catalog.db").string(), data.parent_path() / "breaks",
                                 {{"First", "Ann", 120, "8A", 120, 330}, {"Second", "Bob", 124, "8A", 120, 550},
                                  {"Third", "Cat", 90, "3B", 120, 880}},
                                 40);
    if (const json started = harness.call("flowgap_play"); started["ok"] != "Break music started (3 tracks)")
      return "flowgap_play: " + started.dump();
    const bool saved = pump_until([&] {
      const json s = saved_break_music(data);
      if (!s.is_object() || s["playing"] != true || s.value("position_secs", 0.0) < 3.0) return false;
      saved_ = s;
      return true;
    }, 60s);
    harness.kill_now();
    return saved ? "" : "the break music was never saved a few seconds in";
  }

  inline static std::vector<std::string> tracks_;
  inline static json saved_;
  inline static std::string not_prepared_;
  inline static std::chrono::steady_clock::time_point restarted_at_;
};

TEST_F(BreakMusicRestart, TheSetComesBackAndPlaysOnFromItsPlaceAndASongsEndStartsItAgain) {
  ASSERT_EQ(not_prepared_, "") << "the run killed during break music";
  const std::string track = saved_["tracks"][0];
  const double place = saved_["position_secs"];
  ASSERT_TRUE(pump_until([] { return call("main", "automix_get_status")["ok"]["running"] == true; }))
      << "the set did not play on";
  EXPECT_EQ(call("main", "automix_get_status")["ok"]["current_filepath"], track);
  ASSERT_TRUE(pump_until([] { return deck_playing(); }));
  const double at = position_of(track);
  EXPECT_GE(at, place - 0.05) << "the track went on from its place, not from its start";
  // Played on since the start, however slowly the windows came up, and no further.
  EXPECT_LT(at, place + std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted_at_).count() + 1.0);
  const std::size_t heard = played().size();
  ASSERT_TRUE(pump_until([&] { return played().size() > heard + kDjRate; }));

  // The Show screen says what plays; the DJ tab opens on the break music and its plan.
  ASSERT_TRUE(wait_main("document.getElementById('break-now')?.dataset.filepath ?? ''", track));
  run_now("main", "document.getElementById('tab-dj').click(); return true");
  ASSERT_TRUE(wait_main("document.getElementById('automix-plan-seed')?.textContent ?? ''",
                        "The set plays the break playlist\u2019s order."));
  EXPECT_EQ(value("[...document.querySelectorAll('#automix-plan-tracks li')].map((li) => li.dataset.filepath)"),
            json(deck0()));
  EXPECT_EQ(value("document.querySelector('#panel-dj > :first-child')?.id ?? ''"), "automix-panel");
  screenshot(1280, 860, "break-music-dj-tab");

  // Stopped, and the engine with it, as a start without break music leaves them.
  run_now("main", "document.getElementById('tab-show').click(); return true");
  ASSERT_TRUE(press_on("main", "#break-stop"));
  ASSERT_TRUE(wait_main("document.getElementById('break-said').textContent", "Break music stopped (fading out)"));
  ASSERT_TRUE(pump_until([] { return !deck_playing(); }, 30s));
  ASSERT_TRUE(call("main", "dj_stop").contains("ok"));
  ASSERT_TRUE(snapshot().is_null()) << "the DJ engine still runs";

  run_now("main", "const m = document.getElementById('completion-mode'); m.value = 'auto_crossfade_break';"
                  "m.dispatchEvent(new Event('change')); return true");
  ASSERT_TRUE(pump_until([] { return call("main", "get_completion_mode")["ok"] == "auto_crossfade_break"; }));
  ASSERT_TRUE(call("main", "add_singer", {{"name", "Fran"}}).contains("ok"));
  ASSERT_TRUE(call("main", "add_song_request", {{"singerName", "Fran"}, {"songFilepath", "Cher - Believe.mp3"},
                                               {"songTitle", "Believe"}, {"songArtist", "Cher"}})
                  .contains("ok"));
  ASSERT_TRUE(wait_main("document.getElementById('start-turn').disabled", false));
  ASSERT_TRUE(press_on("main", "#start-turn"));
  ASSERT_TRUE(pump_until([] { return call("main", "audio_get_info")["ok"]["state"] == "playing"; }));
  // The song ends; the break music follows by itself.
  ASSERT_TRUE(wait_main("document.getElementById('break-said').textContent", "Break music resumed (3 tracks)", 90s))
      << value("document.getElementById('break-said').textContent");
  ASSERT_TRUE(pump_until([] { return deck_playing(); }));
  EXPECT_EQ(call("main", "automix_get_status")["ok"]["current_filepath"], track);
  EXPECT_EQ(call("main", "flowgap_stop")["ok"], "Break music stopped (fading out)");
}

}  // namespace
}  // namespace tunevane::e2e
