// Sixty minutes of CD+G graphics: our interpreter playing and rendering them as the frame
// producers do (advance to the playback time, render when changed), against FFmpeg's
// cdgraphics decoder on the same packets.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstring>
#include <random>

#include "audio-engine/cdg_player.hpp"

namespace {

using namespace tunevane::audio;

constexpr int kMinutes = 60;
constexpr uint64_t kPackets = uint64_t{kMinutes} * 60 * kCdgPacketsPerSecond;
constexpr int kFramesPerSecond = 25;

// A stream shaped like a karaoke disc's: most packets carry no graphics, most of the rest
// draw lyric tiles (plain and XOR highlighting), with a colour load, a screen clear and a
// scroll now and then.
const SharedBytes& sixty_minutes() {
  static const SharedBytes bytes = [] {
    auto data = std::make_shared<std::vector<uint8_t>>(kPackets * kCdgPacketBytes, 0);
    std::mt19937 rng(42);
    for (uint64_t i = 0; i < kPackets; ++i) {
      uint8_t* p = data->data() + i * kCdgPacketBytes;
      const unsigned kind = rng() % 100;
      if (kind < 55) continue;  // an empty packet
      p[0] = 9;
      for (size_t k = 4; k < 20; ++k) p[k] = uint8_t(rng());
      if (kind < 80) {
        p[1] = 6;
      } else if (kind < 97) {
        p[1] = 38;
      } else if (kind < 98) {
        p[1] = uint8_t(30 + rng() % 2);
      } else if (kind < 99) {
        p[1] = 1;
        p[5] = 0;
      } else {
        p[1] = 24;
        p[5] = 0x20;
        p[6] = 0;
      }
      if (p[1] == 6 || p[1] == 38) {
        p[6] = uint8_t(rng() % kCdgTileRows);
        p[7] = uint8_t(rng() % kCdgTileColumns);
      }
    }
    return SharedBytes(std::move(data));
  }();
  return bytes;
}

void BM_CdgPlayAndRender60Minutes(benchmark::State& state) {
  const SharedBytes& bytes = sixty_minutes();
  std::vector<uint8_t> picture(kCdgRgbaBytes);
  int64_t frames = 0;
  for (auto _ : state) {
    CdgPlayer player = std::move(**load_cdg_packets(bytes));
    for (int f = 0; f <= kMinutes * 60 * kFramesPerSecond; ++f) {
      player.advance_to(static_cast<double>(f) / kFramesPerSecond);
      if (!player.take_changed()) continue;
      player.render_rgba(std::span<uint8_t, kCdgRgbaBytes>(picture.data(), kCdgRgbaBytes));
      ++frames;
    }
    benchmark::DoNotOptimize(picture.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPackets));
  state.counters["frames"] = benchmark::Counter(static_cast<double>(frames) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_CdgPlayAndRender60Minutes)->Unit(benchmark::kMillisecond);

void BM_CdgPlay60MinutesNoRendering(benchmark::State& state) {
  const SharedBytes& bytes = sixty_minutes();
  for (auto _ : state) {
    CdgPlayer player = std::move(**load_cdg_packets(bytes));
    player.advance_to(kMinutes * 60.0);
    benchmark::DoNotOptimize(player.screen().memory_pixel(0, 0));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPackets));
}
BENCHMARK(BM_CdgPlay60MinutesNoRendering)->Unit(benchmark::kMillisecond);

// Going back near the end of the song replays it from the start.
void BM_CdgSeekBackAtTheEnd(benchmark::State& state) {
  const SharedBytes& bytes = sixty_minutes();
  CdgPlayer player = std::move(**load_cdg_packets(bytes));
  player.advance_to(kMinutes * 60.0);
  double t = kMinutes * 60.0;
  for (auto _ : state) {
    t -= 1.0 / kCdgPacketsPerSecond;
    player.advance_to(t);
  }
}
BENCHMARK(BM_CdgSeekBackAtTheEnd)->Unit(benchmark::kMillisecond);

// FFmpeg's decoder on every packet; the picture it keeps is a palette image, turned into
// RGBA at the same frame rate as ours for a like-for-like comparison.
void BM_FfmpegCdgDecode60Minutes(benchmark::State& state) {
  const SharedBytes& bytes = sixty_minutes();
  const bool to_rgba = state.range(0) != 0;
  std::vector<uint8_t> picture(kCdgRgbaBytes);
  for (auto _ : state) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_CDGRAPHICS);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->width = kCdgWidth;
    ctx->height = kCdgHeight;
    avcodec_open2(ctx, codec, nullptr);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    const uint64_t packets_per_frame = kCdgPacketsPerSecond / kFramesPerSecond;
    for (uint64_t i = 0; i < kPackets; ++i) {
      av_new_packet(packet, static_cast<int>(kCdgPacketBytes));
      std::memcpy(packet->data, bytes->data() + i * kCdgPacketBytes, kCdgPacketBytes);
      avcodec_send_packet(ctx, packet);
      av_packet_unref(packet);
      while (avcodec_receive_frame(ctx, frame) == 0) {
        if (to_rgba && i % packets_per_frame == 0) {
          const auto* palette = reinterpret_cast<const uint32_t*>(frame->data[1]);
          uint8_t* out = picture.data();
          for (int y = 0; y < kCdgHeight; ++y)
            for (int x = 0; x < kCdgWidth; ++x, out += 4) {
              const uint32_t argb = palette[frame->data[0][y * frame->linesize[0] + x]];
              out[0] = uint8_t(argb >> 16);
              out[1] = uint8_t(argb >> 8);
              out[2] = uint8_t(argb);
              out[3] = uint8_t(argb >> 24);
            }
        }
        av_frame_unref(frame);
      }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
    benchmark::DoNotOptimize(picture.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPackets));
}
BENCHMARK(BM_FfmpegCdgDecode60Minutes)->Arg(0)->Arg(1)->ArgNames({"rgba"})->Unit(benchmark::kMillisecond);

}  // namespace
