// Decodes a whole audio file into a DecodedTrack (interleaved stereo f32 at the file's
// own rate) for a deck to hold, or analyses one as it decodes for the DJ library.
// Blocking; any host thread, never the audio thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <variant>

#include "dj-engine/analysis/track_analysis.hpp"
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

// The analysis of a file, or why it could not be decoded (the texts of `decode_track`):
// a second thread analyses the blocks as they are decoded, and no whole track is kept.
// The figures are those of `analyze_track` over `decode_track`'s samples (a track with
// samples that are not finite is decoded again whole for their bridging).
std::variant<TrackAnalysisResult, SourceError> analyze_file(const std::string& path);

}  // namespace tunevane::dj
