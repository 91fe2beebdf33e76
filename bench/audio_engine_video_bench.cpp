// Opening a 200 MB video song until its first samples are ready: demuxed from the open file
// (how songs open), against reading the whole file into memory first; and decoding the
// whole audio track, and skipping into it as a seek does (the same picture with Opus sound
// too, which a seek still decodes through).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "audio-engine/karaoke_source.hpp"
#include "audio-engine/video_audio_source.hpp"
#include "common/temp_dir.hpp"

namespace {

using namespace tunevane;
using namespace tunevane::audio;

// About 200 MB: 105 s of uncompressed 320 x 240 grey picture (76,800 bytes a frame at 25
// frames a second) with a stereo AAC track, in Matroska; and 140 s of 1280 x 720 MPEG-4
// video at the highest quality with the same sound, in MP4.
const std::filesystem::path& video(const char* kind) {
  static TempDir dir("tunevane-video-bench");
  static const std::filesystem::path mkv = [] {
    std::filesystem::path p = dir / "song.mkv";
    const std::string cmd =
        "ffmpeg -nostdin -v error -y -f lavfi -i 'testsrc2=size=320x240:rate=25:d=105,format=gray' -f lavfi -i "
        "'aevalsrc=0.5*sin(2*PI*440*t)|0.25*sin(2*PI*660*t):s=44100:d=105' -c:v rawvideo -c:a aac '" +
        p.string() + "'";
    if (std::system(cmd.c_str()) != 0) std::abort();
    return p;
  }();
  static const std::filesystem::path mp4 = [] {
    std::filesystem::path p = dir / "song.mp4";
    const std::string cmd =
        "ffmpeg -nostdin -v error -y -f lavfi -i 'testsrc2=size=1280x720:rate=25:d=140' -f lavfi -i "
        "'aevalsrc=0.5*sin(2*PI*440*t)|0.25*sin(2*PI*660*t):s=44100:d=140' -c:v mpeg4 -q:v 1 -c:a aac '" +
        p.string() + "'";
    if (std::system(cmd.c_str()) != 0) std::abort();
    return p;
  }();
  // The first picture with its sound in Opus, as videos fetched from the web often carry.
  static const std::filesystem::path opus = [] {
    std::filesystem::path p = dir / "song-opus.mkv";
    const std::string cmd = "ffmpeg -nostdin -v error -y -i '" + mkv.string() + "' -c:v copy -c:a libopus '" +
                            p.string() + "'";
    if (std::system(cmd.c_str()) != 0) std::abort();
    return p;
  }();
  const std::string k(kind);
  return k == "mkv" ? mkv : k == "opus-mkv" ? opus : mp4;
}

void report_size(benchmark::State& state, const std::filesystem::path& p) {
  state.counters["MB"] = static_cast<double>(std::filesystem::file_size(p)) / 1e6;
}

void BM_OpenVideoSongFromFile(benchmark::State& state, const char* kind) {
  const std::filesystem::path& path = video(kind);
  int16_t first[4096];
  for (auto _ : state) {
    Result<KaraokeSource> song = open_karaoke_source(path);
    Result<std::unique_ptr<VideoAudioSource>> source = VideoAudioSource::open(*song);
    if (!source.ok()) state.SkipWithError(source.error().c_str());
    benchmark::DoNotOptimize((*source)->read(first, 4096));
  }
  report_size(state, path);
}
BENCHMARK_CAPTURE(BM_OpenVideoSongFromFile, mkv, "mkv")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpenVideoSongFromFile, mp4, "mp4")->Unit(benchmark::kMillisecond);

void BM_OpenVideoSongReadWholeFirst(benchmark::State& state, const char* kind) {
  const std::filesystem::path& path = video(kind);
  int16_t first[4096];
  for (auto _ : state) {
    Result<std::vector<uint8_t>> bytes = read_file_limited(path, UINT64_MAX - 1);
    auto shared = std::make_shared<const std::vector<uint8_t>>(std::move(*bytes));
    Result<std::unique_ptr<VideoAudioSource>> source = VideoAudioSource::open(shared, kind);
    if (!source.ok()) state.SkipWithError(source.error().c_str());
    benchmark::DoNotOptimize((*source)->read(first, 4096));
  }
  report_size(state, path);
}
BENCHMARK_CAPTURE(BM_OpenVideoSongReadWholeFirst, mkv, "mkv")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpenVideoSongReadWholeFirst, mp4, "mp4")->Unit(benchmark::kMillisecond);

void BM_DecodeWholeAudioTrack(benchmark::State& state, const char* kind) {
  const std::filesystem::path& path = video(kind);
  std::vector<int16_t> buffer(16384);
  uint64_t samples = 0;
  for (auto _ : state) {
    Result<KaraokeSource> song = open_karaoke_source(path);
    Result<std::unique_ptr<VideoAudioSource>> source = VideoAudioSource::open(*song);
    samples = 0;
    size_t n;
    while ((n = (*source)->read(buffer.data(), buffer.size())) > 0) samples += n;
  }
  // Seconds of sound decoded per second of work.
  state.counters["realtime_x"] =
      benchmark::Counter(static_cast<double>(samples) / (2 * 44100.0), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK_CAPTURE(BM_DecodeWholeAudioTrack, mkv, "mkv")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DecodeWholeAudioTrack, mp4, "mp4")->Unit(benchmark::kMillisecond);

// A seek rebuilds the player and skips to the position: 90 s into the song, by seeking in
// the container; its peer decodes everything up to there.
void BM_SkipNinetySeconds(benchmark::State& state, const char* kind) {
  const std::filesystem::path& path = video(kind);
  for (auto _ : state) {
    Result<KaraokeSource> song = open_karaoke_source(path);
    Result<std::unique_ptr<VideoAudioSource>> source = VideoAudioSource::open(*song);
    benchmark::DoNotOptimize((*source)->skip(90ull * (*source)->sample_rate() * 2));
  }
}
BENCHMARK_CAPTURE(BM_SkipNinetySeconds, mkv, "mkv")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SkipNinetySeconds, mp4, "mp4")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SkipNinetySeconds, opus_mkv, "opus-mkv")->Unit(benchmark::kMillisecond);

void BM_SkipNinetySecondsByDecodingPeer(benchmark::State& state, const char* kind) {
  const std::filesystem::path& path = video(kind);
  std::vector<int16_t> discard(16384);
  for (auto _ : state) {
    Result<KaraokeSource> song = open_karaoke_source(path);
    Result<std::unique_ptr<VideoAudioSource>> source = VideoAudioSource::open(*song);
    for (uint64_t left = 90ull * (*source)->sample_rate() * 2; left > 0;) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(left, discard.size()));
      const size_t got = (*source)->read(discard.data(), want);
      left -= got;
      if (got < want) break;
    }
  }
}
BENCHMARK_CAPTURE(BM_SkipNinetySecondsByDecodingPeer, mkv, "mkv")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SkipNinetySecondsByDecodingPeer, mp4, "mp4")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SkipNinetySecondsByDecodingPeer, opus_mkv, "opus-mkv")->Unit(benchmark::kMillisecond);

}  // namespace
