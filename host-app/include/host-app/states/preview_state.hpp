// The preview player as a managed state: the sending end of its command channel, the
// shared preview status behind its own mutex, and the slot where the desktop shell puts
// the preview window. Copies share all three.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "common/channel.hpp"
#include "host-app/state_kind.hpp"

namespace tunevane::app {

struct PreviewCommand {
  // Stops whatever the preview plays and starts this song.
  struct Play {
    std::string path;                   // absolute
    std::optional<std::string> device;  // none: silent, the graphics timed by a clock
    float pitch = 0.0f;                 // semitones, as asked
  };
  struct Stop {};
  std::variant<Play, Stop> value = Stop{};
};

inline constexpr size_t kPreviewCommandCapacity = 16;

// The preview as the front end sees it (preview_status); all empty until a start.
struct PreviewStatus {
  bool playing = false;
  std::optional<std::string> file;
  float pitch = 0.0f;  // as applied: within -6..6
  std::optional<std::string> device;
  bool silent = false;
  bool has_cdg = false;
  double position = 0.0;
  double duration = 0.0;  // of the CD+G graphics, 0 without
  std::optional<std::string> error;
  std::optional<std::string> frame;
};

struct PreviewStatusCell {
  std::mutex mutex;
  PreviewStatus status;
};

// The small always-on-top window that shows the preview's graphics. Built by the desktop
// shell; the harness has none.
class PreviewWindow {
 public:
  virtual ~PreviewWindow() = default;
  // Main thread. Shows and places the window; the error text on failure.
  virtual std::optional<std::string> show() = 0;
  // Any thread. Hands the showing to the main thread, which reports a failure as
  // "preview-window-error".
  virtual void schedule_open() = 0;
  // Any thread. Hands the hiding to the main thread.
  virtual void schedule_hide() = 0;
};

// Filled once by the shell after setup; read by the preview thread and preview_show_window.
class PreviewWindowSlot {
 public:
  void fill(std::shared_ptr<PreviewWindow> window) {
    std::lock_guard lock(mutex_);
    window_ = std::move(window);
  }
  std::shared_ptr<PreviewWindow> get() const {
    std::lock_guard lock(mutex_);
    return window_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<PreviewWindow> window_;
};

struct PreviewState {
  Sender<PreviewCommand> commands;
  std::shared_ptr<PreviewStatusCell> status;
  std::shared_ptr<PreviewWindowSlot> window = std::make_shared<PreviewWindowSlot>();
};

template <>
struct ManagedState<PreviewState> {
  static constexpr StateKind kind = StateKind::PreviewState;
};

}  // namespace tunevane::app
