// The main window's backups panel in the real web view under Xvfb: a backup made through
// the real folder chooser, a song added afterwards, the restore after the host confirms,
// and the next start of the program, which has the backed-up catalog and show.
#include <gtk/gtk.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include "host-app/dispatcher.hpp"
#include "host-app/secret_store.hpp"
#include "host-app/startup_gate.hpp"
#include "shell_fixture.hpp"

#include "file_chooser.hpp"
#include "lsan_suppressions.hpp"

namespace tunevane::e2e {
namespace {

namespace fs = std::filesystem;

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string fmt_songs(int n) { return n == 1 ? "1 song" : std::to_string(n) + " songs"; }

void write_song(const fs::path& library, const std::string& name) {
  fs::create_directories(library);
  std::ofstream(library / (name + ".mp3")) << "audio";
  std::ofstream(library / (name + ".cdg")) << "graphics";
}

// One command of an application without windows, answered synchronously.
json call_app(app::App& app, const std::string& command, const json& args = json::object()) {
  std::mutex m;
  std::condition_variable cv;
  std::optional<json> answer;
  auto reply = [&](const app::WebViewRef&, std::string_view, app::InvokeResponse r, uint32_t, uint32_t) {
    std::lock_guard lock(m);
    json value = r.is_json() ? json::parse(r.json_text()) : json();
    answer = r.ok ? json{{"ok", value}} : json{{"err", value}};
    cv.notify_all();
  };
  app::invoke_handler(app, app::make_invocation(app::WebViewRef{"main", nullptr}, command, args, 1, 2, reply));
  std::unique_lock lock(m);
  cv.wait_for(lock, 30s, [&] { return answer.has_value(); });
  return answer.value_or(json{{"err", "no answer"}});
}

class BackupPanel : public ShellTest {
 protected:
  static json page(const std::string& body) {
    std::string text = run_now("main", body);
    json parsed = json::parse(text, nullptr, false);
    return parsed.is_discarded() ? json(text) : parsed;
  }
  static std::string text_of(const std::string& id) {
    json t = page("const e = document.getElementById(" + json(id).dump() + "); return e ? e.textContent : null");
    return t.is_string() ? t.get<std::string>() : "";
  }
  static void click(const std::string& id) { page("document.getElementById(" + json(id).dump() + ").click(); return true"); }

  // The folder chooser GTK put up for the page, answered in `folder`.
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

TEST_F(BackupPanel, ARestoredBackupIsWhatTheNextStartHas) {
  const fs::path library = data_->path() / "Karaoke";
  const fs::path backups = data_->path() / "Backups";
  const fs::path session = app_->paths().session_path;
  fs::create_directories(backups);
  write_song(library, "Abba - Waterloo");
  write_song(library, "Madonna - Vogue");
  ASSERT_EQ(call("main", "scan_library_cmd", {{"libraryPath", library.string()}})["err"], nullptr);
  ASSERT_EQ(call("main", "add_singer", {{"name", "Ann"}})["err"], nullptr);
  ASSERT_TRUE(pump_until([&] { return file_text(session).find("Ann") != std::string::npos; }, 30s))
      << "the autosave did not save the singer";
  page("localStorage.setItem('app-theme', 'midnight'); return true");

  click("tab-backup");
  click("backup-now");
  ASSERT_TRUE(answer_folder_chooser(backups)) << "no folder chooser came up";
  ASSERT_TRUE(pump_until([] { return text_of("backup-now-text").starts_with("Backed up to "); }, 60s))
      << text_of("notices");
  const fs::path folder = text_of("backup-now-text").substr(std::string("Backed up to ").size());
  EXPECT_EQ(folder.parent_path(), backups);
  EXPECT_NE(file_text(folder / "frontend_preferences.json").find("\"app-theme\": \"midnight\""), std::string::npos);

  // The show goes on: a song joins the catalog, the page's theme changes.
  write_song(library, "Queen - Radio Ga Ga");
  ASSERT_EQ(call("main", "scan_library_cmd", {{"libraryPath", library.string()}})["err"], nullptr);
  ASSERT_EQ(call("main", "get_song_count_cmd")["ok"], 3);
  page("localStorage.setItem('app-theme', 'daylight'); return true");

  click("backup-choose");
  ASSERT_TRUE(answer_folder_chooser(folder)) << "no folder chooser came up";
  ASSERT_TRUE(pump_until([] { return text_of("backup-summary-songs") == "Catalog: 2 songs"; }, 60s))
      << text_of("backup-restore-text") << text_of("notices");
  click("backup-restore");
  EXPECT_EQ(page("return document.getElementById('backup-confirm').hidden"), false);
  const std::string question = text_of("backup-confirm-text");
  EXPECT_NE(question.find("(2 songs)"), std::string::npos) << question;
  EXPECT_EQ(call("main", "get_song_count_cmd")["ok"], 3) << "nothing is restored before the host confirms";
  click("backup-confirm-yes");
  ASSERT_TRUE(pump_until([] { return page("return document.body.dataset.restored || ''") == "true"; }, 60s))
      << text_of("notices");
  EXPECT_NE(text_of("notices").find("Restart Tunevane now"), std::string::npos) << text_of("notices");
  EXPECT_EQ(page("return localStorage.getItem('app-theme')"), "midnight");
  EXPECT_EQ(call("main", "get_song_count_cmd")["ok"], 2);

  // The running show has Bob, whom the backup never saw; closing the program must not
  // write him over the restored show.
  ASSERT_EQ(call("main", "add_singer", {{"name", "Bob"}})["err"], nullptr);
  const std::string restored_show = file_text(session);
  app::save_show_at_exit(*app_);
  EXPECT_EQ(file_text(session), restored_show);
  delete shell_;
  shell_ = nullptr;
  app_.reset();

  // The next start.
  app::AppOptions options;
  options.secrets = app::make_memory_secret_store();
  auto next = app::App::create(std::move(options));
  app::SetupOptions setup_options;
  setup_options.data_dir = data_->path() / "data";
  // The song's file is still in the library folder, so the watcher's first rescan rightly
  // finds it again; held back, as the shell holds it until the window is ready, the
  // catalog read is the restored one.
  auto rescan_gate = std::make_shared<app::StartupGate>();
  ASSERT_TRUE(app::setup(*next, setup_options, rescan_gate).ok());
  EXPECT_EQ(call_app(*next, "get_song_count_cmd")["ok"], 2) << "the song added after the backup is gone";
  json singers = call_app(*next, "get_singers")["ok"];
  ASSERT_TRUE(singers.is_array()) << singers;
  ASSERT_EQ(singers.size(), 1u) << singers;
  EXPECT_NE(singers.dump().find("Ann"), std::string::npos) << singers;
}

TEST_F(BackupPanel, AutomaticBackupsAreMadeWhenDueAndKeptAcrossVisits) {
  const fs::path rolling = data_->path() / "Rolling";
  fs::create_directories(rolling);
  click("tab-backup");
  page("const dir = document.getElementById('backup-auto-dir'); dir.value = " + json(rolling.string()).dump() +
       "; dir.dispatchEvent(new Event('change'));"
       "const keep = document.getElementById('backup-auto-keep'); keep.value = '3';"
       "keep.dispatchEvent(new Event('change')); return true");
  click("backup-auto-run");
  ASSERT_TRUE(pump_until([] { return text_of("backup-auto-text").starts_with("Automatic backup saved to "); }, 60s))
      << text_of("notices");
  click("backup-auto-run");
  EXPECT_TRUE(pump_until([] { return text_of("backup-auto-text") == "Automatic backup is up to date."; }, 60s))
      << text_of("backup-auto-text");
  EXPECT_EQ(std::distance(fs::directory_iterator(rolling), fs::directory_iterator()), 1);
  EXPECT_EQ(page("return localStorage.getItem('tunevane-backup-auto-dir')"), rolling.string());
  EXPECT_EQ(page("return localStorage.getItem('tunevane-backup-auto-keep')"), "3");
}

// The automatic folder's backups in a list, a damaged one among them, one restored from
// its row after the host confirms, and that restore undone in one step.
TEST_F(BackupPanel, ARowOfTheListIsRestoredAndTheRestoreUndone) {
  const fs::path library = data_->path() / "Listed";
  const fs::path rolling = data_->path() / "Rolling list";
  fs::create_directories(rolling / "tunevane-backup-1");  // a backup cut short: no manifest
  write_song(library, "Blur - Song 2");
  write_song(library, "Suede - Trash");
  ASSERT_EQ(call("main", "scan_library_cmd", {{"libraryPath", library.string()}})["err"], nullptr);
  const json before = call("main", "get_song_count_cmd")["ok"];

  click("tab-backup");
  page("const dir = document.getElementById('backup-auto-dir'); dir.value = " + json(rolling.string()).dump() +
       "; dir.dispatchEvent(new Event('change')); return true");
  ASSERT_TRUE(pump_until([] { return page("return document.querySelectorAll('#backup-list tr').length") == 1; }, 60s))
      << text_of("backup-list") << text_of("notices");
  EXPECT_NE(text_of("backup-list").find("Cannot be restored: No manifest found"), std::string::npos) << text_of("backup-list");
  click("backup-auto-run");
  ASSERT_TRUE(pump_until([] { return page("return document.querySelectorAll('#backup-list tr').length") == 2; }, 60s))
      << text_of("backup-list") << text_of("notices");
  const json first = page("const r = document.querySelector('#backup-list tr');"
                          "return [r.querySelector('.songs')?.textContent, r.querySelector('.kind')?.textContent,"
                          " r.querySelector('.size')?.textContent, !!r.querySelector('button.restore-row')]");
  EXPECT_EQ(first[0], fmt_songs(before.get<int>())) << first;
  EXPECT_EQ(first[1], "automatic");
  EXPECT_TRUE(first[2].get<std::string>().ends_with("KiB") || first[2].get<std::string>().ends_with("MiB")) << first;
  EXPECT_EQ(first[3], true);
  EXPECT_EQ(page("return !!document.querySelectorAll('#backup-list tr')[1].querySelector('button')"), false)
      << "a damaged backup offers no restore";

  write_song(library, "Pulp - Disco 2000");
  ASSERT_EQ(call("main", "scan_library_cmd", {{"libraryPath", library.string()}})["err"], nullptr);
  const json after = call("main", "get_song_count_cmd")["ok"];
  ASSERT_EQ(after.get<int>(), before.get<int>() + 1);

  page("document.querySelector('#backup-list tr button.restore-row').click(); return true");
  EXPECT_EQ(page("return document.getElementById('backup-confirm').hidden"), false);
  EXPECT_EQ(call("main", "get_song_count_cmd")["ok"], after) << "nothing is restored before the host confirms";
  click("backup-confirm-yes");
  ASSERT_TRUE(pump_until([] { return text_of("backup-restore-text").starts_with("Backup restored."); }, 60s))
      << text_of("notices");
  EXPECT_EQ(call("main", "get_song_count_cmd")["ok"], before);

  // The undo takes back what the restore replaced, after asking.
  ASSERT_TRUE(pump_until([] { return page("return document.getElementById('backup-undo').disabled") == false; }, 30s));
  EXPECT_NE(text_of("backup-undo-text").find(fmt_songs(after.get<int>())), std::string::npos) << text_of("backup-undo-text");
  click("backup-undo");
  ASSERT_TRUE(pump_until([] { return page("return !!document.querySelector('dialog.ask[open]')") == true; }));
  page("document.querySelector('dialog.ask .ask-no').click(); return true");
  EXPECT_EQ(call("main", "get_song_count_cmd")["ok"], before) << "keeping what is there changes nothing";
  click("backup-undo");
  ASSERT_TRUE(pump_until([] { return page("return !!document.querySelector('dialog.ask[open]')") == true; }));
  page("document.querySelector('dialog.ask .ask-yes').click(); return true");
  ASSERT_TRUE(pump_until([&] { return call("main", "get_song_count_cmd")["ok"] == after; }, 60s)) << text_of("notices");
  // The undo kept a snapshot too: what the first restore brought is the next undo.
  ASSERT_TRUE(pump_until([&] { return text_of("backup-undo-text").find(fmt_songs(before.get<int>())) != std::string::npos; }, 30s))
      << text_of("backup-undo-text");
}

}  // namespace
}  // namespace tunevane::e2e
