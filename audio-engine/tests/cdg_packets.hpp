// Builds CD+G subcode packets for tests: one 24-byte packet per instruction, parity bytes
// left zero, and helpers for the usual instructions.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "audio-engine/karaoke_source.hpp"

namespace tunevane::audio::testing {

using Packet = std::array<uint8_t, 24>;

inline constexpr uint8_t kGraphics = 9;

inline Packet packet(uint8_t instruction, std::initializer_list<uint8_t> data = {}, uint8_t command = kGraphics) {
  Packet p{};
  p[0] = command;
  p[1] = instruction;
  size_t i = 4;
  for (uint8_t b : data) p[i++] = b;
  return p;
}

inline Packet memory_preset(uint8_t colour, uint8_t repeat = 0) { return packet(1, {colour, repeat}); }
inline Packet border_preset(uint8_t colour) { return packet(2, {colour}); }
inline Packet transparent_colour(uint8_t colour) { return packet(28, {colour}); }

// A tile whose 12 lines all carry the 6-bit pattern `bits`.
inline Packet tile(uint8_t colour0, uint8_t colour1, uint8_t row, uint8_t column, uint8_t bits, bool xor_mode = false) {
  Packet p = packet(xor_mode ? 38 : 6, {colour0, colour1, row, column});
  for (int i = 0; i < 12; ++i) p[8 + i] = bits;
  return p;
}

// Scroll Preset (copy = false) or Scroll Copy by whole tiles: horizontal 1 right, 2 left;
// vertical 1 down, 2 up.
inline Packet scroll(bool copy, uint8_t colour, uint8_t horizontal, uint8_t vertical) {
  return packet(copy ? 24 : 20, {colour, uint8_t(horizontal << 4), uint8_t(vertical << 4)});
}

// Loads eight 12-bit colours 0x0RGB into entries 0-7 (high = false) or 8-15.
inline Packet load_colours(bool high, const std::array<uint16_t, 8>& colours) {
  Packet p = packet(high ? 31 : 30);
  for (size_t k = 0; k < 8; ++k) {
    const uint16_t c = colours[k];
    const uint8_t r = (c >> 8) & 0x0F, g = (c >> 4) & 0x0F, b = c & 0x0F;
    p[4 + 2 * k] = uint8_t((r << 2) | (g >> 2));
    p[4 + 2 * k + 1] = uint8_t(((g & 3) << 4) | b);
  }
  return p;
}

inline SharedBytes stream(const std::vector<Packet>& packets) {
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  for (const Packet& p : packets) bytes->insert(bytes->end(), p.begin(), p.end());
  return bytes;
}

// The time at which exactly `n` packets have been played.
inline double time_of_packet(uint64_t n) { return (static_cast<double>(n) + 0.5) / 300.0; }

}  // namespace tunevane::audio::testing
