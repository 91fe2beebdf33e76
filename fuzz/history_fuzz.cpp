// libFuzzer target for the history importers: the first byte picks the name a host's file
// has (its extension steers the kind), the rest is the file, read as the import command
// reads one (SQLite databases, Regular Singers JSON, delimited text in any encoding) and as
// one singer's file in a folder of singer files. The date forms a history is read in are
// fed the text's lines too. Any crash, sanitizer report or hang is a finding; so is a
// folder row without a singer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "host-app/history/history_import.hpp"
#include "scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tunevane::app::history;
namespace fuzzing = tunevane::fuzzing;

constexpr std::string_view kNames[] = {"history.csv", "history.txt", "history.tsv", "regulars.json",
                                       "history.db",  "history.sqlite", "export.tps", "history"};
constexpr std::string_view kSinger = "Fuzz Singer";

// The target's folder, with a folder of singer files in it.
const fs::path& scratch() {
  static const fuzzing::ScratchDir dir("history");
  static const fs::path base = [] {
    fs::create_directories(dir / "singers");
    return dir.path();
  }();
  return base;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view name = kNames[data[0] % std::size(kNames)];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const fs::path& base = scratch();

  const fs::path file = base / name;
  fuzzing::write_file(file, bytes);
  (void)read_history_file(file.string());
  std::error_code ec;
  fs::remove(file, ec);

  const fs::path singer_file = base / "singers" / (std::string(kSinger) + ".txt");
  fuzzing::write_file(singer_file, bytes);
  if (auto folder = read_history_folder((base / "singers").string()); folder.ok()) {
    for (const ImportedPerformance& row : folder->rows) {
      if (row.singer.empty()) {
        std::fprintf(stderr, "a folder row has no singer\n");
        std::abort();
      }
    }
  }
  fs::remove(singer_file, ec);

  const std::string text = decode_history_text(bytes);
  for (std::string_view line : split_history_lines(text)) (void)normalize_lastplay(line);
  return 0;
}
