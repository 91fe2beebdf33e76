// The library scan against its floor: `find` walking the same tree (the walk) plus
// SQLite's own fastest load of the same rows into the same schema (one transaction, the
// rows into the bare table through one prepared insert, then the catalog's indexes and
// the full-text rebuild, the same journal mode, timed to the connection's close as the
// scan is). Also the rescan of an unchanged tree, which must find nothing to write,
// against the walk alone; and the cold scan as the host
// meets it, the `scan_library_cmd` command through `tunevane-harness` on a mixed tree of
// zips, MP3 + CD+G pairs, lone MP3s and videos, beside the in-process scan and the same
// floor. Each scan follows a `find` of its own and the figures are medians. The page cache cannot be dropped here (that
// needs root and would disturb the other work on the machine): every figure is warm.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <vector>

#include "catalog/library_scan.hpp"
#include "catalog/schema.hpp"
#include "catalog/sqlite.hpp"
#include "common/log.hpp"
#include "common/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tunevane::TempDir;
using namespace tunevane::catalog;

constexpr int kSongsPerFolder = 100;

void touch(const fs::path& path, size_t size) {
  std::ofstream out(path, std::ios::binary);
  if (size) out << std::string(size, 'x');
}

// `songs` song files in folders of 100: zips, MP3s with and without CD+G files, videos.
std::unique_ptr<TempDir> make_library(int songs) {
  auto d = std::make_unique<TempDir>("tunevane-bench-library");
  for (int f = 0; f < songs / kSongsPerFolder; ++f) {
    fs::path folder = d->path() / fmt::format("Genre {}", f % 20) / fmt::format("Disc SC{:04}", f);
    fs::create_directories(folder);
    for (int s = 0; s < kSongsPerFolder; ++s) {
      std::string stem = fmt::format("SC{:04}-{:02} - Artist {} - Title {} {}", f, s, (f * 7 + s) % 3000, s, f);
      switch (s % 10) {
        case 0: case 1: case 2: case 3: touch(folder / (stem + ".zip"), s); break;
        case 4: case 5: case 6: touch(folder / (stem + ".mp3"), s); touch(folder / (stem + ".cdg"), s); break;
        case 7: case 8: touch(folder / (stem + ".mp3"), s); break;
        default: touch(folder / (stem + ".mp4"), s); break;
      }
    }
  }
  return d;
}

const TempDir& library() {
  static const std::unique_ptr<TempDir> dir = make_library(100000);
  return *dir;
}

ScanCallbacks quiet() {
  ScanCallbacks cb;
  cb.diagnostic = [](std::string_view) {};
  return cb;
}

void BM_WalkAndStatTree(benchmark::State& state) {
  const fs::path root = library().path();
  for (auto _ : state) {
    size_t files = 0;
    uint64_t bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      struct stat st;
      if (::lstat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        ++files;
        bytes += static_cast<uint64_t>(st.st_size);
      }
    }
    benchmark::DoNotOptimize(bytes);
    state.counters["files"] = static_cast<double>(files);
  }
}
BENCHMARK(BM_WalkAndStatTree)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ColdScan(benchmark::State& state) {
  const std::string root = library().path().string();
  for (auto _ : state) {
    state.PauseTiming();
    TempDir db;
    std::string path = (db / "karaoke_catalog.db").string();
    state.ResumeTiming();
    auto outcome = scan_library(path, root, quiet());
    if (!outcome.ok()) state.SkipWithError(outcome.error().c_str());
    else state.counters["songs"] = static_cast<double>(outcome->songs_imported);
  }
}
BENCHMARK(BM_ColdScan)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_NoChangeRescan(benchmark::State& state) {
  const std::string root = library().path().string();
  TempDir db;
  std::string path = (db / "karaoke_catalog.db").string();
  if (!scan_library(path, root, quiet()).ok()) state.SkipWithError("first scan failed");
  for (auto _ : state) {
    auto outcome = scan_library(path, root, quiet());
    if (!outcome.ok() || outcome->songs_imported != 0) state.SkipWithError("rescan wrote songs");
  }
}
BENCHMARK(BM_NoChangeRescan)->Unit(benchmark::kMillisecond)->Iterations(3);

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The `songs` rows of a catalog, every column as SQLite holds it.
class SongRows {
 public:
  explicit SongRows(const std::string& db_path) {
    auto conn = std::move(Connection::open(db_path)).value();
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(conn.handle(), "SELECT * FROM songs ORDER BY id", -1, &stmt, nullptr);
    columns_ = sqlite3_column_count(stmt);
    for (int c = 0; c < columns_; ++c) names_.emplace_back(sqlite3_column_name(stmt, c));
    while (sqlite3_step(stmt) == SQLITE_ROW)
      for (int c = 0; c < columns_; ++c) values_.push_back(sqlite3_value_dup(sqlite3_column_value(stmt, c)));
    sqlite3_finalize(stmt);
  }
  ~SongRows() {
    for (sqlite3_value* v : values_) sqlite3_value_free(v);
  }
  SongRows(const SongRows&) = delete;
  SongRows& operator=(const SongRows&) = delete;

  std::string insert_sql() const {
    std::string cols, marks;
    for (const auto& name : names_) {
      cols += (cols.empty() ? "\"" : ", \"") + name + "\"";
      marks += marks.empty() ? "?" : ", ?";
    }
    return "INSERT INTO songs (" + cols + ") VALUES (" + marks + ")";
  }
  size_t rows() const { return columns_ ? values_.size() / static_cast<size_t>(columns_) : 0; }
  void bind_row(sqlite3_stmt* stmt, size_t row) const {
    for (int c = 0; c < columns_; ++c) sqlite3_bind_value(stmt, c + 1, values_[row * static_cast<size_t>(columns_) + static_cast<size_t>(c)]);
  }

 private:
  int columns_ = 0;
  std::vector<std::string> names_;
  std::vector<sqlite3_value*> values_;
};

// SQLite's fastest load of `rows` into a new catalog made by the catalog's own schema
// step (so the same journal mode and settings): its triggers and the indexes of `songs`
// are taken off first, untimed, as a bare table; then, timed, in one transaction: the
// rows through one prepared insert, the indexes made again and the full-text rebuild,
// and the connection's close, as the scan's timing ends with the close of its own (the
// last connection on the file folds the write-ahead log into it and removes it).
// Seconds.
double fastest_load_seconds(const SongRows& rows) {
  TempDir dir;
  auto conn = std::move(Connection::open((dir / "karaoke_catalog.db").string())).value();
  if (!init_catalog_schema(conn).ok()) std::abort();
  std::vector<std::string> indexes;
  {
    auto stmt = std::move(conn.prepare("SELECT name, sql FROM sqlite_master WHERE type = 'index' AND tbl_name = 'songs' "
                                       "AND sql IS NOT NULL ORDER BY rowid"))
                    .value();
    std::vector<std::string> names;
    while (*stmt.step()) {
      names.push_back(stmt.column_text(0));
      indexes.push_back(stmt.column_text(1));
    }
    for (const auto& name : names) (void)conn.exec("DROP INDEX \"" + name + "\";");
  }
  (void)conn.exec("DROP TRIGGER songs_ai; DROP TRIGGER songs_ad; DROP TRIGGER songs_au;");
  const auto start = std::chrono::steady_clock::now();
  (void)conn.exec("BEGIN IMMEDIATE;");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(conn.handle(), rows.insert_sql().c_str(), -1, &insert, nullptr);
  for (size_t r = 0; r < rows.rows(); ++r) {
    rows.bind_row(insert, r);
    if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  for (const auto& sql : indexes) (void)conn.exec(sql + ";");
  (void)conn.exec("INSERT INTO songs_fts(songs_fts) VALUES('rebuild');");
  (void)conn.exec("COMMIT;");
  { const Connection closing = std::move(conn); }
  return seconds_since(start);
}

double load_average() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

// The mixed tree of `songs` songs, made once per size.
std::string library_of(int64_t songs) {
  static std::map<int64_t, std::unique_ptr<TempDir>> libraries;
  auto& lib = libraries[songs];
  if (!lib) lib = make_library(static_cast<int>(songs));
  return lib->path().string();
}

// A `find` walking the tree and printing each file's size and path: the walk of the floor.
double find_walk_seconds(benchmark::State& state, const std::string& root) {
  const std::string find = fmt::format("find '{}' -type f -printf '%s %p\\n' > /dev/null", root);
  const auto start = std::chrono::steady_clock::now();
  if (std::system(find.c_str()) != 0) state.SkipWithError("find failed");
  return seconds_since(start);
}

// Names the floor beside the figures (its walk, its load and their sum) and returns it.
double report_floor(benchmark::State& state, const std::vector<double>& walks, const std::vector<double>& loads) {
  const double floor = median(walks) + median(loads);
  state.counters["find_ms"] = median(walks) * 1e3;
  state.counters["load_ms"] = median(loads) * 1e3;
  state.counters["floor_ms"] = floor * 1e3;
  return floor;
}

// The scan beside its floor in the same run: each scan right after a `find` walking the
// same tree and printing each file's size and path; the floor's load of the scan's rows
// after the rescan. Medians of the rounds.
void BM_ScanAgainstFind(benchmark::State& state) {
  const std::string root = library_of(state.range(0));
  auto walk = [&] { return find_walk_seconds(state, root); };
  std::vector<double> cold_walks, colds, rescan_walks, rescans, loads;
  for (auto _ : state) {
    TempDir db;
    const std::string path = (db / "karaoke_catalog.db").string();
    cold_walks.push_back(walk());
    auto start = std::chrono::steady_clock::now();
    auto cold = scan_library(path, root, quiet());
    colds.push_back(seconds_since(start));
    rescan_walks.push_back(walk());
    start = std::chrono::steady_clock::now();
    auto again = scan_library(path, root, quiet());
    rescans.push_back(seconds_since(start));
    if (!cold.ok() || !again.ok() || again->songs_imported != 0) state.SkipWithError("scan failed");
    const SongRows rows(path);
    loads.push_back(fastest_load_seconds(rows));
  }
  const double floor = report_floor(state, cold_walks, loads);
  state.counters["cold_ms"] = median(colds) * 1e3;
  state.counters["cold_vs_floor"] = median(colds) / floor;
  state.counters["rescan_ms"] = median(rescans) * 1e3;
  state.counters["rescan_find_ms"] = median(rescan_walks) * 1e3;
  state.counters["rescan_vs_find"] = median(rescans) / median(rescan_walks);
  state.counters["load_average"] = load_average();
}
BENCHMARK(BM_ScanAgainstFind)->Arg(30000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

// The harness beside this program in the build tree (bench/ and host-app/ are siblings).
fs::path harness_program() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return self.parent_path().parent_path() / "host-app" / "tunevane-harness";
}

struct HarnessTimes {
  double command = 0;  // from sending the scan to its answer, the harness started and ready
  double process = 0;  // from spawning the harness to its exit after the answer
  bool ok = false;
};

// A fresh data folder, the harness started on it, one cheap call to know it is ready,
// then the scan; end of input ends it.
HarnessTimes harness_cold_scan(const fs::path& harness, const std::string& root) {
  HarnessTimes times;
  TempDir data;
  int to_child[2], from_child[2];
  if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return times;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) posix_spawn_file_actions_addclose(&actions, fd);
  const std::string program = harness.string(), dir = data.path().string();
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--data-dir"), const_cast<char*>(dir.c_str()),
                  const_cast<char*>("--memory-secrets"), nullptr};
  const auto spawned = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (rc != 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    return times;
  }
  FILE* in = ::fdopen(to_child[1], "w");
  FILE* out = ::fdopen(from_child[0], "r");
  auto answer_to = [&](int id) {
    const std::string mark = fmt::format("{{\"id\":{},", id);
    char* line = nullptr;
    size_t cap = 0;
    bool ok = false;
    while (::getline(&line, &cap, out) > 0) {
      if (std::string_view(line).starts_with(mark)) {
        ok = std::string_view(line).find("\"ok\"") != std::string_view::npos;
        break;
      }
    }
    std::free(line);
    return ok;
  };
  std::fputs("{\"id\":1,\"cmd\":\"get_library_watcher_status\",\"args\":{}}\n", in);
  std::fflush(in);
  bool ok = answer_to(1);
  const auto sent = std::chrono::steady_clock::now();
  std::fputs(fmt::format("{{\"id\":2,\"cmd\":\"scan_library_cmd\",\"args\":{{\"libraryPath\":\"{}\"}}}}\n", root).c_str(),
             in);
  std::fflush(in);
  ok = answer_to(2) && ok;
  times.command = seconds_since(sent);
  std::fclose(in);
  for (char buffer[4096]; std::fread(buffer, 1, sizeof buffer, out) > 0;) {
  }
  std::fclose(out);
  int status = 0;
  ::waitpid(pid, &status, 0);
  times.process = seconds_since(spawned);
  times.ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return times;
}

// The cold scan as the host meets it: `scan_library_cmd` through the harness, beside
// the in-process scan and the floor (a `find` walk of the tree plus SQLite's fastest load
// of the same rows), rounds interleaved, each scan after a `find` of its own; medians.
// The goal: the harness's command at most 1.15 times the floor ("harness_vs_floor").
void BM_HarnessColdScanAgainstFloor(benchmark::State& state) {
  const std::string root = library_of(state.range(0));
  const fs::path harness = harness_program();
  if (!fs::exists(harness)) {
    state.SkipWithError("tunevane-harness is not built beside the benchmarks");
    return;
  }
  auto walk = [&] { return find_walk_seconds(state, root); };
  std::vector<double> walks, commands, processes, inprocess, loads;
  for (auto _ : state) {
    walks.push_back(walk());
    const HarnessTimes through = harness_cold_scan(harness, root);
    if (!through.ok) state.SkipWithError("the harness's scan failed");
    commands.push_back(through.command);
    processes.push_back(through.process);
    (void)walk();
    TempDir db;
    const std::string path = (db / "karaoke_catalog.db").string();
    const auto start = std::chrono::steady_clock::now();
    if (!scan_library(path, root, quiet()).ok()) state.SkipWithError("scan failed");
    inprocess.push_back(seconds_since(start));
    const SongRows rows(path);
    loads.push_back(fastest_load_seconds(rows));
  }
  const double floor = report_floor(state, walks, loads);
  state.counters["harness_ms"] = median(commands) * 1e3;
  state.counters["harness_process_ms"] = median(processes) * 1e3;
  state.counters["inprocess_ms"] = median(inprocess) * 1e3;
  state.counters["harness_vs_floor"] = median(commands) / floor;
  state.counters["inprocess_vs_floor"] = median(inprocess) / floor;
  state.counters["load_average"] = load_average();
}
BENCHMARK(BM_HarnessColdScanAgainstFloor)->Arg(30000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
