#include "audio-engine/cdg_screen.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tunevane::audio {
namespace {

// Instruction codes of the graphics mode.
enum : uint8_t {
  kMemoryPreset = 1,
  kBorderPreset = 2,
  kTileBlock = 6,
  kScrollPreset = 20,
  kScrollCopy = 24,
  kDefineTransparent = 28,
  kLoadColoursLow = 30,
  kLoadColoursHigh = 31,
  kTileBlockXor = 38,
};

constexpr size_t kMemoryBytes = size_t{kCdgWidth} * kCdgHeight;

}  // namespace

CdgScreen::CdgScreen() : memory_(kMemoryBytes, 0) {}

void CdgScreen::reset() {
  std::fill(memory_.begin(), memory_.end(), uint8_t{0});
  colours_ = kDefaultColours;
  h_offset_ = 0;
  v_offset_ = 0;
  border_ = 0;
  transparent_.reset();
  redraw_all_ = true;
}

bool CdgScreen::apply(uint8_t instruction, CdgData d) {
  switch (instruction) {
    case kMemoryPreset:
      // A preset is sent in a burst of repeats for robustness on disc; only the first counts.
      if ((d[1] & 0x0F) != 0) return false;
      memory_preset(d);
      return true;
    case kBorderPreset:
      border_ = d[0] & 0x0F;
      return true;
    case kTileBlock:
      tile_block(d, false);
      return true;
    case kTileBlockXor:
      tile_block(d, true);
      return true;
    case kScrollPreset:
      scroll(d, false);
      return true;
    case kScrollCopy:
      scroll(d, true);
      return true;
    case kDefineTransparent:
      if (transparent_ != (d[0] & 0x0F)) redraw_all_ = true;
      transparent_ = d[0] & 0x0F;
      return true;
    case kLoadColoursLow:
      load_colours(d, 0);
      return true;
    case kLoadColoursHigh:
      load_colours(d, 8);
      return true;
    default:
      return false;
  }
}

void CdgScreen::memory_preset(CdgData d) {
  std::fill(memory_.begin(), memory_.end(), uint8_t(d[0] & 0x0F));
  redraw_all_ = true;
}

void CdgScreen::tile_block(CdgData d, bool xor_mode) {
  const uint8_t colour0 = d[0] & 0x0F;
  const uint8_t colour1 = d[1] & 0x0F;
  // Out-of-range rows and columns wrap like scrolled ones instead of being refused.
  const int row = ((d[2] & 0x1F) + v_offset_) % kCdgTileRows;
  const int column = ((d[3] & 0x3F) + h_offset_) % kCdgTileColumns;
  drawn_tiles_[static_cast<size_t>(row)] |= uint64_t{1} << column;
  for (int i = 0; i < kCdgTileHeight; ++i) {
    const uint8_t bits = d[4 + i] & 0x3F;
    uint8_t* line = &memory_[static_cast<size_t>(row * kCdgTileHeight + i) * kCdgWidth + column * kCdgTileWidth];
    for (int j = 0; j < kCdgTileWidth; ++j) {
      const uint8_t colour = (bits >> (5 - j)) & 1 ? colour1 : colour0;
      line[j] = xor_mode ? uint8_t(line[j] ^ colour) : colour;
    }
  }
}

void CdgScreen::fill_tile_column(int column, uint8_t colour) {
  for (int y = 0; y < kCdgHeight; ++y)
    std::memset(&memory_[static_cast<size_t>(y) * kCdgWidth + column * kCdgTileWidth], colour, kCdgTileWidth);
}

void CdgScreen::fill_tile_row(int row, uint8_t colour) {
  std::memset(&memory_[static_cast<size_t>(row) * kCdgTileHeight * kCdgWidth], colour,
              size_t{kCdgTileHeight} * kCdgWidth);
}

// Screen memory wraps around, so scrolling moves the offsets and never the pixels; only the
// preset form paints the tile column or row that comes into view.
void CdgScreen::scroll(CdgData d, bool copy) {
  const uint8_t colour = d[0] & 0x0F;
  const int horizontal = (d[1] >> 4) & 3;
  const int vertical = (d[2] >> 4) & 3;
  // Every shown tile moves, so nothing of the last picture can be kept.
  if (horizontal == 1 || horizontal == 2 || vertical == 1 || vertical == 2) redraw_all_ = true;
  if (horizontal == 2) {
    if (!copy) fill_tile_column(h_offset_, colour);
    h_offset_ = uint16_t((h_offset_ + 1) % kCdgTileColumns);
  } else if (horizontal == 1) {
    h_offset_ = uint16_t((h_offset_ + kCdgTileColumns - 1) % kCdgTileColumns);
    if (!copy) fill_tile_column(h_offset_, colour);
  }
  if (vertical == 2) {
    if (!copy) fill_tile_row(v_offset_, colour);
    v_offset_ = uint16_t((v_offset_ + 1) % kCdgTileRows);
  } else if (vertical == 1) {
    v_offset_ = uint16_t((v_offset_ + kCdgTileRows - 1) % kCdgTileRows);
    if (!copy) fill_tile_row(v_offset_, colour);
  }
}

void CdgScreen::load_colours(CdgData d, int first) {
  for (int k = 0; k < 8; ++k) {
    const uint8_t b0 = d[2 * k];
    const uint8_t b1 = d[2 * k + 1];
    const int red = (b0 >> 2) & 0x0F;
    const int green = ((b0 & 3) << 2) | ((b1 >> 4) & 3);
    const int blue = b1 & 0x0F;
    uint16_t& entry = colours_[static_cast<size_t>(first + k)];
    const auto loaded = uint16_t((red << 8) | (green << 4) | blue);
    // Discs reload the same table often; only a real change costs a whole redraw.
    if (entry != loaded) redraw_all_ = true;
    entry = loaded;
  }
}

uint8_t CdgScreen::shown_pixel(int x, int y) const {
  const int my = (v_offset_ * kCdgTileHeight + y) % kCdgHeight;
  const int mx = (h_offset_ * kCdgTileWidth + x) % kCdgWidth;
  return memory_pixel(mx, my);
}

// Entries as the bytes red, green, blue, alpha in memory order, whatever the host's order.
std::array<uint32_t, 16> CdgScreen::rgba_palette() const {
  std::array<uint32_t, 16> rgba{};
  for (size_t i = 0; i < 16; ++i) {
    const uint16_t c = colours_[i];
    const std::array<uint8_t, 4> bytes = {uint8_t(((c >> 8) & 0x0F) * 17), uint8_t(((c >> 4) & 0x0F) * 17),
                                          uint8_t((c & 0x0F) * 17), uint8_t(transparent_ == i ? 0 : 255)};
    std::memcpy(&rgba[i], bytes.data(), 4);
  }
  return rgba;
}

void CdgScreen::render_rgba(std::span<uint8_t, kCdgRgbaBytes> out) const {
  const std::array<uint32_t, 16> rgba = rgba_palette();
  const int first_column = h_offset_ * kCdgTileWidth;
  uint8_t* dst = out.data();
  for (int y = 0; y < kCdgHeight; ++y) {
    const uint8_t* row = &memory_[static_cast<size_t>((v_offset_ * kCdgTileHeight + y) % kCdgHeight) * kCdgWidth];
    // The visible row is the memory row rotated left by the horizontal offset.
    for (int x = first_column; x < kCdgWidth; ++x, dst += 4) std::memcpy(dst, &rgba[row[x]], 4);
    for (int x = 0; x < first_column; ++x, dst += 4) std::memcpy(dst, &rgba[row[x]], 4);
  }
}

// Offsets move whole tiles, so a memory tile is exactly one shown tile. Whether any of
// its pixels changed in the picture.
bool CdgScreen::render_tile(std::span<uint8_t, kCdgRgbaBytes> picture, const std::array<uint32_t, 16>& rgba,
                            int tile_row, int tile_column) const {
  const int shown_row = (tile_row + kCdgTileRows - v_offset_) % kCdgTileRows;
  const int shown_column = (tile_column + kCdgTileColumns - h_offset_) % kCdgTileColumns;
  bool changed = false;
  for (int i = 0; i < kCdgTileHeight; ++i) {
    const uint8_t* src = &memory_[static_cast<size_t>(tile_row * kCdgTileHeight + i) * kCdgWidth +
                                  static_cast<size_t>(tile_column * kCdgTileWidth)];
    uint8_t* dst = &picture[(static_cast<size_t>(shown_row * kCdgTileHeight + i) * kCdgWidth +
                             static_cast<size_t>(shown_column * kCdgTileWidth)) * 4];
    std::array<uint8_t, kCdgTileWidth * 4> line;
    for (int j = 0; j < kCdgTileWidth; ++j) std::memcpy(&line[static_cast<size_t>(j) * 4], &rgba[src[j]], 4);
    if (std::memcmp(dst, line.data(), line.size()) == 0) continue;
    std::memcpy(dst, line.data(), line.size());
    changed = true;
  }
  return changed;
}

bool CdgScreen::update_rgba(std::span<uint8_t, kCdgRgbaBytes> picture) {
  bool changed = false;
  const std::array<uint32_t, 16> rgba = rgba_palette();
  if (redraw_all_) {
    // Row by row against what is there: a redraw that leaves the picture as it was (a
    // preset to the colour already shown, a scroll of a plain screen) is no change.
    const int first_column = h_offset_ * kCdgTileWidth;
    std::array<uint8_t, size_t{kCdgWidth} * 4> line;
    for (int y = 0; y < kCdgHeight; ++y) {
      const uint8_t* row = &memory_[static_cast<size_t>((v_offset_ * kCdgTileHeight + y) % kCdgHeight) * kCdgWidth];
      uint8_t* out = line.data();
      for (int x = first_column; x < kCdgWidth; ++x, out += 4) std::memcpy(out, &rgba[row[x]], 4);
      for (int x = 0; x < first_column; ++x, out += 4) std::memcpy(out, &rgba[row[x]], 4);
      uint8_t* dst = &picture[static_cast<size_t>(y) * line.size()];
      if (std::memcmp(dst, line.data(), line.size()) == 0) continue;
      std::memcpy(dst, line.data(), line.size());
      changed = true;
    }
  } else {
    for (int r = 0; r < kCdgTileRows; ++r)
      for (uint64_t bits = drawn_tiles_[static_cast<size_t>(r)]; bits != 0; bits &= bits - 1)
        changed = render_tile(picture, rgba, r, std::countr_zero(bits)) || changed;
  }
  redraw_all_ = false;
  drawn_tiles_.fill(0);
  return changed;
}

}  // namespace tunevane::audio
