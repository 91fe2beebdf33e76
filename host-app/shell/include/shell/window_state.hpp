// The window-state file ".window-state.json": size, position, maximized, visible,
// decorations and full screen per window label, so "main", "lyrics" and "rotation"
// come back as they were. Reading and writing only; the shell applies the values.
// Any thread.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tunevane::shell {

struct WindowGeometry {
  int width = 0;
  int height = 0;
  std::optional<int> x;  // absent until the window system has placed the window
  std::optional<int> y;
  bool maximized = false;
  bool visible = false;
  bool decorated = true;
  bool fullscreen = false;

  bool operator==(const WindowGeometry&) const = default;
};

using WindowStates = std::map<std::string, WindowGeometry>;

Result<WindowStates> parse_window_states(std::string_view json);
std::string write_window_states(const WindowStates& states);

// The saved states; a missing file gives none. A file that cannot be read as states is
// set aside under a new name (never overwritten), and the fact is logged.
WindowStates load_window_states(const std::filesystem::path& file);

// Written atomically, mode 0600.
Status save_window_states(const std::filesystem::path& file, const WindowStates& states);

}  // namespace tunevane::shell
