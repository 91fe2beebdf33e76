// A show's turn from the main window to the loudspeaker, in the real program's views under
// Xvfb with an ALSA default device that writes what it plays to a file: two singers come
// in with a song each, the host starts the turn, the song is heard, and when it ends the
// turn is complete and the next singer is up.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "lsan_suppressions.hpp"
#include "shell_fixture.hpp"

namespace tunevane::e2e {
namespace {

namespace fs = std::filesystem;

constexpr double kSongSecs = 3.0;

class TurnRoad : public FileDeviceShellTest {
 protected:
  // A song of a steady tone, its graphics beside it.
  static void write_song(const fs::path& base, int frequency) {
    write_tone(base.string() + ".mp3", frequency, kSongSecs, 48000);
    std::ofstream(base.string() + ".cdg", std::ios::binary) << std::string(static_cast<size_t>(kSongSecs) * 7200, '\0');
  }

  // The left channel of what the device played, from the first sample heard to the last.
  static std::vector<float> heard() {
    const std::vector<float> samples = played();
    std::vector<float> left;
    for (size_t i = 0; i + 1 < samples.size(); i += 2) left.push_back(samples[i]);
    size_t first = 0, last = left.size();
    while (first < last && std::fabs(left[first]) <= 1e-4f) ++first;
    while (last > first && std::fabs(left[last - 1]) <= 1e-4f) --last;
    return {left.begin() + static_cast<std::ptrdiff_t>(first), left.begin() + static_cast<std::ptrdiff_t>(last)};
  }

  // The tone's frequency from its zero crossings (a steady tone, whole seconds of it).
  static double frequency(const std::vector<float>& s) {
    size_t crossings = 0;
    for (size_t i = 1; i < s.size(); ++i) crossings += (s[i - 1] < 0.0f) != (s[i] < 0.0f);
    return static_cast<double>(crossings) / 2.0 / (static_cast<double>(s.size()) / 48000.0);
  }

  static json value(const std::string& expression) {
    return json::parse(run_now("main", "return " + expression), nullptr, false);
  }
  static bool wait_value(const std::string& expression, const json& expected, std::chrono::milliseconds timeout = 30s) {
    return pump_until([&] { return value(expression) == expected; }, timeout);
  }
  static std::string notice() { return value("document.querySelector('#notices .notice-text')?.textContent ?? ''"); }

  // What a host does for a singer who comes in with a song: searches the catalog, types
  // the new singer's name beside it and presses the song's button.
  static void queue_for_new_singer(const std::string& singer, const std::string& query) {
    run_now("main", "document.getElementById('query').value = " + json(query).dump() +
                        "; document.getElementById('query').form.requestSubmit(); return true");
    ASSERT_TRUE(wait_value("document.querySelectorAll('#result-list li').length", 1)) << query;
    run_now("main", "document.getElementById('new-singer').value = " + json(singer).dump() +
                        "; document.querySelector('#result-list li button').click(); return true");
  }

  static std::vector<std::string> line_names() {
    json names = value("[...document.querySelectorAll('#line td.names')].map((td) => td.firstChild.textContent)");
    return names.is_array() ? names.get<std::vector<std::string>>() : std::vector<std::string>{};
  }
};

TEST_F(TurnRoad, TheStartedTurnIsHeardAndAtTheSongsEndTheNextSingerIsUp) {
  const fs::path library = data_->path() / "Karaoke";
  write_song(library / "Madonna - Vogue", 440);
  write_song(library / "Prince - Kiss", 660);
  const json scan = call("main", "scan_library_cmd", {{"libraryPath", library.string()}});
  ASSERT_EQ(scan["ok"]["songs_imported"], 2) << scan;
  run_now("main", "document.getElementById('tab-show')?.click(); return true");
  ASSERT_TRUE(wait_value("!!document.getElementById('singer-name')", true));

  queue_for_new_singer("Ann", "Vogue");
  EXPECT_TRUE(pump_until([] { return notice() == "Added: Ann \u2192 Vogue (spot #1 in line)"; })) << notice();
  queue_for_new_singer("Bob", "Kiss");
  EXPECT_TRUE(pump_until([] { return notice() == "Added late arrival: Bob \u2192 Kiss (spot #2 in line)"; })) << notice();
  EXPECT_TRUE(pump_until([] { return line_names() == std::vector<std::string>{"Ann", "Bob"}; }));

  run_now("main", "document.getElementById('start-turn').click(); return true");
  ASSERT_TRUE(pump_until([] { return notice() == "Now singing: Ann \u2014 Vogue"; })) << notice();
  EXPECT_TRUE(wait_value("document.querySelector('#now strong')?.textContent ?? ''", "Ann"));

  // Ann's song, not Bob's, reaches the device.
  ASSERT_TRUE(pump_until([] { return heard().size() > 48000; }, 30s)) << "nothing heard";
  EXPECT_NEAR(frequency(heard()), 440.0, 3.0);

  // At the song's end the turn is complete: no one is singing and Bob is first in line.
  ASSERT_TRUE(wait_value("document.querySelector('#now')?.textContent ?? ''", "No turn in progress.", 60s));
  EXPECT_TRUE(pump_until([] { return !line_names().empty() && line_names().front() == "Bob"; })) << line_names().size();
  EXPECT_EQ(value("document.querySelectorAll('#line tr.current').length"), 0);
  const std::vector<float> song = heard();
  EXPECT_NEAR(static_cast<double>(song.size()) / 48000.0, kSongSecs, 0.1) << "the whole song, then the turn ended";
  EXPECT_NEAR(frequency(song), 440.0, 3.0);
}

// A song whose file went bad between the request and the turn: the host is told why, no
// one is left on stage, and the singer is back in line with the song.
TEST_F(TurnRoad, ASongThatCannotStartGivesTheTurnBackOnTheScreen) {
  ASSERT_TRUE(call("main", "reset_session").contains("ok"));
  const fs::path library = data_->path() / "Karaoke";
  write_song(library / "Blondie - Atomic", 550);
  ASSERT_TRUE(call("main", "scan_library_cmd", {{"libraryPath", library.string()}}).contains("ok"));
  run_now("main", "document.getElementById('tab-show')?.click(); return true");
  ASSERT_TRUE(wait_value("!!document.getElementById('singer-name')", true));
  queue_for_new_singer("Cy", "Atomic");
  ASSERT_TRUE(pump_until([] { return notice() == "Added: Cy \u2192 Atomic (spot #1 in line)"; })) << notice();
  std::ofstream(library / "Blondie - Atomic.mp3", std::ios::binary | std::ios::trunc) << "not a song";

  run_now("main", "document.getElementById('start-turn').click(); return true");
  const std::string failed = "Could not play \"" + (library / "Blondie - Atomic.mp3").string() + "\": ";
  ASSERT_TRUE(pump_until([&] {
    const std::string text = notice();
    return text.starts_with(failed) && text.ends_with(" \u2014 the turn was taken back.");
  })) << notice();
  EXPECT_TRUE(wait_value("document.querySelector('#now')?.textContent ?? ''", "No turn in progress."));
  EXPECT_TRUE(pump_until([] { return line_names() == std::vector<std::string>{"Cy"}; })) << line_names().size();
  EXPECT_EQ(value("document.querySelectorAll('#line tr.current').length"), 0);
}

}  // namespace
}  // namespace tunevane::e2e
