/*
 * Works out the top left corner of the preview window: inside the lower right corner of the main
 * window, else centred in the work area, else at the margin. The result is then kept within the
 * work area if that is known.
 */
#include "host-app/playback/preview_placement.hpp"

#include <algorithm>

namespace tunevane::app {

ScreenPoint place_preview_window(uint32_t preview_width, uint32_t preview_height, const std::optional<ScreenRect>& main,
                                 const std::optional<ScreenRect>& work_area) {
  // Signed before any subtraction, since a preview larger than its surroundings gives a negative
  // difference.
  const auto w = static_cast<int32_t>(preview_width);
  const auto h = static_cast<int32_t>(preview_height);
  ScreenPoint p{kPreviewMargin, kPreviewMargin};
  if (main) {
    p.x = main->position.x + static_cast<int32_t>(main->width) - w - kPreviewMargin;
    p.y = main->position.y + static_cast<int32_t>(main->height) - h - kPreviewMargin;
  } else if (work_area) {
    p.x = work_area->position.x + (static_cast<int32_t>(work_area->width) - w) / 2;
    p.y = work_area->position.y + (static_cast<int32_t>(work_area->height) - h) / 2;
  }
  // With an area 800 wide from 0 and a preview 1000 wide, the upper limit is -200 and the lower
  // one brings x back to 0.
  if (work_area && work_area->width != 0 && work_area->height != 0) {
    // The upper limit first, so a preview larger than the area sits at its left or top edge.
    p.x = std::max(std::min(p.x, work_area->position.x + static_cast<int32_t>(work_area->width) - w), work_area->position.x);
    p.y = std::max(std::min(p.y, work_area->position.y + static_cast<int32_t>(work_area->height) - h), work_area->position.y);
  }
  return p;
}

}  // namespace tunevane::app
