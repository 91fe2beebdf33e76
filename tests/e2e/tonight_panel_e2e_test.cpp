// The main window's Tonight panel as a host uses it, in the real web view under Xvfb: the
// show's settings saved from the form, the gig chosen with its blocked songs and one of
// them unblocked, the pre-show check with its lines, the live figures, a turn finished
// by hand, and the show ended only after the host confirms.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "catalog/sqlite.hpp"
#include "host-app/app_settings.hpp"
#include "lsan_suppressions.hpp"
#include "shell_fixture.hpp"

namespace tunevane::e2e {
namespace {

namespace fs = std::filesystem;

// Works the page by running JavaScript in the view called "main" and reading each result back as
// JSON, so assertions compare parsed values instead of raw text. Clicks and form entries start
// work whose effect shows up later, so the tests poll with wait_value or pump_until before they go
// on to a step that depends on it. Where the screen alone is not enough proof, they ask the
// program directly through call, or write to its database before the page reads it. Each test
// starts with the Tonight panel already in front, which SetUp waits for.
class TonightPanel : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    // A skip inside the base SetUp only returns from that function, so without this check the
    // script below would still run.
    if (IsSkipped()) return;
    run_now("main", "document.getElementById('tab-tonight').click(); return true");
    ASSERT_TRUE(wait_value("document.body.dataset.panel", "tonight"));
  }
  // Parsing with exceptions off turns text that is not JSON into a discarded value, which matches
  // no expected value, so a polling caller just tries again.
  static json value(const std::string& expression) {
    return json::parse(run_now("main", "return " + expression), nullptr, false);
  }
  static bool wait_value(const std::string& expression, const json& expected, std::chrono::milliseconds timeout = 30s) {
    return pump_until([&] { return value(expression) == expected; }, timeout);
  }
  // Dumping the id as JSON gives a quoted, escaped JavaScript string literal.
  static void click(const std::string& id) {
    run_now("main", "document.getElementById(" + json(id).dump() + ").click(); return true");
  }
  // Assigning value fires no input or change event, so the text counts only when something later
  // reads the field, such as the click on a save button. The JSON dump keeps text like "you're
  // next" from ending the literal early.
  static void type(const std::string& id, const std::string& text) {
    run_now("main", "document.getElementById(" + json(id).dump() + ").value = " + json(text).dump() + "; return true");
  }
  // Falls back to an empty string when no notice is up, because the conversion to std::string
  // needs a JSON string and not null.
  static std::string notice() { return value("document.querySelector('#notices .notice-text')?.textContent ?? ''"); }
};

TEST_F(TonightPanel, TheHostSetsUpTheShowChoosesTheGigAndChecksIt) {
  // The spaces are deliberate: the checks below expect the name stored, and shown again in the
  // form, as "DJ Kay".
  type("config-kj_name", "  DJ Kay ");
  type("config-on_deck_message", "Warm up, you're next");
  type("config-tip_venmo", "@kay");
  run_now("main", "document.getElementById('config-max_singers').value = '2'; return true");
  click("config-save");
  ASSERT_TRUE(pump_until([] { return notice() == "Show settings saved; the phones show them now."; })) << notice();
  const json config = call("main", "get_show_config");
  EXPECT_EQ(config["ok"]["kj_name"], "DJ Kay");
  EXPECT_EQ(config["ok"]["max_singers"], 2);
  EXPECT_EQ(value("document.getElementById('config-kj_name').value"), "DJ Kay") << "the form shows what was stored";

  {
    // The blocklist must be stored before the gig is chosen, and its key must end in the id typed
    // below, g1. Each pair is artist then title; the block closes the connection before the page
    // goes on.
    auto conn = catalog::Connection::open(app_->paths().db_path.string());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(app::write_setting(*conn, "gig_blocklist:g1", R"([["ABBA","Waterloo"],["Toto","Africa"]])").ok());
  }
  type("gig-id", "g1");
  type("gig-label", "Friday at Joe's");
  click("gig-select");
  ASSERT_TRUE(wait_value("document.getElementById('gig-now').textContent", "Hosting: Friday at Joe's"));
  ASSERT_TRUE(wait_value("[...document.querySelectorAll('#blocked-songs .title')].map((e) => e.textContent)",
                         json{"Waterloo", "Africa"}))
      << notice();
  // The first button belongs to Waterloo, so only Africa is left.
  run_now("main", "document.querySelector('#blocked-songs button').click(); return true");
  ASSERT_TRUE(wait_value("[...document.querySelectorAll('#blocked-songs .title')].map((e) => e.textContent)",
                         json{"Africa"}));

  click("run-check");
  // The lines below are read once, without polling, so the list has to be filled first.
  ASSERT_TRUE(wait_value("document.querySelectorAll('#check-list li[data-id]').length > 10", true));
  // Joins status and detail, as in "pass: Hosting: Friday at Joe's."; a missing line gives an
  // empty string, so the comparison fails instead of the script.
  auto line = [](const std::string& id) {
    return value("(() => { const li = document.querySelector('#check-list li[data-id=\"" + id +
                 "\"]'); return li ? li.dataset.status + ': ' + li.querySelector('.check-detail').textContent : ''; })()");
  };
  EXPECT_EQ(line("gig"), "pass: Hosting: Friday at Joe's.");
  EXPECT_EQ(line("dj-profile"), "pass: Tonight's KJ: DJ Kay.");
  EXPECT_EQ(line("tips"), "pass: Tip links configured \u2014 phones show the tip button.");
  // Two songs were seeded and one unblocked, which leaves 1.
  EXPECT_EQ(line("blocklist"), "pass: 1 songs blocked for this gig.");
  EXPECT_EQ(line("library"),
            "fail: No karaoke library folder is set \u2014 browse and scan your library before the show.");
  // The failing line offers the way to fix it.
  run_now("main", "document.querySelector('#check-list li[data-id=\"library\"] .check-action').click(); return true");
  EXPECT_TRUE(wait_value("document.body.dataset.panel", "settings"));
}

TEST_F(TonightPanel, AFinishedTurnAndAnEndedShowNeedTheHostsWord) {
  const fs::path library = data_->path() / "Karaoke";
  fs::create_directories(library);
  std::ofstream(library / "Madonna - Vogue.mp3") << "audio";
  std::ofstream(library / "Madonna - Vogue.cdg") << "graphics";
  // Indexing a key the reply lacks yields null, so this holds when no error is reported.
  ASSERT_EQ(call("main", "scan_library_cmd", {{"libraryPath", library.string()}})["err"], nullptr);
  ASSERT_EQ(call("main", "add_late_arrival_song_request",
                 {{"singerName", "Ann"}, {"songFilepath", "Madonna - Vogue.mp3"}, {"songTitle", "Vogue"},
                  {"songArtist", "Madonna"}})["err"],
            nullptr);
  click("analytics-refresh");
  EXPECT_TRUE(pump_until([] { return value("document.getElementById('analytics-summary').textContent")
                                  .get<std::string>()
                                  .starts_with("1 singers (0 paused), 0 songs sung"); }))
      << value("document.getElementById('analytics-summary').textContent");

  // Ann is only waiting in line and no turn was started, so the program must refuse.
  click("complete-turn");
  EXPECT_TRUE(pump_until([] { return notice() == "Finishing the turn: no turn is in progress"; })) << notice();

  click("reset-show");
  ASSERT_TRUE(wait_value("document.getElementById('reset-confirm').hidden", false));
  click("reset-show-cancel");
  EXPECT_EQ(call("main", "get_singers")["ok"].size(), 1u) << "nothing ends before the host confirms";

  click("reset-show");
  click("reset-show-confirm");
  ASSERT_TRUE(pump_until([] { return notice() == "The show has ended; a new one has started with an empty line."; }))
      << notice();
  EXPECT_EQ(call("main", "get_singers")["ok"], json::array());
  // Refresh is not clicked again here, so the figures have to follow the reset by themselves.
  EXPECT_TRUE(pump_until([] { return value("document.getElementById('analytics-summary').textContent")
                                  .get<std::string>()
                                  .starts_with("0 singers"); }));
  EXPECT_EQ(value("document.getElementById('config-kj_name').value"), "") << "the new show's settings are blank";
}

}  // namespace
}  // namespace tunevane::e2e
