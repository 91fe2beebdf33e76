// The main window's library-care and songbook panels in the real web view under Xvfb:
// what the host clicks, what the page then shows, and what happened on disk and in the
// catalog.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <archive.h>
#include <archive_entry.h>
#include <nlohmann/json.hpp>

#include "catalog/sqlite.hpp"
#include "common/temp_dir.hpp"
#include "host-app/app.hpp"
#include "host-app/setup.hpp"
#include "shell/app_config.hpp"
#include "shell/shell.hpp"
// X headers last: their macros (Status, None, Bool) would rename our own types.
#include <gdk/gdkx.h>

#include "lsan_suppressions.hpp"
#include "page_ready.hpp"
#include "x11_support.hpp"

namespace tunevane::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Tests the condition before the clock, so one that already holds returns true without running the
// loop. The deadline is looked at only between two calls of the condition: one that itself calls
// run() can hold it up for as long as that inner wait takes.
bool pump_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 60s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // FALSE keeps the iteration from blocking when no event is pending, so the condition and the
    // deadline still get their turn; the sleep below keeps the loop from spinning.
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// An ofstream does not create folders, so the parents are made first; "Loose/Toto - Africa.mp3"
// needs that. A file already at the path is replaced.
void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// The two entries have the same names and bytes in every zip written here, so one song differs
// from another only by the path of its archive.
void write_song_zip(const fs::path& path) {
  fs::create_directories(path.parent_path());
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open_filename(a, path.c_str());
  for (const char* name : {"song.mp3", "song.cdg"}) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name);
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    // The size belongs to the header and so is set before it is written. It matches the five
    // characters of "bytes", without the terminating zero.
    archive_entry_set_size(e, 5);
    archive_write_header(a, e);
    archive_write_data(a, "bytes", 5);
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// One app, one shell and one catalog serve the whole suite, so what a test leaves in the catalog
// or in the page is there when the next one starts. Folders are kept apart instead: the tests work
// in Karaoke, Songs and Drive under the same temporary folder.
class MaintenancePanel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Set before GTK starts, so that the processes the web view launches inherit it.
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    // Leaving here keeps shell_ null, which is what SetUp looks at to skip the tests.
    if (!gtk_init_check(nullptr, nullptr)) return;
    wm_ = new WindowManager();
    data_ = new TempDir("tunevane-care");
    events_ = std::make_shared<shell::ShellEventSink>();
    app::AppOptions options;
    // The same sink object goes to the app here and to the Shell below; the last test relies on it
    // when it emits an event on the app and waits for the page to change.
    options.events = events_;
    app_ = app::App::create(std::move(options));
    app::SetupOptions setup_options;
    setup_options.data_dir = data_->path() / "data";
    ASSERT_TRUE(app::setup(*app_, setup_options).ok());
    shell_ = new shell::Shell(app_, shell::build_app_context(), events_);
    shell::install_window_commands(*app_, *shell_);
    // The app's data folder lies inside the temporary one, so what the shell keeps there goes away
    // with it. It is set before the windows are created.
    shell_->set_state_dir(app_->paths().data_dir);
    ASSERT_TRUE(shell_->create_windows().ok());
    // run() answers JSON text, so the string true arrives with its quotes. Until all panels have
    // mounted the script returns an empty string and the wait goes on.
    ASSERT_TRUE(pump_until([] { return run(kPageReadyScript) == "\"true\""; }))
        << "main did not load its view";
  }

  // The shell goes first, as it was built on the app and the sink, and the temporary folder goes
  // after the app whose files it holds. Without a display the pointers are still null, and
  // deleting null does nothing.
  static void TearDownTestSuite() {
    delete shell_;
    shell_ = nullptr;
    app_.reset();
    events_.reset();
    delete data_;
    delete wm_;
  }

  void SetUp() override {
    if (shell_ == nullptr) GTEST_SKIP() << "no display; run under scripts/with-test-session";
  }

  // The JSON text an async function body returns in the main window's page.
  static std::string run(const std::string& body) {
    // Filled by the callback while pump_until turns the loop. A failure is stored as "error: "
    // plus its text, which is not valid JSON, so callers that parse the answer can tell it from a
    // result.
    std::optional<std::string> out;
    shell_->evaluate("main", body, [&](Result<std::string> r) { out = r.ok() ? *r : "error: " + r.error(); });
    pump_until([&] { return out.has_value(); });
    return out.value_or("timed out");
  }

  // A rejected command comes back as {"err": message} instead of failing the script. Text that
  // does not parse gives a discarded value rather than an exception, and contains("ok") is false
  // for that too.
  static json call(const std::string& command, const json& args = json::object()) {
    // Dumping the name and the arguments as JSON also makes them valid JavaScript literals, with
    // quotes and backslashes in paths escaped.
    std::string text = run("const { invoke } = await import('/bridge.js');"
                           "try { return { ok: await invoke(" + json(command).dump() + ", " + args.dump() +
                           ") }; } catch (e) { return { err: e.message }; }");
    return json::parse(text, nullptr, false);
  }

  // Clicks the element, then waits until the text of `watch` is no longer what it was
  // and no task of the care panels runs; answers that text.
  static std::string click_and_read(const std::string& selector, const std::string& watch) {
    // The old text is read before the click, or a quick answer would be taken for the starting
    // point. The loop lasts about 600 times 50 ms, 30 seconds, which is less than the 60 run()
    // waits, so "no change" gets back in time. An action that ends in the very text shown before
    // also reads as "no change", so two such clicks in a row need another text between them. Text
    // ending in an ellipsis counts as work in progress.
    const std::string body =
        "const q = (s) => document.querySelector(s);"
        "const before = q(" + json(watch).dump() + ")?.textContent ?? '';"
        "q(" + json(selector).dump() + ").click();"
        "for (let i = 0; i < 600; i++) {"
        "  await new Promise((r) => setTimeout(r, 50));"
        "  const now = q(" + json(watch).dump() + ")?.textContent ?? '';"
        "  const busy = [...document.querySelectorAll('#panel-maintenance progress, #panel-songbook progress')].some((p) => !p.hidden);"
        "  if (now !== before && !busy && !now.endsWith('…')) return now;"
        "}"
        "return 'no change: ' + before;";
    // If the selector matches nothing, the click throws, the answer is not JSON, and the dump
    // gives "<discarded>", which the comparison in the test then shows.
    json text = json::parse(run(body), nullptr, false);
    return text.is_string() ? text.get<std::string>() : text.dump();
  }

  // An element that is missing and one that is empty both read as "", so a wait on this should
  // look for text that is there.
  static std::string text_of(const std::string& selector) {
    json t = json::parse(run("return document.querySelector(" + json(selector).dump() + ")?.textContent ?? null"),
                         nullptr, false);
    return t.is_string() ? t.get<std::string>() : "";
  }

  // A function and not a constant, because data_ exists only once the suite is set up. The first
  // test moves this folder away at its end.
  static fs::path library() { return data_->path() / "Karaoke"; }

  static WindowManager* wm_;
  static TempDir* data_;
  static std::shared_ptr<shell::ShellEventSink> events_;
  static std::shared_ptr<app::App> app_;
  static shell::Shell* shell_;
};

// The null start values matter: SetUp and TearDownTestSuite both depend on them when the suite
// could not start.
WindowManager* MaintenancePanel::wm_ = nullptr;
TempDir* MaintenancePanel::data_ = nullptr;
std::shared_ptr<shell::ShellEventSink> MaintenancePanel::events_;
std::shared_ptr<app::App> MaintenancePanel::app_;
shell::Shell* MaintenancePanel::shell_ = nullptr;

// The steps build on one another and their order counts. The scan finds five songs, the MP3 and
// its CDG being one; three lose their files on the way and two are left for the renames and the
// relink.
TEST_F(MaintenancePanel, TheHostTidiesALibraryFromThePanel) {
  write_song_zip(library() / "ABBA - Waterloo.zip");
  write_song_zip(library() / "Pop/queen_under_pressure.zip");
  write_song_zip(library() / "Gone - Soon.zip");
  // Plain text under a zip name: the one archive of the four that the audit must report.
  write_file(library() / "Broken.zip", "not an archive");
  write_file(library() / "Loose/Toto - Africa.mp3", "audio");
  write_file(library() / "Loose/Toto - Africa.cdg", "graphics");
  ASSERT_TRUE(call("scan_library_cmd", {{"libraryPath", library().string()}}).contains("ok"));
  run("document.getElementById('tab-maintenance').click(); return true");
  // The panel fills in the folder after the click, so the text is waited for, not read once.
  EXPECT_TRUE(pump_until([] { return text_of("#maintenance-root") == library().string(); }))
      << text_of("#maintenance-root");

  EXPECT_EQ(click_and_read("#audit-run", "#audit-summary"), "1 archive cannot be played.");
  EXPECT_EQ(text_of("#audit-table tbody td:nth-child(2)"), "Broken.zip");
  // Ticks the row of Broken.zip, the only one in the table, for the quarantine click that follows.
  run("document.querySelector('#audit-table tbody input').click(); return true");
  EXPECT_EQ(click_and_read("#audit-quarantine", "#audit-summary"), "1 file moved to quarantine.");
  // Quarantine is a folder beside the library, not inside it, with a subfolder for the reason.
  EXPECT_TRUE(fs::exists(data_->path() / "Karaoke - Quarantine/corrupt/Broken.zip"));

  EXPECT_EQ(click_and_read("#cleanup-preview", "#cleanup-summary"),
            "1 pair would be packed into zips, 0 MP3s without graphics would be set aside, 0 left as they are.");
  // The preview must only count: the zip may not exist until the run below.
  EXPECT_FALSE(fs::exists(library() / "Loose/Toto - Africa.zip"));
  EXPECT_EQ(click_and_read("#cleanup-run", "#cleanup-summary"),
            "1 pair was packed into zips, 0 MP3s without graphics were set aside, 0 left as they are.");
  EXPECT_TRUE(fs::exists(library() / "Loose/Toto - Africa.zip"));

  // The quarantined archive and the packed MP3 left the folder too; no watcher told the
  // catalog, whose rows the host now removes.
  fs::remove(library() / "Gone - Soon.zip");
  EXPECT_EQ(click_and_read("#missing-run", "#missing-summary"), "3 songs of the catalog have no file on disk.");
  // textContent joins the cells without separators, so a row reads as artist, title and file in
  // one: "Gone", "Soon", "Gone - Soon.zip". Broken has a single name before its file.
  EXPECT_EQ(text_of("#missing-table tbody"), "BrokenBroken.zipGoneSoonGone - Soon.zipTotoAfricaLoose/Toto - Africa.mp3");
  // The box in the table head ticks all three rows at once.
  run("document.querySelector('#missing-table thead input').click(); return true");
  EXPECT_EQ(click_and_read("#missing-remove", "#missing-summary"), "3 songs removed from the catalog.");

  run("document.getElementById('rename-query').value = 'pressure'; return true");
  EXPECT_EQ(click_and_read("#rename-search", "#rename-summary"), "1 song found.");
  run("document.querySelector('#rename-list .rename-to').value = 'Queen - Under Pressure'; return true");
  run("document.querySelector('#rename-list form button').click(); return true");
  // An ASSERT, since the second rename below edits this same row and means nothing if the first
  // did not finish.
  ASSERT_TRUE(pump_until([] { return text_of("#rename-list .file") == "Queen - Under Pressure.zip"; }));
  // The typed name has no extension and no folder: the file keeps its .zip and stays in Pop.
  EXPECT_TRUE(fs::exists(library() / "Pop/Queen - Under Pressure.zip"));

  // A rename into the ABBA group, whose rebuild the catalog refuses: the file has its new
  // name, and the host is told that its versions are not sorted yet.
  {
    // A second connection to the app's own database file. The trigger becomes part of the schema,
    // so it also stops inserts made through the app's connection; the block ends this connection's
    // scope before the page goes on.
    auto conn = catalog::Connection::open((data_->path() / "data/karaoke_catalog.db").string());
    ASSERT_TRUE(conn->exec("CREATE TRIGGER no_versions BEFORE INSERT ON song_versions "
                           "BEGIN SELECT RAISE(ABORT, 'versions locked'); END;")
                    .ok());
  }
  run("document.querySelector('#rename-list .rename-to').value = 'ABBA - Waterloo'; return true");
  run("document.querySelector('#rename-list form button').click(); return true");
  ASSERT_TRUE(pump_until([] { return text_of("#rename-list .file") == "ABBA - Waterloo.zip"; }))
      << text_of("#rename-list .file");
  // Only the start is compared, because the database's own message follows in the parentheses; the
  // check after it looks there for the trigger's text.
  EXPECT_TRUE(pump_until([] { return text_of("#notices .notice-text").starts_with("Renamed to ABBA - Waterloo.zip, but its "
                                                                         "version groups could not be rebuilt ("); }))
      << text_of("#notices .notice-text");
  EXPECT_NE(text_of("#notices .notice-text").find("versions locked"), std::string::npos) << text_of("#notices .notice-text");
  // The library's root already has a file of this name, but Pop does not, so the rename meets no
  // clash.
  EXPECT_TRUE(fs::exists(library() / "Pop/ABBA - Waterloo.zip"));
  {
    auto conn = catalog::Connection::open((data_->path() / "data/karaoke_catalog.db").string());
    // The later tests share this database, and their scans and merges need song_versions to take
    // rows again.
    ASSERT_TRUE(conn->exec("DROP TRIGGER no_versions;").ok());
  }

  const fs::path moved = data_->path() / "New Drive/Karaoke";
  // Only the parent is made: the rename then gives the whole library folder its new name in one
  // step.
  fs::create_directories(moved.parent_path());
  fs::rename(library(), moved);
  run("document.getElementById('relink-folder').value = " + json(moved.string()).dump() + "; return true");
  // The two files are the ABBA zip in the root and the renamed one in Pop, the rows left after
  // three of five were removed.
  EXPECT_EQ(click_and_read("#relink-run", "#relink-summary"),
            "The library now reads from " + moved.string() + ": 2 of 2 sampled files found there.");
  // The folder line is read again after the summary shows.
  EXPECT_TRUE(pump_until([&] { return text_of("#maintenance-root") == moved.string(); })) << text_of("#maintenance-root");
}

TEST_F(MaintenancePanel, TheHostTidiesTheSongbookFromItsPanel) {
  const fs::path songs = data_->path() / "Songs";
  // Each group feeds one part of the test: two brands of one Queen song, two pairs of nearly equal
  // titles, two spellings of the Beatles, and a name with no artist.
  for (const char* name : {"SC1001-01 - Queen - Bohemian Rhapsody.zip", "ZM2002-03 - Queen - Bohemian Rhapsody.zip",
                           "Enya - Angel.zip", "Enya - Angels.zip", "Toto - Africa.zip", "Toto - Afrika.zip",
                           "The Beatles - Help.zip", "Beatles, The - Yesterday.zip", "misc/HELLO_WORLD.zip"})
    write_song_zip(songs / name);
  ASSERT_TRUE(call("scan_library_cmd", {{"libraryPath", songs.string()}}).contains("ok"));
  run("document.getElementById('tab-songbook').click(); return true");
  ASSERT_TRUE(pump_until([] { return !text_of("#versions h2").empty(); }));

  // The versions of a song, and the host's choice of the one that plays.
  run("document.getElementById('version-query').value = 'bohemian'; return true");
  // Two files match, yet one song is found: the SC and ZM discs are versions of the same song.
  EXPECT_EQ(click_and_read("#version-search", "#versions-summary"), "1 song found.");
  EXPECT_EQ(click_and_read("#version-songs .show-versions", "#versions-summary"),
            "Queen — Bohemian Rhapsody: 2 versions.");
  EXPECT_EQ(text_of("#versions-table tbody tr:first-child"), "DefaultSC 1001-01SC1001-01 - Queen - Bohemian Rhapsody.zipPlay this one tonight");
  run("document.querySelector('#versions-table .make-default').click(); return true");
  // The default version is listed first, so the choice shows as ZM taking the first row from SC.
  EXPECT_TRUE(pump_until([] { return text_of("#versions-table tbody tr:first-child td:nth-child(2)") == "ZM 2002-03"; }))
      << text_of("#versions-table tbody");

  // The manufacturer order, moved and saved.
  click_and_read("#prefs-load", "#prefs-summary");
  EXPECT_EQ(text_of("#prefs-list"), "SCUpDownZMUpDown");
  // The first such button belongs to SC, so this puts ZM ahead of it.
  run("document.querySelector('#prefs-list .pref-down').click(); return true");
  EXPECT_EQ(click_and_read("#prefs-save", "#prefs-summary"), "Saved; every song’s default follows the new order.");
  // Asks the program rather than the page, which shows that the order was stored and not just
  // redrawn.
  EXPECT_EQ(call("get_manufacturer_prefs_cmd")["ok"][0]["manufacturer_code"], "ZM");

  // Near duplicates: one pair kept apart, the other merged.
  EXPECT_EQ(click_and_read("#dupes-near", "#dupes-summary"), "2 pairs of titles look like one song.");
  // Index 1 is the Toto pair; dismissing it leaves the Enya pair, which the check on the title
  // confirms.
  run("document.querySelectorAll('#near-list .dismiss')[1].click(); return true");
  EXPECT_TRUE(pump_until([] { return text_of("#dupes-summary") == "1 pair of titles looks like one song."; }));
  EXPECT_EQ(text_of("#near-list .title"), "Enya: Angel (1) / Angels (1)");
  EXPECT_EQ(click_and_read("#near-list .merge-a", "#dupes-summary"), "2 songs now titled Angel; 1 file renamed.");
  // "Enya - Angels.zip" cannot take the name of the file beside it. The titles are merged all the
  // same, and the refused rename is listed as an error.
  EXPECT_EQ(text_of("#merge-errors"), "I/O error: A file named \"Enya - Angel.zip\" already exists in that folder");
  // Queen's two discs are one group, and the two Enya files, now both titled Angel, are the other.
  EXPECT_EQ(click_and_read("#dupes-groups", "#dupes-summary"), "2 songs have more than one version.");

  // One spelling for the Beatles.
  EXPECT_EQ(click_and_read("#variants-run", "#variants-summary"), "1 artist is spelled in more than one way.");
  EXPECT_EQ(click_and_read("#variants-list .variant-use", "#variants-summary"), "1 song now by Beatles, The.");
  // Help was filed under "The Beatles"; taking the other spelling changes its file name as well as
  // its artist.
  EXPECT_TRUE(fs::exists(songs / "Beatles, The - Help.zip"));

  // A song without an artist, suggested, edited and saved.
  run("document.getElementById('version-query').value = 'hello'; return true");
  EXPECT_EQ(click_and_read("#version-search", "#versions-summary"), "1 song found.");
  run("document.querySelector('#version-songs .edit-song').click(); return true");
  EXPECT_EQ(click_and_read("#edit-suggest", "#edit-summary"), "No better name found; the title is tidied.");
  EXPECT_EQ(run("return document.getElementById('edit-title').value"), "\"Hello World\"");
  run("document.getElementById('edit-artist').value = 'Lionel'; return true");
  EXPECT_EQ(click_and_read("#edit-save", "#edit-summary"), "Saved: Lionel — Hello World.");
  // Saving changes the catalog's entry; the file gets its new name from this separate click.
  EXPECT_EQ(click_and_read("#edit-rename", "#edit-summary"), "The file is now Lionel - Hello World.zip.");

  // The songbook for the venue, the figures, and clearing.
  const fs::path book = data_->path() / "songbook.csv";
  run("document.getElementById('songbook-path').value = " + json(book.string()).dump() + "; return true");
  // A typed path is written once the host says yes to it.
  EXPECT_EQ(click_and_read("#songbook-export", "#ask-question"), "Save the songbook as \u201c" + book.string() + "\u201d?");
  // Versions count once here: nine files, less the second Queen disc and the second Enya file,
  // make seven songs.
  EXPECT_EQ(click_and_read("#ask .ask-yes", "#book-summary"), "7 songs written to " + book.string() + ".");
  std::ifstream in(book);
  std::string header;
  // getline drops only the newline, so the comparison would also fail on a carriage return at the
  // end of the header.
  std::getline(in, header);
  EXPECT_EQ(header, "Artist,Title");
  // These figures count files as songs, hence nine and not seven. The five artists are Queen,
  // Enya, Toto, "Beatles, The" and Lionel.
  EXPECT_EQ(click_and_read("#stats-run", "#stats-summary"),
            "9 songs, 5 artists, 2 songs with several versions, 0 without artist or title.");
  EXPECT_EQ(text_of("#brands-table tbody"), "SC1ZM1");
  // The first click only changes the button's label to a question; the second one below clears the
  // catalog.
  run("document.getElementById('stats-clear').click(); return true");
  EXPECT_EQ(text_of("#stats-clear"), "Click again to remove every song from the catalog");
  EXPECT_EQ(click_and_read("#stats-clear", "#stats-summary"),
            "9 songs removed from the catalog; the files stay on disk. Scan the library folder to fill it again.");
  EXPECT_EQ(call("get_library_stats_cmd")["ok"]["total_songs"], 0);
}

// The library's drive unplugged and plugged in again while the program watches it: the
// Settings panel follows the watcher's own word, and the missing-files search says why
// it cannot run instead of looking busy.
TEST_F(MaintenancePanel, AnUnpluggedLibraryShowsInSettingsAndInTheCareCards) {
  const fs::path drive = data_->path() / "Drive";
  const fs::path away = data_->path() / "Unplugged";
  write_song_zip(drive / "Queen - Bohemian Rhapsody.zip");
  ASSERT_TRUE(call("scan_library_cmd", {{"libraryPath", drive.string()}}).contains("ok"));
  ASSERT_TRUE(call("start_library_watcher", {{"libraryPath", drive.string()}}).contains("ok"));
  auto watching_reads = [](const std::string& expected) {
    return pump_until([&] { return text_of("#library-watching") == expected; });
  };
  run("document.getElementById('tab-settings').click(); return true");
  EXPECT_TRUE(watching_reads("Watching the folder for changes.")) << text_of("#library-watching");

  // Renaming the folder takes it away whole, as pulling the drive would. No command follows, so
  // the change in Settings has to come from the watcher.
  fs::rename(drive, away);
  EXPECT_TRUE(watching_reads("Not watching.")) << text_of("#library-watching");
  run("document.getElementById('tab-maintenance').click(); return true");
  EXPECT_EQ(click_and_read("#missing-run", "#missing-summary"),
            "Looking for missing files: The karaoke library folder can't be reached: " + drive.string() +
                " \u2014 connect its drive, or relink the library if it moved");

  // The watcher is not started by hand again: it has to notice that the folder is back.
  fs::rename(away, drive);
  run("document.getElementById('tab-settings').click(); return true");
  EXPECT_TRUE(watching_reads("Watching the folder for changes.")) << text_of("#library-watching");
  run("document.getElementById('tab-maintenance').click(); return true");
  // The song is still in the catalog and counts as present, so the time without the drive cost it
  // nothing.
  EXPECT_EQ(click_and_read("#missing-run", "#missing-summary"), "Every song of the catalog has its file.");

  // A watcher that failed (one that could not start again after a failed clearing, say)
  // is reported as an error of its own; Settings then reads the watcher's state anew.
  run("document.getElementById('tab-settings').click(); return true");
  EXPECT_TRUE(watching_reads("Watching the folder for changes.")) << text_of("#library-watching");
  // The event below carries only an error text, no state. With the watcher stopped first, "Not
  // watching." is what Settings finds when it asks again.
  call("stop_library_watcher");
  app_->emit("library-watcher-error", json{{"error", "The library watcher could not start again"}});
  EXPECT_TRUE(watching_reads("Not watching.")) << text_of("#library-watching");
}

}  // namespace
}  // namespace tunevane::e2e
