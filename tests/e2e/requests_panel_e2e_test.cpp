// The show panel of the main window as a host uses it, in real WebKit views under Xvfb:
// new singers come in with a song found in the catalog, a refusal shows its reason, the
// next turn is started, and the rotation window shows the line as it changes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/temp_dir.hpp"
#include "host-app/app.hpp"
#include "host-app/setup.hpp"
#include "shell/app_config.hpp"
#include "shell/shell.hpp"

#include "lsan_suppressions.hpp"
#include "x11_support.hpp"

namespace tunevane::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

bool pump_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

class RequestsPanel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    if (!gtk_init_check(nullptr, nullptr)) return;
    wm_ = new WindowManager();
    data_ = new TempDir("tunevane-requests-panel");
    events_ = std::make_shared<shell::ShellEventSink>();
    app::AppOptions options;
    options.events = events_;
    app_ = app::App::create(std::move(options));
    app::SetupOptions setup_options;
    setup_options.data_dir = data_->path() / "data";
    ASSERT_TRUE(app::setup(*app_, setup_options).ok());
    shell_ = new shell::Shell(app_, shell::build_app_context(), events_);
    shell::install_window_commands(*app_, *shell_);
    shell_->set_state_dir(app_->paths().data_dir);
    ASSERT_TRUE(shell_->create_windows().ok());
    for (const char* label : {"main", "rotation"})
      ASSERT_TRUE(pump_until([&] { return run(label, "return document.body.dataset.ready || ''") == "\"true\""; }, 60s))
          << label << " did not load its view";
  }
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

  // The JSON text an async function body returns in a window's page.
  static std::string run(std::string_view label, const std::string& body) {
    std::optional<std::string> out;
    shell_->evaluate(label, body, [&](Result<std::string> r) { out = r.ok() ? *r : "error: " + r.error(); });
    pump_until([&] { return out.has_value(); });
    return out.value_or("timed out");
  }
  static json value(std::string_view label, const std::string& expression) {
    return json::parse(run(label, "return " + expression), nullptr, false);
  }
  static bool wait_value(std::string_view label, const std::string& expression, const json& expected,
                         std::chrono::milliseconds timeout = 30s) {
    return pump_until([&] { return value(label, expression) == expected; }, timeout);
  }
  static std::string notice() { return value("main", "document.querySelector('.notice-text')?.textContent ?? ''"); }

  // What a host does: types a search, waits for the song, types a new singer's name or
  // picks one, and presses the song's button.
  static void queue(const std::string& query, const std::string& new_singer) {
    run("main", "document.getElementById('query').value = " + json(query).dump() +
                    "; document.getElementById('query').form.requestSubmit(); return true");
    ASSERT_TRUE(wait_value("main", "document.querySelectorAll('#result-list li').length", 1)) << query;
    run("main", "document.getElementById('new-singer').value = " + json(new_singer).dump() +
                    "; document.querySelector('#result-list li button').click(); return true");
  }

  static WindowManager* wm_;
  static TempDir* data_;
  static std::shared_ptr<shell::ShellEventSink> events_;
  static std::shared_ptr<app::App> app_;
  static shell::Shell* shell_;
};

WindowManager* RequestsPanel::wm_ = nullptr;
TempDir* RequestsPanel::data_ = nullptr;
std::shared_ptr<shell::ShellEventSink> RequestsPanel::events_;
std::shared_ptr<app::App> RequestsPanel::app_;
shell::Shell* RequestsPanel::shell_ = nullptr;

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
  EXPECT_TRUE(pump_until([] { return notice() == "Added late arrival: Ann \u2192 Vogue (spot #1 in line)"; })) << notice();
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

  // The rotation window follows the line.
  EXPECT_TRUE(wait_value("rotation", "[...document.querySelectorAll('td.names')].map((td) => td.firstChild.textContent)",
                         json{"Ann", "Bob"}, 20s));


  run("main", "document.getElementById('start-turn').click(); return true");
  ASSERT_TRUE(pump_until([] { return notice().starts_with("Now singing") || notice().starts_with("Starting a turn"); }))
      << notice();
  if (notice().starts_with("Now singing")) {
    EXPECT_EQ(notice(), "Now singing: Ann \u2014 Vogue");
    EXPECT_TRUE(wait_value("rotation", "document.querySelector('tr.current td.names')?.firstChild.textContent ?? ''",
                           "Ann", 20s));
  } else {
    // Without an audio thread the host is told why, and the line is as it was.
    EXPECT_EQ(notice(), "Starting a turn: Audio thread unavailable: sending on a closed channel");
    EXPECT_EQ(value("main", "document.querySelectorAll('#line tr.current').length"), 0);
  }
}

}  // namespace
}  // namespace tunevane::e2e
