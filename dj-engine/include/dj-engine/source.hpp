// Decodes a whole audio file into a DecodedTrack (interleaved stereo f32 at the file's
// own rate) for a deck to hold. Blocking; any host thread, never the audio thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <variant>

#include "dj-engine/engine_types.hpp"

namespace tunevane::dj {

inline constexpr unsigned kMaxTrackMinutes = 20;

struct SourceError {
  enum class Kind { Io, Unsupported, Decode, TooLong } kind;
  std::string detail;

  std::string text() const;
};

inline constexpr std::size_t kNoDecodeBudget = static_cast<std::size_t>(-1);

// The track, or why it could not be decoded. Samples that are not finite are bridged
// from their good neighbours in the same channel, so they make no step. The
// samples are decoded straight into the buffer the deck keeps; a buffer larger than
// `budget_bytes`, like one the system cannot give, fails as "decode failed: out of memory".
std::variant<std::shared_ptr<DecodedTrack>, SourceError> decode_track(const std::string& path,
                                                                      std::size_t budget_bytes = kNoDecodeBudget);

}  // namespace tunevane::dj
