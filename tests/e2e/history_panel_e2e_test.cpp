// The main window's History panel in the real web view under Xvfb: what a host types and
// clicks (import a file, save tonight's report, look up a singer, export), what the page
// then shows, and the saved HTML report rendered by WebKit with its text escaped.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "catalog/sqlite.hpp"
#include "common/temp_dir.hpp"
#include "host-app/app.hpp"
#include "host-app/history/performance_history.hpp"
#include "host-app/setup.hpp"
#include "shell/app_config.hpp"
#include "shell/shell.hpp"
#include <webkit2/webkit2.h>

#include "file_chooser.hpp"
#include "lsan_suppressions.hpp"
#include "page_ready.hpp"
#include "x11_support.hpp"

namespace tunevane::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Drives the History panel by running scripts in the page of the "main" window and reading back
// what they return. The GTK loop runs on the test's own thread and turns while pump_until polls,
// so a wait for the page or a dialog has to go through it or through wait_for_file_chooser. SetUp
// starts an app on a temporary data folder, seeds one performance and opens the windows; type,
// click, answer and text_of then build on run_now. The one test is a chain of steps over the same
// catalog, so later counts include what earlier steps imported.
bool pump_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    // Checked after the condition has failed, so the condition is tried at least once even with a
    // zero timeout. A condition that calls run_now pumps the loop itself and can carry the wait
    // past this deadline.
    if (std::chrono::steady_clock::now() > deadline) return false;
    // FALSE keeps the iteration from blocking when no event is due, so the deadline is still
    // looked at; the short sleep keeps the wait from using a whole core.
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A file that cannot be opened reads as an empty string, so a missing report or export shows up as
// a failed comparison.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Members are destroyed in reverse order of declaration, so the temporary folder, declared first,
// outlives the objects that work on it.
class HistoryPanel : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    // A skip or a failed assertion leaves SetUp early, yet TearDown still runs; the pointers not
    // yet filled are null then, and resetting them does nothing.
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display; run under scripts/with-test-session";
    wm_ = std::make_unique<WindowManager>();
    events_ = std::make_shared<shell::ShellEventSink>();
    app::AppOptions options;
    // The same sink goes to the app here and to the shell below, which is what joins the two; two
    // separate sinks would leave them unconnected.
    options.events = events_;
    app_ = app::App::create(std::move(options));
    app::SetupOptions setup_options;
    setup_options.data_dir = data_.path() / "data";
    ASSERT_TRUE(app::setup(*app_, setup_options).ok());
    // Comes after setup, since it opens the database at the app's own path, and before the
    // windows, so the row is there when the page loads.
    seed_history();
    shell_ = std::make_unique<shell::Shell>(app_, shell::build_app_context(), events_);
    shell::install_window_commands(*app_, *shell_);
    shell_->set_state_dir(app_->paths().data_dir);
    ASSERT_TRUE(shell_->create_windows().ok());
    // run_now answers JSON text: the ready script returns the string "true", which arrives with
    // its quotes, while the boolean on the next line arrives bare.
    ASSERT_TRUE(pump_until([&] { return run_now(kPageReadyScript) == "\"true\""; }, 60s));
    ASSERT_TRUE(pump_until([&] { return run_now("return !!document.getElementById('tab-history')") == "true"; }));
  }

  // The shell was built on the app, so it goes first.
  void TearDown() override {
    shell_.reset();
    app_.reset();
  }

  // Tonight at a gig whose name holds markup.
  void seed_history() {
    Result<catalog::Connection> conn = catalog::Connection::open(app_->paths().db_path.string());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(app::ensure_performance_history_schema(*conn).ok());
    // The doubled quote is SQL's escape, so the stored label reads <b>Joe's</b> Bar. The tags in
    // title and label feed the escaping checks, and the date matches the imported Queen row, so
    // both fall into the report for 2024-03-09.
    ASSERT_TRUE(conn->exec("INSERT INTO performance_history (singer_name, artist, title, sung_at, gig_id, gig_label) "
                           "VALUES ('Ann', 'Simon & Garfunkel', 'The <b>Boxer</b>', '2024-03-09 21:00:00', 'g1',"
                           " '<b>Joe''s</b> Bar')")
                    .ok());
  }

  // The answer comes through a callback, so the loop is pumped until it is in. Returns the value
  // as JSON text, "error: " and the reason, or "timed out"; the last two match none of the values
  // the waits compare with, so those go on polling.
  std::string run_now(const std::string& body) {
    std::optional<std::string> out;
    shell_->evaluate("main", body, [&](Result<std::string> r) { out = r.ok() ? *r : "error: " + r.error(); });
    pump_until([&] { return out.has_value(); });
    return out.value_or("timed out");
  }

  void type(const std::string& id, const std::string& value) {
    // Dumping through json quotes and escapes the text into a valid script literal, whatever
    // characters a path holds. Setting value from script fires no event, so the input event is
    // sent by hand.
    run_now("const el = document.getElementById(" + json(id).dump() + "); el.value = " + json(value).dump() +
            "; el.dispatchEvent(new Event('input')); return true;");
  }
  void click(const std::string& id) { run_now("document.getElementById(" + json(id).dump() + ").click(); return true;"); }

  // The question the page asks, answered; its text.
  std::string answer(bool yes) {
    // A page without the dialog counts as not open, so the wait also covers the time before it is
    // created. The question is read before the click, while the dialog is still up.
    pump_until([&] { return run_now("return document.querySelector('#ask')?.open ?? false") == "true"; });
    const json question = json::parse(run_now("return document.getElementById('ask-question')?.textContent ?? ''"));
    run_now(std::string("document.querySelector('#ask .") + (yes ? "ask-yes" : "ask-no") + "').click(); return true");
    return question.get<std::string>();
  }

  // The desktop's save dialog the page put up, with what it proposes; closed unanswered.
  std::pair<std::string, std::string> proposed_and_cancel() {
    GtkWidget* chooser = wait_for_file_chooser();
    // With no dialog in time both strings are empty, and the caller's check of the name fails.
    if (chooser == nullptr) return {};
    gchar* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(chooser));
    // The chooser settles on its folder a few turns of the loop after it is shown.
    gchar* folder = nullptr;
    // Each call that finds a folder returns a newly allocated string. The wait ends at the first
    // one, so there is a single string to free.
    pump_until([&] {
      folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
      return folder != nullptr;
    }, 10s);
    // Copied before the two g_free calls; a null becomes an empty string, and g_free accepts null.
    std::pair<std::string, std::string> out{name ? name : "", folder ? folder : ""};
    g_free(name);
    g_free(folder);
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    return out;
  }

  // Waits until the element's text is not empty and answers it.
  std::string text_of(const std::string& id) {
    // A missing element and an empty one both give '', so either keeps the wait going.
    const std::string body = "return document.getElementById(" + json(id).dump() + ")?.textContent || ''";
    std::string text;
    pump_until([&] {
      text = run_now(body);
      return text != "\"\"";
    });
    // An "error: ..." answer is not JSON and is handed back raw, which puts the script's error
    // into the failed expectation's output.
    json parsed = json::parse(text, nullptr, false);
    return parsed.is_string() ? parsed.get<std::string>() : text;
  }

  TempDir data_{"tunevane-history-panel"};
  std::unique_ptr<WindowManager> wm_;
  std::shared_ptr<shell::ShellEventSink> events_;
  std::shared_ptr<app::App> app_;
  std::unique_ptr<shell::Shell> shell_;
};

// The saved report in a web view of its own, as a browser would show it.
json render_in_webkit(const std::string& html) {
  // An offscreen window lets the view be laid out without appearing on the display. The container
  // owns the view, so destroying the window at the end releases both.
  GtkWidget* window = gtk_offscreen_window_new();
  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  webkit_web_view_load_html(view, html.c_str(), "about:blank");
  // The load proceeds as the loop turns; a script run before its end would find no .scope element
  // and throw.
  pump_until([&] { return !webkit_web_view_is_loading(view); });
  std::optional<std::string> out;
  webkit_web_view_evaluate_javascript(
      view,
      "JSON.stringify({scope: document.querySelector('.scope').textContent, bold: document.querySelectorAll('b').length,"
      " cell: document.querySelector('.perf tr:nth-child(2) td:nth-child(3)').textContent,"
      " bars: document.querySelectorAll('.hourly tr').length})",
      -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // The callback is a plain C function pointer and cannot capture, so the result slot
        // travels as user data. A script that threw gives a null value, stored as "null" so that
        // the wait below still ends.
        auto* out = static_cast<std::optional<std::string>*>(data);
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        char* text = value ? jsc_value_to_string(value) : nullptr;
        *out = text ? text : "null";
        // Both the string and the finished value belong to the caller; g_free takes null,
        // g_object_unref does not.
        g_free(text);
        if (value) g_object_unref(value);
      },
      &out);
  pump_until([&] { return out.has_value(); });
  gtk_widget_destroy(window);
  return json::parse(out.value_or("null"), nullptr, false);
}

TEST_F(HistoryPanel, ImportReportSingerAndExportFromThePanel) {
  click("tab-history");
  ASSERT_EQ(run_now("return document.body.dataset.panel"), "\"history\"");

  const fs::path csv = data_ / "old-host.csv";
  // The headings differ from those of the program's own export, so the import has to recognise
  // them. Bob's row ends in an empty date on purpose.
  std::ofstream(csv) << "Stage Name,Artist,Song Title,Last Played\nAnn,Queen,Innuendo,2024-03-09 20:30:00\n"
                        "Bob,Blur,Song 2,\n";
  type("import-path", csv.string());
  click("import-file");
  // Two rows for Ann and Bob, of which Bob's has no date; the seeded performance is not part of
  // the count.
  EXPECT_EQ(text_of("import-summary"),
            "Imported 2 performances for 2 singers (CSV export); 1 without a readable date, left out of nightly "
            "reports.");

  // The save dialog proposes the report's name, in the documents or home folder.
  type("report-date", "2024-03-09");
  click("report-choose");
  const auto [name, folder] = proposed_and_cancel();
  EXPECT_EQ(name, "tunevane-show-2024-03-09.html");
  EXPECT_TRUE(fs::path(folder).is_absolute()) << folder;

  // A typed path is written only once the host says yes to it.
  const fs::path report = data_ / "tonight.html";
  type("report-path", report.string());
  click("report-html");
  EXPECT_EQ(answer(false), "Save the show report as \u201c" + report.string() + "\u201d?");
  // Absence cannot be waited for, so the pause gives a wrong write time to reach the disk before
  // the check.
  run_now("await new Promise((r) => setTimeout(r, 300)); return true");
  EXPECT_FALSE(fs::exists(report)) << "written without the host's yes";
  click("report-html");
  EXPECT_EQ(answer(true), "Save the show report as \u201c" + report.string() + "\u201d?");
  EXPECT_EQ(text_of("report-result"),
            "Report saved to " + report.string() + ". Open it in a browser to print it for the venue.");
  const json shown = render_in_webkit(read_text(report));
  EXPECT_EQ(shown["scope"], "All gigs — 2024-03-09");
  // The seeded title holds a <b> pair; inserted unescaped, it would be parsed as an element and
  // counted here.
  EXPECT_EQ(shown["bold"], 0) << "markup from the history became markup of the page";
  EXPECT_EQ(shown["cell"], "Queen — Innuendo");
  // The two dated performances fall in the hours of 20 and 21, so hours without a song have their
  // row too.
  EXPECT_EQ(shown["bars"], 24);

  // The gig list offers the history's gig by its label, shown as text.
  ASSERT_TRUE(pump_until([&] { return run_now("return document.getElementById('report-gig').options.length") == "2"; }));
  EXPECT_EQ(run_now("return document.getElementById('report-gig').options[1].textContent"), "\"<b>Joe's</b> Bar\"");

  // Lower case on purpose: the lookup has to find "Ann" regardless of case. Her two performances
  // give three rows, and the second row holds the one from 21:00.
  type("history-singer", "ann");
  click("singer-lookup");
  ASSERT_TRUE(pump_until([&] { return run_now("return document.querySelectorAll('#singer-songs tr').length") == "3"; }));
  EXPECT_EQ(run_now("return document.querySelector('#singer-songs tr:nth-child(2) td:nth-child(2)').textContent"),
            "\"The <b>Boxer</b>\"");

  const fs::path exported = data_ / "history.csv";
  type("export-path", exported.string());
  click("export-csv");
  answer(true);
  // One seeded and two imported make three; Bob's undated performance is exported although the
  // report leaves it out.
  EXPECT_EQ(text_of("export-result"), "Exported 3 performances to CSV.");
  // The header is 27 characters and a newline, so 28 also pins the line ending: a carriage return
  // would take the last place.
  EXPECT_EQ(read_text(exported).substr(0, 28), "singer,artist,title,sung_at\n");

  // An export aimed at the catalog itself is refused, and the catalog goes on answering.
  const fs::path catalog = app_->paths().db_path;
  type("export-path", catalog.string());
  click("export-csv");
  answer(true);
  // The refusal comes after the host's yes. It gives the path as typed but the folder with
  // symbolic links resolved, hence canonical; the closing × is in the text because textContent
  // joins everything inside the element.
  EXPECT_EQ(text_of("notices"), "The history export: " + catalog.string() + " is inside the program's data folder (" +
                                    fs::canonical(app_->paths().data_dir).string() +
                                    "), which holds the song catalog and the saved show; choose a place outside it.×");
  type("history-singer", "ann");
  click("singer-lookup");
  ASSERT_TRUE(pump_until([&] { return run_now("return document.querySelectorAll('#singer-songs tr').length") == "3"; }));

  type("import-path", (data_ / "nothing-here.csv").string());
  click("import-file");
  EXPECT_EQ(text_of("notices"), "The history import: File not found: " + (data_ / "nothing-here.csv").string() + "×");
}

}  // namespace
}  // namespace tunevane::e2e
