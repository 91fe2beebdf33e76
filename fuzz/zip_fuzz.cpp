// A song zip is opened as the player opens it: any bytes either make a song or are
// refused with a reason. The bytes go to a file of this process's own, since the loader
// reads archives from the disk.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "audio-engine/karaoke_source.hpp"

namespace {

const std::filesystem::path& scratch() {
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("tunevane-zip-fuzz-" + std::to_string(::getpid()) + ".zip");
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::filesystem::path& path = scratch();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  (void)tunevane::audio::open_zip_karaoke_pair(path);
  std::filesystem::remove(path);
  return 0;
}
