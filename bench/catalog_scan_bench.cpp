// The library scan against its floor: `find` walking the same tree (the walk) plus
// SQLite's own fastest load of the same rows into the same schema (one transaction, the
// rows into the bare table through one prepared insert, then the catalog's indexes and
// the full-text rebuild, the same journal mode). Also the rescan of an unchanged tree,
// which must find nothing to write, against the walk alone. Each scan follows a `find`
// of its own and the figures are medians. The page cache cannot be dropped here (that
// needs root and would disturb the other work on the machine): every figure is warm.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sqlite3.h>

#include <algorithm>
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
// rows through one prepared insert, the indexes made again and the full-text rebuild.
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
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double load_average() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

// The scan beside its floor in the same run: each scan right after a `find` walking the
// same tree and printing each file's size and path; the floor's load of the scan's rows
// after the rescan. Medians of the rounds.
void BM_ScanAgainstFind(benchmark::State& state) {
  static std::map<int64_t, std::unique_ptr<TempDir>> libraries;
  auto& lib = libraries[state.range(0)];
  if (!lib) lib = make_library(static_cast<int>(state.range(0)));
  const std::string root = lib->path().string();
  const std::string find = fmt::format("find '{}' -type f -printf '%s %p\\n' > /dev/null", root);
  auto walk = [&] {
    auto start = std::chrono::steady_clock::now();
    if (std::system(find.c_str()) != 0) state.SkipWithError("find failed");
    return seconds_since(start);
  };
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
  const double floor = median(cold_walks) + median(loads);
  state.counters["find_ms"] = median(cold_walks) * 1e3;
  state.counters["load_ms"] = median(loads) * 1e3;
  state.counters["floor_ms"] = floor * 1e3;
  state.counters["cold_ms"] = median(colds) * 1e3;
  state.counters["cold_vs_floor"] = median(colds) / floor;
  state.counters["rescan_ms"] = median(rescans) * 1e3;
  state.counters["rescan_find_ms"] = median(rescan_walks) * 1e3;
  state.counters["rescan_vs_find"] = median(rescans) / median(rescan_walks);
  state.counters["load_average"] = load_average();
}
BENCHMARK(BM_ScanAgainstFind)->Arg(30000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
