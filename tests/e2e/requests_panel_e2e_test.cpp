// The show panel of the main window as a host uses it, in real WebKit views under Xvfb:
// new singers come in with a song found in the catalog, a refusal shows its reason, the
// next turn is started, and the rotation window shows the line as it changes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lsan_suppressions.hpp"
#include "shell_fixture.hpp"

namespace tunevane::e2e {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

class RequestsPanel : public ShellTest {
 protected:
  static std::string run(std::string_view label, const std::string& body) { return run_now(label, body); }
  static json value(std::string_view label, const std::string& expression) {
    return json::parse(run(label, "return " + expression), nullptr, false);
  }
  static bool wait_value(std::string_view label, const std::string& expression, const json& expected,
                         std::chrono::milliseconds timeout = 30s) {
    return pump_until([&] { return value(label, expression) == expected; }, timeout);
  }
  static std::string notice() { return value("main", "document.querySelector('#notices .notice-text')?.textContent ?? ''"); }

  // What a host does: types a search, waits for the song, types a new singer's name or
  // picks one, and presses the song's button.
  static void queue(const std::string& query, const std::string& new_singer) {
    run("main", "document.getElementById('query').value = " + json(query).dump() +
                    "; document.getElementById('query').form.requestSubmit(); return true");
    ASSERT_TRUE(wait_value("main", "document.querySelectorAll('#result-list li').length", 1)) << query;
    run("main", "document.getElementById('new-singer').value = " + json(new_singer).dump() +
                    "; document.querySelector('#result-list li button').click(); return true");
  }

};

TEST_F(RequestsPanel, TwoNewSingersQueueSongsAndTheTurnStarts) {
  const fs::path library = data_->path() / "Karaoke";
  for (const char* name : {"Madonna - Vogue", "Prince - Kiss"}) {
    write_file(library / (std::string(name) + ".mp3"), "audio");
    write_file(library / (std::string(name) + ".cdg"), "graphics");
  }
  const std::string scan = run("main", "const { invoke } = await import('/bridge.js'); return await invoke("
                                       "'scan_library_cmd', { libraryPath: " + json(library.string()).dump() + " })");
  ASSERT_NE(scan.find("\"songs_imported\":2"), std::string::npos) << scan;

  queue("Vogue", "Ann");
  EXPECT_TRUE(pump_until([] { return notice() == "Added: Ann \u2192 Vogue (spot #1 in line)"; })) << notice();
  queue("Kiss", "Bob");
  EXPECT_TRUE(pump_until([] { return notice() == "Added late arrival: Bob \u2192 Kiss (spot #2 in line)"; })) << notice();
  EXPECT_TRUE(wait_value("main", "[...document.querySelectorAll('#line td.names')].map((td) => td.firstChild.textContent)",
                         json{"Ann", "Bob"}));
  // The new singer is the one songs go to now; Ann asks for Kiss, which Bob has.
  EXPECT_EQ(value("main", "document.getElementById('singer-choice').value"), "Bob");
  run("main", "document.getElementById('singer-choice').value = 'Ann'; return true");
  queue("Kiss", "");
  EXPECT_TRUE(pump_until([] {
    return notice() == "Adding a song: \"Prince - Kiss\" has already been performed or is queued tonight (duplicate policy)";
  })) << notice();

  // The rotation window follows the line, once the host puts it up.
  ASSERT_TRUE(shell_->show("rotation").ok());
  EXPECT_TRUE(wait_value("rotation", "[...document.querySelectorAll('td.names')].map((td) => td.firstChild.textContent)",
                         json{"Ann", "Bob"}, 20s));


  // The songs here are names without sound: the turn starts, the song cannot, and the
  // host is told that the turn was taken back (a start that went through may show
  // "Now singing" for a moment first).
  run("main", "document.getElementById('start-turn').click(); return true");
  ASSERT_TRUE(pump_until([] { return notice().starts_with("Could not play") || notice().starts_with("Starting a turn"); }))
      << notice();
  if (notice().starts_with("Could not play")) {
    EXPECT_TRUE(notice().ends_with("Madonna - Vogue.mp3\": Playback error: Unrecognized format \u2014 the turn was taken back."))
        << notice();
  } else {
    // Without an audio thread the host is told why.
    EXPECT_EQ(notice(), "Starting a turn: Audio thread unavailable: sending on a closed channel");
  }
  // Either way the line is as it was.
  EXPECT_TRUE(wait_value("main", "document.querySelectorAll('#line tr.current').length", 0));
}

}  // namespace
}  // namespace tunevane::e2e
