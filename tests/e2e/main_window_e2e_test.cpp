// The main window as a host uses it, in the real web view under Xvfb: the settings panel
// choosing the song folder through the real folder chooser, the scan and the watcher, the
// catalog search and its pages, the setting fields, the notice place, and events sent
// while the page still loads.
#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "shell_fixture.hpp"

#include "file_chooser.hpp"
#include "lsan_suppressions.hpp"

namespace tunevane::e2e {
namespace {

namespace fs = std::filesystem;

class MainWindow : public ShellTest {
 protected:
  // Runs page code in "main" and answers its value as JSON.
  static json page(const std::string& body) {
    std::string text = run_now("main", body);
    json parsed = json::parse(text, nullptr, false);
    return parsed.is_discarded() ? json(text) : parsed;
  }
  static std::string text_of(const std::string& id) {
    json t = page("const e = document.getElementById(" + json(id).dump() + "); return e ? e.textContent : null");
    return t.is_string() ? t.get<std::string>() : "";
  }
  static void click(const std::string& id) {
    page("document.getElementById(" + json(id).dump() + ").click(); return true");
  }

  // The folder chooser GTK put up for the page, answered as a host would: in the folder,
  // then Select.
  static bool answer_folder_chooser(const fs::path& folder) {
    GtkWidget* chooser = wait_for_file_chooser();
    if (chooser == nullptr) return false;
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder.c_str());
    pump_until([&] {
      gchar* now = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
      bool there = now != nullptr && folder == now;
      g_free(now);
      return there;
    }, 10s);
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    return true;
  }
};

void write_song(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "v";
}

TEST_F(MainWindow, FromAnEmptyDataFolderTheHostChoosesSongsAndSearchesThemPageByPage) {
  fs::path songs = data_->path() / "My Songs";
  for (int i = 1; i <= 60; ++i) write_song(songs / "Pop" / ("Artist " + std::to_string(i) + " - Song " + std::to_string(i) + ".mp4"));
  write_song(songs / "SC8001-05 - Queen - Bohemian Rhapsody.mp4");
  write_song(songs / "PH1001-03 - Queen - Bohemian Rhapsody.mp4");
  write_song(songs / "ZM2001-01 - Queen - Radio Ga Ga.mp4");
  write_song(songs / "Abba - Waterloo.mp4");

  // An empty catalog says where songs come from.
  EXPECT_TRUE(pump_until([] { return text_of("empty-catalog").find("The catalog is empty.") == 0; }, 20s))
      << text_of("catalog-hint");

  page("const { listen } = await import('/bridge.js'); window.__phases = [];"
       "listen('scan-progress', (p) => window.__phases.push(p.phase)); return true");
  click("tab-settings");
  click("choose-library");
  ASSERT_TRUE(answer_folder_chooser(songs)) << "no folder chooser came up";
  ASSERT_TRUE(pump_until([] { return page("return document.body.dataset.scan || ''") == "done"; }, 60s))
      << text_of("notices");
  EXPECT_EQ(text_of("scan-text"), "Scan finished: 64 songs imported.");
  json phases = page("return window.__phases");
  EXPECT_EQ(phases.front(), "scanning");
  EXPECT_EQ(phases.back(), "done");
  EXPECT_TRUE(pump_until([] { return text_of("library-watching") == "Watching the folder for changes."; }, 20s))
      << "the watcher did not start after the scan";
  EXPECT_EQ(text_of("library-folder"), songs.string());
  EXPECT_EQ(text_of("library-songs"), "The catalog holds 64 songs.");

  click("tab-show");
  EXPECT_TRUE(pump_until([] { return text_of("catalog-hint").empty(); }, 20s)) << "the empty-catalog hint stayed";
  auto search = [](const std::string& query) {
    page("const q = document.getElementById('query'); q.value = " + json(query).dump() +
         "; document.getElementById('search').click(); return true");
  };
  auto rows = [] { return page("return document.querySelectorAll('#result-list li').length").get<int>(); };

  search("Song");
  ASSERT_TRUE(pump_until([&] { return text_of("result-count") == "60 songs" && rows() > 0; }, 20s));
  EXPECT_EQ(rows(), 50) << "the first page holds 50 songs";
  // Scrolling the list to its end brings the next page into the same list.
  page("const r = document.getElementById('results'); r.scrollTop = r.scrollHeight;"
       "r.dispatchEvent(new Event('scroll')); return true");
  EXPECT_TRUE(pump_until([&] { return rows() == 60; }, 20s)) << rows();
  EXPECT_EQ(page("return new Set([...document.querySelectorAll('#result-list li')].map((li) => li.dataset.songId)).size"),
            60);
  EXPECT_EQ(page("return document.getElementById('more-results').hidden"), true);
  EXPECT_EQ(page("const r = document.getElementById('results'); return r.scrollHeight > r.clientHeight"), true)
      << "the results do not scroll in a panel of their own";

  // Two versions of one song are one row; each row names its version.
  search("Queen");
  ASSERT_TRUE(pump_until([] { return text_of("result-count") == "2 songs"; }, 20s)) << text_of("result-count");
  json versions = page("return [...document.querySelectorAll('#result-list .version')].map((v) => v.textContent).sort()");
  ASSERT_EQ(versions.size(), 2u);
  // Each row names its disc id, which carries the brand, and its format.
  EXPECT_TRUE(versions[0] == "PH1001-03 · MP4" || versions[0] == "SC8001-05 · MP4") << versions.dump();
  EXPECT_EQ(versions[1], "ZM2001-01 · MP4");
  search("Waterloo");
  EXPECT_TRUE(pump_until([] { return text_of("result-count") == "1 song"; }, 20s));
}

// Settings are fields of their own kind: the karaoke output is picked from the system's
// devices; the settings of a part not built yet are not offered at all.
TEST_F(MainWindow, SettingsOfferTheOutputDevicesAndOnlyTheSettingsOfBuiltParts) {
  click("tab-settings");
  const json devices = call("main", "audio_list_output_devices")["ok"];
  ASSERT_TRUE(devices.is_array() && !devices.empty()) << devices;
  json offered = devices;
  offered.insert(offered.begin(), "");
  ASSERT_TRUE(pump_until([&] {
    return page("return [...document.querySelectorAll('#karaoke-output option')].map((o) => o.value)") == offered;
  }, 20s)) << page("return document.getElementById('karaoke-output').outerHTML");
  // The DJ side and the cloud stems are built: their settings are fields of their kind,
  // a switch and a password field, never raw true-or-false words or a key in the clear.
  ASSERT_TRUE(pump_until([] { return page("return document.getElementById('settings-cloud') !== null") == true; }, 20s));
  EXPECT_EQ(page("return document.getElementById('settings-dj') !== null"), true);
  EXPECT_EQ(page("return document.getElementById('setting-automix_allow_same_artist').type"), "checkbox");
  EXPECT_EQ(page("return document.getElementById('setting-quillbox_api_key').type"), "password");
}

// The host's name and tip links, kept as a profile in Settings, come back to a new show
// with one press; the stored list is never shown as raw text.
TEST_F(MainWindow, ADjProfileKeptInSettingsPutsTheHostBackOnANewShow) {
  const json config = {{"on_deck_message", "Next up!"}, {"tip_venmo", "@kim"}, {"tip_paypal", ""}, {"tip_cashapp", ""},
                       {"tip_custom_url", ""}, {"tip_custom_label", ""}, {"kj_name", "Kim"}, {"max_singers", 2}};
  ASSERT_TRUE(call("main", "set_show_config", {{"config", config}}).contains("ok"));
  click("tab-settings");
  ASSERT_TRUE(pump_until([] { return page("return !!document.getElementById('profiles-empty')") == true; }, 20s));
  EXPECT_EQ(page("return document.getElementById('setting-dj_profiles')"), nullptr) << "raw JSON in Settings";
  click("keep-profile");
  ASSERT_TRUE(pump_until([] {
    return page("return [...document.querySelectorAll('#profile-list li')].map((li) => li.textContent)") ==
           json{"KimVenmo @kimUse tonightRemove\u2026"};
  }, 10s)) << page("return document.getElementById('profiles').textContent");

  ASSERT_TRUE(call("main", "reset_session").contains("ok"));
  ASSERT_EQ(call("main", "get_show_config")["ok"]["kj_name"], "");
  page("document.querySelector('#profile-list .use-profile').click(); return true");
  ASSERT_TRUE(pump_until([] { return call("main", "get_show_config")["ok"]["kj_name"] == "Kim"; }, 10s));
  const json now = call("main", "get_show_config")["ok"];
  EXPECT_EQ(now["tip_venmo"], "@kim");
  EXPECT_EQ(now["on_deck_message"], "Next up!");
  EXPECT_EQ(now["max_singers"], 4) << "the night's singer limit is not the profile's";
  const json stored = json::parse(call("main", "get_app_setting", {{"key", "dj_profiles"}})["ok"].get<std::string>());
  EXPECT_EQ(stored.at(0)["name"], "Kim");
  ASSERT_TRUE(call("main", "set_app_setting", {{"key", "dj_profiles"}, {"value", "[]"}}).contains("ok"));
}

TEST_F(MainWindow, NoticesStayInOnePlaceAndClearOnTheNextSuccess) {
  click("tab-show");
  auto panels_top = [] { return page("return document.querySelector('.panels').getBoundingClientRect().top"); };
  const json top = panels_top();
  // Nobody is in the line, so starting a turn fails.
  click("start-turn");
  ASSERT_TRUE(pump_until([] { return !text_of("notices").empty(); }, 20s)) << "no notice for a failed turn start";
  EXPECT_TRUE(text_of("notices").starts_with("Starting a turn: ")) << text_of("notices");
  EXPECT_EQ(panels_top(), top) << "the notice moved the page";
  page("document.getElementById('query').value = 'anything'; document.getElementById('search').click(); return true");
  EXPECT_TRUE(pump_until([] { return text_of("notices").empty(); }, 20s)) << "the notice stayed after a success: " << text_of("notices");
  EXPECT_EQ(panels_top(), top);
}

// The header at the widths a host's windows have: everything in it is on the screen, and
// every panel is one press away, by its tab or under "More".
TEST_F(MainWindow, EverythingOfTheHeaderIsReachableFrom1024PixelsWide) {
  const std::string off_screen =
      "return [...document.querySelectorAll('header.bar > *, header.bar nav > *')].filter((e) => {"
      "  const r = e.getBoundingClientRect(); return r.width > 0 && (r.left < 0 || r.right > innerWidth + 0.5); })"
      "  .map((e) => e.id || e.className)";
  const std::string reachable =
      "const bar = document.querySelector('.panel-bar').getBoundingClientRect();"
      "return [...document.querySelectorAll('.panel-tab')].filter((tab) => {"
      "  const r = tab.getBoundingClientRect();"
      "  const shown = r.width > 0 && r.left >= bar.left - 0.5 && r.right <= bar.right + 0.5;"
      "  const item = document.getElementById(tab.id.replace('tab-', 'more-'));"
      "  return shown === !item.hidden; }).map((tab) => tab.id)";
  // The logo leads the bar, drawn at its size.
  EXPECT_TRUE(pump_until([] {
    return page("const r = document.querySelector('header.bar > svg.logo:first-child')?.getBoundingClientRect();"
                "return r ? [r.width, r.height] : null") == json({28, 28});
  }, 5s)) << page("return document.querySelector('header.bar').firstElementChild.outerHTML.slice(0, 200)");
  for (const int width : {1024, 1280, 1920}) {
    SCOPED_TRACE(width);
    screenshot(width, 800, "header");
    EXPECT_EQ(page(off_screen), json::array());
    EXPECT_EQ(page(reachable), json::array()) << "a panel that is neither a tab in view nor under More, or both";
    for (const char* id : {"toggle-lyrics", "toggle-rotation", "show-shortcuts"}) {
      EXPECT_EQ(page(std::string("return document.getElementById('") + id + "').getBoundingClientRect().width > 0"), true) << id;
    }
  }
  // At full HD every tab is in view; at 1024 some go under More.
  EXPECT_EQ(page("return document.getElementById('more-panels').hidden"), true);
  screenshot(1024, 800, "header");
  ASSERT_EQ(page("return document.getElementById('more-panels').hidden"), false);
  ASSERT_EQ(page("return document.getElementById('more-settings').hidden"), false) << "Settings is in view at 1024?";

  // Settings from the menu, by the pointer: it comes to the front and its tab shows.
  ASSERT_TRUE(press_on("main", "#more-panels summary"));
  ASSERT_TRUE(pump_until([] { return page("return document.getElementById('more-panels').open") == true; }, 5s));
  screenshot(1024, 800, "header-more-open");
  ASSERT_TRUE(press_on("main", "#more-settings"));
  EXPECT_TRUE(pump_until([] { return page("return document.body.dataset.panel") == "settings"; }, 5s));
  EXPECT_EQ(page("return document.getElementById('more-panels').open"), false) << "the menu stayed open";
  EXPECT_EQ(page("return document.getElementById('tab-settings').getBoundingClientRect().width > 0"), true);
  EXPECT_EQ(page(reachable), json::array());
  screenshot(1024, 800, "header-settings-in-front");
  click("tab-show");
  screenshot(1200, 800, "header");
}

// Letters are shortcuts only where nothing takes letters: not in a text field, not while a
// menu or a question is open. Where nothing does, they work.
TEST_F(MainWindow, SingleLetterKeysActOnlyWhenNoFieldMenuOrQuestionHasTheKeys) {
  click("tab-show");
  auto rotation_shown = [] { return call("main", "get_rotation_window_visible")["ok"] == true; };
  ASSERT_FALSE(rotation_shown());

  ASSERT_TRUE(press_on("main", "#query"));
  press_key("main", GDK_KEY_r);
  EXPECT_TRUE(pump_until([] { return page("return document.getElementById('query').value") == "r"; }, 5s));
  EXPECT_FALSE(rotation_shown()) << "a letter typed into the search toggled the rotation screen";

  page("document.activeElement.blur(); document.getElementById('more-panels').hidden = false;"
       "document.getElementById('more-panels').open = true; return true");
  press_key("main", GDK_KEY_r);
  EXPECT_FALSE(rotation_shown()) << "a letter with a menu open";
  press_key("main", GDK_KEY_Escape);
  EXPECT_TRUE(pump_until([] { return page("return document.getElementById('more-panels').open") == false; }, 5s))
      << "Escape leaves a menu open";

  page("import('/views/main/ask.js').then(({ ask }) => ask('A question?')); return true");
  ASSERT_TRUE(pump_until([] { return page("return document.querySelector('#ask')?.open ?? false") == true; }, 5s));
  press_key("main", GDK_KEY_r);
  EXPECT_FALSE(rotation_shown()) << "a letter with a question open";
  press_key("main", GDK_KEY_Escape);
  ASSERT_TRUE(pump_until([] { return page("return document.querySelector('#ask') === null") == true; }, 5s));

  // With nothing taking letters, R shows the rotation screen and again hides it.
  page("document.activeElement.blur(); return true");
  press_key("main", GDK_KEY_r);
  EXPECT_TRUE(pump_until(rotation_shown, 5s));
  press_key("main", GDK_KEY_r);
  EXPECT_TRUE(pump_until([&] { return !rotation_shown(); }, 5s));
  page("document.getElementById('query').value = ''; return true");
}

// The window's type is the first family of the style's list that the system has, as the
// whole list would give it, whichever of the families are installed.
TEST_F(MainWindow, TheTypeIsTheOneTheWholeListOfFamiliesGives) {
  EXPECT_EQ(page("return getComputedStyle(document.body).fontFamily.endsWith('sans-serif')"), true)
      << page("return getComputedStyle(document.body).fontFamily");
  json widths = page(
      "const whole = document.createElement('span'), own = document.createElement('span');"
      "whole.style.fontFamily = '\"Cantarell\", \"Noto Sans\", \"DejaVu Sans\", sans-serif';"
      "for (const s of [whole, own]) { s.textContent = 'Who sings next \u22ef Wm lli 200'; document.body.append(s); }"
      "const w = [whole, own].map((s) => s.getBoundingClientRect().width); whole.remove(); own.remove(); return w");
  ASSERT_EQ(widths.size(), 2u) << widths;
  EXPECT_GT(widths[0].get<double>(), 0.0);
  EXPECT_EQ(widths[0], widths[1]);
}

// The library's notices are sent while the window may still be loading (at start-up):
// they must reach the page, in the order sent, once it is ready.
TEST_F(MainWindow, EventsSentWhileThePageLoadsArriveInOrderOnceItIsReady) {
  shell::Window* main = shell_->find("main");
  ASSERT_NE(main, nullptr);
  webkit_web_view_reload(main->view);
  ASSERT_TRUE(pump_until([&] { return !main->page_ready; }, 20s));
  app_->emit("library-root-missing", json("/gone/My Songs"));
  app_->emit("library-watcher-error", json{{"path", "/gone/My Songs/Pop"}, {"error", "watch limit reached"}});
  ASSERT_TRUE(pump_until([] { return run_now("main", "return document.body.dataset.ready || ''") == "\"true\""; }, 60s));
  EXPECT_TRUE(pump_until([] {
    return text_of("notices").starts_with("Watching the song library failed (/gone/My Songs/Pop): watch limit reached");
  }, 20s)) << text_of("notices") << page("return [document.body.dataset.ready, document.body.dataset.panel]");
  EXPECT_EQ(page("return document.querySelector('#notices .notice-action').textContent"), "Choose the folder again");
}

}  // namespace
}  // namespace tunevane::e2e
