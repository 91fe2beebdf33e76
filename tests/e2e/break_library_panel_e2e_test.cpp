// The DJ library panel's break library in the real web view under Xvfb: a folder inside
// the karaoke library is refused and not kept, the break folder is searched and browsed
// into a sub-folder, and a track added from it lands in Deck A's playlist, its tempo
// showing in the break list once the background analysis is done. The engine's decoder
// is stood in for by a WAV reader.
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
  EXPECT_TRUE(wait_main("[...document.querySelectorAll('#dj-deck-0 tbody tr')].map((r) => r.dataset.filepath)",
                        json::array({moonrise})));
  // The break list follows the analysis the added track gets.
  EXPECT_TRUE(wait_main("document.querySelector('#break-library tbody tr .bpm').textContent", "120.0"));

  run("document.querySelector('#break-library .up-folder').click()");
  EXPECT_TRUE(pump_until([] { return break_titles() == json::array({"Intro", "Sunset"}); }));
  EXPECT_EQ(value("document.querySelector('#break-library .up-folder').hidden"), true);
}

}  // namespace
}  // namespace tunevane::e2e
