// Opening an MP3 song that lies in one folder with many others, as karaoke libraries often
// do: the song's graphics and stems are looked for by name, case-insensitively, in that
// folder. The argument is how many files the folder holds; the song has its .cdg, in
// another case than the MP3's, and no stems, so every stem name is looked for in vain.
// The peer is one plain listing of the same folder, which any case-insensitive lookup on a
// case-sensitive file system needs at least once.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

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

// Dates the folder's last change `seconds_ago`: a library folder filled long ago, or one a
// file was just copied into.
void date_folder(const std::filesystem::path& folder, time_t seconds_ago) {
  const timespec times[2] = {{::time(nullptr) - seconds_ago, 0}, {::time(nullptr) - seconds_ago, 0}};
  ::utimensat(AT_FDCWD, folder.c_str(), times, 0);
}

void BM_ListFolderPeer(benchmark::State& state) {
  const std::filesystem::path folder = song_in_folder_of(static_cast<int>(state.range(0))).parent_path();
  for (auto _ : state) {
    DIR* dir = ::opendir(folder.c_str());
    size_t names = 0;
    while (const dirent* entry = ::readdir(dir)) names += entry->d_name[0] != '.';
    ::closedir(dir);
    benchmark::DoNotOptimize(names);
  }
}
BENCHMARK(BM_ListFolderPeer)->Arg(100)->Arg(30000)->Unit(benchmark::kMillisecond);

void BM_OpenMp3SongInAFolder(benchmark::State& state) {
  const std::filesystem::path song = song_in_folder_of(static_cast<int>(state.range(0)));
  date_folder(song.parent_path(), 3600);
  for (auto _ : state) {
    auto opened = open_karaoke_source(song);
    if (!opened.ok() || !opened->cdg) state.SkipWithError("the song did not open with its graphics");
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_OpenMp3SongInAFolder)->Arg(100)->Arg(30000)->Unit(benchmark::kMillisecond);

// The same, in a folder changed a moment before each open, which is listed afresh.
void BM_OpenMp3SongInAFolderJustChanged(benchmark::State& state) {
  const std::filesystem::path song = song_in_folder_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    date_folder(song.parent_path(), 0);
    state.ResumeTiming();
    auto opened = open_karaoke_source(song);
    if (!opened.ok() || !opened->cdg) state.SkipWithError("the song did not open with its graphics");
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_OpenMp3SongInAFolderJustChanged)->Arg(100)->Arg(30000)->Unit(benchmark::kMillisecond);

}  // namespace
