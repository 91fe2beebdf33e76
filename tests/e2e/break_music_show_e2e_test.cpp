// Break music between turns as a host runs it from the Show screen, in the real program's
// views under Xvfb with file devices for the DJ output and the karaoke output: each
// turn started over break music fades the DJ output over the crossfade length (the
// first turn as much as the later ones), and "Play break music" after a turn, or after
// the host stopped it, goes on with the track cut off, from where it stopped; pressed
// during the stop's fade, it takes the stop back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "break_music_fixture.hpp"
#include "lsan_suppressions.hpp"

namespace tunevane::e2e {
namespace {

namespace fs = std::filesystem;

constexpr double kCrossfadeSecs = 2.0;

class BreakMusicShow : public BreakMusicShellTest {
 protected:
  static void SetUpTestSuite() {
    // The songs are made before the windows open: the main loop must not stand still
    // for long once the pages run.
    songs_ = new TempDir("tunevane-break-songs");
    const std::pair<const char*, int> songs[] = {{"Madonna - Vogue", 440}, {"Prince - Kiss", 660}, {"Queen - Innuendo", 330}};
    for (const auto& [name, hz] : songs) {
      const std::string cmd = "ffmpeg -nostdin -y -loglevel error -f lavfi -i sine=f=" + std::to_string(hz) +
                              ":d=4:r=48000 -ac 2 -c:a libmp3lame '" + (songs_->path() / (std::string(name) + ".mp3")).string() + "'";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    BreakMusicShellTest::SetUpTestSuite();
    if (shell_ == nullptr) return;
    ASSERT_EQ(call("main", "scan_library_cmd", {{"libraryPath", songs_->path().string()}})["ok"]["songs_imported"], 3);
  }
  static void TearDownTestSuite() {
    BreakMusicShellTest::TearDownTestSuite();
    delete songs_;
    songs_ = nullptr;
  }

  // Waits until the DJ device has played `secs` more of sound.
  static bool hear_more(double secs) {
    const std::size_t until = played().size() + static_cast<std::size_t>(secs * kDjRate);
    return pump_until([&] { return played().size() >= until; }, 60s);
  }
  // Seconds of real time since `t`: a deck plays no further than that in it.
  static double secs_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  }
  // The break playlist of minute-long tones, the DJ output on its file device and the
  // crossfade length set, and the Show screen in front.
  static std::vector<std::string> show_with_break_music(std::initializer_list<BreakTrackSpec> specs) {
    const std::vector<std::string> tracks = put_break_playlist(specs, 60);
    EXPECT_EQ(call("main", "dj_set_output_device", {{"device", "djout"}}), json({{"ok", nullptr}}));
    EXPECT_EQ(call("main", "set_crossfade_secs", {{"secs", kCrossfadeSecs}}), json({{"ok", nullptr}}));
    run_now("main", "document.getElementById('tab-show').click(); return true");
    EXPECT_TRUE(wait_main("!!document.getElementById('break-play')", true));
    return tracks;
  }
  static void queue(const std::string& singer, const std::string& artist, const std::string& title) {
    ASSERT_TRUE(call("main", "add_singer", {{"name", singer}}).contains("ok"));
    const json added = call("main", "add_song_request", {{"singerName", singer}, {"songFilepath", artist + " - " + title + ".mp3"},
                                                         {"songTitle", title}, {"songArtist", artist}});
    ASSERT_TRUE(added.contains("ok")) << added;
  }

  inline static TempDir* songs_ = nullptr;
};

TEST_F(BreakMusicShow, EveryTurnFadesTheBreakMusicOutAndPlayGoesOnWithTheTrackItCutOff) {
  queue("Ann", "Madonna", "Vogue");
  queue("Bob", "Prince", "Kiss");
  queue("Cy", "Queen", "Innuendo");
  const std::vector<std::string> tracks = show_with_break_music(
      {{"First", "Ann", 120, "8A", 120, 330}, {"Second", "Bob", 124, "8A", 120, 550}, {"Third", "Cat", 90, "3B", 120, 880}});
  ASSERT_TRUE(press_on("main", "#break-play"));
  ASSERT_TRUE(wait_main("document.getElementById('break-said').textContent", "Break music started (3 tracks)"));
  // The set's order is the plan's, drawn afresh at each start: the screen names its first two.
  const json planned = call("main", "automix_get_status")["ok"];
  ASSERT_EQ(planned["running"], true) << planned;
  const std::map<std::string, std::string> names{
      {tracks[0], "Ann \u2013 First"}, {tracks[1], "Bob \u2013 Second"}, {tracks[2], "Cat \u2013 Third"}};
  ASSERT_TRUE(names.count(planned["current_filepath"]) && names.count(planned["next_filepath"])) << planned;
  ASSERT_TRUE(wait_main("document.getElementById('break-now').textContent", names.at(planned["current_filepath"])));
  EXPECT_EQ(value("document.getElementById('break-next').textContent"), names.at(planned["next_filepath"]));
  ASSERT_TRUE(pump_until([] { return deck_playing(); }));
  ASSERT_TRUE(hear_more(2.0));
  screenshot(1280, 860, "break-music-show");

  for (int turn = 1; turn <= 3; ++turn) {
    SCOPED_TRACE("turn " + std::to_string(turn));
    const json status = call("main", "automix_get_status")["ok"];
    ASSERT_EQ(status["running"], true) << status;
    const std::string cut_off = status["current_filepath"];
    const std::size_t mark = played().size();
    const double before = position_of(cut_off);
    ASSERT_TRUE(press_on("main", "#start-turn"));
    ASSERT_TRUE(wait_main("document.getElementById('break-controls').dataset.running", "false"));
    ASSERT_TRUE(pump_until([] { return !deck_playing(); }, 30s)) << snapshot();
    const double fall = fall_secs(played(), mark);
    // A raised cosine over 2 s falls from 90% to 10% in about 1.2 s; a cut in 0.01 s.
    EXPECT_GT(fall, 0.6) << "the break music was cut, not faded";
    EXPECT_LT(fall, kCrossfadeSecs + 0.5);
    const double faded_at = position_of(cut_off);
    EXPECT_GT(faded_at, before) << "the deck played on through the fade";

    // The song ends; the room waits for the host, who plays the break music again.
    ASSERT_TRUE(pump_until([] { return call("main", "audio_get_info")["ok"]["state"] == "stopped"; }, 60s));
    const auto play_pressed = std::chrono::steady_clock::now();
    ASSERT_TRUE(press_on("main", "#break-play"));
    ASSERT_TRUE(wait_main("document.getElementById('break-said').textContent",
                          "Break music resumed (" + std::to_string(4 - turn) + (turn == 3 ? " track)" : " tracks)")))
        << value("document.getElementById('break-said').textContent");
    ASSERT_TRUE(wait_main("document.getElementById('break-now').dataset.filepath", cut_off));
    ASSERT_TRUE(pump_until([] { return deck_playing(); }));
    const double resumed_at = position_of(cut_off);
    EXPECT_GE(resumed_at, faded_at - 0.05) << "the track went on from where it faded out, not from its start";
    EXPECT_LT(resumed_at, faded_at + secs_since(play_pressed) + 0.5);
    ASSERT_TRUE(hear_more(1.5));
    // The next turn comes over the next track: each turn is heard over a new part of the set.
    if (turn < 3) {
      ASSERT_EQ(call("main", "flowgap_skip")["ok"], "Skipping to the next break track");
      ASSERT_TRUE(pump_until([&] { return call("main", "automix_get_status")["ok"]["current_filepath"] != cut_off; }, 90s));
      ASSERT_TRUE(hear_more(1.0));
    }
  }
  EXPECT_EQ(call("main", "flowgap_stop")["ok"], "Break music stopped (fading out)");
}

// Stopped by the host between turns, with the Show screen's stop (a fade), with the DJ
// engine's stop (the decks unloaded) or by choosing the DJ output again, the set keeps the
// track it was playing and its place, and "Play break music" goes on with it from there.
TEST_F(BreakMusicShow, PlayAfterTheHostStoppedTheBreakMusicGoesOnWithTheStoppedTrack) {
  (void)call("main", "automix_stop");
  show_with_break_music(
      {{"Morning", "Dee", 120, "8A", 120, 330}, {"Noon", "Eve", 122, "8A", 120, 550}, {"Night", "Fay", 118, "9A", 120, 880}});
  ASSERT_TRUE(press_on("main", "#break-play"));
  ASSERT_TRUE(wait_main("document.getElementById('break-controls').dataset.running", "true"));

  const struct {
    const char* way;
    std::function<void()> stop;
  } stops[] = {
      {"the Show screen's stop", [] { ASSERT_TRUE(press_on("main", "#break-stop")); }},
      {"the DJ engine's stop", [] { ASSERT_EQ(call("main", "dj_stop"), json({{"ok", nullptr}})); }},
      {"a change of the DJ output, which starts the engine again",
       [] { ASSERT_EQ(call("main", "dj_set_output_device", {{"device", "djout"}}), json({{"ok", nullptr}})); }},
  };
  for (const auto& [way, stop] : stops) {
    SCOPED_TRACE(way);
    ASSERT_TRUE(pump_until([] { return deck_playing(); }));
    ASSERT_TRUE(hear_more(1.5));
    const json status = call("main", "automix_get_status")["ok"];
    ASSERT_EQ(status["running"], true) << status;
    const std::string cut_off = status["current_filepath"];
    const auto read_at = std::chrono::steady_clock::now();
    const double before = position_of(cut_off);
    ASSERT_GT(before, 0.5) << snapshot();

    stop();
    ASSERT_TRUE(wait_main("document.getElementById('break-state').textContent", "Stopped: Play goes on where it stopped"));
    ASSERT_TRUE(pump_until([] { return !deck_playing(); }, 30s)) << snapshot();

    ASSERT_TRUE(press_on("main", "#break-play"));
    ASSERT_TRUE(wait_main("document.getElementById('break-said').textContent", "Break music resumed (3 tracks)"))
        << value("document.getElementById('break-said').textContent");
    ASSERT_TRUE(wait_main("document.getElementById('break-now').dataset.filepath", cut_off));
    ASSERT_TRUE(pump_until([] { return deck_playing(); }));
    const double resumed_at = position_of(cut_off);
    EXPECT_GE(resumed_at, before - 0.05) << "the track went on from its place, not from its start";
    EXPECT_LT(resumed_at, before + secs_since(read_at) + 0.5) << "the track went on from further than its place";
  }
  EXPECT_EQ(call("main", "flowgap_stop")["ok"], "Break music stopped (fading out)");
}

// "Play break music" pressed while "Stop break music" still fades the set out takes the
// stop back: the level comes back up, the track plays on past the fade's end and the set
// goes on after it, and the Show screen says so.
TEST_F(BreakMusicShow, PlayDuringTheStopsFadeTakesTheStopBack) {
  (void)call("main", "automix_stop");
  show_with_break_music(
      {{"Dawn", "Gus", 120, "8A", 120, 330}, {"Dusk", "Hal", 122, "8A", 120, 550}, {"Noon", "Ivy", 118, "9A", 120, 880}});
  // A fade long enough that the press lands in it however busy the machine is.
  constexpr double kLongFade = 10.0;
  ASSERT_EQ(call("main", "set_crossfade_secs", {{"secs", kLongFade}}), json({{"ok", nullptr}}));
  ASSERT_TRUE(press_on("main", "#break-play"));
  ASSERT_TRUE(wait_main("document.getElementById('break-controls').dataset.running", "true"));
  ASSERT_TRUE(pump_until([] { return deck_playing(); }));
  ASSERT_TRUE(hear_more(1.5));
  const auto level = [] {
    const std::vector<float> s = played();
    const std::vector<float> env = envelope(s, s.size() > kDjRate / 2 ? s.size() - kDjRate / 2 : 0);
    return env.empty() ? 0.0f : *std::max_element(env.begin(), env.end());
  };
  const float before = level();
  ASSERT_GT(before, 0.05f);
  const std::string playing = call("main", "automix_get_status")["ok"]["current_filepath"];

  ASSERT_TRUE(press_on("main", "#break-stop"));
  ASSERT_TRUE(wait_main("document.getElementById('break-state').textContent", "Stopped: Play goes on where it stopped"));
  ASSERT_TRUE(deck_playing()) << "the fade was over before Play";
  ASSERT_TRUE(press_on("main", "#break-play"));
  ASSERT_TRUE(wait_main("document.getElementById('break-said').textContent", "Break music resumed (3 tracks)"))
      << value("document.getElementById('break-said').textContent");
  EXPECT_TRUE(wait_main("document.getElementById('break-state').textContent", "Playing"));
  EXPECT_TRUE(wait_main("document.getElementById('break-now').dataset.filepath", playing));
  const json status = call("main", "automix_get_status")["ok"];
  EXPECT_EQ(status["running"], true) << status;
  EXPECT_TRUE(status["next_filepath"].is_string() && status["next_filepath"] != playing) << "nothing follows the track: " << status;

  // Past the end the stop's fade had: the same track still plays, as loud as before.
  ASSERT_TRUE(hear_more(kLongFade + 1.0));
  EXPECT_TRUE(deck_playing()) << snapshot();
  EXPECT_GT(level(), 0.8f * before) << "the level stayed where the fade had brought it";
  EXPECT_EQ(call("main", "automix_get_status")["ok"]["current_filepath"], playing);
  EXPECT_EQ(call("main", "flowgap_stop")["ok"], "Break music stopped (fading out)");
  ASSERT_EQ(call("main", "set_crossfade_secs", {{"secs", kCrossfadeSecs}}), json({{"ok", nullptr}}));
}

}  // namespace
}  // namespace tunevane::e2e
