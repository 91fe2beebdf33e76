// Song sound comes from files the host was handed: the general decoder reads MP3 (and
// whatever FFmpeg recognises) from memory, the video decoder MP4, MKV and AVI from memory
// or from the open file. The first byte picks the reader and how far to skip, the rest is
// the file. Opening either fails with a reason or gives a source that keeps the reading
// contract: a fixed format of at least one channel and one hertz, short reads only at the
// end and nothing after, before and after a far skip (a seek in the container).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "audio-engine/karaoke_source.hpp"
#include "audio-engine/video_audio_source.hpp"
#include "memory_decoder.hpp"

namespace {

namespace fs = std::filesystem;
using tunevane::audio::DecodedSource;

// Enough to cross several packets and a format change; a fuzzed header may announce hours.
constexpr size_t kMaxSamples = 1 << 16;
constexpr size_t kBlock = 4096;
constexpr const char* kVideoExts[] = {"mp4", "mkv", "avi"};

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

const fs::path& scratch() {
  static const fs::path path = [] {
    std::error_code ec;
    const fs::path shm = "/dev/shm";
    return (fs::is_directory(shm, ec) ? shm : fs::temp_directory_path()) /
           ("tunevane-media-fuzz-" + std::to_string(::getpid()));
  }();
  return path;
}

// Reads up to `limit` samples in blocks, holding the source to its contract.
void read_some(DecodedSource& source, size_t limit) {
  if (source.channels() < 1 || source.sample_rate() < 1) finding("a source has no channel or no rate");
  const uint16_t channels = source.channels();
  const uint32_t rate = source.sample_rate();
  std::vector<int16_t> block(kBlock);
  size_t total = 0;
  bool ended = false;
  while (total < limit) {
    const size_t got = source.read(block.data(), block.size());
    if (got > block.size()) finding("a read wrote more than it was given room for");
    if (ended && got != 0) finding("a source gave samples after it ended");
    if (got < block.size()) ended = true;
    if (ended && got == 0) break;
    total += got;
  }
  if (source.channels() != channels || source.sample_rate() != rate) finding("a source changed its format");
}

void exercise(DecodedSource& source, uint64_t far) {
  read_some(source, kMaxSamples / 2);
  (void)source.skip(far);
  read_some(source, kMaxSamples / 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const unsigned mode = data[0] % 7;
  // From a few samples to minutes in, so the skip decodes on or seeks in the container.
  const uint64_t far = uint64_t{data[1]} * data[1] * 4096;
  auto bytes = std::make_shared<const std::vector<uint8_t>>(data + 2, data + size);

  if (mode == 0) {
    auto source = tunevane::audio::detail::open_memory_decoder(bytes);
    if (source.ok()) exercise(**source, far);
    return 0;
  }
  const char* ext = kVideoExts[(mode - 1) % 3];
  if (mode <= 3) {
    auto source = tunevane::audio::VideoAudioSource::open(bytes, ext);
    if (source.ok()) exercise(**source, far);
    return 0;
  }
  // The file kind: read by position from the disk, as a video song plays.
  const fs::path path = scratch().string() + "." + ext;
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(bytes->data(), 1, bytes->size(), f);
    std::fclose(f);
  } else {
    finding("cannot write the scratch file");
  }
  {
    auto file = tunevane::audio::VideoFile::open(path);
    if (file.ok()) {
      auto source = tunevane::audio::VideoAudioSource::open(*file, ext);
      if (source.ok()) exercise(**source, far);
    }
  }
  std::error_code ec;
  fs::remove(path, ec);
  return 0;
}
