// The shell in this process, with real windows under Xvfb and real WebKit views running
// the embedded front end: windows and their flags, the command bridge, events, grants,
// the close rule, the video scheme, dialogs and navigation.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/temp_dir.hpp"
#include "host-app/app.hpp"
#include "host-app/setup.hpp"
#include "host-app/states/audio_state.hpp"
#include "shell/app_config.hpp"
#include "shell/shell.hpp"
#include "shell_fixture.hpp"

#include "lsan_suppressions.hpp"

namespace tunevane::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Titles, default sizes and visibility are read before the test shows anything, because the second
// half maps three of the windows and would spoil the visible column.
TEST_F(ShellTest, FiveWindowsWithTheirTitlesSizesAndFlags) {
  struct Expected {
    const char* label;
    const char* title;
    int width, height;
    bool visible;
  };
  const Expected table[] = {
      {"main", "Tunevane", 1200, 800, true},
      {"lyrics", "Lyrics - Tunevane", 800, 600, false},
      {"rotation", "Rotation - Tunevane", 800, 600, false},
      {"preview", "Preview - Tunevane", 384, 320, false},
      {"shortcuts", "Keyboard Shortcuts - Tunevane", 760, 720, false},
  };
  // Vectors compare by position, so a missing window, an extra one or a changed order of creation
  // fails here, before the table is walked.
  EXPECT_EQ(shell_->labels(), std::vector<std::string>(std::begin(kLabels), std::end(kLabels)));
  for (const Expected& e : table) {
    SCOPED_TRACE(e.label);
    shell::Window* w = shell_->find(e.label);
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(gtk_window_get_title(w->gtk), e.title);
    int width = 0, height = 0;
    gtk_window_get_default_size(w->gtk, &width, &height);
    EXPECT_EQ(std::make_pair(width, height), std::make_pair(e.width, e.height));
    EXPECT_EQ(static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w->gtk))), e.visible);
    // Only main is expected to have drag_drop off; the comparison turns the label into that flag,
    // so the table needs no column for it.
    EXPECT_EQ(w->config.drag_drop, std::string_view(e.label) != "main");
  }

  // What the window system is told once the windows are on screen.
  for (const char* label : {"preview", "shortcuts", "rotation"}) ASSERT_TRUE(shell_->show(label).ok());
  // The id is tested first because a window that has not been realised has no X window to ask
  // about; && keeps viewable() from being called with 0.
  ASSERT_TRUE(wait_for([&] { return xid("preview") != 0 && x_.viewable(xid("preview")); }, 20s));
  ASSERT_TRUE(pump_until([&] { return x_.viewable(xid("shortcuts")) && x_.viewable(xid("rotation")); }, 20s));
  auto has = [](const std::vector<std::string>& states, const char* s) {
    return std::find(states.begin(), states.end(), s) != states.end();
  };
  // The result of this wait is dropped on purpose: the state may reach the X property some time
  // after the window is mapped, and the expectations below read it afresh and report what is
  // absent.
  pump_until([&] { return has(x_.net_wm_state(xid("preview")), "_NET_WM_STATE_ABOVE"); }, 10s);
  auto preview = x_.net_wm_state(xid("preview"));
  EXPECT_TRUE(has(preview, "_NET_WM_STATE_ABOVE"));
  EXPECT_TRUE(has(preview, "_NET_WM_STATE_SKIP_TASKBAR"));
  // Rotation is the counterexample: it shows that the two states belong to the preview's own
  // settings and are not given to whichever window is shown.
  auto rotation = x_.net_wm_state(xid("rotation"));
  EXPECT_FALSE(has(rotation, "_NET_WM_STATE_ABOVE"));
  EXPECT_FALSE(has(rotation, "_NET_WM_STATE_SKIP_TASKBAR"));
  EXPECT_EQ(x_.min_size(xid("shortcuts")), std::make_optional(std::make_pair(620, 520)));
  // A window without a minimum size counts as 0 wide and passes. The check is that the 620 of the
  // shortcuts window has not been applied to rotation as well.
  EXPECT_LT(x_.min_size(xid("rotation")).value_or(std::make_pair(0, 0)).first, 620);
  // Hiding the three again puts back the visibility the table describes, with main as the one
  // window on screen.
  for (const char* label : {"preview", "shortcuts", "rotation"}) ASSERT_TRUE(shell_->hide(label).ok());
}

TEST_F(ShellTest, PageCallsReachTheDispatcherAndGetTheirAnswers) {
  struct Case {
    const char* window;
    const char* command;
    json args;
    json expected;  // {"ok": value} or {"err": text}
  };
  // Answers are compared whole, so the wording of an error is part of the contract. The command
  // "get_singers " has a trailing blank that must survive into the message, which is why two
  // blanks stand before "not found". The capital HTTPS is expected to be refused, so the scheme
  // test is sensitive to case.
  const Case table[] = {
      {"main", "get_app_setting", {{"key", "library_path"}}, {{"err", "unknown app setting: library_path"}}},
      {"rotation", "add_singer", json::object(),
       {{"err", "invalid args `name` for command `add_singer`: command add_singer missing required key name"}}},
      {"lyrics", "get_singers ", json::object(), {{"err", "Command get_singers  not found"}}},
      {"main", "toggle_window_fullscreen", {{"label", "nowhere"}}, {{"err", "nowhere window not found"}}},
      {"main", "open_external", {{"url", "HTTPS://example.org"}}, {{"err", "Only http(s) URLs can be opened"}}},
      {"shortcuts", "plugin:app|version", json::object(), {{"ok", "1.30.0"}}},
      {"preview", "plugin:app|identifier", json::object(), {{"ok", "com.tunevane.host"}}},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(std::string(c.window) + " " + c.command);
    EXPECT_EQ(call(c.window, c.command, c.args), c.expected);
  }
  // A setting written from one window is read back from another.
  EXPECT_EQ(call("main", "set_app_setting", {{"key", "automix_allow_same_artist"}, {"value", "TRUE"}}),
            json({{"ok", nullptr}}));
  // The value comes back as the text "TRUE", letter for letter: settings are not turned into
  // booleans or lower case on the way.
  EXPECT_EQ(call("lyrics", "get_app_setting", {{"key", "automix_allow_same_artist"}}), json({{"ok", "TRUE"}}));

  // Arguments the page's own encoder would never write: a key given twice is refused by
  // name, not answered with one of its values.
  const std::string answer = run_now(
      "main",
      "const r = await fetch('/ipc/get_app_setting', {method: 'POST', headers: {'Content-Type': 'application/json'},"
      " body: '{\"key\":\"automix_allow_same_artist\",\"key\":\"library_path\"}'});"
      " return {status: r.status, text: await r.json()};");
  // Column 36 is where the second key begins: the brace is 1, "key" with its quotes 2 to 6, the
  // colon 7, the quoted 25-letter value 8 to 34 and the comma 35. Changing the body above moves
  // this number.
  EXPECT_EQ(json::parse(answer, nullptr, false),
            json({{"status", 400},
                  {"text", "the command's arguments are not valid JSON: duplicate key \"key\" at line 1 column 36"}}));
}

TEST_F(ShellTest, ShellCommandsFollowTheGrantsOfEachWindow) {
  struct Case {
    const char* window;
    const char* command;
    json args;
    bool allowed;
  };
  // Grants depend on the caller and not just on the command: hide is refused to main, lyrics and
  // rotation but allowed to shortcuts for itself. The order of the rows matters too: main shows
  // the shortcuts window first, and the last row hides it again, which the check after the loop
  // relies on.
  const Case table[] = {
      {"main", "plugin:window|hide", json::object(), false},
      {"main", "plugin:window|set_size", json::object(), false},
      {"main", "plugin:window|set_fullscreen", json::object(), false},
      {"main", "plugin:window-state|save_window_state", json::object(), false},
      {"lyrics", "plugin:process|exit", json::object(), false},
      {"rotation", "plugin:dialog|open", json::object(), false},
      {"shortcuts", "plugin:updater|check", json::object(), false},
      {"preview", "plugin:window|show", json::object(), false},
      {"lyrics", "plugin:window|is_visible", json::object(), true},
      {"main", "plugin:window|show", {{"label", "shortcuts"}}, true},
      {"main", "plugin:window|unminimize", {{"label", "shortcuts"}}, true},
      {"lyrics", "plugin:window|hide", {{"label", "main"}}, false},
      {"rotation", "plugin:window|hide", {{"label", "shortcuts"}}, false},
      {"shortcuts", "plugin:window|hide", json::object(), true},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(std::string(c.window) + " " + c.command);
    json answer = call(c.window, c.command, c.args);
    if (c.allowed) {
      EXPECT_TRUE(answer.contains("ok")) << answer.dump();
    } else {
      // A refusal names the full command as the page sent it, plugin prefix included, and says
      // nothing of the target window, so one expected text serves all the refused rows.
      EXPECT_EQ(answer, json({{"err", std::string("Command ") + c.command + " not allowed by ACL"}}));
    }
  }
  // These two look at effects instead of answers: a hide without a label acted on the calling
  // window, and the refused attempts to hide main, by itself and by lyrics, changed nothing.
  EXPECT_FALSE(*shell_->is_visible("shortcuts"));
  EXPECT_TRUE(*shell_->is_visible("main"));
}

TEST_F(ShellTest, EventsFromAWorkerThreadReachEveryViewInOrder) {
  constexpr int kEvents = 40;
  for (const char* label : kLabels) {
    // The listeners must be in place before the first emit, or early events would be lost and the
    // counts below would not reach 40. The array hangs on window so that later scripts in the same
    // page can read it.
    run_now(label, "const { listen } = await import('/bridge.js'); window.__got = [];"
                   "listen('e2e-order', (p) => window.__got.push(p.n)); return true");
  }
  std::thread emitter([] {
    for (int i = 0; i < kEvents; ++i) app_->emit("e2e-order", json{{"n", i}});
  });
  // The main thread blocks here without running its event loop, so emit() has to queue its work
  // and return. If it waited for the main thread to deliver, the two threads would wait for each
  // other for good.
  emitter.join();
  json expected = json::array();
  for (int i = 0; i < kEvents; ++i) expected.push_back(i);
  for (const char* label : kLabels) {
    SCOPED_TRACE(label);
    // A script's result arrives as JSON text, so the number 40 is compared as the string "40".
    EXPECT_TRUE(pump_until([&] { return run_now(label, "return window.__got.length") == std::to_string(kEvents); }));
    // Comparing the full array catches what the length cannot: two events swapped, or one lost and
    // another delivered twice.
    EXPECT_EQ(json::parse(run_now(label, "return window.__got")), expected);
  }
}

// The singers' screen streams the current video from the loopback server whose address
// the shell gave the page, one address per video; a turn that ends takes the video away.
TEST_F(ShellTest, TheLyricsScreenStreamsTheCurrentVideoAndDropsItAtTheEnd) {
  // Both deliveries run in one script with no await between them, so the page has to update the
  // element within deliver() itself. The state after the first is copied into `shown` before the
  // second overwrites it.
  std::string text = run_now("lyrics", R"JS(
    const v = document.getElementById('video');
    window.__tunevane.deliver('playback-info', { video_url: 'kjvideo://localhost/current?gen=901', state: 'stopped' });
    const shown = { hidden: v.hidden, src: v.getAttribute('src') };
    window.__tunevane.deliver('playback-info', { video_url: null, state: 'stopped' });
    return { base: window.__tunevaneVideoBase, shown, after: { hidden: v.hidden, src: v.getAttribute('src') } };
  )JS");
  json got = json::parse(text, nullptr, false);
  // A failed script gives plain error text, which is not JSON; parsing with exceptions off turns
  // that into a discarded value, and the assertion prints the text.
  ASSERT_FALSE(got.is_discarded()) << text;
  const std::string base = got["base"].get<std::string>();
  EXPECT_TRUE(base.starts_with("http://127.0.0.1:")) << base;
  // The kjvideo address is rewritten onto the loopback base with path and query kept. The gen part
  // makes the address differ from one video to the next, so it must not be dropped.
  EXPECT_EQ(got["shown"], json({{"hidden", false}, {"src", base + "/current?gen=901"}}));
  // A null src means the attribute is gone; an empty string would not compare equal.
  EXPECT_EQ(got["after"], json({{"hidden", true}, {"src", nullptr}}));
}

TEST_F(ShellTest, ClosingASecondaryWindowOnlyHidesIt) {
  EXPECT_EQ(call("main", "get_lyrics_window_visible"), json({{"ok", false}}));
  EXPECT_EQ(call("main", "toggle_lyrics_window"), json({{"ok", true}}));
  ASSERT_TRUE(pump_until([&] { return xid("lyrics") != 0 && x_.viewable(xid("lyrics")); }));
  // The close is requested from the X side and not through shell_->hide(), so the shell's own
  // answer to a close request is what gets tested.
  x_.request_close(xid("lyrics"));
  ASSERT_TRUE(pump_until([&] { return !*shell_->is_visible("lyrics"); }));
  // The record must outlive the close, since the toggles below show the same window again.
  EXPECT_NE(shell_->find("lyrics"), nullptr);
  EXPECT_EQ(call("main", "get_lyrics_window_visible"), json({{"ok", false}}));
  // Toggle answers with the new visibility. True here proves that the close was noticed: had the
  // lyrics still counted as visible, this call would have hidden them and answered false.
  EXPECT_EQ(call("main", "toggle_lyrics_window"), json({{"ok", true}}));
  EXPECT_EQ(call("main", "toggle_lyrics_window"), json({{"ok", false}}));
  // Setting a window to the state it already has is not an error, and the setter answers null
  // where toggle answers a boolean.
  EXPECT_EQ(call("main", "set_lyrics_window_visible", {{"visible", false}}), json({{"ok", nullptr}}));
  EXPECT_EQ(call("main", "get_rotation_window_visible"), json({{"ok", false}}));
}

// The sheet is what a host learns the keys from: each key it lists must act when pressed
// in the main window (the DJ panel's own keys are pressed in the DJ panel's test), and a letter typed into a field must stay typing.
TEST_F(ShellTest, TheShortcutsSheetListsTheKeysTheMainWindowAnswers) {
  EXPECT_EQ(json::parse(run_now("shortcuts", "return [...document.querySelectorAll('kbd')].map((k) => k.textContent)")),
            json({"L", "R", "F11", "Ctrl+F", "Z", "X", "C", "M", "N", "B", "[", "]", "1", "2", "F11", "Esc"}));
  auto has_state = [&](const char* label, const char* state) {
    auto states = x_.net_wm_state(xid(label));
    return std::find(states.begin(), states.end(), state) != states.end();
  };
  // Focus must be on the body, or the letter keys below would be typed into a field instead of
  // acting as shortcuts.
  ASSERT_EQ(run_now("main", "document.activeElement.blur(); return document.activeElement === document.body"), "true");

  struct Case {
    const char* what;
    guint keyval;
    std::function<bool()> on;
  };
  // The conditions are functions and not values because they are polled again until they change. L
  // and R ask for both the shell's own flag and the X server's view, so a window that is marked
  // visible but not mapped does not count.
  const Case table[] = {
      {"L", GDK_KEY_l, [&] { return *shell_->is_visible("lyrics") && x_.viewable(xid("lyrics")); }},
      {"R", GDK_KEY_r, [&] { return *shell_->is_visible("rotation") && x_.viewable(xid("rotation")); }},
      {"F11", GDK_KEY_F11, [&] { return has_state("main", "_NET_WM_STATE_FULLSCREEN"); }},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.what);
    press_key("main", c.keyval);
    EXPECT_TRUE(pump_until(c.on, 20s)) << "the key did nothing";
    // The second press also cleans up: leaving full screen here is what lets the loop below expect
    // main not to be full screen.
    press_key("main", c.keyval);
    EXPECT_TRUE(pump_until([&] { return !c.on(); }, 20s)) << "pressed again, the key did not undo itself";
  }

  // The room's screens answer F11 too, each for itself.
  for (const char* label : {"lyrics", "rotation"}) {
    SCOPED_TRACE(label);
    ASSERT_TRUE(shell_->show(label).ok());
    ASSERT_TRUE(pump_until([&] { return x_.viewable(xid(label)); }, 20s));
    press_key(label, GDK_KEY_F11);
    EXPECT_TRUE(pump_until([&] { return has_state(label, "_NET_WM_STATE_FULLSCREEN"); }, 20s)) << "F11 did nothing";
    EXPECT_FALSE(has_state("main", "_NET_WM_STATE_FULLSCREEN"));
    press_key(label, GDK_KEY_F11);
    EXPECT_TRUE(pump_until([&] { return !has_state(label, "_NET_WM_STATE_FULLSCREEN"); }, 20s));
    ASSERT_TRUE(shell_->hide(label).ok());
  }

  press_key("main", GDK_KEY_f, GDK_CONTROL_MASK);
  EXPECT_TRUE(pump_until([&] { return run_now("main", "return document.activeElement.id") == "\"query\""; }, 10s));
  press_key("main", GDK_KEY_l);
  // Waiting for the letter to appear in the field proves that the key press was handled; without
  // it the check that the lyrics stayed hidden could pass just because the key had not arrived
  // yet.
  EXPECT_TRUE(pump_until([&] { return run_now("main", "return document.getElementById('query').value") == "\"l\""; },
                         10s));
  EXPECT_EQ(call("main", "get_lyrics_window_visible"), json({{"ok", false}})) << "typing L showed the lyrics screen";
  run_now("main", "const q = document.getElementById('query'); q.value = ''; q.blur(); return true");

  ASSERT_TRUE(shell_->show("shortcuts").ok());
  ASSERT_TRUE(pump_until([&] { return x_.viewable(xid("shortcuts")); }, 20s));
  press_key("shortcuts", GDK_KEY_Escape);
  EXPECT_TRUE(pump_until([&] { return !*shell_->is_visible("shortcuts"); }, 10s)) << "Esc did not close the sheet";
}

// Once a close of "main" goes ahead, GTK destroys the window itself, while the program
// still runs its event loop to the end: a second launch or an event arriving then must
// find no window, not the freed one.
TEST_F(ShellTest, AWindowGtkDestroyedLeavesNoRecordBehind) {
  // This pointer is good only until the destroy below; after that the window must be looked up by
  // label again.
  shell::Window* main = shell_->find("main");
  ASSERT_NE(main, nullptr);
  // GTK emits the destroy signal within this call, so the record has to be gone as soon as it
  // returns, and the next line checks without running the event loop.
  gtk_widget_destroy(GTK_WIDGET(main->gtk));
  EXPECT_EQ(shell_->find("main"), nullptr);
  EXPECT_FALSE(shell_->is_visible("main").ok());
  // Neither of these two calls has an answer to check. The test is that they find no window and
  // return without touching the destroyed one.
  shell_->focus_main_window();
  shell_->deliver_event("scan-progress", "{}");
  EXPECT_EQ(run_now("main", "return 1"), "error: window main not found");
  // Losing main must not take the other views down with it.
  EXPECT_EQ(run_now("lyrics", "return 1"), "1");
}

TEST_F(ShellTest, WebLinksGoToTheDesktopOpenerAsOneArgument) {
  // A stand-in opener that writes down what it was given.
  fs::path bin = data_->path() / "bin";
  fs::create_directories(bin);
  fs::path record = data_->path() / "opened.txt";
  {
    std::ofstream script(bin / "xdg-open");
    // The script writes its argument count and then the first argument, one per line. A link split
    // at its blank would give a count of 2, and one passed through a shell would be cut at the &.
    script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" << record.string() << "'\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  // The value is copied into a string because the pointer from getenv may stop being valid once
  // setenv changes the variable.
  std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", bin.c_str(), 1);
  json answer = call("main", "open_external", {{"url", "https://example.org/a b?c=1&d"}});
  // The shell creates the file before printf fills it, so existence alone could let the test read
  // an empty record; hence the size check.
  EXPECT_TRUE(pump_until([&] { return fs::exists(record) && fs::file_size(record) > 0; }));
  fs::remove(bin / "xdg-open");
  json missing = call("main", "open_external", {{"url", "http://"}});
  // PATH is put back before the first check of the answers, and no ASSERT stands between changing
  // and restoring it that could leave the test early.
  setenv("PATH", saved_path.c_str(), 1);
  EXPECT_EQ(answer, json({{"ok", nullptr}}));
  std::ifstream in(record);
  std::string count, url;
  std::getline(in, count);
  std::getline(in, url);
  EXPECT_EQ(count, "1");
  EXPECT_EQ(url, "https://example.org/a b?c=1&d");
  EXPECT_EQ(missing, json({{"err", "Failed to open browser: No such file or directory"}}));
}

// Sets the current video straight in the audio state's cells, so the scheme can be tested without
// playing a song.
class VideoSchemeTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    // A skip inside the base SetUp only returns from that function, so without this line the code
    // below would go on to use an app that may not have been started.
    if (IsSkipped()) return;
    cells_ = app_->states().get<app::AudioState>()->cells;
  }
  void TearDown() override {
    // cells_ is still null when the test was skipped. Clearing the video matters to the byte range
    // test, which begins by expecting 404.
    if (cells_) cells_->current_video.set(std::nullopt);
  }
  void set_current(const fs::path& path) { cells_->current_video.set(app::CurrentVideo{path.string(), ++gen_}); }

  // Fetches from the lyrics page: {status, range, size, first} of the answer.
  json fetch(const std::string& url, const std::string& range) {
    // An empty range sends no Range header at all, which is how the table asks for the plain 200
    // answer.
    std::string headers = range.empty() ? "{}" : json{{"Range", range}}.dump();
    std::string text = run_now(
        "lyrics", "const r = await fetch(" + json(url).dump() + ", { headers: " + headers +
                      " }); const b = new Uint8Array(await r.arrayBuffer());"
                      "return { status: r.status, range: r.headers.get('content-range'), size: b.length,"
                      " first: b.length ? b[0] : null }");
    json parsed = json::parse(text, nullptr, false);
    // A script error becomes an object without a status, so the caller's comparison fails, and
    // those that print the answer show the error text.
    return parsed.is_discarded() ? json{{"error", text}} : parsed;
  }

  std::shared_ptr<app::AudioStatusCells> cells_;
  uint64_t gen_ = 0;
};

TEST_F(VideoSchemeTest, AnswersByteRangesOfTheCurrentVideo) {
  fs::path file = data_->path() / "clip.webm";
  {
    std::ofstream out(file, std::ios::binary);
    // The value of a byte tells its offset: 900 % 251 is 147 and 990 % 251 is 237. With 251
    // instead of 256 the pattern does not line up with blocks of 256 bytes, so an answer that is
    // off by such a block shows up.
    for (int i = 0; i < 1000; ++i) out.put(static_cast<char>(i % 251));
  }
  const std::string url = "kjvideo://localhost/current?gen=1";
  EXPECT_EQ(fetch(url, "")["status"], 404) << "no current video yet";
  set_current(file);
  struct Case {
    const char* range;
    int status;
    json content_range;
    int size;
    json first;
  };
  // The file holds bytes 0 to 999. An end past the file is cut back, so 990-5000 gives the 10
  // bytes 990 to 999, and -100 means the last hundred, from 900. A start of 1000 is one past the
  // last byte and gets 416 with the total size, as does a range that ends before it starts. Null
  // stands for a missing header or an empty body.
  const Case table[] = {
      {"", 200, nullptr, 1000, 0},
      {"bytes=0-", 206, "bytes 0-999/1000", 1000, 0},
      {"bytes=-100", 206, "bytes 900-999/1000", 100, 900 % 251},
      {"bytes=990-5000", 206, "bytes 990-999/1000", 10, 990 % 251},
      {"bytes=1000-", 416, "bytes */1000", 0, nullptr},
      {"bytes=500-400", 416, "bytes */1000", 0, nullptr},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.range);
    json got = fetch(url, c.range);
    EXPECT_EQ(got["status"], c.status) << got.dump();
    EXPECT_EQ(got["range"], c.content_range);
    EXPECT_EQ(got["size"], c.size);
    EXPECT_EQ(got["first"], c.first);
  }
  // The video is still set at this point, so these two 404s come from the path: it must match
  // exactly, including the case of its letters.
  EXPECT_EQ(fetch("kjvideo://localhost/current/x", "")["status"], 404);
  EXPECT_EQ(fetch("kjvideo://localhost/Current", "")["status"], 404);
}

TEST_F(VideoSchemeTest, AVideoElementPlaysAndSeeksTheCurrentVideo) {
  fs::path file = data_->path() / "turn.webm";
  // Four seconds at 25 frames a second, with a key frame at least every 25 frames, so the seek to
  // 3.0 has one within a second of it. The width of 160 is checked again at the end.
  std::string make = "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=25:duration=4 "
                     "-c:v libvpx -b:v 200k -g 25 '" + file.string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  set_current(file);
  // As the lyrics view does it: the answer of the scheme as a blob for the element.
  std::string text = run_now("lyrics", R"JS(
    const wait = (el, name) => new Promise((ok, fail) => {
      el.addEventListener(name, ok, { once: true });
      el.addEventListener('error', () => fail(new Error('media error ' + (el.error && el.error.code))), { once: true });
    });
    const r = await fetch('kjvideo://localhost/current?gen=7');
    const v = document.createElement('video');
    v.muted = true;
    document.body.append(v);
    v.src = URL.createObjectURL(await r.blob());
    await wait(v, 'loadedmetadata');
    await v.play();
    const started = performance.now();
    while (v.currentTime < 0.2 && performance.now() - started < 20000) await new Promise((ok) => setTimeout(ok, 50));
    const played = v.currentTime;
    v.pause();
    const seeked = wait(v, 'seeked');
    v.currentTime = 3.0;
    await seeked;
    const at = v.currentTime;
    v.remove();
    return { duration: v.duration, played, at, width: v.videoWidth };
  )JS");
  json got = json::parse(text, nullptr, false);
  ASSERT_FALSE(got.is_discarded()) << text;
  EXPECT_NEAR(got["duration"].get<double>(), 4.0, 0.2);
  // The page's loop gives up after 20 seconds, so a video that never advances ends here as a
  // failed check and not as a hang.
  EXPECT_GE(got["played"].get<double>(), 0.2);
  EXPECT_NEAR(got["at"].get<double>(), 3.0, 0.1);
  EXPECT_EQ(got["width"], 160);
}

TEST_F(ShellTest, AlertOfAPageIsANativeDialog) {
  std::optional<std::string> result;
  // The alert holds the script until the dialog is answered, so the result is taken through a
  // callback while the test goes on to look for the dialog. `result` is captured by reference and
  // has to outlive that callback.
  shell_->evaluate("rotation", "alert('Singer screen check'); return 'closed'",
                   [&](Result<std::string> r) { result = r.ok() ? *r : r.error(); });
  GtkWidget* dialog = nullptr;
  ASSERT_TRUE(pump_until([&] {
    // GTK hands over the list but not the windows in it, so the list is freed and its elements are
    // not. The text read from the dialog is a copy and needs g_free, also when it does not match.
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l != nullptr; l = l->next) {
      if (!GTK_IS_MESSAGE_DIALOG(l->data)) continue;
      gchar* text = nullptr;
      g_object_get(l->data, "text", &text, nullptr);
      if (text != nullptr && std::string_view(text) == "Singer screen check") dialog = GTK_WIDGET(l->data);
      g_free(text);
    }
    g_list_free(all);
    return dialog != nullptr;
  }));
  EXPECT_FALSE(result.has_value()) << "the page went on before the dialog closed";
  // Answering the dialog from code stands in for a click on OK; only then can the script reach its
  // return.
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  ASSERT_TRUE(pump_until([&] { return result.has_value(); }));
  EXPECT_EQ(*result, "\"closed\"");
}

TEST_F(ShellTest, PagesStayOnTheFrontEndUnderItsPolicy) {
  // The pause after setting location gives a navigation time to begin; had it been allowed, the
  // page running this script would be replaced and the href below would differ. The element with a
  // style attribute is removed before returning, once its computed colour has been read.
  std::string text = run_now("rotation", R"JS(
    const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));
    location.href = 'https://example.invalid/';
    await sleep(300);
    const s = document.createElement('script');
    s.textContent = 'window.__inlineRan = true;';
    document.head.append(s);
    const d = document.createElement('div');
    d.setAttribute('style', 'color: rgb(1, 2, 3)');
    document.body.append(d);
    let outside = 'fetched';
    try { await fetch('https://example.invalid/'); } catch (e) { outside = 'refused'; }
    const color = getComputedStyle(d).color;
    d.remove();
    return { href: location.href, inline: window.__inlineRan === true, color, outside };
  )JS");
  json got = json::parse(text, nullptr, false);
  ASSERT_FALSE(got.is_discarded()) << text;
  EXPECT_EQ(got["href"], "tunevane://localhost/index.html");
  EXPECT_EQ(got["inline"], false);
  // The policy tells styles from scripts: a style attribute set from code still applies, while the
  // inline script above must not run.
  EXPECT_EQ(got["color"], "rgb(1, 2, 3)");
  EXPECT_EQ(got["outside"], "refused");
}

}  // namespace
}  // namespace tunevane::e2e
