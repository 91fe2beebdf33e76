// The error of every audio-engine operation. Its text is what callers show or log.
#pragma once

#include <string>
#include <utility>

#include "common/result.hpp"

namespace tunevane::audio {

struct KaraokeAudioError {
  enum class Kind { Io, Playback, Cdg, PitchTempo, Zip };

  Kind kind = Kind::Playback;
  std::string detail;

  static KaraokeAudioError io(std::string d) { return {Kind::Io, std::move(d)}; }
  static KaraokeAudioError playback(std::string d) { return {Kind::Playback, std::move(d)}; }
  static KaraokeAudioError cdg(std::string d) { return {Kind::Cdg, std::move(d)}; }
  static KaraokeAudioError pitch_tempo(std::string d) { return {Kind::PitchTempo, std::move(d)}; }
  static KaraokeAudioError zip(std::string d) { return {Kind::Zip, std::move(d)}; }

  // "I/O error: {}", "Playback error: {}", "CDG error: {}", "Pitch/tempo error: {}", "ZIP error: {}".
  std::string text() const {
    switch (kind) {
      case Kind::Io: return "I/O error: " + detail;
      case Kind::Playback: return "Playback error: " + detail;
      case Kind::Cdg: return "CDG error: " + detail;
      case Kind::PitchTempo: return "Pitch/tempo error: " + detail;
      case Kind::Zip: return "ZIP error: " + detail;
    }
    return detail;
  }

  // The form every Result of the engine carries.
  operator Error() const { return Error{text()}; }  // NOLINT: converts at return sites
};

}  // namespace tunevane::audio
