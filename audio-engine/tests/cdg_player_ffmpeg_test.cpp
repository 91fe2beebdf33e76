// The CD+G interpreter against FFmpeg's cdgraphics decoder on generated random streams,
// compared pixel by pixel after every few packets.
//
// The two agree on the colour of every pixel except where they read the format differently,
// and the streams and the compared area keep out of those places:
// - FFmpeg paints the border colour into the 6-pixel columns and 12-pixel rows around the
//   picture; ours records the border colour and shows screen memory there. Streams with
//   Border Preset are compared on the inner 288 x 192 area only, and have no scrolls, since
//   FFmpeg's scrolls carry its painted border into the inner area.
// - FFmpeg scrolls by the fine offset within a tile as well; ours by whole tiles. Scroll
//   packets keep the fine offsets at 0.
// - FFmpeg's Scroll Copy in both directions at once brings the wrapped-round strips back
//   without the other direction's shift; ours rotates the whole screen. Copies move in one
//   direction per packet (presets may move diagonally).
// - After a scroll packet that moves in neither direction FFmpeg shows a stale picture from
//   before earlier packets. Every scroll packet moves.
// - FFmpeg refuses tiles outside the 50 x 18 grid; ours wraps them. Tiles stay inside.
// - FFmpeg starts with an all-black colour table and reads the transparent-colour packet
//   as a table of alpha values; ours starts with the default table and makes one index
//   transparent. Streams load both colour tables first, and only red, green and blue are
//   compared.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <array>
#include <cstring>
#include <random>

#include "audio-engine/cdg_player.hpp"
#include "cdg_packets.hpp"

namespace tunevane::audio {
namespace {

using namespace testing;

class FfmpegCdg {
 public:
  FfmpegCdg() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_CDGRAPHICS);
    ctx_ = avcodec_alloc_context3(codec);
    ctx_->width = kCdgWidth;
    ctx_->height = kCdgHeight;
    ok_ = avcodec_open2(ctx_, codec, nullptr) == 0;
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    last_ = av_frame_alloc();
  }
  ~FfmpegCdg() {
    av_frame_free(&last_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&ctx_);
  }
  bool ok() const { return ok_; }

  // Feeds one packet and keeps the latest picture.
  void feed(const Packet& p) {
    av_new_packet(packet_, static_cast<int>(p.size()));
    std::memcpy(packet_->data, p.data(), p.size());
    ASSERT_EQ(avcodec_send_packet(ctx_, packet_), 0);
    av_packet_unref(packet_);
    while (avcodec_receive_frame(ctx_, frame_) == 0) {
      ASSERT_EQ(frame_->format, AV_PIX_FMT_PAL8);
      av_frame_unref(last_);
      av_frame_move_ref(last_, frame_);
    }
  }

  // The latest picture as RGB, 3 bytes a pixel.
  void picture_rgb(std::vector<uint8_t>& out) const {
    out.assign(size_t{kCdgWidth} * kCdgHeight * 3, 0);
    if (!last_->data[0]) return;
    const auto* palette = reinterpret_cast<const uint32_t*>(last_->data[1]);
    for (int y = 0; y < kCdgHeight; ++y)
      for (int x = 0; x < kCdgWidth; ++x) {
        const uint32_t argb = palette[last_->data[0][y * last_->linesize[0] + x]];
        uint8_t* px = &out[(static_cast<size_t>(y) * kCdgWidth + x) * 3];
        px[0] = uint8_t(argb >> 16);
        px[1] = uint8_t(argb >> 8);
        px[2] = uint8_t(argb);
      }
  }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVFrame* last_ = nullptr;
  bool ok_ = false;
};

struct Family {
  const char* name;
  bool border_presets;
  bool scrolls;
  // The compared area.
  int x0, y0, x1, y1;
};

// A random packet of the instruction set (and some that are not), with random bytes
// wherever the format leaves them free.
Packet random_packet(std::mt19937& rng, const Family& family) {
  auto byte = [&] { return uint8_t(rng()); };
  Packet p{};
  for (size_t i = 4; i < 20; ++i) p[i] = byte();
  p[0] = uint8_t((byte() & 0xC0) | 9);
  switch (rng() % 16) {
    case 0: p[1] = 1; if (rng() % 2) p[5] &= 0xF0; break;  // Memory Preset, sometimes repeated
    case 1: p[1] = family.border_presets ? 2 : 6; break;
    case 2: case 3: case 4: case 5: p[1] = 6; break;  // Tile Block
    case 6: case 7: case 8: p[1] = 38; break;         // Tile Block XOR
    case 9: case 10:
      if (!family.scrolls) { p[1] = 6; break; }
      p[1] = rng() % 2 ? 20 : 24;
      p[5] &= 0x30;  // whole tiles only
      p[6] &= 0x30;
      if (p[1] == 24) (rng() % 2 ? p[5] : p[6]) = 0;  // one direction per copy
      if ((p[5] & 0x30) % 0x30 == 0 && (p[6] & 0x30) % 0x30 == 0) p[5] = uint8_t(rng() % 2 ? 0x10 : 0x20);
      break;
    case 11: p[1] = 30; break;
    case 12: p[1] = 31; break;
    case 13: p[1] = 28; break;  // transparent colour: alpha only
    case 14: p[1] = uint8_t(byte() % 64); if (p[1] == 2 || p[1] == 20 || p[1] == 24) p[1] = 6; break;
    default: p[0] = uint8_t((byte() & 0xF0) | 8); p[1] = 1; break;  // another subcode mode
  }
  if (p[1] == 6 || p[1] == 38) {
    p[6] = uint8_t((byte() & 0xE0) | (rng() % kCdgTileRows));
    p[7] = uint8_t((byte() & 0xC0) | (rng() % kCdgTileColumns));
  }
  return p;
}

std::vector<Packet> random_stream(uint32_t seed, const Family& family, int count) {
  std::mt19937 rng(seed);
  std::vector<Packet> packets;
  Packet low = packet(30), high = packet(31);
  for (size_t i = 4; i < 20; ++i) {
    low[i] = uint8_t(rng());
    high[i] = uint8_t(rng());
  }
  packets.push_back(low);
  packets.push_back(high);
  while (static_cast<int>(packets.size()) < count) packets.push_back(random_packet(rng, family));
  return packets;
}

class CdgAgainstFfmpeg : public ::testing::TestWithParam<Family> {};

TEST_P(CdgAgainstFfmpeg, RandomStreamsDrawTheSamePixels) {
  const Family& family = GetParam();
  constexpr int kPackets = 2400;
  constexpr int kCompareEvery = 9;
  for (uint32_t seed : {1u, 2u, 3u}) {
    std::vector<Packet> packets = random_stream(seed * 7919 + (family.scrolls ? 1 : 0), family, kPackets);
    FfmpegCdg oracle;
    ASSERT_TRUE(oracle.ok());
    auto loaded = load_cdg_packets(stream(packets));
    ASSERT_TRUE(loaded.ok());
    CdgPlayer player = std::move(**loaded);
    std::vector<uint8_t> picture(kCdgRgbaBytes);
    std::vector<uint8_t> expected;
    for (int n = 1; n <= kPackets; ++n) {
      ASSERT_NO_FATAL_FAILURE(oracle.feed(packets[static_cast<size_t>(n - 1)]));
      if (n % kCompareEvery != 0 && n != kPackets) continue;
      player.advance_to(time_of_packet(static_cast<uint64_t>(n)));
      ASSERT_EQ(player.next_packet(), static_cast<uint64_t>(n));
      player.render_rgba(std::span<uint8_t, kCdgRgbaBytes>(picture.data(), kCdgRgbaBytes));
      oracle.picture_rgb(expected);
      for (int y = family.y0; y < family.y1; ++y)
        for (int x = family.x0; x < family.x1; ++x) {
          const uint8_t* ours = &picture[(static_cast<size_t>(y) * kCdgWidth + x) * 4];
          const uint8_t* theirs = &expected[(static_cast<size_t>(y) * kCdgWidth + x) * 3];
          if (ours[0] == theirs[0] && ours[1] == theirs[1] && ours[2] == theirs[2]) continue;
          FAIL() << "seed " << seed << " after packet " << n << " (instruction "
                 << int(packets[static_cast<size_t>(n - 1)][1] & 0x3F) << ") at " << x << "," << y << ": ours "
                 << int(ours[0]) << "," << int(ours[1]) << "," << int(ours[2]) << " theirs " << int(theirs[0])
                 << "," << int(theirs[1]) << "," << int(theirs[2]);
        }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, CdgAgainstFfmpeg,
    ::testing::Values(Family{"BorderPresetsInnerArea", true, false, 6, 12, kCdgWidth - 6, kCdgHeight - 12},
                      Family{"ScrollsWholePicture", false, true, 0, 0, kCdgWidth, kCdgHeight}),
    [](const ::testing::TestParamInfo<Family>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tunevane::audio
