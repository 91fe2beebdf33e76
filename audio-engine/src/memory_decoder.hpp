// The general decoder: any audio file held in memory (MP3 above all, and whatever else
// FFmpeg recognises by content) as interleaved signed 16-bit samples. Opened on the
// assembling thread; read() then runs on the thread that pulls the chain.
#pragma once

#include <memory>

#include "audio-engine/karaoke_source.hpp"
#include "audio-engine/sample_source.hpp"
#include "common/result.hpp"

namespace tunevane::audio::detail {

// Errors, carried as Playback: "Unrecognized format", "No streams", or FFmpeg's message.
Result<std::unique_ptr<DecodedSource>> open_memory_decoder(SharedBytes bytes);

}  // namespace tunevane::audio::detail
