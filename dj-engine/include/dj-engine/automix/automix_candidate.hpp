// One break-playlist track as automix sees it: names, tempo, grid, key, length and the
// waveform levels the mix points are found in. Built by the host from the analysis
// cache; every automix step copies it and none changes it. Plain value; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tunevane::dj {

struct AutomixCandidate {
  std::string filepath;  // identifies the track everywhere, compared byte for byte
  std::string title;
  std::string artist;
  std::optional<float> bpm;
  std::optional<double> beat_anchor_secs;
  std::optional<double> beat_interval_secs;
  std::optional<std::string> key_camelot;
  std::optional<float> key_confidence;  // none: a key not from the analysis, taken as it is
  double duration_secs = 0;             // 0 without an analysis
  std::vector<std::uint8_t> rms;        // one byte per waveform bin; empty without a usable strip
  std::uint32_t waveform_bins_per_sec = 0;
  bool grid_usable = false;             // trustworthy enough to mix beat-locked

  bool operator==(const AutomixCandidate&) const = default;
};

// The grid is trusted when its interval is positive and it was set by hand or detected
// with a confidence of at least 0.18.
bool grid_is_usable(std::optional<double> interval_secs, bool grid_manual, std::optional<float> confidence);

}  // namespace tunevane::dj
