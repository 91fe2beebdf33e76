// The main window's DJ library panel in the real web view under Xvfb: tracks added to a
// deck show their tempo once the background analysis is done, and a saved playlist loads
// back. The engine's decoder is stood in for by a WAV reader (the engine lands apart).
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "dj_panel_fixture.hpp"
#include "host-app/states.hpp"
#include "lsan_suppressions.hpp"

namespace tunevane::e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class DjLibraryPanel : public DjPanelTest {
 protected:
  static json deck_rows(int deck) {
    return value("[...document.querySelectorAll('#dj-deck-" + std::to_string(deck) +
                 " tbody tr')].map((r) => r.querySelector('.bpm').textContent)");
  }
};

TEST_F(DjLibraryPanel, AddedTracksShowTheirTempoAndASavedPlaylistLoadsBack) {
  run("document.getElementById('tab-djlibrary').click()");
  ASSERT_TRUE(wait_main("!!document.getElementById('dj-deck-0')", true));
  run("window.confirm = () => true");
  const double tempos[] = {120, 100, 110};
  for (int i = 0; i < 3; ++i) {
    const fs::path file = data_->path() / ("track" + std::to_string(i) + ".wav");
    write_click_wav(file, tempos[i]);
    run("document.querySelector('#dj-deck-0 .track-path').value = " + json(file.string()).dump());
    run("document.querySelector('#dj-deck-0 button.add').click()");
    ASSERT_TRUE(pump_until([&] { return deck_rows(0).size() == static_cast<size_t>(i + 1); }));
  }
  ASSERT_TRUE(wait_main("[...document.querySelectorAll('#dj-deck-0 tbody .bpm')].map((c) => c.textContent)",
                        json::array({"120.0", "100.0", "110.0"})))
      << deck_rows(0).dump();

  run("document.getElementById('dj-save-name').value = 'Friday'");
  run("document.querySelector('#dj-saved button.save-as').click()");
  ASSERT_TRUE(wait_main("document.querySelectorAll('#dj-saved-playlists li').length", 1));
  run("document.querySelector('#dj-deck-0 tbody tr button.remove').click()");
  ASSERT_TRUE(pump_until([&] { return deck_rows(0).size() == 2; }));
  run("document.querySelector('#dj-saved-playlists li button.load-0').click()");
  EXPECT_TRUE(wait_main("[...document.querySelectorAll('#dj-deck-0 tbody .bpm')].map((c) => c.textContent)",
                        json::array({"120.0", "100.0", "110.0"})));
}

// A track whose file was renamed says in its row why it cannot be played and why automix
// leaves it out; once the file is back under its name, the row is a plain one again.
TEST_F(DjLibraryPanel, ATrackWhoseFileIsGoneSaysWhy) {
  run("document.getElementById('tab-djlibrary').click()");
  ASSERT_TRUE(wait_main("!!document.getElementById('dj-deck-0')", true));
  const fs::path file = data_->path() / "renamed.wav", moved = data_->path() / "renamed-later.wav";
  write_click_wav(file, 120);
  fs::rename(file, moved);
  const std::string row = "[...document.querySelectorAll('#dj-deck-0 tbody tr')].find((r) => r.dataset.filepath === " +
                          json(file.string()).dump() + ")";
  run("document.querySelector('#dj-deck-0 .track-path').value = " + json(file.string()).dump());
  run("document.querySelector('#dj-deck-0 button.add').click()");
  ASSERT_TRUE(wait_main(row + "?.querySelector('.missing-reason')?.textContent ?? ''",
                        " — cannot be played, left out of automix: not found: renamed, moved or deleted"));
  // Back under its name, the file's row is a plain one again when the list is next read.
  fs::rename(moved, file);
  run("document.getElementById('tab-dj').click()");
  run("document.getElementById('tab-djlibrary').click()");
  EXPECT_TRUE(wait_main("!!" + row + " && !" + row + ".querySelector('.missing-reason')", true));
}

}  // namespace
}  // namespace tunevane::e2e
