// The window-state file is read at every start and may have been edited or cut short.
// Whatever it holds is refused or read as states whose own file reads back the same; the
// start's loader sets a file it cannot read aside under a new name and never loses it.
// Any crash, sanitizer report, broken round trip or lost file is a finding.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

#include "shell/window_state.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tunevane::shell;

[[noreturn]] void finding(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s:\n%.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

struct Scratch {
  fs::path dir;
  Scratch() {
    std::error_code ec;
    const fs::path shm = "/dev/shm";
    dir = (fs::is_directory(shm, ec) ? shm : fs::temp_directory_path()) /
          ("tunevane-window-state-fuzz-" + std::to_string(::getpid()));
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const fs::path& scratch() {
  static const Scratch s;
  return s.dir;
}

// The bytes of every file in the folder but `skip`, joined.
std::string others(const fs::path& dir, const fs::path& skip) {
  std::string all;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path() == skip) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto states = parse_window_states(text);
  if (states.ok()) {
    const std::string written = write_window_states(*states);
    auto again = parse_window_states(written);
    if (!again.ok() || *again != *states) finding("the written states do not read back", written);
  }

  const fs::path& dir = scratch();
  const fs::path file = dir / ".window-state.json";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  const WindowStates loaded = load_window_states(file);
  if (states.ok() && loaded != *states) finding("the loader reads the file otherwise", text);
  if (!states.ok() && others(dir, file) != text) finding("a file the loader refused was not kept aside", text);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir)) fs::remove(entry.path(), ec);
  return 0;
}
