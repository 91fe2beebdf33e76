/*
 * Turns engine errors and crossfader curves into text.
 */
#include "dj-engine/engine_types.hpp"

namespace tunevane::dj {

std::string engine_error_text(const EngineError& error) {
  switch (error.kind) {
    case EngineError::Kind::DeviceNotFound: return "output device not found: " + error.detail;
    case EngineError::Kind::StreamBuild: return "failed to build output stream: " + error.detail;
    case EngineError::Kind::RingFull: return "command ring full (engine overloaded or stalled)";
    // Falls to the final return, which also covers a kind outside the cases above.
    case EngineError::Kind::NotRunning: break;
  }
  return "engine is not running";
}

const char* crossfader_curve_name(CrossfaderCurve curve) {
  switch (curve) {
    case CrossfaderCurve::constant_power: return "constant_power";
    case CrossfaderCurve::sharp: return "sharp";
    // The linear curve and unlisted values share this name, so the result is not null.
    default: return "linear";
  }
}

}  // namespace tunevane::dj
