/*
 * Skips by decoding into a throwaway buffer, at most 16384 samples a round; a short read ends the
 * loop, so the count returned can be lower than asked.
 */
#include "audio-engine/sample_source.hpp"

#include <algorithm>
#include <array>

namespace tunevane::audio {

std::uint64_t DecodedSource::skip(std::uint64_t count) {
  std::array<std::int16_t, 16384> discard;
  std::uint64_t done = 0;
  while (done < count) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(count - done, discard.size()));
    const std::size_t got = read(discard.data(), want);
    done += got;
    if (got < want) break;
  }
  return done;
}

}  // namespace tunevane::audio
