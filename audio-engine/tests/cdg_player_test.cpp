// The CD+G interpreter on hand-built packet sequences: loading, the playback clock, each
// instruction's effect on the screen, scrolling and the RGBA picture.
#include "audio-engine/cdg_player.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <limits>
#include <random>

#include "cdg_packets.hpp"

namespace tunevane::audio {
namespace {

using namespace testing;

// Plays `packets` to their end and returns the player.
CdgPlayer play(const std::vector<Packet>& packets) {
  auto loaded = load_cdg_packets(stream(packets));
  EXPECT_TRUE(loaded.ok());
  CdgPlayer player = std::move(**loaded);
  player.advance_to(time_of_packet(packets.size()));
  return player;
}

std::array<uint8_t, 4> rgba_at(const std::vector<uint8_t>& picture, int x, int y) {
  const size_t i = (static_cast<size_t>(y) * kCdgWidth + x) * 4;
  return {picture[i], picture[i + 1], picture[i + 2], picture[i + 3]};
}

// The colour index shown in each tile of a picture row of tiles, read at the tile's corner.
std::vector<int> shown_tile_column_colours(const CdgScreen& s, int tile_row) {
  std::vector<int> out;
  for (int c = 0; c < kCdgTileColumns; ++c) out.push_back(s.shown_pixel(c * kCdgTileWidth, tile_row * kCdgTileHeight));
  return out;
}

TEST(CdgLoad, ShortDataAndPartialPacketsAndNoData) {
  auto none = load_cdg_packets(nullptr);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  auto short_data = load_cdg_packets(std::make_shared<std::vector<uint8_t>>(23, uint8_t{9}));
  ASSERT_FALSE(short_data.ok());
  EXPECT_EQ(short_data.error(), "CDG error: No CDG data found");

  auto partial = load_cdg_packets(std::make_shared<std::vector<uint8_t>>(24 * 7 + 5, uint8_t{0}));
  ASSERT_TRUE(partial.ok());
  ASSERT_TRUE(partial->has_value());
  EXPECT_EQ((*partial)->packet_count(), 7u);
  EXPECT_DOUBLE_EQ((*partial)->duration(), 7.0 / 300.0);
  EXPECT_TRUE((*partial)->changed());  // the first frame is always rendered
}

// A stream where packet k paints the whole screen in colour k % 16, so the screen tells how
// many packets were played last.
std::vector<Packet> counting_stream(int n) {
  std::vector<Packet> packets;
  for (int k = 0; k < n; ++k) packets.push_back(memory_preset(uint8_t(k % 16)));
  return packets;
}

TEST(CdgClock, PlaysThreeHundredPacketsPerSecond) {
  auto loaded = load_cdg_packets(stream(counting_stream(1000)));
  CdgPlayer player = std::move(**loaded);

  player.advance_to(0.0);
  EXPECT_EQ(player.next_packet(), 0u);
  EXPECT_TRUE(player.changed());

  player.advance_to(1.0);
  EXPECT_EQ(player.next_packet(), 300u);
  EXPECT_EQ(player.screen().memory_pixel(0, 0), 299 % 16);

  // The same time again plays nothing.
  player.clear_changed();
  player.advance_to(1.0);
  EXPECT_EQ(player.next_packet(), 300u);
  EXPECT_FALSE(player.changed());

  // Beyond the end stops at the packet count.
  player.advance_to(100.0);
  EXPECT_EQ(player.next_packet(), 1000u);
}

TEST(CdgClock, GoingBackReplaysFromTheFirstPacket) {
  // Packet 0 loads a colour table and packet 1 draws a tile; later packets only scroll, so
  // a rewind that failed to reset would keep the old offsets, and one that failed to
  // replay would lose the colours and the tile.
  std::vector<Packet> packets = {load_colours(false, {0x000, 0xF00, 0, 0, 0, 0, 0, 0}), tile(0, 1, 0, 0, 0x3F)};
  for (int i = 0; i < 20; ++i) packets.push_back(scroll(true, 0, 2, 0));
  auto loaded = load_cdg_packets(stream(packets));
  CdgPlayer player = std::move(**loaded);

  player.advance_to(time_of_packet(22));
  ASSERT_EQ(player.screen().h_offset(), 20);
  player.clear_changed();

  player.advance_to(time_of_packet(21));  // one packet earlier
  EXPECT_EQ(player.next_packet(), 21u);
  EXPECT_TRUE(player.changed());
  EXPECT_EQ(player.screen().h_offset(), 19);
  EXPECT_EQ(player.screen().colour(1), 0xF00);
  EXPECT_EQ(player.screen().memory_pixel(0, 0), 1);

  // Once the time goes back to before the first packet, the initial state shows.
  player.advance_to(-3.0);
  EXPECT_EQ(player.next_packet(), 0u);
  EXPECT_EQ(player.screen().h_offset(), 0);
  EXPECT_EQ(player.screen().colour(1), CdgScreen::kDefaultColours[1]);
  EXPECT_EQ(player.screen().memory_pixel(0, 0), 0);
}

TEST(CdgClock, OddTimesAreClamped) {
  auto loaded = load_cdg_packets(stream(counting_stream(10)));
  CdgPlayer player = std::move(**loaded);
  player.advance_to(std::numeric_limits<double>::infinity());
  EXPECT_EQ(player.next_packet(), 10u);
  player.advance_to(std::nan(""));
  EXPECT_EQ(player.next_packet(), 0u);
  player.advance_to(1e300);
  EXPECT_EQ(player.next_packet(), 10u);
}

TEST(CdgPackets, OnlyTheLowSixBitsOfCommandAndInstructionCount) {
  struct Case {
    uint8_t command;
    uint8_t instruction;
    bool played;
  } cases[] = {
      {0x09, 1, true},
      {0x49, 1, true},   // high bits of the command ignored
      {0xC9, 1, true},
      {0x0A, 1, false},  // another subcode mode
      {0x08, 1, false},
      {0x09, 0x41, true},  // high bits of the instruction ignored: still Memory Preset
  };
  for (const Case& c : cases) {
    CdgPlayer player = play({packet(c.instruction, {5, 0}, c.command)});
    EXPECT_EQ(player.screen().memory_pixel(100, 100), c.played ? 5 : 0)
        << "command " << int(c.command) << " instruction " << int(c.instruction);
  }
}

TEST(CdgInstructions, WhichOnesMarkThePictureChanged) {
  struct Case {
    const char* what;
    Packet p;
    bool changes;
  } cases[] = {
      {"memory preset", memory_preset(3), true},
      {"repeated memory preset", memory_preset(3, 2), false},
      {"border preset", border_preset(4), true},
      {"tile block", tile(1, 2, 0, 0, 0x15), true},
      {"tile block xor", tile(1, 2, 0, 0, 0x15, true), true},
      {"scroll preset", scroll(false, 1, 2, 0), true},
      {"scroll copy", scroll(true, 1, 0, 0), true},
      {"transparent colour", transparent_colour(2), true},
      {"colours 0-7", load_colours(false, {}), true},
      {"colours 8-15", load_colours(true, {}), true},
      {"unknown instruction", packet(7, {1, 2, 3}), false},
      {"another mode", packet(1, {3}, 0x0A), false},
  };
  for (const Case& c : cases) {
    auto loaded = load_cdg_packets(stream({c.p}));
    CdgPlayer player = std::move(**loaded);
    player.clear_changed();
    player.advance_to(time_of_packet(1));
    EXPECT_EQ(player.changed(), c.changes) << c.what;
  }
}

TEST(CdgInstructions, MemoryPresetOnlyObeysTheFirstOfARepeatedSeries) {
  CdgPlayer player = play({memory_preset(0x37), memory_preset(9, 1), memory_preset(10, 15)});
  for (int y : {0, 100, 215})
    for (int x : {0, 150, 299}) EXPECT_EQ(player.screen().memory_pixel(x, y), 7);
}

TEST(CdgInstructions, BorderPresetIsRecordedButNotDrawn) {
  CdgPlayer player = play({memory_preset(2), border_preset(0xF5)});
  EXPECT_EQ(player.screen().border(), 5);
  EXPECT_EQ(player.screen().memory_pixel(0, 0), 2);
  std::vector<uint8_t> picture = player.render_rgba();
  // The border area shows screen memory, colour 2 of the default table (0x0A0).
  EXPECT_EQ(rgba_at(picture, 0, 0), (std::array<uint8_t, 4>{0, 0xAA, 0, 255}));
  EXPECT_EQ(rgba_at(picture, 299, 215), (std::array<uint8_t, 4>{0, 0xAA, 0, 255}));
}

TEST(CdgInstructions, TileBlockDrawsItsBitsLeftToRight) {
  Packet p = tile(0xF3, 0xE9, 1, 2, 0);
  // Line i carries a different pattern on each line; the high two bits must be ignored.
  const uint8_t lines[12] = {0xFF, 0x20, 0x01, 0x15, 0x2A, 0x00, 0xC0, 0x30, 0x0C, 0x03, 0x21, 0x12};
  for (int i = 0; i < 12; ++i) p[8 + i] = lines[i];
  CdgPlayer player = play({memory_preset(7), p});
  const CdgScreen& s = player.screen();
  for (int i = 0; i < 12; ++i)
    for (int j = 0; j < 6; ++j) {
      const int expected = (lines[i] & 0x3F) >> (5 - j) & 1 ? 9 : 3;
      EXPECT_EQ(s.memory_pixel(12 + j, 12 + i), expected) << "line " << i << " pixel " << j;
    }
  // Its neighbours are untouched.
  EXPECT_EQ(s.memory_pixel(11, 12), 7);
  EXPECT_EQ(s.memory_pixel(18, 12), 7);
  EXPECT_EQ(s.memory_pixel(12, 11), 7);
  EXPECT_EQ(s.memory_pixel(12, 24), 7);
}

TEST(CdgInstructions, TileBlockXorCombinesWithWhatIsThere) {
  CdgPlayer player = play({memory_preset(0x6), tile(0x3, 0xC, 0, 0, 0x38, true)});
  const CdgScreen& s = player.screen();
  EXPECT_EQ(s.memory_pixel(0, 0), 0x6 ^ 0xC);
  EXPECT_EQ(s.memory_pixel(5, 11), 0x6 ^ 0x3);
  // Twice restores the original.
  CdgPlayer twice = play({memory_preset(0x6), tile(0x3, 0xC, 0, 0, 0x38, true), tile(0x3, 0xC, 0, 0, 0x38, true)});
  EXPECT_EQ(twice.screen().memory_pixel(0, 0), 0x6);
  EXPECT_EQ(twice.screen().memory_pixel(5, 11), 0x6);
}

TEST(CdgInstructions, TilePositionsBeyondTheGridWrap) {
  struct Case {
    uint8_t row, column;
    int tile_row, tile_column;
  } cases[] = {{20, 55, 2, 5}, {17, 49, 17, 49}, {31, 63, 13, 13}, {18, 50, 0, 0}};
  for (const Case& c : cases) {
    CdgPlayer player = play({tile(0, 4, c.row, c.column, 0x3F)});
    EXPECT_EQ(player.screen().memory_pixel(c.tile_column * 6, c.tile_row * 12), 4)
        << "row " << int(c.row) << " column " << int(c.column);
    EXPECT_EQ(player.screen().memory_pixel(c.tile_column * 6 + 5, c.tile_row * 12 + 11), 4);
  }
}

TEST(CdgInstructions, TilesLandWhereTheyShowAfterAScroll) {
  // After a scroll the tile coordinates still name the shown position.
  CdgPlayer player = play({scroll(true, 0, 2, 2), scroll(true, 0, 2, 0), tile(0, 5, 3, 4, 0x3F)});
  EXPECT_EQ(player.screen().h_offset(), 2);
  EXPECT_EQ(player.screen().v_offset(), 1);
  EXPECT_EQ(player.screen().shown_pixel(4 * 6, 3 * 12), 5);
  EXPECT_EQ(player.screen().memory_pixel(6 * 6, 4 * 12), 5);
}

TEST(CdgInstructions, LoadColourTablesReadTheLowSixBitsOfEachByte) {
  Packet low = packet(30);
  Packet high = packet(31);
  for (int k = 0; k < 8; ++k) {
    // 00RRRRGG 00GGBBBB with the unused top bits set, which must not leak in.
    low[4 + 2 * k] = uint8_t(0xC0 | (k << 2) | 0x2);
    low[4 + 2 * k + 1] = uint8_t(0xC0 | (0x1 << 4) | (15 - k));
    high[4 + 2 * k] = uint8_t((15 - k) << 2);
    high[4 + 2 * k + 1] = uint8_t(k);
  }
  CdgPlayer player = play({low, high});
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(player.screen().colour(k), (k << 8) | (0x9 << 4) | (15 - k)) << k;
    EXPECT_EQ(player.screen().colour(8 + k), ((15 - k) << 8) | k) << k;
  }
}

// Paints tile column c (all rows) with colour c % 16 for c < 50.
std::vector<Packet> striped_columns() {
  std::vector<Packet> packets;
  for (uint8_t c = 0; c < 50; ++c)
    for (uint8_t r = 0; r < 18; ++r) packets.push_back(tile(uint8_t(c % 16), 0, r, c, 0));
  return packets;
}

TEST(CdgScroll, CopyMovesWholeTilesAndWrapsAround) {
  std::vector<Packet> packets = striped_columns();
  packets.push_back(scroll(true, 9, 2, 0));  // left
  CdgPlayer player = play(packets);
  std::vector<int> row = shown_tile_column_colours(player.screen(), 0);
  EXPECT_EQ(row.front(), 1);  // the former second column at the left edge
  EXPECT_EQ(row.back(), 0);   // the former first column at the right edge

  packets.push_back(scroll(true, 9, 1, 0));  // right again
  packets.push_back(scroll(true, 9, 1, 0));
  CdgPlayer right = play(packets);
  row = shown_tile_column_colours(right.screen(), 0);
  EXPECT_EQ(row.front(), 49 % 16);
  EXPECT_EQ(row[1], 0);

  // The fine offset within a tile (low bits) is ignored: no pixel-level scrolling.
  Packet fine = scroll(true, 0, 2, 2);
  fine[5] |= 0x05;
  fine[6] |= 0x0B;
  CdgPlayer fine_player = play({fine});
  EXPECT_EQ(fine_player.screen().h_offset(), 1);
  EXPECT_EQ(fine_player.screen().v_offset(), 1);
}

TEST(CdgScroll, PresetFillsWhatScrollsIn) {
  struct Case {
    const char* what;
    uint8_t horizontal, vertical;
    int h_offset, v_offset;
    // A shown pixel inside the strip that scrolled in, and one outside it.
    int in_x, in_y, out_x, out_y;
  } cases[] = {
      {"left", 2, 0, 1, 0, 299, 100, 293, 100},
      {"right", 1, 0, 49, 0, 0, 100, 6, 100},
      {"up", 0, 2, 0, 1, 150, 215, 150, 203},
      {"down", 0, 1, 0, 17, 150, 0, 150, 12},
      {"no move (3)", 3, 3, 0, 0, -1, -1, 150, 100},
  };
  for (const Case& c : cases) {
    CdgPlayer player = play({memory_preset(4), scroll(false, 0xFB, c.horizontal, c.vertical)});
    const CdgScreen& s = player.screen();
    EXPECT_EQ(s.h_offset(), c.h_offset) << c.what;
    EXPECT_EQ(s.v_offset(), c.v_offset) << c.what;
    if (c.in_x >= 0) {
      EXPECT_EQ(s.shown_pixel(c.in_x, c.in_y), 0xB) << c.what;
    }
    EXPECT_EQ(s.shown_pixel(c.out_x, c.out_y), 4) << c.what;
  }
}

TEST(CdgScroll, HorizontalAndVerticalInOnePacket) {
  // A diagonal scroll moves and fills in both directions.
  CdgPlayer player = play({memory_preset(4), scroll(false, 6, 2, 2)});
  const CdgScreen& s = player.screen();
  EXPECT_EQ(s.shown_pixel(299, 0), 6);
  EXPECT_EQ(s.shown_pixel(0, 215), 6);
  EXPECT_EQ(s.shown_pixel(0, 0), 4);
  EXPECT_EQ(s.shown_pixel(293, 203), 4);
}

TEST(CdgRender, ColoursScaleToEightBitsAndTransparencyIsAlphaOnly) {
  std::vector<Packet> packets = {
      load_colours(false, {0x000, 0x123, 0xFFF, 0xA5C, 0, 0, 0, 0}),
      memory_preset(1),
      tile(2, 3, 0, 0, 0x07),  // pixels 0-2 colour 2, pixels 3-5 colour 3
      transparent_colour(0xF3),
  };
  CdgPlayer player = play(packets);
  std::vector<uint8_t> picture = player.render_rgba();
  ASSERT_EQ(picture.size(), kCdgRgbaBytes);
  EXPECT_EQ(rgba_at(picture, 0, 0), (std::array<uint8_t, 4>{0xFF, 0xFF, 0xFF, 255}));
  EXPECT_EQ(rgba_at(picture, 3, 0), (std::array<uint8_t, 4>{0xAA, 0x55, 0xCC, 0}));  // transparent
  EXPECT_EQ(rgba_at(picture, 6, 0), (std::array<uint8_t, 4>{0x11, 0x22, 0x33, 255}));

  // Without a transparent colour everything is opaque, default table included.
  CdgPlayer fresh = play({memory_preset(11)});
  std::vector<uint8_t> plain = fresh.render_rgba();
  for (size_t i = 3; i < plain.size(); i += 4) ASSERT_EQ(plain[i], 255);
  EXPECT_EQ(rgba_at(plain, 150, 100), (std::array<uint8_t, 4>{0, 0xFF, 0xFF, 255}));
}

TEST(CdgRender, PictureFollowsTheScrollOffsets) {
  // Tile (row 0, column 0) painted colour 1; after scrolling left and up by one tile it
  // shows at the bottom-right corner.
  CdgPlayer player = play({tile(0, 1, 0, 0, 0x3F), scroll(true, 0, 2, 2)});
  std::vector<uint8_t> picture = player.render_rgba();
  EXPECT_EQ(rgba_at(picture, 294, 204)[2], 0xAA);  // colour 1 = 0x00A
  EXPECT_EQ(rgba_at(picture, 299, 215)[2], 0xAA);
  EXPECT_EQ(rgba_at(picture, 293, 204)[2], 0);
  EXPECT_EQ(rgba_at(picture, 0, 0)[2], 0);
  // render_rgba and the screen's shown pixels agree everywhere.
  for (int y = 0; y < kCdgHeight; y += 7)
    for (int x = 0; x < kCdgWidth; x += 5) {
      const uint16_t c = player.screen().colour(player.screen().shown_pixel(x, y));
      ASSERT_EQ(rgba_at(picture, x, y)[2], (c & 0xF) * 17) << x << "," << y;
    }
}

// The kept picture, taken after every packet, equals a whole render of the same screen,
// whatever came before: each case ends on the step that could leave a stale tile.
TEST(CdgRender, KeptPictureEqualsAWholeRenderAfterEveryKindOfChange) {
  const std::vector<Packet> lyrics = {memory_preset(0), tile(0, 1, 3, 4, 0x2A), tile(0, 2, 17, 49, 0x15)};
  struct Case {
    const char* name;
    std::vector<Packet> then;
  };
  const std::vector<Case> cases = {
      {"tiles only", {tile(1, 3, 5, 6, 0x3F), tile(2, 4, 5, 6, 0x0F, true)}},
      {"tile beyond the grid", {tile(1, 5, 31, 63, 0x33)}},
      {"scroll copy left and up", {scroll(true, 0, 2, 2), tile(0, 7, 0, 0, 0x3F)}},
      {"scroll preset right and down", {scroll(false, 9, 1, 1), tile(0, 7, 1, 1, 0x3F)}},
      {"memory preset", {memory_preset(5), tile(0, 3, 2, 2, 0x01)}},
      {"repeated preset ignored", {memory_preset(6), memory_preset(7, 1), tile(0, 3, 9, 9, 0x3F)}},
      {"palette load", {load_colours(false, {0x000, 0xF00, 0x0F0, 0x00F, 0xFFF, 0, 0, 0})}},
      {"same palette again", {load_colours(false, {0x000, 0x00A, 0x0A0, 0x0AA, 0x000, 0x00A, 0x0A0, 0x0AA})}},
      {"high palette load", {load_colours(true, {0x123, 0x456, 0x789, 0xABC, 0xDEF, 0x111, 0x222, 0x333})}},
      {"transparent colour", {transparent_colour(1), tile(1, 0, 4, 4, 0x3F)}},
      {"border preset", {border_preset(3), tile(0, 3, 4, 5, 0x3F)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Packet> packets = lyrics;
    packets.insert(packets.end(), c.then.begin(), c.then.end());
    CdgPlayer player = std::move(**load_cdg_packets(stream(packets)));
    for (size_t n = 1; n <= packets.size(); ++n) {
      player.advance_to(time_of_packet(n));
      const std::span<const uint8_t, kCdgRgbaBytes> kept = player.picture();
      ASSERT_TRUE(std::equal(kept.begin(), kept.end(), player.render_rgba().begin())) << "after packet " << n;
    }
  }
}

// A long random stream of every instruction, pictures taken at a frame rate, and a jump
// back that replays from the start.
TEST(CdgRender, KeptPictureFollowsARandomStreamAndAReplay) {
  std::mt19937 rng(11);
  std::vector<Packet> packets;
  for (int i = 0; i < 6000; ++i) {
    const unsigned kind = rng() % 100;
    if (kind < 70) {
      packets.push_back(tile(uint8_t(rng() % 16), uint8_t(rng() % 16), uint8_t(rng() % 20), uint8_t(rng() % 52),
                             uint8_t(rng()), kind % 2 == 0));
    } else if (kind < 80) {
      packets.push_back(scroll(kind % 2 == 0, uint8_t(rng() % 16), uint8_t(rng() % 3), uint8_t(rng() % 3)));
    } else if (kind < 88) {
      std::array<uint16_t, 8> colours{};
      for (auto& c : colours) c = uint16_t(rng() & 0xFFF);
      packets.push_back(load_colours(kind % 2 == 0, colours));
    } else if (kind < 92) {
      packets.push_back(memory_preset(uint8_t(rng() % 16)));
    } else if (kind < 95) {
      packets.push_back(transparent_colour(uint8_t(rng() % 16)));
    } else {
      packets.push_back(packet(uint8_t(rng() % 64), {uint8_t(rng()), uint8_t(rng())}));
    }
  }
  CdgPlayer player = std::move(**load_cdg_packets(stream(packets)));
  auto check_at = [&](size_t n) {
    player.advance_to(time_of_packet(n));
    if (!player.take_changed()) return;
    const std::span<const uint8_t, kCdgRgbaBytes> kept = player.picture();
    ASSERT_TRUE(std::equal(kept.begin(), kept.end(), player.render_rgba().begin())) << "at packet " << n;
  };
  for (size_t n = 0; n <= packets.size(); n += 12) check_at(n);
  for (size_t n = 100; n <= 1000; n += 7) check_at(n);
}

}  // namespace
}  // namespace tunevane::audio
