// The interrupted turn that can be resumed, if any. Guarded by its one mutex.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host-app/state_kind.hpp"

namespace tunevane::app {

struct ResumableTurn {
  std::vector<std::string> singer_names;
  std::string song_title;
  std::string song_artist;
  bool has_file = false;
  double position_secs = 0.0;
  float pitch = 0.0f;
  float tempo = 1.0f;

  bool operator==(const ResumableTurn&) const = default;
};

struct ResumeState {
  std::mutex mutex;
  std::optional<ResumableTurn> turn;
};

template <>
struct ManagedState<ResumeState> {
  static constexpr StateKind kind = StateKind::ResumeState;
};

}  // namespace tunevane::app
