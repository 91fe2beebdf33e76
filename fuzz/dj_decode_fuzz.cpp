// A break track is any file in the DJ's folders: the first byte picks the extension its
// name ends in (the probe's hint), the rest is the file, decoded whole into a deck's
// buffer as a load, a link or an identification decodes it, under a budget that keeps a
// file that claims hours small. Any crash, leak or sanitizer report is a finding; so is a
// track without a rate, an odd number of samples for its stereo frames, a sample that is
// not finite, and one longer than a deck takes.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "dj-engine/source.hpp"
#include "scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tunevane::dj;
using tunevane::fuzzing::finding;

constexpr const char* kNames[] = {"track.mp3", "track.wav", "track.flac", "track.ogg",
                                  "track.m4a", "track.aiff", "track", ".mp3"};
constexpr size_t kBudgetBytes = size_t{256} << 20;

const fs::path& folder() {
  static const tunevane::fuzzing::ScratchDir dir("dj-decode");
  return dir.path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const fs::path file = folder() / kNames[data[0] % std::size(kNames)];
  tunevane::fuzzing::write_file(file, bytes);
  auto decoded = decode_track(file.string(), kBudgetBytes);
  std::error_code ec;
  fs::remove(file, ec);
  if (auto* failed = std::get_if<SourceError>(&decoded)) {
    if (failed->text().empty()) finding("a refusal without a reason", bytes);
    return 0;
  }
  const DecodedTrack& track = *std::get<std::shared_ptr<DecodedTrack>>(decoded);
  if (track.sample_rate == 0) finding("a track without a rate", bytes);
  if (track.samples.empty() || track.samples.size() % 2 != 0) finding("a track that is not whole stereo frames", bytes);
  for (float s : track.samples)
    if (!std::isfinite(s)) finding("a sample that is not finite", bytes);
  if (track.samples.size() / 2 > uint64_t{kMaxTrackMinutes} * 60 * track.sample_rate)
    finding("a track longer than a deck takes", bytes);
  return 0;
}
