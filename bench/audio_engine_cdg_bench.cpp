// Sixty minutes of CD+G graphics: our interpreter playing them and rendering the RGBA picture
// at the display rate whenever the screen changed, against FFmpeg's cdgraphics decoder on
// the same packets, in the same process and as the `ffmpeg` program on a ten-minute file
// (the headline ratios, each run interleaved with its peer, medians); the whole-picture
// render beside the kept picture that redraws only changed tiles; the frames the windows
// get (JPEG + Base64 of each changed picture, as the playback-info emitter sends them) at the
// emitter's period and at 25 a second, beside the RGBA path and the encoder's own share; and
// one frame's JPEG and Base64 encoding for a typical and a noisy screen, beside cjpeg.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <unistd.h>

#include "audio-engine/cdg_frame.hpp"
#include "audio-engine/cdg_player.hpp"

namespace {

using namespace tunevane::audio;

constexpr int kMinutes = 60;
constexpr uint64_t kPackets = uint64_t{kMinutes} * 60 * kCdgPacketsPerSecond;
constexpr int kFramesPerSecond = 25;

// A stream shaped like a karaoke disc's: most packets carry no graphics, most of the rest
// draw lyric tiles (plain and XOR highlighting), with a colour load, a screen clear and a
// scroll now and then.
SharedBytes disc_like_stream(uint64_t packets) {
  auto data = std::make_shared<std::vector<uint8_t>>(packets * kCdgPacketBytes, 0);
  std::mt19937 rng(42);
  for (uint64_t i = 0; i < packets; ++i) {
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
}

const SharedBytes& sixty_minutes() {
  static const SharedBytes bytes = disc_like_stream(kPackets);
  return bytes;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double load_average() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

// What the frame producers would do with an RGBA consumer: advance to each frame's time
// and take the picture when the screen changed. `whole` renders every such picture in
// full instead of keeping one. The nanoseconds it took and the pictures taken.
std::pair<double, int64_t> rgba_frames_ns(const SharedBytes& bytes, bool whole) {
  const auto start = std::chrono::steady_clock::now();
  CdgPlayer player = std::move(**load_cdg_packets(bytes));
  std::vector<uint8_t> picture(kCdgRgbaBytes);
  const double seconds = player.duration();
  int64_t frames = 0;
  for (int f = 0; f <= static_cast<int>(seconds * kFramesPerSecond); ++f) {
    player.advance_to(static_cast<double>(f) / kFramesPerSecond);
    if (!player.take_changed()) continue;
    if (whole) {
      player.render_rgba(std::span<uint8_t, kCdgRgbaBytes>(picture.data(), kCdgRgbaBytes));
      benchmark::DoNotOptimize(picture.data());
    } else {
      benchmark::DoNotOptimize(player.picture().data());
    }
    ++frames;
  }
  return {std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count(), frames};
}

// Arg whole=1 renders each changed picture in full, whole=0 keeps the picture and redraws
// the changed tiles.
void BM_CdgPlayAndRender60Minutes(benchmark::State& state) {
  const SharedBytes& bytes = sixty_minutes();
  int64_t frames = 0;
  for (auto _ : state) frames = rgba_frames_ns(bytes, state.range(0) != 0).second;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPackets));
  state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(BM_CdgPlayAndRender60Minutes)->Arg(0)->Arg(1)->ArgNames({"whole"})->Unit(benchmark::kMillisecond);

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

// The playback-info emitter's period (host-app's kPlaybackInfoPeriod), in seconds.
constexpr double kEmitterPeriod = 0.120;

struct FrameCosts {
  double total_ns = 0;    // everything from the first advance to the last payload
  double encoder_ns = 0;  // of which in the JPEG and Base64 encoder
  int64_t frames = 0;
};

// What the windows get: at each tick `period` apart the emitter's step (advance, the kept
// picture when it changed, its JPEG as Base64 quoted as the event's JSON text). `old_path` is the
// way it was done before: the whole screen read and encoded whenever an instruction ran.
FrameCosts window_frames(const SharedBytes& bytes, double period, bool old_path) {
  FrameCosts costs;
  const auto start = std::chrono::steady_clock::now();
  CdgPlayer player = std::move(**load_cdg_packets(bytes));
  CdgFrameEncoder encoder;
  std::string payload;
  const auto ticks = static_cast<int64_t>(player.duration() / period);
  for (int64_t t = 0; t <= ticks; ++t) {
    player.advance_to(static_cast<double>(t) * period);
    std::optional<std::string> frame;
    if (old_path) {
      if (!player.take_changed()) continue;
      const auto before = std::chrono::steady_clock::now();
      frame = encoder.frame(player.screen());
      costs.encoder_ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - before).count();
    } else {
      const auto picture = player.changed_picture();
      if (!picture) continue;
      const auto before = std::chrono::steady_clock::now();
      frame = encoder.frame(*picture);
      costs.encoder_ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - before).count();
    }
    if (!frame) continue;
    payload.clear();
    payload += '"';
    payload += *frame;
    payload += '"';
    benchmark::DoNotOptimize(payload.data());
    ++costs.frames;
  }
  costs.total_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  return costs;
}

// The RGBA path at the same ticks: the kept picture whenever the screen changed.
std::pair<double, int64_t> rgba_frames_at(const SharedBytes& bytes, double period) {
  const auto start = std::chrono::steady_clock::now();
  CdgPlayer player = std::move(**load_cdg_packets(bytes));
  int64_t frames = 0;
  const auto ticks = static_cast<int64_t>(player.duration() / period);
  for (int64_t t = 0; t <= ticks; ++t) {
    player.advance_to(static_cast<double>(t) * period);
    if (!player.take_changed()) continue;
    benchmark::DoNotOptimize(player.picture().data());
    ++frames;
  }
  return {std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count(), frames};
}

// Ten minutes of the disc-like stream at the emitter's period (arg 120) and at 25 frames
// a second (arg 40): the frames the window gets, today's path and the old one, beside the
// RGBA path at the same ticks; rounds interleaved, medians, microseconds per frame. The
// goal: the window's frames cost no more than the RGBA path plus the encoder's own share
// ("over_rgba_plus_encoder_us" at or below 0).
void BM_CdgFramesTheWindowGets(benchmark::State& state) {
  const SharedBytes bytes = disc_like_stream(uint64_t{10} * 60 * kCdgPacketsPerSecond);
  const double period = static_cast<double>(state.range(0)) / 1000.0;
  std::vector<double> window, encoder, old_window, old_encoder, rgba;
  int64_t frames = 0, old_frames = 0, rgba_frames = 0;
  for (auto _ : state) {
    const FrameCosts now = window_frames(bytes, period, false);
    const FrameCosts before = window_frames(bytes, period, true);
    const auto [rgba_ns, rgba_count] = rgba_frames_at(bytes, period);
    frames = now.frames;
    old_frames = before.frames;
    rgba_frames = rgba_count;
    window.push_back(now.total_ns / static_cast<double>(now.frames));
    encoder.push_back(now.encoder_ns / static_cast<double>(now.frames));
    old_window.push_back(before.total_ns / static_cast<double>(before.frames));
    old_encoder.push_back(before.encoder_ns / static_cast<double>(before.frames));
    rgba.push_back(rgba_ns / static_cast<double>(rgba_count));
  }
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["old_frames"] = static_cast<double>(old_frames);
  state.counters["rgba_frames"] = static_cast<double>(rgba_frames);
  state.counters["window_us"] = median(window) / 1e3;
  state.counters["encoder_us"] = median(encoder) / 1e3;
  state.counters["old_window_us"] = median(old_window) / 1e3;
  state.counters["old_encoder_us"] = median(old_encoder) / 1e3;
  state.counters["rgba_us"] = median(rgba) / 1e3;
  state.counters["over_rgba_plus_encoder_us"] = (median(window) - median(rgba) - median(encoder)) / 1e3;
  state.counters["load_average"] = load_average();
}
BENCHMARK(BM_CdgFramesTheWindowGets)->Arg(120)->Arg(40)->ArgNames({"period_ms"})->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// FFmpeg's decoder on every packet of the stream; `on_frame` sees each picture it gives
// with the index of the packet that made it.
template <typename OnFrame>
void ffmpeg_decode(const SharedBytes& bytes, OnFrame on_frame) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_CDGRAPHICS);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->width = kCdgWidth;
  ctx->height = kCdgHeight;
  avcodec_open2(ctx, codec, nullptr);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  for (uint64_t i = 0; i < kPackets; ++i) {
    av_new_packet(packet, static_cast<int>(kCdgPacketBytes));
    std::memcpy(packet->data, bytes->data() + i * kCdgPacketBytes, kCdgPacketBytes);
    avcodec_send_packet(ctx, packet);
    av_packet_unref(packet);
    while (avcodec_receive_frame(ctx, frame) == 0) {
      on_frame(i, frame);
      av_frame_unref(frame);
    }
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&ctx);
}

double ffmpeg_decode_ns(const SharedBytes& bytes) {
  const auto start = std::chrono::steady_clock::now();
  ffmpeg_decode(bytes, [](uint64_t, AVFrame* frame) { benchmark::DoNotOptimize(frame->data[0]); });
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

// Both on the same stream in the same run, interleaved: ours decoding and rendering the
// RGBA picture at each changed frame, FFmpeg's decoder on every packet (its decode divided
// among the same frames); medians of the rounds, and how many times faster ours is.
void BM_CdgFramesShownVersusFfmpeg(benchmark::State& state) {
  const SharedBytes& bytes = sixty_minutes();
  std::vector<double> ours, theirs;
  int64_t frames = 0;
  for (auto _ : state) {
    auto [ns, shown] = rgba_frames_ns(bytes, false);
    ours.push_back(ns);
    frames = shown;
    theirs.push_back(ffmpeg_decode_ns(bytes));
  }
  const double n = static_cast<double>(frames);
  state.counters["frames"] = n;
  state.counters["ours_ns_per_frame"] = median(ours) / n;
  state.counters["ffmpeg_ns_per_frame"] = median(theirs) / n;
  state.counters["ratio"] = median(theirs) / median(ours);
  state.counters["load_average"] = load_average();
}
BENCHMARK(BM_CdgFramesShownVersusFfmpeg)->Unit(benchmark::kMillisecond)->Iterations(5);

// The `ffmpeg` program on a ten-minute stream in a file (`ffmpeg -f cdg -i X -f null -`,
// its time includes starting the program), against ours on the same bytes decoding and
// rendering the changed pictures; rounds interleaved, medians.
void BM_CdgTenMinutesVersusFfmpegProgram(benchmark::State& state) {
  const SharedBytes bytes = disc_like_stream(uint64_t{10} * 60 * kCdgPacketsPerSecond);
  const auto file = std::filesystem::temp_directory_path() /
                    ("tunevane-cdg-bench-" + std::to_string(::getpid()) + ".cdg");
  {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  }
  const std::string cmd = "ffmpeg -nostdin -v error -f cdg -i '" + file.string() + "' -f null - 2>/dev/null";
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    ours.push_back(rgba_frames_ns(bytes, false).first);
    const auto start = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("ffmpeg is not installed");
      break;
    }
    theirs.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
  }
  std::error_code ec;
  std::filesystem::remove(file, ec);
  if (ours.empty() || theirs.empty()) return;
  state.counters["ours_ms"] = median(ours) / 1e6;
  state.counters["ffmpeg_ms"] = median(theirs) / 1e6;
  state.counters["ratio"] = median(theirs) / median(ours);
  state.counters["load_average"] = load_average();
}
BENCHMARK(BM_CdgTenMinutesVersusFfmpegProgram)->Unit(benchmark::kMillisecond)->Iterations(5);

// A typical screen: lyric lines in two colours on a plain background. A noisy one: every
// tile random, the worst case for the encoder.
CdgPlayer screen_for(bool noisy) {
  std::vector<uint8_t> data;
  auto push = [&](uint8_t instruction, std::initializer_list<uint8_t> d, const uint8_t* bits = nullptr) {
    std::array<uint8_t, kCdgPacketBytes> p{};
    p[0] = 9;
    p[1] = instruction;
    size_t i = 4;
    for (uint8_t b : d) p[i++] = b;
    if (bits) std::memcpy(&p[8], bits, 12);
    data.insert(data.end(), p.begin(), p.end());
  };
  push(30, {0x00, 0x03, 0x3C, 0x3F, 0x3E, 0x00, 0x03, 0x30, 0x33, 0x33, 0x0C, 0x0C, 0x30, 0x00, 0x3F, 0x3F});
  push(1, {0});
  std::mt19937 rng(7);
  for (uint8_t row = 0; row < kCdgTileRows; ++row)
    for (uint8_t col = 0; col < kCdgTileColumns; ++col) {
      uint8_t bits[12];
      for (uint8_t& b : bits) b = uint8_t(rng() & 0x3F);
      if (noisy) push(6, {uint8_t(rng() % 16), uint8_t(rng() % 16), row, col}, bits);
      else if (row % 4 == 1 && col > 4 && col < 45) push(6, {0, uint8_t(1 + row % 3), row, col}, bits);
    }
  CdgPlayer player = std::move(**load_cdg_packets(std::make_shared<std::vector<uint8_t>>(data)));
  player.advance_to(1e6);
  return player;
}

void BM_CdgFrameJpegBase64(benchmark::State& state) {
  const CdgPlayer player = screen_for(state.range(0) != 0);
  CdgFrameEncoder encoder;
  size_t size = 0;
  for (auto _ : state) {
    std::optional<std::string> frame = encoder.frame(player.screen());
    size = frame->size();
    benchmark::DoNotOptimize(frame->data());
  }
  state.counters["base64_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_CdgFrameJpegBase64)->Arg(0)->Arg(1)->ArgNames({"noisy"})->Unit(benchmark::kMicrosecond);

// libjpeg-turbo's own cjpeg on the same picture, same settings (a process per run, so its
// time includes starting the program); the JPEG size beside ours.
void BM_CjpegSamePicture(benchmark::State& state) {
  const CdgPlayer player = screen_for(state.range(0) != 0);
  std::vector<uint8_t> rgb(kCdgRgbBytes);
  render_cdg_rgb(player.screen(), std::span<uint8_t, kCdgRgbBytes>(rgb.data(), kCdgRgbBytes));
  const auto dir = std::filesystem::temp_directory_path();
  const auto ppm = dir / ("tunevane-cdg-bench-" + std::to_string(::getpid()) + ".ppm");
  const auto jpg = dir / ("tunevane-cdg-bench-" + std::to_string(::getpid()) + ".jpg");
  {
    std::ofstream out(ppm, std::ios::binary);
    out << "P6\n" << kCdgWidth << " " << kCdgHeight << "\n255\n";
    out.write(reinterpret_cast<const char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
  }
  const std::string cmd = "cjpeg -quality 75 -sample 1x1 -baseline -outfile '" + jpg.string() + "' '" + ppm.string() + "'";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("cjpeg is not installed");
      break;
    }
  }
  std::error_code ec;
  const double jpeg_bytes = static_cast<double>(std::filesystem::file_size(jpg, ec));
  state.counters["jpeg_bytes"] = jpeg_bytes;
  CdgFrameEncoder encoder;
  state.counters["ours_jpeg_bytes"] = static_cast<double>(encoder.jpeg(player.screen())->size());
  std::filesystem::remove(ppm, ec);
  std::filesystem::remove(jpg, ec);
}
BENCHMARK(BM_CjpegSamePicture)->Arg(0)->Arg(1)->ArgNames({"noisy"})->Unit(benchmark::kMicrosecond);

// FFmpeg's decoder on every packet; the picture it keeps is a palette image, turned into
// RGBA at the same frame rate as ours for a like-for-like comparison.
void BM_FfmpegCdgDecode60Minutes(benchmark::State& state) {
  const SharedBytes& bytes = sixty_minutes();
  const bool to_rgba = state.range(0) != 0;
  std::vector<uint8_t> picture(kCdgRgbaBytes);
  const uint64_t packets_per_frame = kCdgPacketsPerSecond / kFramesPerSecond;
  for (auto _ : state) {
    ffmpeg_decode(bytes, [&](uint64_t i, AVFrame* frame) {
      if (!to_rgba || i % packets_per_frame != 0) return;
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
    });
    benchmark::DoNotOptimize(picture.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPackets));
}
BENCHMARK(BM_FfmpegCdgDecode60Minutes)->Arg(0)->Arg(1)->ArgNames({"rgba"})->Unit(benchmark::kMillisecond);

}  // namespace
