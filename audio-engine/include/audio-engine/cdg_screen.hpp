// The CD+G screen: 300 x 216 pixels of 16 colours in screen memory that wraps around in both
// directions, the colour table, the scroll offsets in whole tiles, the border colour and the
// transparent colour, and its rendering as RGBA, whole or only where it changed. Plain data;
// the owner (a `CdgPlayer`) serialises access.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tunevane::audio {

inline constexpr int kCdgWidth = 300;
inline constexpr int kCdgHeight = 216;
inline constexpr int kCdgTileWidth = 6;
inline constexpr int kCdgTileHeight = 12;
inline constexpr int kCdgTileColumns = 50;
inline constexpr int kCdgTileRows = 18;
inline constexpr size_t kCdgRgbaBytes = size_t{kCdgWidth} * kCdgHeight * 4;  // 259,200

// The 16 data bytes of one graphics packet.
using CdgData = std::span<const uint8_t, 16>;

class CdgScreen {
 public:
  // The colour table every song starts with, entries 0x0RGB.
  static constexpr std::array<uint16_t, 16> kDefaultColours = {
      0x000, 0x00A, 0x0A0, 0x0AA, 0x000, 0x00A, 0x0A0, 0x0AA,
      0x055, 0x05F, 0x0F5, 0x0FF, 0x055, 0x05F, 0x0F5, 0x0FF};

  CdgScreen();

  // Back to the initial state: blank memory, offsets 0, border 0, default colours, no
  // transparent colour.
  void reset();

  // Obeys one graphics instruction (the low six bits of a packet's instruction byte).
  // Returns whether the instruction is one the screen knows (and so may have changed the
  // picture); unknown instructions and a repeated Memory Preset are no-ops.
  bool apply(uint8_t instruction, CdgData data);

  // Writes the visible picture, row by row, red, green, blue, alpha per pixel. The border
  // area shows screen memory like every other pixel; the border colour is only recorded.
  void render_rgba(std::span<uint8_t, kCdgRgbaBytes> out) const;

  // Brings `picture` up to date: it must hold what the previous call left in it (one
  // owner keeps one buffer for this). Only the tiles drawn since then are redrawn; a
  // scroll, a memory preset, a changed colour table or transparent colour, a reset and
  // the first call redraw it whole. The bytes are those of `render_rgba`. Returns whether
  // any byte of `picture` changed.
  bool update_rgba(std::span<uint8_t, kCdgRgbaBytes> picture);

  // The colour index in screen memory (not the shown picture) at memory row y, column x.
  uint8_t memory_pixel(int x, int y) const { return memory_[static_cast<size_t>(y) * kCdgWidth + x]; }
  // Memory row y, kCdgWidth colour indices.
  const uint8_t* memory_row(int y) const { return &memory_[static_cast<size_t>(y) * kCdgWidth]; }
  // The colour index shown at picture position (x, y), scroll offsets applied.
  uint8_t shown_pixel(int x, int y) const;

  uint16_t h_offset() const { return h_offset_; }
  uint16_t v_offset() const { return v_offset_; }
  uint16_t colour(int index) const { return colours_[static_cast<size_t>(index)]; }
  uint8_t border() const { return border_; }
  std::optional<uint8_t> transparent() const { return transparent_; }

 private:
  void memory_preset(CdgData d);
  void tile_block(CdgData d, bool xor_mode);
  void scroll(CdgData d, bool copy);
  void fill_tile_column(int column, uint8_t colour);
  void fill_tile_row(int row, uint8_t colour);
  void load_colours(CdgData d, int first);
  bool render_tile(std::span<uint8_t, kCdgRgbaBytes> picture, const std::array<uint32_t, 16>& rgba, int tile_row,
                   int tile_column) const;
  std::array<uint32_t, 16> rgba_palette() const;

  std::vector<uint8_t> memory_;  // kCdgHeight rows of kCdgWidth indices; on the heap so players move cheaply
  std::array<uint16_t, 16> colours_ = kDefaultColours;
  uint16_t h_offset_ = 0;
  uint16_t v_offset_ = 0;
  uint8_t border_ = 0;
  std::optional<uint8_t> transparent_;
  // Memory tiles drawn since the last `update_rgba`: bit c of row r is tile column c.
  std::array<uint64_t, kCdgTileRows> drawn_tiles_{};
  bool redraw_all_ = true;
};

}  // namespace tunevane::audio
