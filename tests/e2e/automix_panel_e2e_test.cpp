// The DJ panel's automix part in the real program's views under Xvfb: break tracks with
// stored analyses on deck A's playlist are planned from the panel with a typed seed, the
// panel shows the seed and the order the playlist now has, and the undo puts the order
// from before back. The DJ device is an ALSA configuration of the test's own that writes
// what it plays to a file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "break_music_fixture.hpp"
#include "lsan_suppressions.hpp"

namespace tunevane::e2e {
namespace {

namespace fs = std::filesystem;

class AutomixPanel : public BreakMusicShellTest {
 protected:
  static json value(const std::string& expression) {
    return json::parse(run_now("main", "return " + expression), nullptr, false);
  }
  static bool wait_main(const std::string& expression, const json& expected, std::chrono::seconds limit = 60s) {
    return pump_until([&] { return value(expression) == expected; }, limit);
  }
  static void run(const std::string& script) { run_now("main", script + "; return true"); }
  static json planned_paths() {
    return value("[...document.querySelectorAll('#automix-plan-tracks li')].map((li) => li.dataset.filepath)");
  }
  static json choice_paths() {
    return value("[...document.querySelectorAll('#automix-next-choice option')].map((o) => o.value).filter(Boolean)");
  }
};

TEST_F(AutomixPanel, APlanWithATypedSeedShowsTheSeedAndTheNewOrderAndUndoPutsTheOldOneBack) {
  const std::vector<std::string> before = put_break_playlist({
      {"Opening", "Ann", 120, "8A", 90, 330}, {"Lift", "Bob", 122, "8B", 200, 440}, {"Peak", "Cat", 124, "9A", 230, 550},
      {"Turn", "Dan", 100, "3B", 60, 660}, {"Glow", "Eve", 126, "9B", 220, 770}, {"Close", "Fay", 118, "7A", 100, 880}});
  run("document.getElementById('tab-dj').click()");
  ASSERT_TRUE(wait_main("!!document.getElementById('automix-seed')", true));
  // The panel reads the playlist when it comes to the front.
  ASSERT_TRUE(wait_main("document.querySelectorAll('#automix-next-choice option[value]:not([value=\"\"])').length", 6));
  EXPECT_EQ(choice_paths(), json(before));

  run("const s = document.getElementById('automix-seed'); s.value = ' 42 ';"
      "document.getElementById('automix-plan').click()");
  ASSERT_TRUE(wait_main("document.getElementById('automix-plan-seed').dataset.seed", "42"));
  EXPECT_EQ(value("document.getElementById('automix-plan-seed').textContent"), "Seed 42");
  const json shown = planned_paths();
  ASSERT_EQ(shown.size(), 6u);
  EXPECT_EQ(shown, json(deck0())) << "the panel shows the order the playlist now has";
  EXPECT_NE(shown, json(before));
  // The playlist's own list follows the written-back order by its event.
  ASSERT_TRUE(pump_until([&] { return choice_paths() == shown; }));
  EXPECT_EQ(value("document.getElementById('automix-undo').disabled"), false);

  run("document.getElementById('automix-undo').click()");
  ASSERT_TRUE(pump_until([&] { return choice_paths() == json(before); }));
  EXPECT_EQ(deck0(), before);
  EXPECT_EQ(planned_paths(), json::array());

  // A seed that is not a number is refused in the notice place, and nothing moves.
  run("document.getElementById('automix-seed').value = '4.2'; document.getElementById('automix-plan').click()");
  ASSERT_TRUE(wait_main("document.querySelector('#notices .notice-text')?.textContent || ''",
                        "Planning the break music: Invalid seed"));
  EXPECT_EQ(deck0(), before);

  // An edit of the playlist after a plan leaves no stale plan on show.
  run("document.getElementById('automix-seed').value = '7'; document.getElementById('automix-plan').click()");
  ASSERT_TRUE(wait_main("document.getElementById('automix-plan-seed').dataset.seed", "7"));
  ASSERT_EQ(call("main", "dj_move_deck_track", {{"deck", 0}, {"from", 0}, {"to", 1}}), json({{"ok", nullptr}}));
  EXPECT_TRUE(wait_main("document.querySelectorAll('#automix-plan-tracks li').length", 0));
  EXPECT_EQ(value("document.getElementById('automix-plan-seed').textContent"),
            "The break playlist has changed since the last plan.");

  // A track whose file was renamed away is left out of the plan, and the panel says why.
  fs::rename(before[3], before[3] + ".moved");
  run("document.getElementById('automix-plan').click()");
  EXPECT_TRUE(wait_main("document.getElementById('automix-plan-skipped').textContent",
                        "Left out: Dan - Turn.wav (not found: renamed, moved or deleted)"));
  fs::rename(before[3] + ".moved", before[3]);
}

// A set started from the panel plays on the DJ device: the status walks through the
// phases of the first hand-over, stopping keeps a resume point, and the one-touch stop
// fades the music out.
TEST_F(AutomixPanel, ASetStartedFromThePanelPlaysIntoTheDeviceAndStopsFromIt) {
  const std::vector<std::string> tracks = put_break_playlist(
      {{"First", "Ann", 120, "8A", 120, 330}, {"Second", "Bob", 124, "8A", 120, 550}, {"Third", "Cat", 90, "3B", 120, 880}});
  ASSERT_EQ(call("main", "dj_set_output_device", {{"device", "djout"}}), json({{"ok", nullptr}}));
  run("document.getElementById('tab-dj').click()");
  ASSERT_TRUE(wait_main("!!document.getElementById('automix-start')", true));
  run("window.__phases = [];"
      "const s = document.getElementById('automix-status');"
      "new MutationObserver(() => { const p = s.dataset.phase; if (window.__phases.at(-1) !== p) window.__phases.push(p); })"
      "  .observe(s, { attributes: true, attributeFilter: ['data-phase'] });"
      "document.getElementById('automix-replan').checked = false;"
      "document.getElementById('automix-start').click()");
  ASSERT_TRUE(wait_main("document.getElementById('automix-status').dataset.running", "true"));
  ASSERT_TRUE(wait_main("document.getElementById('automix-current').dataset.filepath", tracks[0]));
  EXPECT_EQ(value("document.getElementById('automix-next').dataset.filepath"), tracks[1]);
  EXPECT_EQ(value("[...document.querySelectorAll('#automix-upcoming li')].map((li) => li.dataset.filepath)"),
            json::array({tracks[2]}));
  // The coming transition counts down as the track plays towards it.
  const std::string left = "Number(document.getElementById('automix-countdown').dataset.seconds)";
  ASSERT_TRUE(wait_main(left + " > 1", true, 90s)) << value("document.getElementById('automix-countdown').textContent");
  const int counted = value(left).get<int>();
  EXPECT_TRUE(wait_main(left + " < " + std::to_string(counted), true, 90s));
  ASSERT_TRUE(wait_main("window.__phases.includes('transitioning')", true, 90s)) << value("window.__phases").dump();
  const json phases = value("window.__phases");
  EXPECT_EQ(phases.at(0), "loading_next") << phases.dump();
  EXPECT_NE(std::find(phases.begin(), phases.end(), "cued"), phases.end()) << phases.dump();
  EXPECT_EQ(value("document.getElementById('automix-transition').dataset.kind"), "beatlocked");

  run("document.getElementById('automix-stop').click()");
  ASSERT_TRUE(wait_main("document.getElementById('automix-status').dataset.phase", "idle"));
  EXPECT_EQ(value("document.getElementById('automix-resume').disabled"), false) << "a stopped set can be resumed";
  run("document.getElementById('flowgap-stop').click()");
  ASSERT_TRUE(wait_main("document.querySelector('#notices .notice-text')?.textContent || ''",
                        "Break music stopped (fading out)"));

  // The device runs before the first track is decoded: the music starts where the
  // silence ends.
  const std::vector<float> out = played();
  const auto sound = std::find_if(out.begin(), out.end(), [](float v) { return std::fabs(v) > 0.01f; });
  ASSERT_NE(sound, out.end()) << "the device heard nothing";
  const std::size_t start = static_cast<std::size_t>(sound - out.begin());
  ASSERT_GT(out.size(), start + 48000u * 6);
  EXPECT_GT(strength(out, start + 12000, 48000, 330), 10 * strength(out, start + 12000, 48000, 880))
      << "the set opened with its first track";
}

}  // namespace
}  // namespace tunevane::e2e
