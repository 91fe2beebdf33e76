/*
 * Turns interleaved stereo samples into a waveform strip, a duration, a tempo and a key. A whole
 * buffer goes through analyze_track, which runs the strip and the tempo and key work in parallel.
 * A stream goes through TrackAnalyzer, where add takes blocks in track order and finish closes the
 * three builders. Both ways average each left and right pair into one mono value for the tempo and
 * key stages.
 */
#include "dj-engine/analysis/track_analysis.hpp"

#include <tbb/parallel_invoke.h>

#include <vector>

namespace tunevane::dj {

TrackAnalysisResult analyze_track(std::span<const float> interleaved, uint32_t sample_rate) {
  TrackAnalysisResult result;
  const size_t frames = interleaved.size() / 2;
  // Without a whole frame or a rate the duration would divide by zero, so the strip alone is
  // filled in.
  if (frames == 0 || sample_rate == 0) {
    result.waveform = compute_waveform_strip(interleaved, sample_rate);
    return result;
  }
  BpmAndKey tempo_and_key;
  // The strip reads the stereo samples, so the mono mix is made beside it, not before.
  tbb::parallel_invoke([&] { result.waveform = compute_waveform_strip(interleaved, sample_rate); },
                       [&] {
                         // The two tasks write to separate variables, so they need no lock, and
                         // tempo_and_key is read after both have returned.
                         std::vector<float> mono(frames);
                         for (size_t i = 0; i < frames; ++i)
                           mono[i] = (interleaved[2 * i] + interleaved[2 * i + 1]) * 0.5f;
                         tempo_and_key = detect_bpm(mono, sample_rate);
                       });
  result.duration_secs = static_cast<double>(frames) / static_cast<double>(sample_rate);
  result.tempo = tempo_and_key.tempo;
  result.key = std::move(tempo_and_key.key);
  return result;
}

TrackAnalyzer::TrackAnalyzer(uint32_t sample_rate)
    : rate_(sample_rate), strip_(sample_rate), tempo_(sample_rate), key_(sample_rate) {}

void TrackAnalyzer::add(std::span<const float> interleaved) {
  const size_t frames = interleaved.size() / 2;
  frames_ += frames;
  strip_.add(interleaved);
  // Each block overwrites the mono buffer. An odd last sample is dropped from the mix, so a block
  // must end on a whole frame.
  mono_.resize(frames);
  for (size_t i = 0; i < frames; ++i) mono_[i] = (interleaved[2 * i] + interleaved[2 * i + 1]) * 0.5f;
  tempo_.add(mono_);
  key_.add(mono_);
}

TrackAnalysisResult TrackAnalyzer::finish() {
  TrackAnalysisResult result;
  result.waveform = strip_.finish();
  if (frames_ == 0 || rate_ == 0) return result;
  result.duration_secs = static_cast<double>(frames_) / static_cast<double>(rate_);
  result.tempo = tempo_.finish();
  result.key = key_.finish();
  return result;
}

}  // namespace tunevane::dj
