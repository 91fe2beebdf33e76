/*
 * Checks how window geometry is saved to a JSON file and read back. Loading yields an empty set
 * both for a missing file and for one that cannot be understood, and the latter is also renamed
 * out of the way. Parsing is tested on its own for fields left out.
 */
#include "shell/window_state.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/temp_dir.hpp"

namespace tunevane::shell {
namespace {

namespace fs = std::filesystem;

TEST(WindowStates, RoundTripThroughTheFile) {
  TempDir dir("tunevane-window-state");
  WindowStates states;
  states["main"] = WindowGeometry{900, 640, 10, 20, false, true, true, false};
  // Without a position, and with each flag the opposite of the first window's, so swapped or
  // dropped fields break the equality.
  states["lyrics"] = WindowGeometry{800, 600, std::nullopt, std::nullopt, true, false, false, true};
  fs::path file = dir / ".window-state.json";
  ASSERT_TRUE(save_window_states(file, states).ok());
  EXPECT_EQ(load_window_states(file), states);
  // Exactly 0600: no access for group or others.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(load_window_states(dir / "missing.json").empty());
}

TEST(WindowStates, UnreadableFilesAreSetAsideNeverOverwritten) {
  // Broken syntax, wrong types at each level, a negative width and a repeated window name each
  // spoil the whole file.
  const char* bad[] = {"{", "[]", "{\"main\": 3}", "{\"main\": {\"width\": \"wide\"}}",
                       "{\"main\": {\"width\": -5}}", "{\"main\": {}, \"main\": {}}"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    TempDir dir("tunevane-window-state");
    fs::path file = dir / ".window-state.json";
    { std::ofstream(file) << text; }
    EXPECT_TRUE(load_window_states(file).empty());
    EXPECT_FALSE(fs::exists(file));
    size_t aside = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      if (e.path().filename().string().starts_with(".window-state.json.unreadable-")) ++aside;
    }
    // Exactly one renamed copy, so the unreadable text is kept for the user.
    EXPECT_EQ(aside, 1u);
  }
}

TEST(WindowStates, MissingFieldsTakeTheirDefaults) {
  // x comes without y, so the lone coordinate is dropped and not paired with a default.
  auto states = parse_window_states("{\"rotation\": {\"width\": 300, \"height\": 200, \"x\": 5}}");
  ASSERT_TRUE(states.ok()) << states.error();
  const WindowGeometry& g = states->at("rotation");
  EXPECT_EQ(g.width, 300);
  EXPECT_FALSE(g.x.has_value()) << "a position needs both coordinates";
  EXPECT_TRUE(g.decorated);
  EXPECT_FALSE(g.visible);
}

}  // namespace
}  // namespace tunevane::shell
