// What the songs' own files tell the host and the phones, in the real main window under
// Xvfb with a phone's page over a real socket on 127.0.0.1: the waits of the Show screen,
// the rotation screen, Tonight and a phone that joined before the line filled come from
// the queued songs' lengths; after a scan an MP3 without its CD+G and a cut zip are
// listed for what they are, phones are not offered the broken one, the pre-show check
// counts both, and the notice of a broken file queued anyway is read whole.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "catalog/sqlite.hpp"
#include "lsan_suppressions.hpp"
#include "phone_view.hpp"
#include "shell_fixture.hpp"

#include <archive.h>
#include <archive_entry.h>

namespace tunevane::e2e {
namespace {

namespace fs = std::filesystem;

// Makes the folders above the file first, as a stream does not create them. Binary mode keeps the
// bytes as given, and the temporary stream is closed when the statement ends, so a scan right
// after sees the whole file.
void write_bytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A stored zip of a song's audio and graphics.
void write_song_zip(const fs::path& path, const std::string& audio, const std::string& graphics) {
  fs::create_directories(path.parent_path());
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  // With the entries stored and not compressed, the zip is about as large as its contents, even
  // for graphics that are all zeros. The test that cuts a zip in half relies on that.
  archive_write_set_format_option(a, "zip", "compression", "store");
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  // The pairs hold pointers to the caller's strings, so the data is not copied. The audio goes in
  // first and the graphics after it.
  for (const auto& [name, data] : {std::pair{"song.mp3", &audio}, std::pair{"song.cdg", &graphics}}) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name);
    // Size and type belong to the entry's header, so they are set before archive_write_header is
    // called.
    archive_entry_set_size(e, static_cast<la_int64_t>(data->size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_write_header(a, e);
    archive_write_data(a, data->data(), data->size());
    archive_entry_free(e);
  }
  // Closing writes the zip's central directory at the end of the file. Freeing then releases the
  // writer.
  archive_write_close(a);
  archive_write_free(a);
}

// Drives the main window, the rotation window and a phone's page against one running app. The app
// and its data folder are shared by the tests of the suite, so SetUp resets the session, while
// files in the library stay until a test removes them.
class SongFilesAndWaits : public ShellTest {
 protected:
  static void SetUpTestSuite() {
    // The environment is set before the base starts anything, so that what it starts already finds
    // the loopback address there.
    setenv("TUNEVANE_LAN_BIND_HOST", "127.0.0.1", 1);
    setenv("TUNEVANE_ROUTE_PROBE_TARGET", "127.0.0.1", 1);
    ShellTest::SetUpTestSuite();
  }

  void SetUp() override {
    ShellTest::SetUp();
    if (IsSkipped()) return;
    // Singers left in the line by an earlier test would add to the waits and the row counts
    // checked here.
    ASSERT_TRUE(call("main", "reset_session").contains("ok"));
  }

  static json value(const std::string& label, const std::string& expression) {
    return json::parse(run_now(label, "return " + expression), nullptr, false);
  }
  static bool wait_value(const std::string& label, const std::string& expression, const json& expected,
                         std::chrono::milliseconds timeout = 30s) {
    return pump_until([&] { return value(label, expression) == expected; }, timeout);
  }
  static fs::path library() { return data_->path() / "Karaoke"; }
  // A failed ASSERT returns from this helper alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE
  // to stop as well.
  static void scan() {
    const json scanned = call("main", "scan_library_cmd", {{"libraryPath", library().string()}});
    ASSERT_TRUE(scanned.contains("ok")) << scanned.dump();
  }
  static void show_panel(const std::string& tab) {
    run_now("main", "document.getElementById('tab-" + tab + "').click(); return true");
    // Waiting for the page to name the panel keeps the next step from acting before the switch is
    // done.
    ASSERT_TRUE(wait_value("main", "document.body.dataset.panel", tab));
  }
  static void search_catalog(const std::string& query) {
    // requestSubmit fires the form's submit event, as pressing the button would, while submit()
    // would pass the page's handler by.
    run_now("main", "document.getElementById('query').value = " + json(query).dump() +
                        "; document.getElementById('query').form.requestSubmit(); return true");
  }
  // Folds each row into one string, such as "Zip | MP3G | can be added", so that title, version
  // and button state are compared together and in order.
  static json result_rows() {
    return value("main", "[...document.querySelectorAll('#result-list li')].map((li) => li.querySelector('.title')"
                         ".textContent + ' | ' + li.querySelector('.version').textContent + ' | ' +"
                         " (li.querySelector('button.queue-song').disabled ? 'cannot be added' : 'can be added'))");
  }

  // What a host does for a singer who comes in with a song: searches the catalog, types
  // the singer's name beside it and presses the song's button.
  static void queue(const std::string& singer, const std::string& title) {
    show_panel("show");
    search_catalog(title);
    // The list must hold this one title before the click below, which takes the first button in
    // it. Results of an earlier search would otherwise put the wrong song in line.
    ASSERT_TRUE(wait_value("main", "[...document.querySelectorAll('#result-list li .title')].map((t) => t.textContent)",
                           json{title}))
        << title;
    // The call is done when the line has one more wait than before, so it suits singers who are
    // new to the line.
    const size_t before = host_waits().size();
    run_now("main", "document.getElementById('new-singer').value = " + json(singer).dump() +
                        "; document.querySelector('#result-list li button').click(); return true");
    ASSERT_TRUE(pump_until([&] { return host_waits().size() == before + 1; })) << singer;
  }

  static std::string start_server() {
    // Port 0 lets the system pick a free port, and the number it picked is then read from
    // get_server_info. The checks are EXPECT because ASSERT cannot be used in a function that
    // returns a value.
    const json started = call("main", "start_local_server", {{"port", 0}});
    EXPECT_TRUE(started.contains("ok")) << started.dump();
    return std::to_string(call("main", "get_server_info")["ok"]["port"].get<int>());
  }
  static void join(PhoneView& phone, const std::string& name) {
    // The page says when it is ready. A form submitted earlier might find no handler, and the open
    // link shows that the phone has joined.
    ASSERT_TRUE(phone.wait_value("document.body.dataset.ready", "true"));
    phone.run("document.getElementById('stage-name').value = " + json(name).dump() +
              "; document.getElementById('join').requestSubmit(); return true");
    ASSERT_TRUE(phone.wait_value("document.body.dataset.link", "open"));
  }

  static std::vector<std::string> waits_in(const std::string& label, const std::string& table) {
    json cells = value(label, "[...document.querySelectorAll('" + table + " td.wait')].map((td) => td.textContent)");
    // A window that is not loaded yet may answer with something other than an array. That reads as
    // no waits, so a poll tries again instead of throwing.
    return cells.is_array() ? cells.get<std::vector<std::string>>() : std::vector<std::string>{};
  }
  static std::vector<std::string> host_waits() { return waits_in("main", "#line"); }
};

// The phone joins while the line is still empty, so the wait it shows later has to reach it after
// it joined.
TEST_F(SongFilesAndWaits, WaitsComeFromTheQueuedSongsLengthsOnEveryViewAndOnAPhoneThatJoinedBefore) {
  // Graphics of 2, 5 and 1 minutes: CD+G data runs at 7200 bytes a second.
  for (const auto& [name, secs] : {std::pair{"Alpha - One", 120}, std::pair{"Beta - Two", 300},
                                   std::pair{"Gamma - Three", 60}}) {
    write_bytes(library() / (std::string(name) + ".mp3"), "audio");
    // The audio is five bytes with no length to read, so the length has to come from the graphics:
    // 120 s is 864000 bytes, 300 s is 2160000 and 60 s is 432000.
    write_bytes(library() / (std::string(name) + ".cdg"), std::string(size_t(secs) * 7200, '\0'));
  }
  ASSERT_NO_FATAL_FAILURE(scan());
  const std::string port = start_server();
  PhoneView phone("http://127.0.0.1:" + port + "/");
  ASSERT_NO_FATAL_FAILURE(join(phone, "Cy"));

  ASSERT_NO_FATAL_FAILURE(queue("Ann", "One"));
  ASSERT_NO_FATAL_FAILURE(queue("Bob", "Two"));
  ASSERT_NO_FATAL_FAILURE(queue("Cy", "Three"));
  // Ann's 2 minutes, then Bob's 5: not the 4 and 8 minutes of songs of unknown length.
  const std::vector<std::string> real{"now", "~2 min", "~7 min"};
  // Cy's own minute appears in no wait, as nobody stands behind Cy.
  EXPECT_TRUE(pump_until([&] { return host_waits() == real; })) << json(host_waits()).dump();
  // The phone belongs to Cy, the third in line: 120 + 300 = 420 s, which is 7 minutes.
  EXPECT_TRUE(phone.wait_value("document.getElementById('my-turn').textContent", "You are #3 in line \u2014 about 7 min"))
      << phone.value("document.getElementById('my-turn').textContent");
  phone.run("document.getElementById('tab-mine').click(); return true");
  EXPECT_TRUE(phone.wait_value("document.querySelector('#my-songs .wait')?.textContent ?? ''",
                               "Next turn, in about 7 min"))
      << phone.value("document.getElementById('my-songs').textContent");

  // The toggle answers with the new state, true for shown. The second call below must answer
  // false, which leaves the window hidden again.
  ASSERT_EQ(call("main", "toggle_rotation_window")["ok"], true);
  EXPECT_TRUE(pump_until([&] { return waits_in("rotation", "#rotation") == real; }))
      << json(waits_in("rotation", "#rotation")).dump();
  ASSERT_EQ(call("main", "toggle_rotation_window")["ok"], false);

  // Tonight's average of the waits that are not 0: (120 + 420) / 2 s.
  show_panel("tonight");
  // 540 / 2 is 270 s, or 4.5 minutes, shown as 5. Were Ann's wait of 0 counted, 540 / 3 would give
  // 3 minutes.
  EXPECT_TRUE(pump_until([] {
    return value("main", "document.getElementById('analytics-summary').textContent").get<std::string>().find(
               "average wait about 5 min") != std::string::npos;
  })) << value("main", "document.getElementById('analytics-summary').textContent");
}

TEST_F(SongFilesAndWaits, AfterAScanTheCatalogThePhonesAndTheCheckSayWhatTheFilesAre) {
  // The data folder may still hold the songs of the test before, and the checks below count on
  // exactly three files. Removing a folder that does not exist is no error.
  fs::remove_all(library());
  const std::string audio(20000, 'a'), graphics(7200 * 30, '\0');
  write_bytes(library() / "Lone - Audio.mp3", audio);
  write_song_zip(library() / "Good - Zip.zip", audio, graphics);
  write_song_zip(library() / "Cut - Zip.zip", audio, graphics);
  // The audio takes 20000 bytes and the graphics 216000, so half of the file, some 118000 bytes,
  // ends inside the graphics. The central directory at the end is lost with the rest.
  fs::resize_file(library() / "Cut - Zip.zip", fs::file_size(library() / "Cut - Zip.zip") / 2);
  ASSERT_NO_FATAL_FAILURE(scan());

  show_panel("show");
  // An empty query lists the whole catalog.
  search_catalog("");
  // The rows show titles without artists, so the two called Zip are told apart by version and
  // place: Cut comes first, then Good, then Lone.
  const json listed{"Zip | broken file | cannot be added", "Zip | MP3G | can be added",
                    "Audio | MP3, no graphics | can be added"};
  EXPECT_TRUE(wait_value("main", "(() => { const rows = [...document.querySelectorAll('#result-list li')];"
                                 " return rows.length; })()", 3));
  EXPECT_EQ(result_rows(), listed);

  const std::string port = start_server();
  PhoneView phone("http://127.0.0.1:" + port + "/");
  ASSERT_NO_FATAL_FAILURE(join(phone, "Dee"));
  phone.run("document.getElementById('query').value = 'zip'; document.getElementById('search').requestSubmit();"
            " return true");
  // Each result gives one true or false, so a single true means one row and that row the good zip.
  // The cut one matches the query too and would make the array longer.
  EXPECT_TRUE(phone.wait_value("[...document.querySelectorAll('#results li')].map((li) => li.textContent.includes('Good'))",
                               json{true}))
      << phone.value("document.getElementById('results').textContent");

  show_panel("tonight");
  run_now("main", "document.getElementById('run-check').click(); return true");
  // Gives an empty string while the check has no such entry, which is what the wait below tests
  // for.
  auto line = [](const std::string& id) {
    return value("main", "(() => { const li = document.querySelector('#check-list li[data-id=\"" + id +
                             "\"]'); return li ? li.dataset.status + ': ' + li.querySelector('.check-detail').textContent"
                             " : ''; })()");
  };
  ASSERT_TRUE(pump_until([&] { return line("library-broken") != ""; })) << line("library-broken");
  // The text after the colon gives the reason and is left open; the count and the file name are
  // fixed.
  EXPECT_TRUE(line("library-broken").get<std::string>().starts_with(
      "warn: 1 song file will not play (\u201cCut - Zip.zip\u201d: "))
      << line("library-broken");
  // The cut zip counts as broken and not as lacking graphics, so each of the two checks reports
  // one song.
  EXPECT_EQ(line("library-no-graphics"),
            "warn: 1 song is an MP3 without its CD+G graphics \u2014 it plays with no lyrics on the screen.");

  // Queued all the same (by a command, as the panel offers no button for it), the broken
  // file goes to the quarantine, and the notice that says so is read whole at 1600 px.
  screenshot(1600, 900, "song-files-check");
  const json queued = call("main", "add_late_arrival_song_request",
                           {{"singerName", "Dee"}, {"songFilepath", "Cut - Zip.zip"}, {"songTitle", "Zip"},
                            {"songArtist", "Cut"}});
  // The command itself answers with an error, and the window shows the notice besides.
  EXPECT_TRUE(queued.contains("err")) << queued.dump();
  ASSERT_TRUE(pump_until([] {
    return value("main", "document.querySelector('#notices .notice-text')?.textContent ?? ''")
               .get<std::string>()
               .find("Quarantine") != std::string::npos;
  })) << value("main", "document.querySelector('#notices .notice-text')?.textContent ?? ''");
  for (int width : {1600, 1280}) {
    screenshot(width, 900, "quarantine-notice");
    // Text that is cut off has a scroll size larger than its client size. Both are whole numbers,
    // so one pixel is allowed for rounding.
    EXPECT_EQ(value("main", "(() => { const t = document.querySelector('#notices .notice-text');"
                            " return t.scrollHeight <= t.clientHeight + 1 && t.scrollWidth <= t.clientWidth + 1; })()"),
              true)
        << width;
  }
}

}  // namespace
}  // namespace tunevane::e2e
