// Opening an MP3 song that lies in one folder with many others, as karaoke libraries often
// do: the song's graphics and stems are looked for by name, case-insensitively, in that
// folder. The argument is how many files the folder holds; the song has its .cdg, in
// another case than the MP3's, and no stems, so every stem name is looked for in vain.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "audio-engine/karaoke_source.hpp"
#include "common/temp_dir.hpp"

namespace {

using namespace tunevane;
using namespace tunevane::audio;

std::filesystem::path song_in_folder_of(int files) {
  static std::map<int, std::unique_ptr<TempDir>> folders;
  std::unique_ptr<TempDir>& dir = folders[files];
  const std::string name = "Queen - Bohemian Rhapsody.mp3";
  if (!dir) {
    dir = std::make_unique<TempDir>("tunevane-open-bench");
    for (int i = 0; i < files; ++i) {
      std::ofstream(*dir / ("Artist " + std::to_string(i) + " - Title \u00dcn\u00efcode " + std::to_string(i) + ".cdg"));
    }
    std::ofstream(*dir / name, std::ios::binary) << std::string(4 * 1024 * 1024, '\xff');
    std::ofstream(*dir / "QUEEN - BOHEMIAN RHAPSODY.CDG", std::ios::binary) << std::string(24 * 300 * 240, '\0');
  }
  return *dir / name;
}

void BM_OpenMp3SongInAFolder(benchmark::State& state) {
  const std::filesystem::path song = song_in_folder_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto opened = open_karaoke_source(song);
    if (!opened.ok() || !opened->cdg) state.SkipWithError("the song did not open with its graphics");
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_OpenMp3SongInAFolder)->Arg(100)->Arg(30000)->Unit(benchmark::kMillisecond);

}  // namespace
