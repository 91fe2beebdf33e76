// The shell in the test's own process: one app with a fresh data folder, the five windows
// under Xvfb with their real web views, and the means to drive their pages.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <cairo.h>
#include <nlohmann/json.hpp>

#include "catalog/sqlite.hpp"
#include "common/temp_dir.hpp"
#include "host-app/app.hpp"
#include "host-app/setup.hpp"
#include "host-app/states/db_state.hpp"
#include "shell/app_config.hpp"
#include "shell/shell.hpp"
// X headers last: their macros (Status, None, Bool) would rename our own types.
#include <gdk/gdkx.h>

#include "x11_support.hpp"
#include "page_ready.hpp"

namespace tunevane::e2e {

using namespace std::chrono_literals;
using nlohmann::json;

inline const char* kLabels[] = {"main", "lyrics", "rotation", "preview", "shortcuts"};

// Runs the GTK loop until `condition` holds or `timeout` passes.
inline bool pump_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A key pressed and let go as GTK hands it on: to the window's focus widget, here the
// page's view, and from there through WebKit to the page.
inline void press_key(GtkWidget* window, GtkWidget* view, guint keyval, guint modifiers = 0) {
  gtk_widget_grab_focus(view);
  GdkWindow* gdk = gtk_widget_get_window(window);
  GdkDisplay* display = gdk_window_get_display(gdk);
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(gdk));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.state = modifiers;
    event->key.keyval = keyval;
    event->key.hardware_keycode = count > 0 ? static_cast<guint16>(keys[0].keycode) : 0;
    event->key.group = count > 0 ? static_cast<guint8>(keys[0].group) : 0;
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
  g_free(keys);
}

// A press and a release of the first mouse button at a point of a page (its CSS pixels),
// as the pointer gives them: through GTK to the view and on to the page, which hit-tests
// each of them itself. The button is held for `hold` with the GTK loop running, so what
// the page draws meanwhile (the player's reports, many a second) happens between the two
// as it does under a hand.
// `meanwhile`, when given, runs with the button held down (the main loop turning), as
// whatever the show does under a host's press.
inline void press_pointer(GtkWidget* view, double x, double y, std::chrono::milliseconds hold,
                          const std::function<void()>& meanwhile = {}) {
  GdkWindow* gdk = gtk_widget_get_window(view);
  GdkDisplay* display = gdk_window_get_display(gdk);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  int origin_x = 0, origin_y = 0;
  gdk_window_get_origin(gdk, &origin_x, &origin_y);
  auto send = [&](GdkEventType type, guint state) {
    GdkEvent* event = gdk_event_new(type);
    if (type == GDK_MOTION_NOTIFY) {
      event->motion.window = GDK_WINDOW(g_object_ref(gdk));
      event->motion.send_event = TRUE;
      event->motion.time = GDK_CURRENT_TIME;
      event->motion.x = x;
      event->motion.y = y;
      event->motion.x_root = origin_x + x;
      event->motion.y_root = origin_y + y;
      event->motion.state = state;
    } else {
      event->button.window = GDK_WINDOW(g_object_ref(gdk));
      event->button.send_event = TRUE;
      event->button.time = GDK_CURRENT_TIME;
      event->button.x = x;
      event->button.y = y;
      event->button.x_root = origin_x + x;
      event->button.y_root = origin_y + y;
      event->button.button = 1;
      event->button.state = state;
    }
    gdk_event_set_device(event, pointer);
    gtk_main_do_event(event);
    gdk_event_free(event);
  };
  send(GDK_MOTION_NOTIFY, 0);
  send(GDK_BUTTON_PRESS, 0);
  if (meanwhile) meanwhile();
  const auto until = std::chrono::steady_clock::now() + hold;
  while (std::chrono::steady_clock::now() < until) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  send(GDK_BUTTON_RELEASE, GDK_BUTTON1_MASK);
}

class ShellTest : public ::testing::Test {
 public:
  // Set before the suite starts by a test whose program needs other options (an outside
  // service on 127.0.0.1, keys kept in memory).
  static inline std::function<void(app::AppOptions&, app::SetupOptions&)> adjust_start;

 protected:
  static void SetUpTestSuite() {
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    data_ = new TempDir("tunevane-shell");
    // WebKit keeps the pages' storage (localStorage among it) under these folders: test
    // programs run side by side, and one's page must not read or replace another's.
    setenv("XDG_DATA_HOME", (data_->path() / "xdg-data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (data_->path() / "xdg-cache").c_str(), 1);
    if (!gtk_init_check(nullptr, nullptr)) return;
    // A suite that starts on a data folder left by an earlier run of the program fills it here.
    if (prepare_data_) prepare_data_(data_->path() / "data");
    wm_ = new WindowManager();
    events_ = std::make_shared<shell::ShellEventSink>();
    app::AppOptions options;
    options.events = events_;
    app::SetupOptions setup_options;
    setup_options.data_dir = data_->path() / "data";
    if (adjust_start) adjust_start(options, setup_options);
    app_ = app::App::create(std::move(options));
    ASSERT_TRUE(app::setup(*app_, setup_options).ok());
    shell_ = new shell::Shell(app_, shell::build_app_context(), events_);
    shell::install_window_commands(*app_, *shell_);
    shell_->set_state_dir(app_->paths().data_dir);
    ASSERT_TRUE(shell_->create_windows().ok());
    for (const char* label : kLabels) {
      ASSERT_TRUE(pump_until([&] { return run_now(label, kPageReadyScript) == "\"true\""; },
                             60s))
          << label << " did not load its view";
    }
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
  // Keys, full screen and stacking go through the window manager: whether it still runs
  // is the first thing to know of a failure.
  void TearDown() override {
    if (!HasFailure()) return;
    XConnection x;
    std::cerr << "--- window manager running: " << (x && x.window_manager_running() ? "yes" : "no") << "\n";
  }

  // The JSON text an async function body returns in a window's page, or its error.
  static std::string run_now(std::string_view label, const std::string& body) {
    std::optional<std::string> out;
    shell_->evaluate(label, body, [&](Result<std::string> r) { out = r.ok() ? *r : "error: " + r.error(); });
    pump_until([&] { return out.has_value(); });
    return out.value_or("timed out");
  }

  // Calls a command through the page's bridge: {"ok": value} or {"err": text}.
  static json call(std::string_view label, const std::string& command, const json& args = json::object()) {
    std::string body = "const { invoke } = await import('/bridge.js');"
                       "try { return { ok: await invoke(" + json(command).dump() + ", " + args.dump() +
                       ") }; } catch (e) { return { err: e.message }; }";
    std::string text = run_now(label, body);
    json parsed = json::parse(text, nullptr, false);
    return parsed.is_discarded() ? json{{"err", text}} : parsed;
  }

  static ::Window xid(std::string_view label) {
    shell::Window* w = shell_->find(label);
    GdkWindow* gdk = w ? gtk_widget_get_window(GTK_WIDGET(w->gtk)) : nullptr;
    return gdk ? gdk_x11_window_get_xid(gdk) : 0;
  }

  // A press of the mouse on the element `selector` of a window's page, at its middle, held
  // for `hold`; false when the page has no such element in view.
  static bool press_on(std::string_view label, const std::string& selector, std::chrono::milliseconds hold = 120ms,
                       const std::function<void()>& meanwhile = {}) {
    const json where = json::parse(run_now(label, "const e = document.querySelector(" + json(selector).dump() +
                                                      "); if (!e) return null; const r = e.getBoundingClientRect();"
                                                      "return [r.left + r.width / 2, r.top + r.height / 2, r.width]"),
                                   nullptr, false);
    if (!where.is_array() || where[2].get<double>() <= 0) return false;
    shell::Window* w = shell_->find(label);
    if (w == nullptr) return false;
    press_pointer(GTK_WIDGET(w->view), where[0].get<double>(), where[1].get<double>(), hold, meanwhile);
    return true;
  }

  // The main window at a size, as its page draws it, written as "<name>-<w>x<h>.png"
  // beside the tests.
  static void screenshot(int width, int height, const std::string& name) {
    shell::Window* w = shell_->find("main");
    ASSERT_NE(w, nullptr);
    gtk_window_unmaximize(w->gtk);
    gtk_window_resize(w->gtk, width, height);
    ASSERT_TRUE(pump_until([&] { return run_now("main", "return window.innerWidth") == std::to_string(width); }, 20s))
        << run_now("main", "return window.innerWidth");
    struct Shot {
      cairo_surface_t* surface = nullptr;
      bool done = false;
    } shot;
    // A frame drawn at the new size, then the view's own picture of it.
    run_now("main", "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true");
    webkit_web_view_get_snapshot(
        w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* s = static_cast<Shot*>(data);
          s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          s->done = true;
        },
        &shot);
    ASSERT_TRUE(pump_until([&] { return shot.done; }, 20s));
    ASSERT_NE(shot.surface, nullptr);
    const std::filesystem::path file =
        std::filesystem::path(output_dir()) / (name + "-" + std::to_string(width) + "x" + std::to_string(height) + ".png");
    EXPECT_EQ(cairo_surface_write_to_png(shot.surface, file.c_str()), CAIRO_STATUS_SUCCESS) << file;
    cairo_surface_destroy(shot.surface);
  }

  static void press_key(std::string_view label, guint keyval, guint modifiers = 0) {
    shell::Window* w = shell_->find(label);
    ASSERT_NE(w, nullptr);
    tunevane::e2e::press_key(GTK_WIDGET(w->gtk), GTK_WIDGET(w->view), keyval, modifiers);
  }

  inline static std::function<void(const std::filesystem::path&)> prepare_data_;
  inline static WindowManager* wm_ = nullptr;
  inline static TempDir* data_ = nullptr;
  inline static std::shared_ptr<shell::ShellEventSink> events_;
  inline static std::shared_ptr<app::App> app_;
  inline static shell::Shell* shell_ = nullptr;
  XConnection x_;
};


// The shell as above, and an ALSA configuration of the test's own whose default device
// writes what it plays (32-bit floats, channels interleaved) to a file. The program opens
// the default device as it starts, so the configuration comes before the app.
class FileDeviceShellTest : public ShellTest {
 protected:
  static void SetUpTestSuite() {
    alsa_ = new TempDir("tunevane-alsa");
    std::ofstream(alsa_->path() / "asound.conf") << "pcm.!default { type file slave.pcm \"null\" format \"raw\" file \""
                                                 << raw().string() << "\" }\npcm.null { type null }\n";
    setenv("ALSA_CONFIG_PATH", (alsa_->path() / "asound.conf").c_str(), 1);
    ShellTest::SetUpTestSuite();
  }

  static void TearDownTestSuite() {
    ShellTest::TearDownTestSuite();
    unsetenv("ALSA_CONFIG_PATH");
    delete alsa_;
    alsa_ = nullptr;
  }

  static std::filesystem::path raw() { return alsa_->path() / "default.raw"; }

  // Every sample the device has written so far.
  static std::vector<float> played() {
    std::ifstream in(raw(), std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> samples(bytes.size() / sizeof(float));
    if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
  }

  // A stereo MP3 of a steady tone, made by the ffmpeg program.
  static void write_tone(const std::filesystem::path& file, int frequency, double seconds, int rate) {
    std::filesystem::create_directories(file.parent_path());
    const std::string cmd = "ffmpeg -nostdin -y -loglevel error -f lavfi -i sine=f=" + std::to_string(frequency) +
                            ":d=" + std::to_string(seconds) + ":r=" + std::to_string(rate) +
                            " -ac 2 -c:a libmp3lame '" + file.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  // A catalog row for a file of "Test Band", for tests that have no need of a scan.
  static void add_song(const std::string& title, const std::filesystem::path& file) {
    auto db = app_->states().get<app::DbState>();
    std::lock_guard lock(db->mutex());
    auto conn = db->connection();
    ASSERT_TRUE(conn.ok()) << conn.error();
    auto insert = (*conn)->prepare("INSERT INTO songs (artist, title, filename, filepath, format, search_norm) "
                                   "VALUES ('Test Band', ?1, ?2, ?3, 'mp3', ?4)");
    ASSERT_TRUE(insert.ok()) << insert.error();
    std::string norm = "test band " + title;
    std::transform(norm.begin(), norm.end(), norm.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    insert->bind(1, title);
    insert->bind(2, file.filename().string());
    insert->bind(3, file.string());
    insert->bind(4, norm);
    ASSERT_TRUE(insert->run().ok());
  }

  inline static TempDir* alsa_ = nullptr;
};

}  // namespace tunevane::e2e
