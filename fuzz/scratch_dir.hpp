// A folder of a fuzz target's own, made once per process in /dev/shm where there is one
// (the fuzzer writes into it thousands of times a second) and removed when the process
// ends, with the helpers the targets share to fill it. A set-up that fails aborts:
// nothing can be fuzzed then.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace tunevane::fuzzing {

[[noreturn]] inline void finding(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s:\n%.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

class ScratchDir {
 public:
  explicit ScratchDir(std::string_view target) {
    std::error_code ec;
    const std::filesystem::path shm = "/dev/shm";
    path_ = (std::filesystem::is_directory(shm, ec) ? shm : std::filesystem::temp_directory_path()) /
            ("tunevane-" + std::string(target) + "-fuzz-" + std::to_string(::getpid()));
    std::filesystem::remove_all(path_, ec);
    std::filesystem::create_directories(path_, ec);
    if (ec) finding("cannot make the scratch folder", path_.native());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Empties the folder, keeping the folder itself.
inline void clear_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) std::filesystem::remove_all(entry.path(), ec);
}

inline void write_file(const std::filesystem::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) finding("cannot write", file.native());
}

}  // namespace tunevane::fuzzing
