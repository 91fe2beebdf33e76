// The DJ library panel's break library in the real web view under Xvfb: a folder inside the
// karaoke library is refused and not kept, the break folder is searched and browsed into
// a sub-folder, a track added from it lands in Deck A's playlist (its row saying so in
// place) with its tempo showing once the background analysis is done, and a folder, or
// the tracks ticked in it, becomes the break playlist in one action, named from the file
// names. The engine's decoder is stood in for by a WAV reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "catalog/library_settings.hpp"
#include "dj_panel_fixture.hpp"
#include "host-app/states.hpp"
#include "lsan_suppressions.hpp"

namespace tunevane::e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class BreakLibraryPanel : public DjPanelTest {
 protected:
  static void set_karaoke_library(const fs::path& folder) {
    auto db = app_->states().get<app::DbState>();
    std::lock_guard lock(db->mutex());
    Result<catalog::Connection*> conn = db->connection();
    ASSERT_TRUE(conn.ok()) << conn.error();
    ASSERT_TRUE(catalog::save_library_path(**conn, folder.string()).ok());
  }
  // The break playlist's rows as [path, artist, title].
  static json playlist() {
    json rows = json::array();
    const json answer = call("main", "dj_get_deck_playlist", {{"deck", 0}});
    for (const json& t : answer["ok"])
      rows.push_back(json::array({t["filepath"], t["artist"], t["title"]}));
    return rows;
  }
  static json break_titles() {
    return value("[...document.querySelectorAll('#break-library tbody tr .title')].map((c) => c.textContent)");
  }
};

TEST_F(BreakLibraryPanel, AFolderIsSearchedAndBrowsedAndATrackGoesToDeckA) {
  const fs::path music = fs::canonical(data_->path()) / "music";
  const fs::path karaoke = music / "karaoke", breaks = music / "breaks";
  fs::create_directories(karaoke);
  write_click_wav(breaks / "Chill - Sunset.wav", 100);
  write_click_wav(breaks / "Beats - Intro.wav", 110);
  write_click_wav(breaks / "lounge/Chill - Moonrise.wav", 120);
  set_karaoke_library(karaoke);

  run("document.getElementById('tab-djlibrary').click()");
  ASSERT_TRUE(wait_main("!!document.getElementById('break-library')", true));

  // A folder that holds the karaoke library is refused, said, and not kept.
  run("document.getElementById('break-folder').value = " + json(music.string()).dump());
  run("document.querySelector('#break-library button.use-folder').click()");
  ASSERT_TRUE(pump_until([] {
    return value("document.querySelector('#notices .notice-text')?.textContent ?? ''").get<std::string>().find(
               "overlaps your karaoke library") != std::string::npos;
  }));
  EXPECT_EQ(value("localStorage.getItem('setting_break_track_library_path')"), nullptr);

  run("document.getElementById('break-folder').value = " + json(breaks.string()).dump());
  run("document.querySelector('#break-library button.use-folder').click()");
  ASSERT_TRUE(wait_main("document.querySelector('#break-library .break-where').textContent", breaks.string()));
  EXPECT_EQ(value("localStorage.getItem('setting_break_track_library_path')"), breaks.string());
  EXPECT_TRUE(wait_main("[...document.querySelectorAll('#break-library .break-folders li')].map((l) => l.textContent)",
                        json::array({"📁 lounge"})));
  EXPECT_EQ(break_titles(), json::array({"Intro", "Sunset"}));

  run("document.getElementById('break-query').value = 'SUNSET'");
  run("document.querySelector('#break-library button.search-breaks').click()");
  ASSERT_TRUE(pump_until([] { return break_titles() == json::array({"Sunset"}); })) << break_titles().dump();

  run("document.querySelector('#break-library button.browse-root').click()");
  ASSERT_TRUE(pump_until([] { return break_titles() == json::array({"Intro", "Sunset"}); }));
  run("document.querySelector('#break-library .break-folders button.open-folder').click()");
  ASSERT_TRUE(pump_until([] { return break_titles() == json::array({"Moonrise"}); })) << break_titles().dump();
  EXPECT_EQ(value("document.querySelector('#break-library .up-folder').hidden"), false);

  const std::string moonrise = (breaks / "lounge/Chill - Moonrise.wav").string();
  run("document.querySelector('#break-library tbody tr button.add-break').click()");
  EXPECT_TRUE(wait_main("document.querySelector('#break-library tbody tr button.add-break').textContent",
                        "On the break playlist"));
  EXPECT_EQ(playlist(), json::array({json::array({moonrise, "Chill", "Moonrise"})}));
  // The break list follows the analysis the added track gets.
  EXPECT_TRUE(wait_main("document.querySelector('#break-library tbody tr .bpm').textContent", "120.0"));

  run("document.querySelector('#break-library .up-folder').click()");
  EXPECT_TRUE(pump_until([] { return break_titles() == json::array({"Intro", "Sunset"}); }));
  EXPECT_EQ(value("document.querySelector('#break-library .up-folder').hidden"), true);
}

TEST_F(BreakLibraryPanel, AFolderOrTheTracksTickedInItBecomeTheBreakPlaylistInOneAction) {
  const fs::path party = fs::canonical(data_->path()) / "party";
  write_click_wav(party / "Chill - Sunset.wav", 100);
  write_click_wav(party / "Beats_-_Intro.wav", 110);
  write_click_wav(party / "Loop.wav", 120);
  const std::string sunset = (party / "Chill - Sunset.wav").string(), intro = (party / "Beats_-_Intro.wav").string(),
                    loop = (party / "Loop.wav").string();
  ASSERT_EQ(call("main", "dj_add_deck_track",
                 {{"deck", 0}, {"track", {{"filepath", sunset}, {"artist", ""}, {"title", ""}, {"format", "wav"}}}}),
            json({{"ok", nullptr}}));

  run("document.getElementById('tab-djlibrary').click()");
  ASSERT_TRUE(wait_main("!!document.getElementById('break-library')", true));
  run("document.getElementById('break-folder').value = " + json(party.string()).dump());
  run("document.querySelector('#break-library button.use-folder').click()");
  ASSERT_TRUE(wait_main("document.getElementById('break-make-playlist').textContent",
                        "Make these 3 tracks the break playlist"));
  EXPECT_EQ(break_titles(), json::array({"Loop", "Intro", "Sunset"}));

  // The playlist holds a track already: the host is asked before it is replaced.
  ASSERT_TRUE(press_on("main", "#break-make-playlist"));
  ASSERT_TRUE(wait_main("document.getElementById('ask-question')?.textContent ?? ''", "Make 3 tracks the break playlist?"));
  ASSERT_TRUE(press_on("main", "#ask .ask-yes"));
  ASSERT_TRUE(wait_main("document.getElementById('break-made').textContent", "The break playlist holds 3 tracks from party."));
  EXPECT_EQ(playlist(), json::array({json::array({loop, "", "Loop"}), json::array({intro, "Beats", "Intro"}),
                                     json::array({sunset, "Chill", "Sunset"})}));
  // The DJ tab's automix part names them so too.
  run("document.getElementById('tab-dj').click()");
  EXPECT_TRUE(wait_main("[...document.querySelectorAll('#automix-next-choice option')].map((o) => o.textContent).slice(1)",
                        json::array({"Loop", "Beats \u2013 Intro", "Chill \u2013 Sunset"})));
  run("document.getElementById('tab-djlibrary').click()");

  // Two ticked: those two, and only those, become the break playlist.
  run("document.querySelector('#break-library tr[data-filepath=' + CSS.escape(" + json(intro).dump() + ") + '] input.pick').click()");
  run("document.querySelector('#break-library tr[data-filepath=' + CSS.escape(" + json(sunset).dump() + ") + '] input.pick').click()");
  ASSERT_TRUE(wait_main("document.getElementById('break-make-playlist').textContent",
                        "Make the 2 chosen tracks the break playlist"));
  ASSERT_TRUE(press_on("main", "#break-make-playlist"));
  ASSERT_TRUE(wait_main("document.getElementById('ask-question')?.textContent ?? ''", "Make 2 tracks the break playlist?"));
  ASSERT_TRUE(press_on("main", "#ask .ask-yes"));
  ASSERT_TRUE(pump_until([&] {
    return playlist() == json::array({json::array({intro, "Beats", "Intro"}), json::array({sunset, "Chill", "Sunset"})});
  })) << playlist().dump();
  EXPECT_EQ(break_titles(), json::array({"Loop", "Intro", "Sunset"})) << "the list stayed as it was under the pointer";
  // The rows are marked when the page has the answer, a moment after the engine holds the playlist.
  EXPECT_TRUE(wait_main("[...document.querySelectorAll('#break-library button.add-break')].map((b) => b.textContent)",
                        json::array({"Add", "On the break playlist", "On the break playlist"})));
  screenshot(1280, 860, "break-library-one-action");
}

}  // namespace
}  // namespace tunevane::e2e
