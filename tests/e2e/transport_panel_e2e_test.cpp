// The main window's player panel in the real program's views under Xvfb, with an ALSA
// configuration of the test's own whose default device writes what it plays to a file:
// a song chosen from the catalog and started from the panel is heard in that file, and
// the panel shows its position moving.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "catalog/sqlite.hpp"
#include "common/temp_dir.hpp"
#include "host-app/app.hpp"
#include "host-app/setup.hpp"
#include "host-app/states/db_state.hpp"
#include "shell/app_config.hpp"
#include "shell/shell.hpp"
#include <gdk/gdkx.h>

#include "lsan_suppressions.hpp"
#include "x11_support.hpp"

namespace tunevane::e2e {
namespace {

using namespace std::chrono_literals;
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

class TransportPanel : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display; run under scripts/with-test-session";
    wm_ = std::make_unique<WindowManager>();
    // The program opens the default device when it starts: the file device must be the
    // configuration before then.
    raw_ = dir_ / "default.raw";
    std::ofstream(dir_ / "asound.conf") << "pcm.!default { type file slave.pcm \"null\" format \"raw\" file \""
                                        << raw_.string() << "\" }\npcm.null { type null }\n";
    setenv("ALSA_CONFIG_PATH", (dir_ / "asound.conf").c_str(), 1);
    song_ = dir_ / "Tone.mp3";
    const std::string cmd = "ffmpeg -nostdin -y -loglevel error -f lavfi -i sine=f=440:d=20:r=44100 -ac 2 "
                            "-c:a libmp3lame '" + song_.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);

    events_ = std::make_shared<shell::ShellEventSink>();
    app::AppOptions options;
    options.events = events_;
    app_ = app::App::create(std::move(options));
    app::SetupOptions setup_options;
    setup_options.data_dir = dir_ / "data";
    ASSERT_TRUE(app::setup(*app_, setup_options).ok());
    add_song_to_catalog();
    shell_ = std::make_unique<shell::Shell>(app_, shell::build_app_context(), events_);
    shell::install_window_commands(*app_, *shell_);
    shell_->set_state_dir(app_->paths().data_dir);
    ASSERT_TRUE(shell_->create_windows().ok());
    ASSERT_TRUE(pump_until([&] { return run("return document.body.dataset.ready || ''") == "\"true\""; }, 60s));
  }

  void TearDown() override {
    shell_.reset();
    app_.reset();
  }

  void add_song_to_catalog() {
    auto db = app_->states().get<app::DbState>();
    std::lock_guard lock(db->mutex());
    auto conn = db->connection();
    ASSERT_TRUE(conn.ok()) << conn.error();
    auto insert = (*conn)->prepare("INSERT INTO songs (artist, title, filename, filepath, format, search_norm) "
                                   "VALUES ('Test Band', 'Steady Tone', 'Tone.mp3', ?1, 'mp3', 'test band steady tone')");
    ASSERT_TRUE(insert.ok()) << insert.error();
    insert->bind(1, song_.string());
    ASSERT_TRUE(insert->run().ok());
  }

  std::string run(const std::string& body) {
    std::optional<std::string> out;
    shell_->evaluate("main", body, [&](Result<std::string> r) { out = r.ok() ? *r : "error: " + r.error(); });
    pump_until([&] { return out.has_value(); });
    return out.value_or("timed out");
  }

  double shown_position() {
    const std::string text = run("const p = document.getElementById('transport-position');"
                                 "return p ? Number(p.dataset.seconds) : -1");
    return std::atof(text.c_str());
  }

  // The loudest sample the device has written so far.
  float loudest_played() {
    std::ifstream in(raw_, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    float peak = 0.0f;
    for (size_t i = 0; i + sizeof(float) <= bytes.size(); i += sizeof(float)) {
      float v;
      std::memcpy(&v, bytes.data() + i, sizeof(float));
      if (std::isfinite(v)) peak = std::max(peak, std::fabs(v));
    }
    return peak;
  }

  TempDir dir_{"tunevane-transport"};
  fs::path raw_;
  fs::path song_;
  std::unique_ptr<WindowManager> wm_;
  std::shared_ptr<shell::ShellEventSink> events_;
  std::shared_ptr<app::App> app_;
  std::unique_ptr<shell::Shell> shell_;
};

TEST_F(TransportPanel, ASongStartedFromThePanelIsHeardAndItsPositionMoves) {
  EXPECT_EQ(run("document.getElementById('tab-transport').click();"
                "await new Promise((r) => { const t = () => document.getElementById('transport-query') ? r() : setTimeout(t, 20); t(); });"
                "return document.body.dataset.panel"),
            "\"transport\"");
  EXPECT_EQ(run("document.getElementById('transport-query').value = 'steady';"
                "document.getElementById('transport-search').click();"
                "await new Promise((r) => { const t = () => document.querySelector('#transport-results button') ? r() : setTimeout(t, 20); t(); });"
                "return document.querySelector('#transport-results .title').textContent"),
            "\"Steady Tone\"");
  run("document.querySelector('#transport-results button').click(); return true");

  ASSERT_TRUE(pump_until([&] { return shown_position() > 1.0; }, 30s)) << "the panel shows the song moving on";
  const double first = shown_position();
  EXPECT_EQ(run("return document.getElementById('transport-state').textContent"), "\"playing\"");
  ASSERT_TRUE(pump_until([&] { return shown_position() > first + 0.5; }, 30s));
  ASSERT_TRUE(pump_until([&] { return loudest_played() > 0.08f; }, 30s)) << "the tone (1/8 of full scale) reaches the device";

  run("document.getElementById('transport-pause').click(); return true");
  ASSERT_TRUE(pump_until([&] { return run("return document.getElementById('transport-state').textContent") == "\"paused\""; }));
  EXPECT_EQ(run("return document.getElementById('transport-error').hidden"), "true");
}

}  // namespace
}  // namespace tunevane::e2e
