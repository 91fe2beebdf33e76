// The main window's Singers panel as a host uses it, in real WebKit views under Xvfb:
// a singer renamed, paused and banned, a singer moved up the line and a song moved up a
// queue, each seen in the panel and, for the line, in the rotation window.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lsan_suppressions.hpp"
#include "shell_fixture.hpp"

namespace tunevane::e2e {
namespace {

namespace fs = std::filesystem;

// Sets up a line of three singers, with the Singers panel open in the main window and the rotation
// window up beside it. Tests press the panel's own controls through on_row and run_now, then poll
// what the pages show through wait_value. The helpers are static, so lambdas that capture nothing
// can call them inside pump_until.
class SingersPanel : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    // A skip raised in the base SetUp returns from that function alone, so without this check the
    // set-up would go on with a shell_ that may not be there.
    if (IsSkipped()) return;
    // The room's screen as the host puts it up: hidden, it is read again when it comes up.
    ASSERT_TRUE(shell_->show("rotation").ok());
    const fs::path library = data_->path() / "Karaoke";
    fs::create_directories(library);
    for (const char* name : {"Madonna - Vogue", "Prince - Kiss", "Queen - Innuendo", "ABBA - Waterloo"}) {
      // The stream is a temporary, closed at the end of the statement, so the bytes are on disk
      // before the scan. The contents are plain words: these tests play nothing.
      std::ofstream(library / (std::string(name) + ".mp3")) << "audio";
      std::ofstream(library / (std::string(name) + ".cdg")) << "graphics";
    }
    // Indexing a reply that has no "err" key gives null, so comparing with nullptr means the
    // command did not fail.
    ASSERT_EQ(call("main", "scan_library_cmd", {{"libraryPath", library.string()}})["err"], nullptr);
    // The order of these calls is the order of the line: Ann, Bob, Cy. Cy's second request joins
    // Cy's own queue, so four requests give the three rows awaited below.
    queue("Ann", "Madonna - Vogue.mp3", "Madonna", "Vogue");
    queue("Bob", "Prince - Kiss.mp3", "Prince", "Kiss");
    queue("Cy", "Queen - Innuendo.mp3", "Queen", "Innuendo");
    queue("Cy", "ABBA - Waterloo.mp3", "ABBA", "Waterloo");
    run_now("main", "document.getElementById('tab-singers').click(); return true");
    ASSERT_TRUE(wait_value("main", "document.body.dataset.panel", "singers"));
    ASSERT_TRUE(wait_value("main", "document.querySelectorAll('#singer-list li.singer').length", 3));
  }
  static void queue(const std::string& singer, const std::string& file, const std::string& artist,
                    const std::string& title) {
    ASSERT_EQ(call("main", "add_late_arrival_song_request",
                   {{"singerName", singer}, {"songFilepath", file}, {"songTitle", title}, {"songArtist", artist}})["err"],
              nullptr);
  }
  // run_now hands back JSON text. Parsing with exceptions off turns anything unreadable into a
  // discarded value, which equals no expected value, so a poll goes on instead of throwing.
  static json value(std::string_view label, const std::string& expression) {
    return json::parse(run_now(label, "return " + expression), nullptr, false);
  }
  static bool wait_value(std::string_view label, const std::string& expression, const json& expected,
                         std::chrono::milliseconds timeout = 30s) {
    return pump_until([&] { return value(label, expression) == expected; }, timeout);
  }
  // Runs `script` with `row` bound to the panel's row of that singer.
  static void on_row(const std::string& name, const std::string& script) {
    // The row is looked up anew at each call, by the name shown at that moment, so a list drawn
    // again does no harm but a renamed singer must be asked for by the new name. json(name).dump()
    // quotes the name as a valid JavaScript string.
    run_now("main", "const row = [...document.querySelectorAll('#singer-list li.singer')].find((li) => "
                    "li.querySelector('.title').textContent === " + json(name).dump() + "); " + script + "; return true");
  }
  // Reads the first notice, or an empty string when none is up.
  static std::string notice() { return value("main", "document.querySelector('#notices .notice-text')?.textContent ?? ''"); }
  // The first child of the cell holds the name, so whatever else the cell shows after it does not
  // disturb the comparison.
  static constexpr const char* kRotationNames =
      "[...document.querySelectorAll('td.names')].map((td) => td.firstChild.textContent)";
  static constexpr const char* kPanelNames =
      "[...document.querySelectorAll('#singer-list li.singer .title')].map((e) => e.textContent)";
};

// The steps build on one another: each starts from the order and names the one before it left, so
// moving or dropping a step changes what the later ones should expect.
TEST_F(SingersPanel, RenamePauseBanAndReorderChangeTheLine) {
  ASSERT_TRUE(wait_value("rotation", kRotationNames, json{"Ann", "Bob", "Cy"}, 20s));

  // The new name is typed with a space on both sides and is expected back without them.
  on_row("Bob", "row.querySelector('.rename-name').value = ' Bobby '; row.querySelector('.rename').click()");
  ASSERT_TRUE(wait_value("main", kPanelNames, json{"Ann", "Bobby", "Cy"})) << notice();
  EXPECT_TRUE(wait_value("rotation", kRotationNames, json{"Ann", "Bobby", "Cy"}, 20s));

  // A name another singer holds is refused and shown.
  on_row("Cy", "row.querySelector('.rename-name').value = 'ann'; row.querySelector('.rename').click()");
  // The typed 'ann' differs from Ann in case alone and is still taken. Cy keeps the old name,
  // which the next step needs to find the row.
  EXPECT_TRUE(pump_until([] { return notice() == "Renaming a singer: The name 'ann' is already taken"; })) << notice();

  // One press moves Cy up one place, past Bobby: third becomes second.
  on_row("Cy", "row.querySelector('.move-up').click()");
  EXPECT_TRUE(wait_value("rotation", kRotationNames, json{"Ann", "Cy", "Bobby"}, 20s)) << notice();

  // Paused in the second place, Cy leaves the first two places for the pause queue.
  on_row("Cy", "row.querySelector('.pause-toggle').click()");
  // The button's label tells the state, so waiting for "Unpause" shows that the panel has taken in
  // the pause. on_row returns no value, hence the lookup written out here.
  ASSERT_TRUE(wait_value("main",
                         "[...document.querySelectorAll('#singer-list li.singer')].find((li) => "
                         "li.querySelector('.title').textContent === 'Cy').querySelector('.pause-toggle').textContent",
                         "Unpause"))
      << notice();
  // Just the first two cells are compared, so Cy may still be listed further down.
  EXPECT_TRUE(wait_value("rotation", "[...document.querySelectorAll('td.names')].slice(0, 2).map((td) => td.firstChild.textContent)",
                         json{"Ann", "Bobby"}, 20s));
  // The same button ends the pause. Its label must be back before the test goes on to the ban.
  on_row("Cy", "row.querySelector('.pause-toggle').click()");
  ASSERT_TRUE(wait_value("main",
                         "[...document.querySelectorAll('#singer-list li.singer')].find((li) => "
                         "li.querySelector('.title').textContent === 'Cy').querySelector('.pause-toggle').textContent",
                         "Pause"));

  // A ban asks first.
  on_row("Ann", "row.querySelector('.ban').click()");
  ASSERT_TRUE(wait_value("main", "document.getElementById('ask-question')?.textContent ?? ''", "Ban Ann for tonight?"));
  run_now("main", "document.querySelector('#ask .ask-yes').click(); return true");
  ASSERT_TRUE(wait_value("main", "[...document.querySelectorAll('#ban-list li .title')].map((e) => e.textContent)",
                         json{"Ann"}));
  // Ann was put in line by a command that gave a name and no device or account, so the ban holds
  // the name with both ids null.
  EXPECT_EQ(call("main", "list_banned_singers")["ok"], json::parse(R"([{"name":"Ann","device_id":null,"account_id":null}])"));
  // The count stays at three: banning Ann does not take her out of the rotation.
  EXPECT_TRUE(wait_value("rotation", "document.querySelectorAll('td.names').length", 3, 20s)) << "a ban leaves the line";

  // Cy's second song moves to the front of Cy's queue.
  on_row("Cy", "row.querySelector('.history').click()");
  ASSERT_TRUE(wait_value("main", "[...document.querySelectorAll('#singer-history li .title')].map((e) => e.textContent)",
                         json{"Innuendo", "Waterloo"}));
  // querySelector takes the first .queue-up button in the list. Pressing it puts Waterloo ahead of
  // Innuendo, the reverse of the order read just before.
  run_now("main", "document.querySelector('#singer-history .queue-up').click(); return true");
  EXPECT_TRUE(wait_value("main", "[...document.querySelectorAll('#singer-history li .title')].map((e) => e.textContent)",
                         json{"Waterloo", "Innuendo"}))
      << notice();
}

// The singers to merge into are listed when a row's menu opens, and the merge asks first.
TEST_F(SingersPanel, AMenuOpenedListsTheOthersToMergeInto) {
  // The expression uses a variable called row that it does not declare, so it works only inside a
  // script that binds row first.
  constexpr const char* kChoices = "[...row.querySelectorAll('.merge-into option')].map((o) => o.textContent)";
  // Before a menu is opened its select holds nothing but the prompt. The first row stands for the
  // rest here.
  EXPECT_EQ(value("main", "(() => { const row = document.querySelector('#singer-list li.singer'); return " +
                              std::string(kChoices) + "; })()"),
            json::array({"Merge into…"}));
  // Setting open from a script fires the toggle event of the details element a little later, so
  // the choices are polled for below and not read at once.
  on_row("Bob", "row.querySelector('details.menu').open = true");
  const std::string bobs_choices = "(() => { const row = [...document.querySelectorAll('#singer-list li.singer')]"
                                   ".find((li) => li.querySelector('.title').textContent === 'Bob'); return " +
                                   std::string(kChoices) + "; })()";
  // Bob is missing from his own list: the choices are the prompt and the two other singers.
  ASSERT_TRUE(wait_value("main", bobs_choices, json{"Merge into…", "Ann", "Cy"})) << value("main", bobs_choices);
  // The option is found by its text and its value is given to the select. A value set by script
  // fires no change event, so the merge has to take the choice when its button is pressed.
  on_row("Bob", "const pick = row.querySelector('.merge-into'); "
                "pick.value = [...pick.options].find((o) => o.textContent === 'Cy').value; "
                "row.querySelector('.merge').click()");
  ASSERT_TRUE(wait_value("main", "document.getElementById('ask-question')?.textContent ?? ''", "Merge Bob into Cy?"));
  run_now("main", "document.querySelector('#ask .ask-yes').click(); return true");
  // Bob's row goes and Cy's stays, in the panel first and then in the rotation window.
  EXPECT_TRUE(wait_value("main", kPanelNames, json{"Ann", "Cy"})) << notice();
  EXPECT_TRUE(wait_value("rotation", kRotationNames, json{"Ann", "Cy"}, 20s)) << notice();
}

}  // namespace
}  // namespace tunevane::e2e
