// Where the preview window goes when it is shown: tucked 24 pixels inside the main
// window's bottom-right corner, else centred on the monitor's work area, else at
// (24, 24); always kept inside the work area when one is known. Pure; physical pixels,
// origin top-left, 32-bit arithmetic.
#pragma once

#include <cstdint>
#include <optional>

namespace tunevane::app {

struct ScreenPoint {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const ScreenPoint&) const = default;
};

struct ScreenRect {
  ScreenPoint position;
  uint32_t width = 0;
  uint32_t height = 0;
};

inline constexpr uint32_t kPreviewDefaultWidth = 384;
inline constexpr uint32_t kPreviewDefaultHeight = 320;
inline constexpr int32_t kPreviewMargin = 24;

// `main`: the main window's outer frame when it is usable (present, not minimised, its
// position and a non-empty size known); `work_area`: the monitor's work area, if known.
ScreenPoint place_preview_window(uint32_t preview_width, uint32_t preview_height, const std::optional<ScreenRect>& main,
                                 const std::optional<ScreenRect>& work_area);

}  // namespace tunevane::app
