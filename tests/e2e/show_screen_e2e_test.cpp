// The Show screen as a host runs a night from it, in the real program's views under Xvfb
// with an ALSA default device that writes what it plays to a file: the night's first song
// heard whole, the song on stage with its times moving, pause and key heard in the file,
// the line following the Singers panel at once, a song whose file is gone skipped and a
// singer without a song passed over (neither tagged a no-show), a called singer who did
// not come marked so from their row, removing after a question, the next turn after its countdown, a duet, and the close of the window
// asking during a show.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "lsan_suppressions.hpp"
#include "shell_fixture.hpp"

namespace tunevane::e2e {
namespace {

namespace fs = std::filesystem;

constexpr int kRate = 48000;
const std::string kLongArtist = "The Extraordinary Gentlemen of the Long Name Orchestra and Choir";
const std::string kLongTitle = "A Song Whose Title Goes On and On Past the Edge of Any Screen a Host Has Ever Had";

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
    write_song("Cher - Believe", 480, 6);
    write_song(kLongArtist + " - " + kLongTitle, 520, 40);
    // Songs that only their sound gives a length: an MP3 without graphics and a video.
    write_tone(library() / "Heart - Alone.mp3", 350, 40, kRate);
    const std::string video = "ffmpeg -nostdin -y -loglevel error -f lavfi -i color=c=navy:s=160x120:r=10:d=40 "
                              "-f lavfi -i sine=f=700:d=40:r=48000 -c:v libx264 -preset ultrafast -c:a aac -b:a 64k "
                              "-shortest '" + (library() / "Blur - Song Two.mp4").string() + "'";
    ASSERT_EQ(std::system(video.c_str()), 0) << video;
    FileDeviceShellTest::SetUpTestSuite();
    if (shell_ == nullptr) return;
    json scan = call("main", "scan_library_cmd", {{"libraryPath", library().string()}});
    ASSERT_EQ(scan["ok"]["songs_imported"], 10) << scan;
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
    const bool first = value("document.querySelectorAll('#line td.names').length") == 0;
    run_now("main", "document.getElementById('new-singer').value = " + json(singer).dump() +
                        "; document.querySelector('#result-list li button').click(); return true");
    // The first singer of an empty show is no late arrival.
    const std::string said = (first ? "Added: " : "Added late arrival: ") + singer + " \u2192 " + title;
    ASSERT_TRUE(pump_until([&] { return notice().starts_with(said); })) << notice() << " instead of " << said;
  }

  static json line_names() { return value("[...document.querySelectorAll('#line td.names')].map((td) => td.firstChild.textContent)"); }
  static json no_show_tags() {
    return value("[...document.querySelectorAll('#line td.names .tag')].filter((t) => t.textContent === 'no-show')"
                 ".map((t) => t.closest('td').firstChild.textContent)");
  }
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
  // The last frame of the device's left channel that carries sound.
  static size_t last_loud_frame() {
    const std::vector<float> samples = played();
    for (size_t frame = samples.size() / 2; frame > 0; --frame) {
      if (std::isfinite(samples[2 * (frame - 1)]) && std::fabs(samples[2 * (frame - 1)]) > 0.02f) return frame - 1;
    }
    return 0;
  }
  // Waits until the device has played `secs` more seconds than it had.
  static bool play_on(double secs) {
    const size_t from = played().size();
    return pump_until([&] { return played().size() >= from + size_t(secs * kRate * 2); }, 30s);
  }

  // The main window at a size, written beside the tests.
  static void screenshot(int width, int height) {
    ShellTest::screenshot(width, height, "show-screen");
    // Nothing of the screen hides sideways.
    EXPECT_EQ(value("document.querySelector('#panel-show').scrollWidth <= document.querySelector('#panel-show').clientWidth"), true);
  }
};

// The night's first song, started from the Show screen, is heard whole from its start.
TEST_F(ShowScreen, TheFirstSongOfTheNightPlaysWithoutAGap) {
  const size_t before = played().size() / 2;
  queue_for_new_singer("Ann", "Vogue");
  click("#start-turn");
  ASSERT_TRUE(wait_value("document.getElementById('now-state').textContent", "playing"));
  ASSERT_TRUE(play_on(3.0));
  const std::vector<float> samples = played();
  size_t first = samples.size() / 2;
  for (size_t f = before; f < samples.size() / 2; ++f)
    if (std::fabs(samples[2 * f]) > 0.02f) {
      first = f;
      break;
    }
  ASSERT_LT(first, samples.size() / 2) << "nothing was heard";
  size_t run = 0, longest = 0, at = 0;
  for (size_t f = first; f < samples.size() / 2; ++f) {
    run = std::fabs(samples[2 * f]) < 1e-4f ? run + 1 : 0;
    if (run > longest) longest = run, at = f - run + 1;
  }
  EXPECT_LT(longest, size_t(kRate / 100)) << "silent for " << double(longest) / kRate << " s from "
                                          << double(at - first) / kRate << " s into the song";
  ASSERT_TRUE(call("main", "audio_stop").contains("ok"));
}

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

// The host's own presses, through the pointer, while the player reports itself many
// times a second: the first press of Pause is silence on the device within half a second,
// right after the song's start and at later moments of it; Resume, the key and Stop act on
// their first press too.
TEST_F(ShowScreen, EveryFirstPressOfTheTransportActsWhileTheSongPlays) {
  queue_for_new_singer("Ann", "Vogue");
  ASSERT_TRUE(press_on("main", "#start-turn"));
  ASSERT_TRUE(wait_value("document.querySelector('#now .now-title')?.textContent ?? ''", "Vogue")) << notice();
  EXPECT_EQ(value("document.getElementById('now-pause').disabled"), false) << "Pause waits for the player's report";

  for (const double into_song : {0.0, 0.7, 1.9}) {
    SCOPED_TRACE(into_song);
    if (into_song > 0.0) {
      ASSERT_TRUE(play_on(into_song));
    }
    ASSERT_TRUE(press_on("main", "#now-pause"));
    const size_t pressed_at = played().size() / 2;
    // Whether or not the device is still fed while paused, nothing of the song reaches it
    // later than half a second after the press.
    run_now("main", "await new Promise((r) => setTimeout(r, 900)); return true");
    EXPECT_LT(last_loud_frame(), pressed_at + size_t(0.5 * kRate)) << "the song went on after the first press";
    EXPECT_EQ(call("main", "audio_get_info")["ok"]["state"], "paused");
    EXPECT_TRUE(wait_value("document.getElementById('now-pause').textContent", "Resume"));

    ASSERT_TRUE(press_on("main", "#now-pause"));
    ASSERT_TRUE(pump_until([] { return call("main", "audio_get_info")["ok"]["state"] == "playing"; }, 5s))
        << "the first press of Resume did nothing";
    ASSERT_TRUE(play_on(0.3));
    EXPECT_GT(loudest(last_heard(0.2)), 0.05f) << "the song is heard again";
  }

  ASSERT_TRUE(press_on("main", "#key-up"));
  EXPECT_TRUE(pump_until([] { return call("main", "audio_get_info")["ok"]["pitch"] == 1.0; }, 5s));
  ASSERT_TRUE(press_on("main", "#key-up"));
  EXPECT_TRUE(pump_until([] { return call("main", "audio_get_info")["ok"]["pitch"] == 2.0; }, 5s))
      << "a second press right after the first goes on from it";
  ASSERT_TRUE(press_on("main", "#stop-turn"));
  EXPECT_TRUE(pump_until([] { return call("main", "audio_get_info")["ok"]["state"] == "stopped"; }, 5s));
}

// A long title does not move the controls (it is cut, the whole of it on hover), and the
// start button during a turn says what it does and does it only on yes.
TEST_F(ShowScreen, TheControlsKeepTheirPlacesAndStartingTheNextTurnDuringOneAsksFirst) {
  const std::string controls = "['now-pause', 'key-up', 'tempo', 'start-turn', 'stop-turn'].map((id) => {"
                               "const r = document.getElementById(id).getBoundingClientRect(); return [r.left, r.top]; })";
  const json idle = value(controls);
  queue_for_new_singer("Ann", "Vogue");
  queue_for_new_singer("Bob", kLongTitle);
  ASSERT_TRUE(press_on("main", "#start-turn"));
  ASSERT_TRUE(wait_value("document.querySelector('#now strong')?.textContent ?? ''", "Ann")) << notice();
  EXPECT_EQ(value(controls), idle);
  EXPECT_EQ(value("document.getElementById('now-next').textContent"), "Next up: Bob with \u201c" + kLongTitle + "\u201d");

  ASSERT_TRUE(press_on("main", "#start-turn"));
  ASSERT_TRUE(wait_value("document.querySelector('#ask')?.open ?? false", true)) << "the turn was ended without asking";
  EXPECT_EQ(value("document.getElementById('ask-question').textContent"), "End Ann's turn and start Bob's?");
  const double before = number("Number(document.getElementById('now-elapsed').dataset.seconds)");
  click("#ask .ask-no");
  ASSERT_TRUE(wait_value("document.querySelector('#ask') === null", true));
  ASSERT_TRUE(play_on(1.2));
  EXPECT_EQ(on_stage(), "Ann");
  EXPECT_GT(number("Number(document.getElementById('now-elapsed').dataset.seconds)"), before)
      << "a no went back to the start of the song";
  EXPECT_NEAR(frequency(last_heard(0.4)), 440.0, 4.0);

  ASSERT_TRUE(press_on("main", "#start-turn"));
  ASSERT_TRUE(wait_value("document.querySelector('#ask')?.open ?? false", true));
  click("#ask .ask-yes");
  ASSERT_TRUE(wait_value("document.querySelector('#now strong')?.textContent ?? ''", "Bob")) << notice();
  ASSERT_TRUE(play_on(0.8));
  EXPECT_NEAR(frequency(last_heard(0.4)), 520.0, 5.0);
  EXPECT_EQ(value("document.querySelector('#line tr.current td.names')?.firstChild.textContent ?? ''"), "Bob");
  // The long names are cut on their one line, whole on hover, and nothing below moved.
  EXPECT_EQ(value("document.getElementById('now').title"), "Bob \u2014 " + kLongTitle + " \u2014 " + kLongArtist);
  EXPECT_EQ(value("[...document.querySelectorAll('#now .now-title, #now .now-artist')].map((e) => e.scrollWidth > e.clientWidth)"),
            (json{true, true}));
  EXPECT_EQ(value(controls), idle);
}

// What the Show screen and the Player tab say of the player is the same, from the same
// reports; between turns both show who is next, and nothing of the song that ended.
TEST_F(ShowScreen, TheShowScreenAndThePlayerTabAgreeAndShowTheNextSingerBetweenTurns) {
  queue_for_new_singer("Ann", "Believe");
  queue_for_new_singer("Bob", "Kiss");
  EXPECT_EQ(value("document.getElementById('now-next').textContent"), "Next up: Ann with \u201cBelieve\u201d");
  EXPECT_EQ(value("document.getElementById('transport-next').textContent"), "Next up: Ann with \u201cBelieve\u201d");
  ASSERT_TRUE(press_on("main", "#start-turn"));
  ASSERT_TRUE(wait_value("document.getElementById('transport-state').textContent", "playing")) << notice();
  EXPECT_TRUE(pump_until([] { return notice() == "Now singing: Ann \u2014 Believe"; })) << notice();
  ASSERT_TRUE(call("main", "audio_set_pitch", {{"semitones", 2}}).contains("ok"));
  ASSERT_TRUE(call("main", "audio_set_tempo", {{"tempo", 1.2}}).contains("ok"));
  EXPECT_TRUE(wait_value("document.getElementById('key-value').textContent", "+2 semitones"));

  EXPECT_TRUE(wait_value("Number(document.getElementById('transport-position').dataset.seconds) > 0.5", true));
  // The song ends by itself.
  ASSERT_TRUE(wait_value("document.getElementById('now').textContent", "No turn in progress.", 60s));
  EXPECT_TRUE(wait_value("document.getElementById('now-next').textContent", "Next up: Bob with \u201cKiss\u201d"));
  EXPECT_TRUE(wait_value("document.getElementById('transport-next').textContent", "Next up: Bob with \u201cKiss\u201d"));
  EXPECT_TRUE(wait_value("document.getElementById('transport-state').textContent", "stopped"));
  EXPECT_EQ(value("document.getElementById('now-state').textContent"), "stopped");
  EXPECT_EQ(value("document.getElementById('key-value').textContent"), "original key");
  EXPECT_EQ(value("document.getElementById('tempo').value"), "1");
  EXPECT_EQ(value("document.getElementById('now-remaining').textContent"), "");
  EXPECT_EQ(value("document.getElementById('now-pause').disabled"), true);
  EXPECT_EQ(notice(), "") << "the banner of the song that ended stayed";
}

// A song without graphics (an MP3 alone, a video) shows the time left from its sound.
TEST_F(ShowScreen, SongsWithoutGraphicsShowTheTimeLeftFromTheirSound) {
  for (const auto& [title, frequency_hz] : {std::pair{"Alone", 350.0}, std::pair{"Song Two", 700.0}}) {
    SCOPED_TRACE(title);
    ASSERT_TRUE(call("main", "reset_session").contains("ok"));
    ASSERT_TRUE(wait_value("document.getElementById('line-empty') !== null", true));
    queue_for_new_singer("Ann", title);
    click("#start-turn");
    ASSERT_TRUE(wait_value("document.getElementById('now-state').textContent", "playing")) << notice();
    const char* both = "[Number(document.getElementById('now-elapsed').dataset.seconds),"
                       " Number(document.getElementById('now-remaining').dataset.seconds || -100)]";
    // The length comes with a report of the player a moment after the sound starts, and
    // each view draws it from that report: the test waits for it as a host would see it.
    ASSERT_TRUE(pump_until([&] {
      const json t = value(both);
      return t[0].get<double>() > 0.5 && t[1].get<double>() >= 0;
    }));
    const json times = value(both);
    EXPECT_NEAR(times[0].get<double>() + times[1].get<double>(), 40.0, 0.6);
    const char* length = "document.getElementById('transport-length').textContent";
    EXPECT_TRUE(pump_until([&] { return value(length) == " of 0:40" || value(length) == " of 0:39"; }))
        << value(length);
    ASSERT_TRUE(play_on(0.3));
    EXPECT_NEAR(frequency(last_heard(0.25)), frequency_hz, 8.0);
    ASSERT_TRUE(call("main", "audio_stop").contains("ok"));
  }
}

// What the host reads around the line says what it means: a singer added by name, the
// rules while folded, a singer who waits for a duet partner (not paused), and a row's
// menu that goes once used.
TEST_F(ShowScreen, TheWordsAroundTheLineSayWhatTheyMean) {
  EXPECT_EQ(value("(() => { const s = document.getElementById('rules-summary');"
                  " return !document.getElementById('show-rules').open && s.offsetHeight > 0 && s.textContent; })()"),
            "Stop and wait for me \u00b7 new singers: at the end of the line \u00b7 Each song once tonight");

  run_now("main", "document.getElementById('singer-name').value = 'Ann'; document.getElementById('add-singer').click(); return true");
  EXPECT_TRUE(pump_until([] { return notice() == "Ann is in the show: choose a song for them in the catalog."; })) << notice();
  queue_for_new_singer("Bob", "Kiss");
  EXPECT_TRUE(notice().starts_with("Added late arrival: Bob")) << notice();

  // Ann sings Vogue with Bob, who has a song of his own first.
  ASSERT_TRUE(pump_until([] { return value("[...document.getElementById('singer-choice').options].map((o) => o.value)") ==
                                     json{"", "Ann", "Bob"}; }));
  run_now("main", "const c = document.getElementById('singer-choice'); c.value = 'Ann'; c.dispatchEvent(new Event('change'));"
                  "return true");
  ASSERT_TRUE(wait_value("[...document.querySelectorAll('#duet-with input')].map((i) => i.value)", json{"Bob"}));
  ASSERT_TRUE(press_on("main", "#duet-with input[value='Bob']"));
  run_now("main", "document.getElementById('query').value = 'Vogue'; document.getElementById('query').form.requestSubmit(); return true");
  ASSERT_TRUE(wait_value("[...document.querySelectorAll('#result-list li .title')].map((e) => e.textContent)", json{"Vogue"}));
  click("#result-list li button");
  ASSERT_TRUE(pump_until([] { return notice().starts_with("Added: Ann + Bob \u2192 Vogue"); })) << notice();
  EXPECT_TRUE(wait_value("document.querySelector('#group-wait td.names')?.firstChild.textContent ?? ''", "Ann"));
  EXPECT_EQ(value("document.querySelector('#group-wait td.song .waiting')?.textContent ?? ''"), " waits for Bob \u2014 1 song first");
  EXPECT_EQ(value("document.getElementById('group-wait-head').hidden"), false);
  EXPECT_EQ(value("document.getElementById('pause-queue-head').hidden"), true) << "Ann is shown as paused";

  // A row's menu closes once one of its buttons is pressed, whatever then comes of it.
  const std::string bob_row = "[...document.querySelectorAll('#line tr')].find((tr) => "
                              "tr.querySelector('td.names')?.firstChild.textContent === 'Bob')";
  ASSERT_TRUE(press_on("main", "#line tr[data-singer-id] details.menu summary"));
  ASSERT_TRUE(wait_value(bob_row + ".querySelector('details.menu').open", true));
  ASSERT_TRUE(press_on("main", "#line details.menu[open] .remove"));
  ASSERT_TRUE(wait_value("document.querySelector('#ask')?.open ?? false", true));
  click("#ask .ask-no");
  ASSERT_TRUE(wait_value("document.querySelector('#ask') === null", true));
  EXPECT_EQ(value("document.querySelectorAll('details.menu[open]').length"), 0) << "the menu stayed open after its choice";
}

// Singers and songs added, moved and removed by commands from elsewhere (another window,
// a phone, the remote: none of it through this page's own controls) show in the Show
// screen's line as they happen, with who is next.
TEST_F(ShowScreen, TheLineFollowsChangesMadeOutsideTheShowScreen) {
  const auto singer_id = [](const std::string& name) {
    const json singers = call("main", "get_singers")["ok"];
    for (const json& s : singers)
      if (s["name"] == name) return s["id"].get<std::string>();
    return std::string();
  };
  const auto add = [](const std::string& singer, const std::string& artist, const std::string& title) {
    EXPECT_TRUE(call("main", "add_singer", {{"name", singer}}).contains("ok"));
    const json added = call("main", "add_song_request", {{"singerName", singer}, {"songFilepath", artist + " - " + title + ".mp3"},
                                                         {"songTitle", title}, {"songArtist", artist}});
    EXPECT_TRUE(added.contains("ok")) << added;
  };
  const struct {
    const char* change;
    std::function<void()> make;
    json line;
    const char* next;
  } changes[] = {
      {"two singers with their songs", [&] { add("Ann", "Madonna", "Vogue"); add("Bob", "Prince", "Kiss"); },
       json{"Ann", "Bob"}, "Next up: Ann with \u201cVogue\u201d"},
      {"a singer moved to the front", [&] {
         EXPECT_TRUE(call("main", "move_singer", {{"singerId", singer_id("Bob")}, {"toSlot", 0}}).contains("ok"));
       }, json{"Bob", "Ann"}, "Next up: Bob with \u201cKiss\u201d"},
      {"a singer removed", [&] { EXPECT_TRUE(call("main", "delete_singer", {{"singerId", singer_id("Bob")}}).contains("ok")); },
       json{"Ann"}, "Next up: Ann with \u201cVogue\u201d"},
  };
  for (const auto& [change, make, line, next] : changes) {
    SCOPED_TRACE(change);
    make();
    EXPECT_TRUE(pump_until([&] { return line_names() == line; })) << line_names();
    EXPECT_TRUE(wait_value("document.getElementById('now-next').textContent", next))
        << value("document.getElementById('now-next').textContent");
  }
  EXPECT_EQ(value("document.getElementById('line-empty') === null"), true);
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
  // A file that is gone is not Ann's fault: she keeps her place in the show, unmarked.
  EXPECT_EQ(line_names(), (json{"Bob", "Ann"}));
  EXPECT_EQ(no_show_tags(), json::array());
  EXPECT_EQ(value("[...document.querySelectorAll('#notices .notice-text')].some((n) => n.textContent.includes('no-show'))"),
            false) << notice();
  fs::rename(library() / "Ghost - Gone.mp3.away", library() / "Ghost - Gone.mp3");
}

// A singer the host adds before they have chosen a song is never called: when their place
// comes the next singer with a song sings, and they wait, unmarked, for their own.
TEST_F(ShowScreen, ASingerWithoutASongYetIsPassedOverWithoutANoShow) {
  run_now("main", "document.getElementById('singer-name').value = 'Dee'; return true");
  click("#add-singer");
  EXPECT_TRUE(pump_until([] { return notice() == "Dee is in the show: choose a song for them in the catalog."; })) << notice();
  queue_for_new_singer("Bob", "Kiss");
  ASSERT_TRUE(pump_until([] { return line_names() == json{"Dee", "Bob"}; })) << line_names();

  click("#start-turn");
  EXPECT_TRUE(wait_value("document.querySelector('#now strong')?.textContent ?? ''", "Bob"));
  EXPECT_TRUE(wait_value("document.getElementById('now-state').textContent", "playing"));
  EXPECT_EQ(no_show_tags(), json::array());
  EXPECT_EQ(value("[...document.querySelectorAll('#notices .notice-text')].some((n) => n.textContent.includes('no-show'))"),
            false) << notice();
  EXPECT_EQ(value("[...document.querySelectorAll('#line td.names')].some((td) => td.firstChild.textContent === 'Dee')"), true)
      << "Dee left the show";
  ASSERT_TRUE(call("main", "audio_stop").contains("ok"));
}

// A singer called next who does not come: the host says so from their row's menu, after a
// question. The first time they are marked and wait at the end of
// the line, the second time they are out of the show; a question answered no does nothing.
TEST_F(ShowScreen, ASingerWhoDidNotComeIsMarkedFromTheirRowAndTheSecondTimeTakenOut) {
  queue_for_new_singer("Ann", "Vogue");
  queue_for_new_singer("Bob", "Kiss");
  queue_for_new_singer("Cy", "Innuendo");
  ASSERT_TRUE(pump_until([] { return line_names() == json{"Ann", "Bob", "Cy"}; })) << line_names();
  const std::string called = "document.querySelector('#line tr.next-up')";
  // As a host does it, with the pointer: the called row's menu opens, the line is read
  // again meanwhile (as every phone's request and every learned song length make it), and
  // the menu's item is pressed.
  const auto say_did_not_come = [&] {
    const auto read_again = [] { run_now("main", "const { refreshLine } = await import('/views/main/store.js'); await refreshLine(); return true"); };
    if (!press_on("main", "#line tr.next-up details.menu summary", 120ms, read_again)) return false;
    if (!wait_value(called + "?.querySelector('details.menu').open ?? false", true)) return false;
    read_again();
    return press_on("main", "#line tr.next-up details.menu[open] .no-show", 120ms, read_again);
  };
  ASSERT_TRUE(wait_value(called + "?.querySelector('td.names').firstChild.textContent ?? ''", "Ann"));
  EXPECT_EQ(value("[...document.querySelectorAll('#line .no-show')].length"), 1) << "only the singer called next has it";

  ASSERT_TRUE(say_did_not_come());
  ASSERT_TRUE(wait_value("document.querySelector('#ask')?.open ?? false", true));
  EXPECT_EQ(value("document.getElementById('ask-question').textContent"), "Ann did not come?");
  click("#ask .ask-no");
  ASSERT_TRUE(wait_value("document.querySelector('#ask') === null", true));
  EXPECT_EQ(line_names(), (json{"Ann", "Bob", "Cy"})) << "a question answered no changes nothing";
  EXPECT_EQ(no_show_tags(), json::array());

  ASSERT_TRUE(say_did_not_come());
  ASSERT_TRUE(wait_value("document.querySelector('#ask')?.open ?? false", true));
  click("#ask .ask-yes");
  EXPECT_TRUE(pump_until([] { return notice() == "Ann did not come: marked as a no-show, at the end of the line."; })) << notice();
  EXPECT_TRUE(pump_until([] { return line_names() == json{"Bob", "Cy", "Ann"}; })) << line_names();
  EXPECT_EQ(no_show_tags(), json{"Ann"});

  // Called again (the host moves her up), and again she does not come.
  const std::string ann = value("[...document.querySelectorAll('#line tr')].find((tr) => "
                                "tr.querySelector('td.names')?.firstChild.textContent === 'Ann').dataset.singerId");
  ASSERT_TRUE(call("main", "move_singer", {{"singerId", ann}, {"toSlot", 0}}).contains("ok"));
  run_now("main", "const { announce } = await import('/bridge.js'); announce('line-changed'); return true");
  ASSERT_TRUE(wait_value(called + "?.querySelector('td.names').firstChild.textContent ?? ''", "Ann"));
  ASSERT_TRUE(say_did_not_come());
  ASSERT_TRUE(wait_value("document.querySelector('#ask')?.open ?? false", true));
  click("#ask .ask-yes");
  EXPECT_TRUE(pump_until([] { return notice() == "Ann did not come again: out of tonight's show."; })) << notice();
  EXPECT_TRUE(pump_until([] { return line_names() == json{"Bob", "Cy"}; })) << line_names();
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

// A long night read back at start: the window comes up with the line's first screenful
// ready, and every place further down has its buttons and menu right after.
TEST_F(ShowScreen, ALongLineReadAtStartGivesEveryPlaceItsButtonsAndMenu) {
  constexpr int kSingers = 150;  // more rows than any window shows at once
  for (int i = 1; i <= kSingers; ++i) {
    const std::string singer = "Singer " + std::to_string(i);
    ASSERT_TRUE(call("main", "add_singer", {{"name", singer}}).contains("ok"));
    if (i % 2 == 0) continue;  // a singer with no song yet has no "Sing now"
    const json added = call("main", "add_song_request", {{"singerName", singer}, {"songFilepath", "Prince - Kiss.mp3"},
                                                         {"songTitle", "Kiss"}, {"songArtist", "Prince"},
                                                         {"forceDuplicate", true}});
    ASSERT_TRUE(added.contains("ok")) << added;
  }
  shell::Window* main = shell_->find("main");
  ASSERT_NE(main, nullptr);
  // The page before the reload is marked, so that nothing below reads its full line.
  run_now("main", "window.beforeReload = true; return true");
  webkit_web_view_reload(main->view);
  ASSERT_TRUE(pump_until([&] { return !main->page_ready; }, 20s));
  ASSERT_TRUE(pump_until([] { return run_now("main", kPageReadyScript) == "\"true\""; }, 60s));
  ASSERT_TRUE(pump_until([] { return value("window.beforeReload === undefined") == true; }, 60s));
  EXPECT_TRUE(wait_value("document.querySelectorAll('#line tbody tr details.menu').length", kSingers))
      << value("document.querySelectorAll('#line tbody tr details.menu').length");
  EXPECT_EQ(value("document.querySelectorAll('#line tbody tr').length"), kSingers);
  EXPECT_EQ(value("document.querySelectorAll('#line tbody tr .play-now').length"), (kSingers + 1) / 2);
  const std::string last = "document.querySelector('#line tbody tr:last-child')";
  EXPECT_EQ(value(last + ".querySelector('summary').getAttribute('aria-label') === 'More for ' + " + last +
                  ".cells[1].firstChild.textContent"), true);
  EXPECT_EQ(value("[..." + last + ".querySelectorAll('.menu-item')].map((b) => b.textContent)"),
            json({"Songs…", "Pause", "To the end", "Remove singer…"}));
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
