// The main window's DJ console in the real program's views under Xvfb, with an ALSA
// configuration of the test's own whose devices write what they play to files: a track
// loaded onto each deck from the panel and crossfaded from deck A to deck B is in the DJ
// device's file as mixed, and the panel shows both positions moving; the crossfader is
// heard while the hand still drags it; a nudge ends when the button is let go elsewhere;
// a playlist row's Load button and the keys play a deck; a cue point set from the panel
// is a mark on the waveform strip that seeks when clicked; and a reloaded page shows what
// the engine does.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "lsan_suppressions.hpp"
#include "page_ready.hpp"
#include "shell_fixture.hpp"
#include "wav_writer.hpp"

namespace tunevane::e2e {
namespace {

// Drives the DJ console from three sides: scripts run in the page, commands sent to the engine,
// and GDK pointer and key events delivered to the view. Results are read back from the page's
// elements, from the engine's snapshot and from the raw sample file the ALSA device writes. One
// temporary folder, shared by the whole suite, holds the ALSA configuration, the recorded output
// and the tone files. A test opens the panel, selects the file device and loads its decks, in that
// order, before it plays anything. Page and engine follow each other with a delay, so most checks
// poll while the GTK loop runs.
class DjPanel : public ShellTest {
 protected:
  // The configuration file and the environment variable must both be in place before the base
  // class sets up its suite, because alsa-lib takes its configuration path from the environment
  // when it first loads its configuration.
  static void SetUpTestSuite() {
    alsa_ = new TempDir("tunevane-dj-alsa");
    std::ofstream conf(alsa_->path() / "asound.conf");
    // Both devices record, each to a file of its own, so sound sent to the default device never
    // ends up in djout.raw, the one file the tests read.
    for (const std::string name : {"djout", "default"}) {
      // The leading ! makes ALSA replace an earlier definition of default instead of merging with
      // it. The file plugin writes the samples out and hands them on to a null slave, so no sound
      // card is needed. The hint block is what puts the device in ALSA's device listing.
      conf << "pcm." << (name == "default" ? "!default" : name) << " { type file slave.pcm \"null\" format \"raw\" file \""
           << (alsa_->path() / (name + ".raw")).string() << "\" hint { show on description \"" << name << "\" } }\n";
    }
    // ALSA_CONFIG_PATH takes the place of the system's configuration, so the null slave named
    // above has to be defined here as well.
    conf << "pcm.null { type null }\n";
    // Closing flushes the text to disk before anything can read it.
    conf.close();
    setenv("ALSA_CONFIG_PATH", (alsa_->path() / "asound.conf").c_str(), 1);
    ShellTest::SetUpTestSuite();
  }
  // The base class goes down first, while the configuration and the output folder still exist. The
  // folder is deleted last.
  static void TearDownTestSuite() {
    ShellTest::TearDownTestSuite();
    unsetenv("ALSA_CONFIG_PATH");
    delete alsa_;
    alsa_ = nullptr;
  }

  // The body runs as a function in the main page and its result comes back as JSON text. A string
  // therefore arrives with its quotes, as in "\"playing\"", while a boolean is plain true or
  // false.
  static std::string run(const std::string& body) { return run_now("main", body); }
  // Reads the place the page shows, not the engine's. A missing element gives -1 and text that is
  // no number gives 0, so a wait for a position above some value simply goes on.
  static double position(int deck) {
    return std::atof(run("const p = document.getElementById('dj-deck" + std::to_string(deck) +
                         "-position'); return p ? Number(p.dataset.seconds) : -1").c_str());
  }
  // Rereads the whole recording on each call. A frame is 8 bytes, two 4-byte floats with the left
  // one first, so 16 bytes give two samples, taken from offsets 0 and 8. An incomplete frame at
  // the end is dropped by the division, and a file that cannot be opened gives an empty vector.
  static std::vector<float> left_played() {
    std::ifstream in(alsa_->path() / "djout.raw", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> left(bytes.size() / 8);
    for (std::size_t i = 0; i < left.size(); ++i) std::memcpy(&left[i], bytes.data() + 8 * i, 4);
    return left;
  }
  // The strength of one frequency over a stretch (Goertzel).
  static double strength(const std::vector<float>& s, std::size_t from, std::size_t n, double hz) {
    // The angle the tone advances per sample at 48000 samples a second, about 0.0576 radians for
    // 440 Hz. The filter needs only twice its cosine.
    const double w = 2 * M_PI * hz / 48000.0, c = 2 * std::cos(w);
    double a = 0, b = 0;
    // a and b hold the filter's last two outputs. The loop stops at the end of the recording, but
    // the result is still divided by n, so a stretch running past the end reads weaker.
    for (std::size_t i = from; i < from + n && i < s.size(); ++i) {
      const double x = s[i] + c * a - b;
      b = a;
      a = x;
    }
    // Dividing by n makes stretches of different lengths comparable: a steady sine of amplitude
    // 0.8 at this frequency reads about 0.4, whatever the length.
    return std::sqrt(a * a + b * b - c * a * b) / static_cast<double>(n);
  }

  // The pointer as a hand moves it over the main window's page (CSS pixels): pressed,
  // moved with the button down, let go, each step on its own.
  static void pointer(GdkEventType type, double x, double y, guint state) {
    // The event is built by hand and given straight to GTK, so the real pointer stays where it is.
    // Coordinates are relative to the view's window.
    GtkWidget* view = GTK_WIDGET(shell_->find("main")->view);
    GdkWindow* gdk = gtk_widget_get_window(view);
    GdkDisplay* display = gdk_window_get_display(gdk);
    int ox = 0, oy = 0;
    // The window's origin on the screen turns the view's coordinates into root coordinates: origin
    // 50 and x 10 give x_root 60.
    gdk_window_get_origin(gdk, &ox, &oy);
    GdkEvent* event = gdk_event_new(type);
    if (type == GDK_MOTION_NOTIFY) {
      // The event owns a reference to its window, which gdk_event_free gives up, so one is taken
      // here and likewise in the button branch.
      event->motion.window = GDK_WINDOW(g_object_ref(gdk));
      event->motion.send_event = TRUE;
      event->motion.time = GDK_CURRENT_TIME;
      event->motion.x = x, event->motion.y = y, event->motion.x_root = ox + x, event->motion.y_root = oy + y;
      event->motion.state = state;
    } else {
      event->button.window = GDK_WINDOW(g_object_ref(gdk));
      event->button.send_event = TRUE;
      event->button.time = GDK_CURRENT_TIME;
      event->button.x = x, event->button.y = y, event->button.x_root = ox + x, event->button.y_root = oy + y;
      event->button.button = 1;
      event->button.state = state;
    }
    // A hand-made event carries no device, so it is given the seat's pointer, as a real one would
    // have.
    gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(display)));
    gtk_main_do_event(event);
    gdk_event_free(event);
    // The condition is never true, so this runs the main loop for the full 20 ms and lets the page
    // receive this step before the next one is sent.
    pump_until([] { return false; }, 20ms);
  }
  // The move comes first so that the page has the pointer over the target before the press. GDK's
  // state describes the buttons before the event, hence 0 for a press and the button 1 mask for a
  // release.
  static void down(double x, double y) { pointer(GDK_MOTION_NOTIFY, x, y, 0), pointer(GDK_BUTTON_PRESS, x, y, 0); }
  static void drag_to(double x, double y) { pointer(GDK_MOTION_NOTIFY, x, y, GDK_BUTTON1_MASK); }
  static void up(double x, double y) { pointer(GDK_BUTTON_RELEASE, x, y, GDK_BUTTON1_MASK); }

  // The box of an element, brought into view unless `stay`: left, top, width, height.
  static std::vector<double> box(const std::string& selector, bool stay = false) {
    // Scrolling moves everything on the page, so a box measured earlier is stale after a call
    // without `stay`. To use two boxes together, measure the second with `stay`. The selector is
    // dumped as JSON so that its own quotes survive inside the script.
    const auto b = nlohmann::json::parse(run("const e = document.querySelector(" + nlohmann::json(selector).dump() + ");"
                                             "if (!e) return null;" + (stay ? "" : "e.scrollIntoView({ block: 'center' });") +
                                             "const r = e.getBoundingClientRect(); return [r.left, r.top, r.width, r.height]"),
                                         nullptr, false);
    // A missing element comes back as null, and text that does not parse is no array either. Both
    // give an empty vector, which is why callers check for a size of 4 before indexing.
    if (!b.is_array()) return {};
    return b.get<std::vector<double>>();
  }
  static nlohmann::json snapshot() { return call("main", "dj_get_snapshot")["ok"]; }
  // The expression is evaluated afresh on each poll. Boolean() lets a found element count as true
  // and null as false, so a bare querySelector call will do as a condition.
  static bool wait_js(const std::string& expression, std::chrono::seconds timeout = 30s) {
    return pump_until([&] { return run("return Boolean(" + expression + ")") == "true"; }, timeout);
  }
  static void open_dj() {
    run("document.getElementById('tab-dj').click(); return true");
    ASSERT_TRUE(wait_js("document.getElementById('dj-deck0-path')"));
  }
  static void load_typed(int deck, const std::string& file) {
    const std::string p = "dj-deck" + std::to_string(deck);
    // Empty first, so the load is seen to land (and a playing deck would ask before it is cut off).
    call("main", "dj_unload", {{"deck", deck}});
    // The page must be seen empty before the load. Otherwise a track left from before, perhaps the
    // very same file, would satisfy the wait at the end at once.
    ASSERT_TRUE(wait_js("document.getElementById('" + p + "-state').textContent === 'empty'"));
    run("document.getElementById('" + p + "-path').value = " + nlohmann::json(file).dump() + ";"
        "document.getElementById('" + p + "-load').click(); return true");
    // The state alone would not say which file landed, so the path on the waveform strip has to
    // match as well.
    ASSERT_TRUE(wait_js("document.getElementById('" + p + "-state').textContent !== 'empty' && "
                        "document.getElementById('" + p + "-wave').dataset.filepath === " + nlohmann::json(file).dump()));
  }
  // Which of two tones the device has played loudest over its last quarter second.
  static bool hears_more(double hz, double than_hz) {
    // Needs half a second of recording, 24000 samples, and judges the last 12000. A quarter second
    // holds exactly 110 periods of 440 Hz and 165 of 660 Hz, so neither steady tone leaks into the
    // other's measurement.
    const auto out = left_played();
    if (out.size() < 24000) return false;
    // The tenfold margin means that in the middle of a crossfade neither tone wins. Silence gives
    // 0 > 0, which is false for both.
    return strength(out, out.size() - 12000, 12000, hz) > 10 * strength(out, out.size() - 12000, 12000, than_hz);
  }

  static void use_file_device() {
    // Does nothing when the engine already plays to djout, so each test can call it.
    if (call("main", "dj_get_output_device")["ok"] == "djout") return;
    // The option list is filled some time after the panel opens, so the script looks for djout
    // every 20 ms. Setting a value from a script fires no event, so the change event is sent by
    // hand.
    run("await new Promise((r) => { const t = () => document.querySelector('#dj-device option[value=\"djout\"]') ? r() : setTimeout(t, 20); t(); });"
        "const d = document.getElementById('dj-device'); d.value = 'djout'; d.dispatchEvent(new Event('change')); return true");
    ASSERT_TRUE(pump_until([] { return call("main", "dj_get_output_device")["ok"] == "djout"; }));
  }
  // A file is written once and then reused by name. The frequency is not compared, so one name
  // must stand for one frequency throughout the suite.
  static std::string tone_file(const std::string& name, double hz) {
    const auto file = (alsa_->path() / name).string();
    if (!std::filesystem::exists(file)) dj::testing::write_float_wav(file, dj::testing::tone(hz, 30, 48000), 1, 48000);
    return file;
  }
  static void pause_both() {
    for (int deck = 0; deck < 2; ++deck) call("main", "dj_pause", {{"deck", deck}});
  }

  // Created in SetUpTestSuite and deleted in TearDownTestSuite. The static helpers that use its
  // path are valid only between the two.
  inline static TempDir* alsa_ = nullptr;
};

TEST_F(DjPanel, TwoDecksLoadedFromThePanelAreCrossfadedIntoTheDevice) {
  const auto a = (alsa_->path() / "Band A - Low Tone.wav").string();
  const auto b = (alsa_->path() / "Band B - High Tone.wav").string();
  dj::testing::write_float_wav(a, dj::testing::tone(440, 12, 48000), 1, 48000);
  dj::testing::write_float_wav(b, dj::testing::tone(660, 12, 48000), 1, 48000);
  EXPECT_EQ(run("document.getElementById('tab-dj').click();"
                "await new Promise((r) => { const t = () => document.getElementById('dj-deck0-path') ? r() : setTimeout(t, 20); t(); });"
                "return document.body.dataset.panel"),
            "\"dj\"");
  run("await new Promise((r) => { const t = () => document.querySelector('#dj-device option[value=\"djout\"]') ? r() : setTimeout(t, 20); t(); });"
      "const d = document.getElementById('dj-device'); d.value = 'djout'; d.dispatchEvent(new Event('change')); return true");
  for (int deck = 0; deck < 2; ++deck) {
    const std::string p = "dj-deck" + std::to_string(deck);
    run("document.getElementById('" + p + "-path').value = " + nlohmann::json(deck == 0 ? a : b).dump() + ";"
        "document.getElementById('" + p + "-load').click(); return true");
    // A freshly loaded deck reads stopped, so this wait ends when the track has landed and before
    // it plays.
    ASSERT_TRUE(pump_until([&] { return run("return document.getElementById('" + p + "-state').textContent") == "\"stopped\""; }, 30s))
        << "deck " << deck << " shows its track";
  }
  // No title or artist is given with the file: both come from its name, Band B - High Tone.wav,
  // split at the dash.
  EXPECT_EQ(run("return document.getElementById('dj-deck1-title').textContent"), "\"High Tone\"");
  EXPECT_EQ(run("return document.getElementById('dj-deck1-artist').textContent"), "\"Band B\"");
  // The engine's line says what scheduling its output thread got, as the snapshot reports it.
  const nlohmann::json scheduling = call("main", "dj_get_snapshot")["ok"]["scheduling"];
  // Checked first because the next lines read a string out of it, which would throw on a null.
  ASSERT_TRUE(scheduling.is_object()) << scheduling.dump();
  EXPECT_NE(run("return document.getElementById('dj-engine').textContent").find(", audio thread " + scheduling["text"].get<std::string>()),
            std::string::npos);
  // The crossfader goes to deck A's end before either deck starts. Both then run together while
  // only deck A should be heard.
  run("const x = document.getElementById('dj-crossfader'); x.value = '0'; x.dispatchEvent(new Event('change'));"
      "document.getElementById('dj-deck0-play').click(); document.getElementById('dj-deck1-play').click(); return true");
  ASSERT_TRUE(pump_until([&] { return position(0) > 2.0; }, 30s)) << "deck A moves on";
  // The recording only grows, so its length now marks the moment of the switch. Samples below this
  // index were played before the crossfader moved.
  const std::size_t switched = left_played().size();
  run("const x = document.getElementById('dj-crossfader'); x.value = '1'; x.dispatchEvent(new Event('change')); return true");
  // Deck B has been running unheard, so its progress is measured from here. Two more seconds leave
  // enough recording after the fade to judge.
  const double b_then = position(1);
  ASSERT_TRUE(pump_until([&] { return position(1) > b_then + 2.0; }, 30s)) << "deck B moves on";
  EXPECT_EQ(run("return document.getElementById('dj-deck1-state').textContent"), "\"playing\"");

  const auto out = left_played();
  ASSERT_GT(out.size(), switched + 48000);
  // Goes back one second from the switch, or to the start of a shorter recording, since the
  // unsigned subtraction would wrap around. With a switch at 96000 this is 48000, and the stretch
  // judged is 60000 to 84000, which ends a quarter second before the switch.
  const std::size_t before = switched > 48000 ? switched - 48000 : 0;
  EXPECT_GT(strength(out, before + 12000, 24000, 440), 10 * strength(out, before + 12000, 24000, 660))
      << "before the fade the device hears deck A";
  // Covers the time from 0.75 to 0.25 seconds before the end. The recording is more than 48000
  // samples past the switch, so this stretch begins at least 12000 samples after it.
  EXPECT_GT(strength(out, out.size() - 36000, 24000, 660), 10 * strength(out, out.size() - 36000, 24000, 440))
      << "after it, deck B";
  run("document.getElementById('dj-deck0-pause').click(); document.getElementById('dj-deck1-pause').click(); return true");
}

TEST_F(DjPanel, TheCrossfaderIsHeardWhileTheHandStillDragsIt) {
  open_dj();
  use_file_device();
  load_typed(0, tone_file("Band D - Long Low.wav", 440));
  load_typed(1, tone_file("Band E - Long High.wav", 660));
  call("main", "dj_set_crossfader", {{"value", 0}});
  // The value was set in the engine, so the page's slider has to follow before the drag, or the
  // press would miss its handle at the left end.
  ASSERT_TRUE(wait_js("document.getElementById('dj-crossfader').value === '0'"));
  run("document.getElementById('dj-deck0-play').click(); document.getElementById('dj-deck1-play').click(); return true");
  ASSERT_TRUE(pump_until([] { return hears_more(440, 660); })) << "deck A alone is heard first";

  const auto b = box("#dj-crossfader");
  ASSERT_EQ(b.size(), 4u);
  const double y = b[1] + b[3] / 2;
  down(b[0] + 4, y);
  // Moves in 12-pixel steps within the slider: a box from 100 with a width of 200 gets moves from
  // 104 to 296.
  for (double x = b[0] + 4; x < b[0] + b[2] - 2; x += 12) drag_to(x, y);
  // On past the end, as a hand does: every move from there on reads the far end.
  for (double x : {b[0] + b[2] + 10, b[0] + b[2] + 40, b[0] + b[2] + 60}) drag_to(x, y);
  // Still held: the sound has moved to deck B before any release.
  // A loaded view may take the moves late; the hand stays where it is meanwhile.
  const double end = b[0] + b[2] + 60;
  EXPECT_TRUE(pump_until([&] { drag_to(end, y); return hears_more(660, 440); }))
      << "deck B is heard while the crossfader is held; the page's crossfader: " << run("return document.getElementById('dj-crossfader').value");
  // Read before the release, so a crossfader that reached the engine only on letting go would fail
  // here.
  EXPECT_GT(snapshot()["crossfader"].get<double>(), 0.95);
  up(end, y);
  pause_both();
}

TEST_F(DjPanel, ANudgeLetGoOffItsButtonEnds) {
  open_dj();
  use_file_device();
  load_typed(0, tone_file("Band D - Long Low.wav", 440));
  const auto button = box("#dj-deck0-nudge-up");
  // Measured without scrolling, so the nudge button's box taken just before stays valid for the
  // press.
  const auto away = box("#dj-deck0 h2", true);
  ASSERT_EQ(button.size(), 4u);
  ASSERT_EQ(away.size(), 4u);
  // Asks the engine, not the page, whether the nudge is on. The button's own look is checked
  // separately at the end.
  const auto nudging = [] { return snapshot()["decks"][0]["nudge_active"] == true; };
  down(button[0] + button[2] / 2, button[1] + button[3] / 2);
  ASSERT_TRUE(pump_until(nudging)) << "the press nudges";
  drag_to(away[0] + away[2] / 2, away[1] + away[3] / 2);
  EXPECT_TRUE(nudging()) << "leaving the button with the button still down keeps the nudge";
  up(away[0] + away[2] / 2, away[1] + away[3] / 2);
  EXPECT_TRUE(pump_until([&] { return !nudging(); })) << "the release elsewhere ends it";
  EXPECT_EQ(run("return document.getElementById('dj-deck0-nudge-up').classList.contains('held')"), "false");
}

TEST_F(DjPanel, ATrackLoadedFromAPlaylistRowPlaysByItsKeyAndItsTimeRunsDown) {
  open_dj();
  use_file_device();
  // A deck still playing from elsewhere would spoil the checks below, which expect deck 1 to go
  // from stopped to playing by its key.
  pause_both();
  const std::string file = tone_file("Band C - Row Tone.wav", 550);
  ASSERT_TRUE(call("main", "dj_add_deck_track", {{"deck", 1}, {"track", {{"filepath", file}, {"artist", ""}, {"title", "Row Tone"}, {"format", "wav"}}},
                                                 {"position", nullptr}}).contains("ok"));
  run("const s = document.getElementById('dj-browser-source'); s.value = 'deck1'; s.dispatchEvent(new Event('change')); return true");
  // The row is found by its file path and not by its place, so the selector still fits after the
  // list has been rebuilt with a second row.
  const std::string row = "#dj-browser tr[data-filepath=" + nlohmann::json(file).dump() + "]";
  ASSERT_TRUE(wait_js("document.querySelector(" + nlohmann::json(row).dump() + ")"));
  // The list is read again while the host holds the button down, as when another track
  // lands on the playlist or a track's analysis comes in under the press: the press loads.
  box(row);
  // The callback runs while the button is held. Waiting in it for the second row makes sure that
  // the list was redrawn between press and release.
  ASSERT_TRUE(press_on("main", row + " .load-deck-1", 120ms, [&] {
    ASSERT_TRUE(call("main", "dj_add_deck_track", {{"deck", 1}, {"track", {{"filepath", tone_file("Band F - Second Row.wav", 770)}, {"artist", ""},
                                                   {"title", "Second Row"}, {"format", "wav"}}}, {"position", nullptr}}).contains("ok"));
    ASSERT_TRUE(wait_js("document.querySelectorAll('#dj-browser tbody tr').length === 2"));
  }));
  ASSERT_TRUE(wait_js("document.getElementById('dj-deck1-wave').dataset.filepath === " + nlohmann::json(file).dump()));
  EXPECT_EQ(run("return document.getElementById('dj-deck1-title').textContent"), "\"Row Tone\"");
  EXPECT_EQ(run("return document.getElementById('dj-deck1-artist').textContent"), "\"Band C\"");

  // The deck's key plays it, but not while the host types into a field.
  run("document.getElementById('dj-deck1-path').value = ''; document.getElementById('dj-deck1-path').focus(); return true");
  press_key("main", GDK_KEY_m);
  EXPECT_EQ(run("return document.getElementById('dj-deck1-path').value"), "\"m\"");
  EXPECT_EQ(run("return document.getElementById('dj-deck1-state').textContent"), "\"stopped\"");
  // The focus must leave the field first, or the next key press would be typed into it again.
  run("document.activeElement.blur(); document.getElementById('dj-deck1-path').value = ''; return true");
  press_key("main", GDK_KEY_m);
  ASSERT_TRUE(wait_js("document.getElementById('dj-deck1-state').textContent === 'playing'"));
  const double left = std::atof(run("return Number(document.getElementById('dj-deck1-remaining').dataset.seconds)").c_str());
  const std::string shown = run("return document.getElementById('dj-deck1-remaining').textContent");
  // Both the number and the visible text must change: from 29.5 the number has to fall below 28.0.
  // `shown` is already a quoted JSON string, so it can stand in the script as it is.
  EXPECT_TRUE(wait_js("Number(document.getElementById('dj-deck1-remaining').dataset.seconds) < " + std::to_string(left - 1.5) +
                      " && document.getElementById('dj-deck1-remaining').textContent !== " + shown))
      << "the remaining time runs down: " << snapshot()["decks"][1].dump() << " page: "
      << run("return [...document.querySelectorAll('#dj-deck1 .deck-facts span')].map((e) => e.textContent + '/' + (e.dataset.seconds || ''))");
  press_key("main", GDK_KEY_m);
  EXPECT_TRUE(wait_js("document.getElementById('dj-deck1-state').textContent === 'paused'"));

  // A saved playlist's rows load a deck the same way.
  const auto saved = call("main", "dj_save_playlist_as", {{"deck", 1}, {"name", "Friday"}})["ok"];
  // The number becomes part of the option's value: a playlist with id 3 is offered as saved:3.
  ASSERT_TRUE(saved.is_number_integer());
  run("document.getElementById('tab-show').click(); return true");
  open_dj();
  ASSERT_TRUE(wait_js("document.querySelector('#dj-browser-source option[value=\"saved:" + saved.dump() + "\"]')"));
  run("const s = document.getElementById('dj-browser-source'); s.value = 'saved:" + saved.dump() + "'; s.dispatchEvent(new Event('change')); return true");
  ASSERT_TRUE(wait_js("document.querySelector(" + nlohmann::json(row).dump() + ")"));
  box(row);
  ASSERT_TRUE(press_on("main", row + " .load-deck-0"));
  EXPECT_TRUE(wait_js("document.getElementById('dj-deck0-wave').dataset.filepath === " + nlohmann::json(file).dump()));
}

TEST_F(DjPanel, ACuePointSetFromThePanelIsOnTheStripAndSeeksWhenClicked) {
  open_dj();
  use_file_device();
  load_typed(0, tone_file("Band D - Long Low.wav", 440));
  run("document.getElementById('dj-deck0-play').click(); return true");
  ASSERT_TRUE(pump_until([] { return position(0) > 1.5; }));
  run("document.getElementById('dj-deck0-pause').click(); return true");
  ASSERT_TRUE(wait_js("document.getElementById('dj-deck0-state').textContent === 'paused'"));
  // The page and the engine must both report the pause before the position is read, since `at` is
  // the reference for all the comparisons that follow.
  ASSERT_TRUE(pump_until([] { return snapshot()["decks"][0]["state"] == "paused"; }));
  const double at = snapshot()["decks"][0]["position_secs"].get<double>();

  const std::string slot = "#dj-deck0-cues .cue-slot[data-slot=\"1\"]";
  // Called only to scroll the slot into view, so that the press below can reach it. The returned
  // box is not needed.
  box(slot);
  ASSERT_TRUE(press_on("main", slot + " .cue-set"));
  const std::string mark = "#dj-deck0-wave .wave-cue[data-slot=\"1\"]";
  ASSERT_TRUE(wait_js("document.querySelector('" + mark + "')")) << "the cue is a mark on the strip";
  EXPECT_NEAR(std::atof(run("return Number(document.querySelector('" + mark + "').dataset.seconds)").c_str()), at, 0.05);

  // A click elsewhere on the strip seeks there; a click on the mark goes back to the cue.
  const auto strip = box("#dj-deck0-wave");
  ASSERT_EQ(strip.size(), 4u);
  down(strip[0] + 0.8 * strip[2], strip[1] + strip[3] / 2);
  up(strip[0] + 0.8 * strip[2], strip[1] + strip[3] / 2);
  // A place along the strip is a share of the track: 0.8 of the width in a 30-second track is 24
  // seconds. The 0.6-second tolerance allows for pixel rounding.
  const double there = 0.8 * snapshot()["decks"][0]["track"]["duration_secs"].get<double>();
  EXPECT_TRUE(pump_until([&] { return std::abs(position(0) - there) < 0.6; })) << position(0) << " against " << there;
  ASSERT_TRUE(press_on("main", mark));
  // The tolerance is much tighter than for the strip: a click on the mark has to return to the
  // stored cue, not merely to the place under the pointer.
  EXPECT_TRUE(pump_until([&] { return std::abs(position(0) - at) < 0.05; })) << position(0) << " against " << at;

  ASSERT_TRUE(press_on("main", slot + " .cue-clear"));
  EXPECT_TRUE(wait_js("!document.querySelector('" + mark + "')")) << "a cleared cue leaves the strip";
}

TEST_F(DjPanel, AReloadedPageShowsWhatTheEngineDoes) {
  open_dj();
  use_file_device();
  load_typed(0, tone_file("Band D - Long Low.wav", 440));
  // The values are set by command and not through the page's controls, so after the reload the
  // page can show them only by asking the engine.
  for (const auto& [command, args] : std::vector<std::pair<std::string, nlohmann::json>>{
           {"dj_set_crossfader", {{"value", 0.25}}}, {"dj_set_fader", {{"deck", 1}, {"gain", 0.6}}},
           {"dj_set_eq", {{"deck", 0}, {"band", "low"}, {"gainDb", -12}}}, {"dj_set_keylock", {{"deck", 0}, {"on", true}}},
           {"dj_set_rate", {{"deck", 0}, {"rate", 1.04}}}, {"dj_set_cue_blend", {{"value", 0.5}}}}) {
    ASSERT_TRUE(call("main", command, args).contains("ok")) << command;
  }
  ASSERT_TRUE(pump_until([] { return std::abs(snapshot()["crossfader"].get<double>() - 0.25) < 1e-6; }));
  // The marker lives in the old document's window and disappears with it. The reload is put off by
  // a timer so that this script can return its result first.
  run("window.beforeReload = true; setTimeout(() => location.reload(), 0); return true");
  // The marker is tested before readiness, because the old page is ready too and would end the
  // wait too early.
  ASSERT_TRUE(pump_until([] { return run("return window.beforeReload ? 'old' : 'new'") == "\"new\"" &&
                                     run_now("main", kPageReadyScript) == "\"true\""; }, 60s));
  open_dj();
  // Compares as numbers within 0.001, since the text of a slider's value need not match:
  // std::to_string turns 1.04 into 1.040000.
  const auto near = [](const std::string& id, double value) {
    return "Math.abs(Number(document.getElementById('" + id + "').value) - " + std::to_string(value) + ") < 1e-3";
  };
  EXPECT_TRUE(wait_js(near("dj-crossfader", 0.25) + " && " + near("dj-deck1-fader", 0.6) + " && " + near("dj-deck0-eq-low", -12) +
                      " && " + near("dj-deck0-rate", 1.04) + " && " + near("dj-cue-blend", 0.5) +
                      " && document.getElementById('dj-deck0-keylock').checked"))
      << run("return ['dj-crossfader', 'dj-deck1-fader', 'dj-deck0-eq-low', 'dj-deck0-rate', 'dj-cue-blend'].map((id) => document.getElementById(id).value)");
  EXPECT_EQ(run("return document.getElementById('dj-deck0-title').textContent"), "\"Long Low\"");
  // The key lock and the rate are put back to off and 1. The key lock test toggles the box by
  // clicking, so it depends on starting with the lock off.
  call("main", "dj_set_keylock", {{"deck", 0}, {"on", false}});
  call("main", "dj_set_rate", {{"deck", 0}, {"rate", 1}});
}

// A stretched deck's sound comes after its place by the stretcher's lead: the deck's facts
// say so while the key lock stretches it, and no longer once the key lock is off.
TEST_F(DjPanel, AKeyLockedDeckShowsHowLateItsSoundComes) {
  open_dj();
  use_file_device();
  load_typed(0, tone_file("Band D - Long Low.wav", 440));
  const std::string delay = "document.getElementById('dj-deck0-stretch-delay')";
  ASSERT_TRUE(call("main", "dj_set_rate", {{"deck", 0}, {"rate", 1.04}}).contains("ok"));
  run("document.getElementById('dj-deck0-play').click(); return true");
  ASSERT_TRUE(pump_until([] { return position(0) > 0.5; })) << "the deck plays";
  EXPECT_EQ(run("return " + delay + ".hidden"), "true") << "no stretch, no delay";
  // The box is measured anew for each click, and each click toggles the lock: the first turns it
  // on, the second off.
  const auto click_keylock = [] {
    const auto lock = box("#dj-deck0-keylock");
    ASSERT_EQ(lock.size(), 4u);
    down(lock[0] + lock[2] / 2, lock[1] + lock[3] / 2);
    up(lock[0] + lock[2] / 2, lock[1] + lock[3] / 2);
  };
  click_keylock();
  ASSERT_TRUE(pump_until([] { return snapshot()["decks"][0]["stretch_delay_secs"].get<double>() > 0; }))
      << "the key lock stretches the playing deck: " << snapshot()["decks"][0].dump();
  const double secs = snapshot()["decks"][0]["stretch_delay_secs"].get<double>();
  // Rounded to whole milliseconds as the page shows them: 0.0853 seconds becomes 85, and the page
  // must read +85 ms.
  const std::string ms = std::to_string(std::lround(secs * 1000));
  EXPECT_TRUE(wait_js("!" + delay + ".hidden && " + delay + ".textContent === '+" + ms + " ms' && " + delay +
                      ".title.startsWith('Key lock: the stretched sound plays " + ms + " ms after')"))
      << run("return " + delay + ".textContent") << " for " << secs << " s";
  screenshot(1280, 800, "dj-keylock-delay");
  click_keylock();
  EXPECT_TRUE(wait_js(delay + ".hidden")) << "the key lock let go";
  // Once the page has hidden the delay, the engine is read just once and must report exactly zero.
  EXPECT_EQ(snapshot()["decks"][0]["stretch_delay_secs"], 0.0);
  pause_both();
  call("main", "dj_set_rate", {{"deck", 0}, {"rate", 1}});
}

// The console as the host sees it, both decks loaded and playing, at the window's sizes.
TEST_F(DjPanel, ScreenshotsOfTheConsole) {
  open_dj();
  use_file_device();
  load_typed(0, tone_file("Band D - Long Low.wav", 440));
  load_typed(1, tone_file("Band E - Long High.wav", 660));
  // Moves away from the start, so that the cue set next is drawn inside the strip and not at its
  // left edge.
  call("main", "dj_seek", {{"deck", 0}, {"positionSecs", 4}});
  ASSERT_TRUE(pump_until([] { return position(0) >= 4; }));
  run("document.querySelector('#dj-deck0-cues .cue-slot[data-slot=\"0\"] .cue-set').click(); return true");
  ASSERT_TRUE(wait_js("document.querySelector('#dj-deck0-wave .wave-cue')"));
  for (const auto& file : {tone_file("Band D - Long Low.wav", 440), tone_file("Band E - Long High.wav", 660)})
    call("main", "dj_add_deck_track", {{"deck", 0}, {"track", {{"filepath", file}, {"artist", ""}, {"title", ""}, {"format", "wav"}}}, {"position", nullptr}});
  run("document.getElementById('dj-deck0-play').click(); document.getElementById('dj-deck1-play').click(); return true");
  ASSERT_TRUE(pump_until([] { return position(1) > 3.0; }));
  for (const auto& [w, hgt] : {std::pair{1280, 800}, std::pair{1920, 1080}}) {
    // The fit check below measures against the visible part of the page, so the panel's top is
    // brought to the window's top for each size.
    run("document.getElementById('dj-panel').scrollIntoView({ block: 'start' }); return true");
    screenshot(w, hgt, "dj-console");
    // Everything of a deck and the crossfader is in view at once, with no box of its own scrolling.
    EXPECT_EQ(run("const inView = (e) => { const r = e.getBoundingClientRect(); return r.top >= 0 && r.bottom <= innerHeight && r.width > 0; };"
                  "const boxes = ['#dj-deck0', '#dj-deck1', '#dj-master'].map((s) => document.querySelector(s));"
                  "return boxes.every(inView) && boxes.every((b) => b.scrollHeight <= b.clientHeight + 1)"),
              "true") << w << "x" << hgt;
  }
  pause_both();
}

}  // namespace
}  // namespace tunevane::e2e
