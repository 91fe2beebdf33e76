// The tunevane program as a user starts it: under Xvfb with a window manager and a
// session bus of its own, with the data folder in a temporary home.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/temp_dir.hpp"
#include "lsan_suppressions.hpp"
#include "x11_support.hpp"

namespace tunevane::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kMainTitle = "Tunevane";
const std::string kHiddenTitles[] = {"Lyrics - Tunevane", "Rotation - Tunevane", "Preview - Tunevane",
                                     "Keyboard Shortcuts - Tunevane"};

class DesktopProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Windows of the program come and go while the tests walk the window tree; a
    // vanished window is no failure of the test.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    wm_ = new WindowManager();
  }
  static void TearDownTestSuite() {
    delete wm_;
    wm_ = nullptr;
  }

  void SetUp() override {
    if (!x_) GTEST_SKIP() << "no X display; run under scripts/with-test-session";
    program_ = program_path();
    for (const char* sub : {"home", "data", "config", "cache"}) fs::create_directories(home_ / sub);
  }

  // The program's standard output and error go to `output` when it is given. No bridge to
  // the accessibility bus: on a loaded machine its registration times out, and the
  // allocation GLib leaves behind then is counted against the program at its exit.
  // Without `output` it goes to a file of its own, which a failed test prints.
  ChildProcess launch(fs::path output = {}) {
    if (output.empty()) output = home_ / ("program-output-" + std::to_string(outputs_.size() + 1) + ".txt");
    outputs_.push_back(output);
    return ChildProcess({program_},
                        {"HOME=" + (home_ / "home").string(), "XDG_DATA_HOME=" + (home_ / "data").string(),
                         "XDG_CONFIG_HOME=" + (home_ / "config").string(),
                         "XDG_CACHE_HOME=" + (home_ / "cache").string(), "MESA_SHADER_CACHE_DISABLE=true",
                         "NO_AT_BRIDGE=1"},
                        false, output.string());
  }

  // What the program said is the first thing to read when a test of it fails.
  void TearDown() override {
    if (!HasFailure()) return;
    for (const fs::path& output : outputs_) std::cerr << "--- " << output.filename().string() << ":\n" << file_text(output);
    std::cerr << "--- window manager running: " << (x_ && x_.window_manager_running() ? "yes" : "no") << "\n";
  }

  static std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The program's main window once it is on screen.
  ::Window wait_for_main(const ChildProcess& p) {
    ::Window found = 0;
    if (!p.started()) return 0;
    wait_for([&] {
      auto w = x_.find_viewable(kMainTitle, p.pid());
      if (w.size() == 1) found = w[0];
      return found != 0;
    }, 60s);
    return found;
  }

  fs::path data_dir() const { return home_ / "data" / "com.tunevane.host"; }

  // Takes a picture of the window into `shot`: the number of colours in it, 0 on failure.
  static int colours_in(::Window w, const fs::path& shot) {
    std::string take = "timeout 30 import -silent -window " + std::to_string(w) + " '" + shot.string() + "'";
    if (std::system(take.c_str()) != 0) return 0;
    std::string count = "convert '" + shot.string() + "' -format %k info:";
    FILE* pipe = popen(count.c_str(), "r");
    if (pipe == nullptr) return 0;
    int colours = 0;
    if (std::fscanf(pipe, "%d", &colours) != 1) colours = 0;
    pclose(pipe);
    return colours;
  }

  static WindowManager* wm_;
  XConnection x_;
  TempDir home_{"tunevane-desktop"};
  std::string program_;
  std::vector<fs::path> outputs_;
};

WindowManager* DesktopProgram::wm_ = nullptr;

// The web processes among the descendants of `root`: each web view that loaded a page
// has one.
int web_processes_under(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> name;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > line.size()) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[std::stoi(pid)] = ppid;
    name[std::stoi(pid)] = line.substr(open + 1, close - open - 1);
  }
  int count = 0;
  for (const auto& [pid, comm] : name) {
    if (!comm.starts_with("WebKitWebProc")) continue;
    for (pid_t up = parent[pid]; up > 1; up = parent[up])
      if (up == root) {
        ++count;
        break;
      }
  }
  return count;
}

TEST_F(DesktopProgram, FreshStartShowsOnlyMainAndClosingItExitsAtOnce) {
  const fs::path log = home_ / "program-output.txt";
  ChildProcess p = launch(log);
  ASSERT_TRUE(p.started());
  ::Window main = wait_for_main(p);
  ASSERT_NE(main, 0u) << "the main window did not appear";
  EXPECT_EQ(x_.size(main), std::make_pair(1200, 800));
  for (const std::string& title : kHiddenTitles) EXPECT_TRUE(x_.find_viewable(title, p.pid()).empty()) << title;

  // The page says in its console, which the program writes out, once its view is up.
  ASSERT_TRUE(wait_for([&] { return file_text(log).find("The main window is ready.") != std::string::npos; }, 90s))
      << "the main page never said it was ready:\n" << file_text(log);
  EXPECT_EQ(file_text(log).find("could not start"), std::string::npos) << file_text(log);
  // The hidden windows have no page yet, so only the main window's view has a process.
  EXPECT_EQ(web_processes_under(p.pid()), 1);
  // From then on the window shows the page drawn, not one flat colour; the wait only
  // covers the frame that may still be on its way to the screen.
  fs::path shot = fs::path(output_dir()) / "main-window.png";
  EXPECT_TRUE(wait_for([&] { return colours_in(main, shot) > 1; }, 30s)) << "the ready main window is one colour";

  auto closed_at = std::chrono::steady_clock::now();
  x_.request_close(main);
  // The exit watchdog ends the process 500 ms after the close at the latest. How long
  // that takes on the wall clock depends on the machine's load, so the time is recorded
  // and not judged; the wait only catches a program that does not end at all.
  std::optional<int> status = p.wait(30s);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closed_at);
  ASSERT_TRUE(status.has_value()) << "still running after closing the main window";
  EXPECT_EQ(*status, 0);
  RecordProperty("exit_ms", static_cast<int>(took.count()));

  // The data folder is the user's alone, and the window states were written.
  EXPECT_EQ(fs::status(data_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(data_dir() / ".window-state.json"));
}

TEST_F(DesktopProgram, SecondLaunchBringsBackTheMinimisedMainWindow) {
  ChildProcess first = launch();
  ::Window main = wait_for_main(first);
  ASSERT_NE(main, 0u);
  ensure_window_manager();
  x_.iconify(main);
  ASSERT_TRUE(wait_for([&] { return !x_.viewable(main); }, 20s)) << "the window manager did not minimise main";

  ChildProcess second = launch();
  std::optional<int> status = second.wait(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(wait_for([&] { return x_.viewable(main); }, 20s)) << "main did not come back";
  EXPECT_EQ(x_.find(kMainTitle, second.pid()).size(), 0u);
  EXPECT_EQ(x_.find_viewable(kMainTitle, first.pid()).size(), 1u);

  x_.request_close(main);
  EXPECT_EQ(first.wait(5s), std::optional<int>(0));
}

// A maximised window fills the screen; the saved state keeps the size to return to,
// the configured one on a first run and the one the host last gave it otherwise, even
// when that was only a moment before maximising.
TEST_F(DesktopProgram, AMaximisedMainKeepsItsNormalSizeInTheSavedState) {
  struct Case {
    const char* what;
    std::optional<std::pair<int, int>> resize_to;
    std::pair<int, int> kept;
  };
  const Case table[] = {
      {"as it started", std::nullopt, {1200, 800}},
      {"resized, then maximised", std::make_pair(900, 640), {900, 640}},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.what);
    fs::remove(data_dir() / ".window-state.json");
    ChildProcess p = launch();
    ::Window main = wait_for_main(p);
    ASSERT_NE(main, 0u);
    ensure_window_manager();
    if (c.resize_to) {
      XResizeWindow(x_.get(), main, c.resize_to->first, c.resize_to->second);
      XFlush(x_.get());
      ASSERT_TRUE(wait_for([&] { return x_.size(main) == *c.resize_to; }, 10s));
    }
    x_.maximize(main);
    auto maximised = [&] {
      auto states = x_.net_wm_state(main);
      return std::find(states.begin(), states.end(), "_NET_WM_STATE_MAXIMIZED_VERT") != states.end() &&
             x_.size(main) != c.kept;
    };
    ASSERT_TRUE(wait_for(maximised, 20s)) << "the window manager did not maximise main";
    x_.request_close(main);
    ASSERT_EQ(p.wait(30s), std::optional<int>(0));

    std::ifstream in(data_dir() / ".window-state.json");
    nlohmann::json states = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(states.is_object()) << "no readable window states";
    const nlohmann::json& saved = states["main"];
    EXPECT_EQ(saved.value("maximized", false), true) << saved.dump();
    // The size to return to when the window is no longer maximised, not the screen's.
    EXPECT_EQ(std::make_pair(saved.value("width", 0), saved.value("height", 0)), c.kept) << saved.dump();
  }
}

TEST_F(DesktopProgram, MainComesBackWithItsSavedSize) {
  {
    ChildProcess p = launch();
    ::Window main = wait_for_main(p);
    ASSERT_NE(main, 0u);
    XResizeWindow(x_.get(), main, 900, 640);
    XFlush(x_.get());
    ASSERT_TRUE(wait_for([&] { return x_.size(main) == std::make_pair(900, 640); }, 10s));
    x_.request_close(main);
    ASSERT_EQ(p.wait(5s), std::optional<int>(0));
  }
  ChildProcess again = launch();
  ::Window main = wait_for_main(again);
  ASSERT_NE(main, 0u);
  EXPECT_TRUE(wait_for([&] { return x_.size(main) == std::make_pair(900, 640); }, 10s))
      << x_.size(main).first << "x" << x_.size(main).second;
  x_.request_close(main);
  EXPECT_EQ(again.wait(5s), std::optional<int>(0));
}

TEST_F(DesktopProgram, HelpPrintsUsageAndExitsWithoutADisplay) {
  fs::path out = home_ / "help.txt";
  std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY '" + program_ + "' --help > '" + out.string() + "' 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(out);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "Usage: tunevane [--help]");
}

// A mistyped option is refused with the usage text before anything starts, not ignored.
TEST_F(DesktopProgram, AnUnknownArgumentIsRefusedWithTheUsageText) {
  struct Case {
    const char* argument;
    const char* said;
  };
  for (const Case& c : {Case{"--data-dir", "tunevane: unknown option '--data-dir'"},
                        Case{"-x", "tunevane: unknown option '-x'"},
                        Case{"songs.zip", "tunevane: unexpected argument 'songs.zip'"}}) {
    SCOPED_TRACE(c.argument);
    fs::path out = home_ / "refused.txt";
    std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY XDG_DATA_HOME='" + (home_ / "data").string() + "' '" +
                          program_ + "' '" + c.argument + "' > '" + out.string() + "' 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    std::ifstream in(out);
    std::string line, all;
    std::getline(in, line);
    EXPECT_EQ(line, c.said);
    all.assign(std::istreambuf_iterator<char>(in), {});
    EXPECT_NE(all.find("Usage: tunevane [--help]"), std::string::npos) << all;
    EXPECT_FALSE(fs::exists(home_ / "data" / "com.tunevane.host")) << "nothing was started";
  }
}

// Screens shown at the end of the last run come back, but behind the host's window, even
// where their saved place is right on top of it.
TEST_F(DesktopProgram, RestoredScreensComeBackBehindTheMainWindow) {
  fs::create_directories(data_dir());
  nlohmann::json over_main = {{"width", 1000}, {"height", 700}, {"x", 0}, {"y", 0}, {"visible", true}};
  std::ofstream(data_dir() / ".window-state.json")
      << nlohmann::json({{"main", {{"width", 1200}, {"height", 800}, {"x", 0}, {"y", 0}, {"visible", true}}},
                         {"lyrics", over_main},
                         {"rotation", over_main}})
             .dump();
  ChildProcess p = launch();
  ::Window main = wait_for_main(p);
  ASSERT_NE(main, 0u);
  std::vector<::Window> screens;
  ASSERT_TRUE(wait_for([&] {
    screens = x_.find_viewable("Lyrics - Tunevane", p.pid());
    for (::Window w : x_.find_viewable("Rotation - Tunevane", p.pid())) screens.push_back(w);
    return screens.size() == 2;
  }, 60s)) << "the saved screens did not come back";
  auto main_on_top = [&] {
    std::vector<::Window> order = x_.stacking();
    auto at = [&](::Window w) { return std::find(order.begin(), order.end(), w) - order.begin(); };
    return at(main) < static_cast<long>(order.size()) && at(main) > at(screens[0]) && at(main) > at(screens[1]);
  };
  EXPECT_TRUE(wait_for(main_on_top, 20s)) << "a restored screen covers the main window";
  // Shown at the start, both screens have their pages: a process each beside the main one.
  EXPECT_TRUE(wait_for([&] { return web_processes_under(p.pid()) == 3; }, 60s)) << web_processes_under(p.pid());
  x_.request_close(main);
  EXPECT_EQ(p.wait(30s), std::optional<int>(0));
}

}  // namespace
}  // namespace tunevane::e2e
