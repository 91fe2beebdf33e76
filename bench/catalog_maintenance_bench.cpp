// The library audit and the missing-files check on 30,000 songs, beside the floor set by
// the file system: `find -exec stat` over the same tree. Cold runs drop the page cache
// first when the machine allows it (label "dropped"), else only evict each file's data
// (label "evicted"), which leaves the folder and inode caches warm.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "catalog/library_maintenance.hpp"
#include "catalog/missing_files.hpp"
#include "catalog/schema.hpp"
#include "catalog/sqlite.hpp"
#include "common/temp_dir.hpp"
#include "common/zip_writer.hpp"

namespace {

namespace fs = std::filesystem;
using tunevane::TempDir;
using namespace tunevane::catalog;

constexpr int kFolders = 300;
constexpr int kSongsPerFolder = 100;

struct Library {
  std::unique_ptr<TempDir> dir;
  fs::path root;
  std::string db_path;
};

void write_file(const fs::path& p, size_t size) { std::ofstream(p, std::ios::binary) << std::string(size, 'x'); }

// 30,000 zip archives of an MP3 and a CD+G member, one in a hundred damaged, and a
// catalog of them in which one in a hundred files is gone.
const Library& library() {
  static const Library lib = [] {
    Library l;
    l.dir = std::make_unique<TempDir>("tunevane-bench-care");
    l.root = l.dir->path() / "Karaoke";
    l.db_path = (l.dir->path() / "karaoke_catalog.db").string();
    write_file(l.dir->path() / "s.mp3", 4000);
    write_file(l.dir->path() / "s.cdg", 7200);
    auto conn = open_catalog_db(l.db_path);
    (void)conn->exec("BEGIN");
    auto insert = conn->prepare("INSERT INTO songs (artist, title, filename, filepath) VALUES ('A', ?, ?, ?)");
    for (int f = 0; f < kFolders; ++f) {
      const std::string folder = fmt::format("Disc SC{:04}", f);
      fs::create_directories(l.root / folder);
      for (int s = 0; s < kSongsPerFolder; ++s) {
        const std::string name = fmt::format("SC{:04}-{:02} - Artist {} - Title {}.zip", f, s, f, s);
        const std::string rel = folder + "/" + name;
        insert->reset();
        insert->bind_all(name, name, rel);
        (void)insert->run();
        if (s == 99) continue;  // gone from disk
        if (s == 50) {
          write_file(l.root / rel, 100);  // not an archive
          continue;
        }
        int fd = ::open((l.root / rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        (void)tunevane::write_zip_members(
            fd, {{"song.mp3", l.dir->path() / "s.mp3"}, {"song.cdg", l.dir->path() / "s.cdg"}}, 0);
        ::close(fd);
      }
    }
    (void)conn->exec("COMMIT");
    return l;
  }();
  return lib;
}

void evict(const fs::path& root, benchmark::State& state) {
  ::sync();
  if (std::FILE* drop = std::fopen("/proc/sys/vm/drop_caches", "w")) {
    const bool dropped = std::fputs("3\n", drop) >= 0;
    if (std::fclose(drop) == 0 && dropped) {
      state.SetLabel("dropped");
      return;
    }
  }
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    int fd = ::open(entry.path().c_str(), O_RDONLY);
    if (fd < 0) continue;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
  state.SetLabel("evicted");
}

void BM_FindExecStat(benchmark::State& state) {
  const std::string command = fmt::format("find '{}' -type f -exec stat --format=%s {{}} + | wc -l", library().root.string());
  for (auto _ : state) {
    if (state.range(0)) {
      state.PauseTiming();
      evict(library().root, state);
      state.ResumeTiming();
    }
    std::FILE* pipe = ::popen(command.c_str(), "r");
    char out[64] = {};
    benchmark::DoNotOptimize(std::fgets(out, sizeof out, pipe));
    ::pclose(pipe);
    state.counters["files"] = std::atof(out);
  }
}
BENCHMARK(BM_FindExecStat)->ArgName("cold")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Audit(benchmark::State& state) {
  for (auto _ : state) {
    if (state.range(0)) {
      state.PauseTiming();
      evict(library().root, state);
      state.ResumeTiming();
    }
    auto issues = audit_library(library().root.string());
    state.counters["issues"] = issues.ok() ? static_cast<double>(issues->size()) : -1;
  }
}
BENCHMARK(BM_Audit)->ArgName("cold")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_MissingFiles(benchmark::State& state) {
  auto conn = Connection::open(library().db_path);
  const std::optional<std::string> root = library().root.string();
  for (auto _ : state) {
    if (state.range(0)) {
      state.PauseTiming();
      evict(library().root, state);
      state.ResumeTiming();
    }
    auto missing = get_missing_files(*conn, root);
    state.counters["missing"] = missing.ok() ? static_cast<double>(missing->size()) : -1;
  }
}
BENCHMARK(BM_MissingFiles)->ArgName("cold")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
