// The Show screen as a host runs a night from it, in the real program's views under Xvfb
// with an ALSA default device that writes what it plays to a file: the song on stage with
// its times moving, pause and key heard in the file, the line following the Singers
// panel at once, a song whose file is gone skipped, removing after a question, the next
// turn after its countdown, a duet, and the close of the window asking during a show.
#include <gtest/gtest.h>

#include <cairo.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "lsan_suppressions.hpp"
#include "shell_fixture.hpp"

namespace tunevane::e2e {
namespace {

namespace fs = std::filesystem;

constexpr int kRate = 48000;

class ShowScreen : public FileDeviceShellTest {
 protected:
  static void SetUpTestSuite() {
    // The songs are made before the windows open: the main loop must not stand still
    // for long once the pages run.
    songs_ = new TempDir("tunevane-show-songs");
    write_song("Madonna - Vogue", 440, 40);
    write_song("Prince - Kiss", 660, 40);
    write_song("Queen - Innuendo", 330, 40);
    write_song("Blondie - Atomic", 550, 2);
    write_song("Toto - Africa", 600, 2);
    write_song("Ghost - Gone", 500, 2);
    FileDeviceShellTest::SetUpTestSuite();
    if (shell_ == nullptr) return;
    json scan = call("main", "scan_library_cmd", {{"libraryPath", library().string()}});
    ASSERT_EQ(scan["ok"]["songs_imported"], 6) << scan;
  }

  void SetUp() override {
    FileDeviceShellTest::SetUp();
    if (IsSkipped()) return;
    // Each case starts a night of its own, with nothing playing and nothing started by itself.
    ASSERT_TRUE(call("main", "set_crossfade_secs", {{"secs", 0.0}}).contains("ok"));
    ASSERT_TRUE(call("main", "audio_stop").contains("ok"));
    ASSERT_TRUE(call("main", "set_completion_mode", {{"mode", "silence"}}).contains("ok"));
    ASSERT_TRUE(call("main", "reset_session").contains("ok"));
    ASSERT_TRUE(pump_until([] { return call("main", "audio_get_info")["ok"]["state"] == "stopped"; }));
    click("#tab-show");
    ASSERT_TRUE(wait_value("document.body.dataset.panel", "show"));
    ASSERT_TRUE(wait_value("document.getElementById('line-empty') !== null", true)) << "the line did not follow the reset";
  }

  static void TearDownTestSuite() {
    FileDeviceShellTest::TearDownTestSuite();
    delete songs_;
    songs_ = nullptr;
  }

  static fs::path library() { return songs_->path() / "Karaoke"; }
  inline static TempDir* songs_ = nullptr;

  // A steady tone with graphics as long as the song, so the player knows its length.
  static void write_song(const std::string& name, int frequency, int seconds) {
    write_tone(library() / (name + ".mp3"), frequency, seconds, kRate);
    std::ofstream(library() / (name + ".cdg"), std::ios::binary) << std::string(size_t(seconds) * 7200, '\0');
  }

  static json value(const std::string& expression, std::string_view label = "main") {
    return json::parse(run_now(label, "return " + expression), nullptr, false);
  }
  static bool wait_value(const std::string& expression, const json& expected, std::chrono::milliseconds timeout = 30s) {
    return pump_until([&] { return value(expression) == expected; }, timeout);
  }
  static void click(const std::string& selector) {
    run_now("main", "document.querySelector(" + json(selector).dump() + ").click(); return true");
  }
  static std::string notice() { return value("document.querySelector('#notices .notice-text')?.textContent ?? ''"); }
  static double number(const std::string& expression) {
    json v = value(expression);
    return v.is_number() ? v.get<double>() : -1.0;
  }

  // A song for a singer as the host queues it: searched, then given to a new singer.
  static void queue_for_new_singer(const std::string& singer, const std::string& title) {
    run_now("main", "document.getElementById('query').value = " + json(title).dump() +
                        "; document.getElementById('query').form.requestSubmit(); return true");
    ASSERT_TRUE(wait_value("[...document.querySelectorAll('#result-list li .title')].map((e) => e.textContent)", json{title}))
        << title;
    run_now("main", "document.getElementById('new-singer').value = " + json(singer).dump() +
                        "; document.querySelector('#result-list li button').click(); return true");
    ASSERT_TRUE(pump_until([&] { return notice().starts_with("Added late arrival: " + singer + " \u2192 " + title); }))
        << notice();
  }

  static json line_names() { return value("[...document.querySelectorAll('#line td.names')].map((td) => td.firstChild.textContent)"); }
  static json on_stage() { return value("document.querySelector('#now strong')?.textContent ?? ''"); }

  // The left channel of the last `secs` seconds the device played.
  static std::vector<float> last_heard(double secs) {
    const std::vector<float> samples = played();
    const size_t frames = samples.size() / 2, want = size_t(secs * kRate);
    std::vector<float> left;
    for (size_t i = frames > want ? frames - want : 0; i < frames; ++i) left.push_back(samples[2 * i]);
    return left;
  }
  static double frequency(const std::vector<float>& s) {
    size_t crossings = 0;
    for (size_t i = 1; i < s.size(); ++i) crossings += (s[i - 1] < 0.0f) != (s[i] < 0.0f);
    return double(crossings) / 2.0 / (double(s.size()) / kRate);
  }
  static float loudest(const std::vector<float>& s) {
    float peak = 0.0f;
    for (float v : s) peak = std::max(peak, std::isfinite(v) ? std::fabs(v) : 0.0f);
    return peak;
  }
  // Waits until the device has played `secs` more seconds than it had.
  static bool play_on(double secs) {
    const size_t from = played().size();
    return pump_until([&] { return played().size() >= from + size_t(secs * kRate * 2); }, 30s);
  }

  // The main window at a size, as its page draws it, written as a PNG beside the tests.
  static void screenshot(int width, int height) {
    shell::Window* w = shell_->find("main");
    ASSERT_NE(w, nullptr);
    gtk_window_unmaximize(w->gtk);
    gtk_window_resize(w->gtk, width, height);
    ASSERT_TRUE(pump_until([&] { return number("window.innerWidth") == width; }, 20s)) << number("window.innerWidth");
    struct Shot {
      cairo_surface_t* surface = nullptr;
      bool done = false;
    } shot;
    // A frame drawn at the new size, then the view's own picture of it.
    run_now("main", "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true");
    webkit_web_view_get_snapshot(
        w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* s = static_cast<Shot*>(data);
          s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          s->done = true;
        },
        &shot);
    ASSERT_TRUE(pump_until([&] { return shot.done; }, 20s));
    ASSERT_NE(shot.surface, nullptr);
    const fs::path file = fs::path(output_dir()) / ("show-screen-" + std::to_string(width) + "x" + std::to_string(height) + ".png");
    EXPECT_EQ(cairo_surface_write_to_png(shot.surface, file.c_str()), CAIRO_STATUS_SUCCESS) << file;
    cairo_surface_destroy(shot.surface);
    // Nothing of the screen hides sideways.
    EXPECT_EQ(value("document.querySelector('#panel-show').scrollWidth <= document.querySelector('#panel-show').clientWidth"), true);
  }
};

TEST_F(ShowScreen, APlayingSongShowsItsTitleAndTimesMovingBesideTheLine) {
  queue_for_new_singer("Ann", "Vogue");
  queue_for_new_singer("Bob", "Kiss");
  click("#start-turn");
  ASSERT_TRUE(wait_value("document.querySelector('#now .now-title')?.textContent ?? ''", "Vogue")) << notice();
  EXPECT_EQ(on_stage(), "Ann");
  EXPECT_EQ(value("document.querySelector('#now .now-artist')?.textContent ?? ''"), "Madonna");

  const char* elapsed = "Number(document.getElementById('now-elapsed').dataset.seconds)";
  const char* remaining = "Number(document.getElementById('now-remaining').dataset.seconds)";
  ASSERT_TRUE(pump_until([&] { return number(elapsed) > 1.0; })) << "the elapsed time does not move";
  // Both times as one view shows them at one moment.
  const std::string both = std::string("[") + elapsed + ", " + remaining + "]";
  const json first = value(both);
  EXPECT_NEAR(first[0].get<double>() + first[1].get<double>(), 40.0, 0.5) << "elapsed and remaining make the song's length";
  ASSERT_TRUE(pump_until([&] { return number(elapsed) > first[0].get<double>() + 1.0; }));
  const json later = value(both);
  EXPECT_NEAR(later[0].get<double>() + later[1].get<double>(), 40.0, 0.5);
  EXPECT_LT(later[1].get<double>(), first[1].get<double>() - 0.9) << "the remaining time does not go down";
  EXPECT_EQ(value("document.getElementById('now-state').textContent"), "playing");
  // The line beside it marks who sings and who is next.
  EXPECT_EQ(value("document.querySelector('#line tr.current td.names').firstChild.textContent"), "Ann");
  EXPECT_EQ(value("document.querySelector('#line tr.next-up td.names')?.firstChild.textContent ?? ''"), "Bob");
  // The other panel that shows the player agrees, whichever panel is in front.
  EXPECT_TRUE(wait_value("document.getElementById('transport-state').textContent", "playing"));

  screenshot(1280, 800);
  screenshot(1920, 1080);
}

TEST_F(ShowScreen, PauseAndKeyFromTheShowScreenChangeWhatIsHeard) {
  queue_for_new_singer("Ann", "Vogue");
  click("#start-turn");
  ASSERT_TRUE(wait_value("document.getElementById('now-state').textContent", "playing"));
  ASSERT_TRUE(play_on(1.0)) << "nothing heard";
  EXPECT_NEAR(frequency(last_heard(0.5)), 440.0, 4.0);

  click("#now-pause");
  ASSERT_TRUE(wait_value("document.getElementById('now-state').textContent", "paused"));
  EXPECT_EQ(value("document.getElementById('now-pause').textContent"), "Resume");
  // While paused the device hears nothing of the song, whether or not it is still fed:
  // once what was on its way has drained, whatever it is given is silence.
  run_now("main", "await new Promise((r) => setTimeout(r, 500)); return true");
  const size_t settled = played().size();
  run_now("main", "await new Promise((r) => setTimeout(r, 700)); return true");
  const std::vector<float> all = played();
  EXPECT_LT(loudest(std::vector<float>(all.begin() + std::ptrdiff_t(settled), all.end())), 0.01f) << "the song went on while paused";

  click("#now-pause");
  ASSERT_TRUE(wait_value("document.getElementById('now-state').textContent", "playing"));
  click("#key-up");
  ASSERT_TRUE(wait_value("document.getElementById('key-value').dataset.semitones", "1"));
  click("#key-up");
  ASSERT_TRUE(wait_value("document.getElementById('key-value').textContent", "+2 semitones"));
  ASSERT_TRUE(play_on(1.5));
  // Two semitones up: 440 Hz becomes 493.9 Hz.
  EXPECT_NEAR(frequency(last_heard(0.5)), 440.0 * std::pow(2.0, 2.0 / 12.0), 6.0);
}

TEST_F(ShowScreen, UpInTheSingersPanelReordersTheShowScreensLineAtOnce) {
  queue_for_new_singer("Ann", "Vogue");
  queue_for_new_singer("Bob", "Kiss");
  queue_for_new_singer("Cy", "Innuendo");
  ASSERT_TRUE(pump_until([] { return line_names() == json{"Ann", "Bob", "Cy"}; }));
  click("#tab-singers");
  ASSERT_TRUE(wait_value("document.querySelectorAll('#singer-list li.singer').length", 3));
  run_now("main", "[...document.querySelectorAll('#singer-list li.singer')].find((li) => "
                  "li.querySelector('.title').textContent === 'Cy').querySelector('.move-up').click(); return true");
  // No event tells of the move: the Show screen's line follows the panel's own change.
  EXPECT_TRUE(pump_until([] { return line_names() == json{"Ann", "Cy", "Bob"}; }, 5s)) << line_names();
  EXPECT_TRUE(wait_value("Object.fromEntries([...document.querySelectorAll('#singer-list li.singer')].map((li) => "
                         "[li.querySelector('.title').textContent, li.querySelector('.artist').textContent]))",
                         json{{"Ann", "#1 in line"}, {"Cy", "#2 in line"}, {"Bob", "#3 in line"}}));
  click("#tab-show");
  EXPECT_EQ(line_names(), (json{"Ann", "Cy", "Bob"}));
}

TEST_F(ShowScreen, ASongWhoseFileIsGoneIsSkippedWithANoticeAndTheNextSingerSings) {
  queue_for_new_singer("Ann", "Gone");
  queue_for_new_singer("Bob", "Kiss");
  fs::rename(library() / "Ghost - Gone.mp3", library() / "Ghost - Gone.mp3.away");

  click("#start-turn");
  ASSERT_TRUE(pump_until([] { return notice().starts_with("Starting a turn: Song file not found: "); })) << notice();
  // The offer comes once the line is read again.
  ASSERT_TRUE(wait_value("document.getElementById('skip-song')?.textContent ?? ''", "Skip this song")) << notice();
  EXPECT_EQ(value("document.getElementById('skip-singer')?.textContent ?? ''"), "Skip Ann for now");
  EXPECT_EQ(on_stage(), "");

  click("#skip-song");
  EXPECT_TRUE(pump_until([] {
    return notice() == "Skipped \u201cGone\u201d for Ann: its file could not be played. Now singing: Bob \u2014 Kiss";
  })) << notice();
  EXPECT_TRUE(wait_value("document.querySelector('#now strong')?.textContent ?? ''", "Bob"));
  EXPECT_TRUE(wait_value("document.getElementById('now-state').textContent", "playing"));
  ASSERT_TRUE(play_on(0.5));
  EXPECT_NEAR(frequency(last_heard(0.4)), 660.0, 5.0);
  // Ann's song is out of the line: it is not tried again.
  EXPECT_EQ(value("[...document.querySelectorAll('#line td.song')].some((td) => td.textContent.includes('Gone'))"), false);
  fs::rename(library() / "Ghost - Gone.mp3.away", library() / "Ghost - Gone.mp3");
}

TEST_F(ShowScreen, RemovingASingerAsksFirstAndRemovesOnlyOnYes) {
  queue_for_new_singer("Ann", "Vogue");
  queue_for_new_singer("Bob", "Kiss");
  ASSERT_TRUE(pump_until([] { return line_names() == json{"Ann", "Bob"}; })) << line_names();
  const std::string remove_bob = "[...document.querySelectorAll('#line tr')].find((tr) => "
                                 "tr.querySelector('td.names')?.firstChild.textContent === 'Bob').querySelector('.remove').click()";
  run_now("main", remove_bob + "; return true");
  ASSERT_TRUE(wait_value("document.querySelector('#ask')?.open ?? false", true));
  EXPECT_EQ(value("document.getElementById('ask-question').textContent"), "Remove Bob from tonight's show?");
  click("#ask .ask-no");
  ASSERT_TRUE(wait_value("document.querySelector('#ask') === null", true));
  EXPECT_EQ(line_names(), (json{"Ann", "Bob"})) << "a question answered no removes nothing";

  run_now("main", remove_bob + "; return true");
  ASSERT_TRUE(wait_value("document.querySelector('#ask')?.open ?? false", true));
  click("#ask .ask-yes");
  EXPECT_TRUE(pump_until([] { return line_names() == json{"Ann"}; })) << line_names();
  EXPECT_EQ(call("main", "get_singers")["ok"].size(), 1u);
}

TEST_F(ShowScreen, AfterASongTheNextTurnStartsWhenItsCountdownEndsUnlessCancelled) {
  run_now("main", "const d = document.getElementById('show-rules'); d.open = true;"
                  "const m = document.getElementById('completion-mode'); m.value = 'delay_then_auto_play';"
                  "m.dispatchEvent(new Event('change')); return true");
  ASSERT_TRUE(pump_until([] { return call("main", "get_completion_mode")["ok"] == "delay_then_auto_play"; }));
  EXPECT_TRUE(wait_value("document.getElementById('auto-advance-delay').closest('.field').hidden", false));
  run_now("main", "const d = document.getElementById('auto-advance-delay'); d.value = '2';"
                  "d.dispatchEvent(new Event('change')); return true");
  ASSERT_TRUE(pump_until([] { return call("main", "get_auto_advance_delay")["ok"] == 2.0; }));
  EXPECT_EQ(call("main", "audio_get_info")["ok"]["auto_advance"], true);

  queue_for_new_singer("Ann", "Atomic");
  queue_for_new_singer("Bob", "Africa");
  queue_for_new_singer("Cy", "Vogue");
  click("#start-turn");
  ASSERT_TRUE(wait_value("document.querySelector('#now strong')?.textContent ?? ''", "Ann"));
  // Ann's two seconds end; the countdown shows, and then Bob sings without a click.
  ASSERT_TRUE(wait_value("document.getElementById('auto-advance').hidden", false, 60s));
  const json shown = value("document.querySelector('#auto-advance .countdown-text').textContent");
  EXPECT_TRUE(shown == "Next turn in 2 s" || shown == "Next turn in 1 s") << shown;
  EXPECT_TRUE(wait_value("document.querySelector('#now strong')?.textContent ?? ''", "Bob", 30s)) << notice();
  EXPECT_EQ(value("document.getElementById('auto-advance').hidden"), true);

  // At the end of Bob's song the host cancels: no one goes on.
  ASSERT_TRUE(wait_value("document.getElementById('auto-advance').hidden", false, 60s));
  click("#auto-advance-cancel");
  EXPECT_EQ(value("document.getElementById('auto-advance').hidden"), true);
  run_now("main", "await new Promise((r) => setTimeout(r, 1500)); return true");
  EXPECT_EQ(value("document.querySelector('#now').textContent"), "No turn in progress.");
  EXPECT_EQ(line_names().at(0), "Cy");
}

TEST_F(ShowScreen, ADuetQueuedForTwoSingersPlaysWithBothNames) {
  for (const char* name : {"Ann", "Bob"}) {
    run_now("main", std::string("document.getElementById('singer-name').value = '") + name +
                        "'; document.getElementById('add-singer').click(); return true");
    ASSERT_TRUE(pump_until([&] { return value("[...document.getElementById('singer-choice').options].some((o) => o.value === '" +
                                              std::string(name) + "')") == true; }));
  }
  run_now("main", "const c = document.getElementById('singer-choice'); c.value = 'Ann'; c.dispatchEvent(new Event('change'));"
                  "return true");
  ASSERT_TRUE(wait_value("[...document.querySelectorAll('#duet-with input')].map((i) => i.value)", json{"Bob"}));
  click("#duet-with input[value='Bob']");
  run_now("main", "document.getElementById('query').value = 'Kiss'; document.getElementById('query').form.requestSubmit(); return true");
  ASSERT_TRUE(wait_value("[...document.querySelectorAll('#result-list li .title')].map((e) => e.textContent)", json{"Kiss"}));
  click("#result-list li button");
  ASSERT_TRUE(pump_until([] { return notice().starts_with("Added: Ann + Bob \u2192 Kiss"); })) << notice();

  click("#start-turn");
  EXPECT_TRUE(pump_until([] { return notice() == "Now singing: Ann & Bob \u2014 Kiss"; })) << notice();
  EXPECT_TRUE(wait_value("document.querySelector('#now strong')?.textContent ?? ''", "Ann & Bob"));
  ASSERT_TRUE(play_on(0.5));
  EXPECT_NEAR(frequency(last_heard(0.4)), 660.0, 5.0);
}

TEST_F(ShowScreen, ClosingTheWindowDuringAShowAsksAndKeepsTheShowOnNo) {
  queue_for_new_singer("Ann", "Vogue");
  x_.request_close(xid("main"));
  ASSERT_TRUE(wait_value("document.querySelector('#ask')?.open ?? false", true)) << "closed without asking";
  EXPECT_EQ(value("document.getElementById('ask-question').textContent"), "Close Tunevane and end tonight's show?");
  click("#ask .ask-no");
  ASSERT_TRUE(wait_value("document.querySelector('#ask') === null", true));
  run_now("main", "await new Promise((r) => setTimeout(r, 500)); return true");
  ASSERT_NE(shell_->find("main"), nullptr);
  EXPECT_TRUE(*shell_->is_visible("main"));
  EXPECT_NE(shell_->find("rotation"), nullptr);
  EXPECT_EQ(line_names(), json{"Ann"});
}

}  // namespace
}  // namespace tunevane::e2e
