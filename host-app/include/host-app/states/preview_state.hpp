// The preview player as a managed state: the sending end of its command channel and the
// shared preview status, which sits behind its own mutex. Copies share both.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/channel.hpp"
#include "host-app/state_kind.hpp"

namespace tunevane::app {

// The commands of the preview player. The playback side fills this in.
struct PreviewCommand {};

inline constexpr size_t kPreviewCommandCapacity = 16;

// Everything empty until a preview starts.
struct PreviewStatus {
  bool playing = false;
  std::optional<std::string> file;
  std::optional<float> pitch;
  std::optional<std::string> device;
  bool silent = false;
  bool has_cdg = false;
  std::optional<double> position;
  std::optional<double> duration;
  std::optional<std::string> error;
  std::optional<std::string> frame;
};

struct PreviewStatusCell {
  std::mutex mutex;
  PreviewStatus status;
};

struct PreviewState {
  Sender<PreviewCommand> commands;
  std::shared_ptr<PreviewStatusCell> status;
};

template <>
struct ManagedState<PreviewState> {
  static constexpr StateKind kind = StateKind::PreviewState;
};

}  // namespace tunevane::app
