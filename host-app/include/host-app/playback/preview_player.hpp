// The preview player: a second, independent player that lets the host audition a song on
// the headphone (cue) output while the show goes on, or silently (graphics only, timed by
// a clock) when no usable cue device is set. Its graphics go to the preview window as
// "preview-cdg-frame"; "preview-error" and "preview-ended" report starts that failed and
// previews that stopped. Everything here runs on the preview thread, apart from the
// commands, which only send to it and read the status.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio-engine/cdg_frame.hpp"
#include "audio-engine/cdg_player.hpp"
#include "common/result.hpp"
#include "host-app/app.hpp"
#include "host-app/command_bodies.hpp"
#include "host-app/event_sink.hpp"
#include "host-app/states/preview_state.hpp"

namespace tunevane::app {

inline constexpr std::chrono::milliseconds kPreviewTick{100};
inline constexpr char kNothingToPreviewText[] =
    "No lyrics graphics in this file, and no headphone cue device is available for audio \xe2\x80\x94 nothing to preview.";
inline constexpr char kPreviewWindowMissingText[] = "the preview popup window is missing from this build";

// A song sounding on an output device.
class PreviewSound {
 public:
  virtual ~PreviewSound() = default;  // stops the sound
  virtual double position() const = 0;  // seconds
  virtual bool finished() const = 0;
};

struct PreviewOpened {
  std::unique_ptr<PreviewSound> sound;  // null for a silent start
  audio::SharedBytes cdg;               // null without graphics
};

// Where previews sound: the real output devices, or a test's fake.
class PreviewBackend {
 public:
  virtual ~PreviewBackend() = default;
  // Opens the device, sets the pitch (already within -6..6), plays the song from its start.
  virtual Result<PreviewOpened> play(const std::string& device, float pitch, const std::string& path) = 0;
  // Opens the song only for its graphics.
  virtual Result<audio::SharedBytes> graphics(const std::string& path) = 0;
};

std::unique_ptr<PreviewBackend> device_preview_backend();

struct PreviewPlayerParts {
  std::shared_ptr<PreviewStatusCell> status;
  std::shared_ptr<EventSink> events;
  std::shared_ptr<PreviewWindowSlot> window;
  std::unique_ptr<PreviewBackend> backend;
  std::function<std::chrono::steady_clock::time_point()> now;  // the silent clock; steady when empty
};

// The thread's own state: idle, playing on a device, playing silent, or loaded with
// nothing to render.
class PreviewPlayer {
 public:
  explicit PreviewPlayer(PreviewPlayerParts parts);
  void handle(const PreviewCommand& command);
  // Whether a tick is due at the next timeout (a sound or a silent clock runs).
  bool running() const { return sound_ != nullptr || silent_start_.has_value(); }
  void tick();

 private:
  void play(const PreviewCommand::Play& play);
  void fail(const std::string& path, const std::string& error);
  void stop();
  std::optional<std::string> render_frame();
  void emit_text(std::string_view event, const std::string& text);
  template <typename Change>
  void update(Change change);

  PreviewPlayerParts parts_;
  std::unique_ptr<PreviewSound> sound_;
  std::optional<audio::CdgPlayer> cdg_;
  std::optional<std::chrono::steady_clock::time_point> silent_start_;
  double cdg_duration_ = 0.0;
  audio::CdgFrameEncoder encoder_;
};

// The thread body: a command when one comes, a tick after every 100 ms without one while
// a preview runs; ends when every sender is gone.
void preview_thread_main(Receiver<PreviewCommand> commands, PreviewPlayerParts parts);
// Starts it on a detached thread. Fails when no thread can be started.
Status start_preview_thread(Receiver<PreviewCommand> commands, PreviewPlayerParts parts);

// The preview status as JSON, keys in the front end's order, non-finite numbers as null.
std::string preview_status_json(const PreviewStatus& status);

// The cue device to preview on, or none for a silent preview: the trimmed cue setting,
// unless it is unset or blank, or names the karaoke or the DJ output (trimmed, ASCII
// case ignored). An unset, blank or "default" output setting plays on the system's
// default device, so it stands for `default_device` (and so does such a cue setting):
// the preview never reaches the show's speakers through the default device.
std::optional<std::string> choose_preview_device(const std::optional<std::string>& cue,
                                                 const std::optional<std::string>& karaoke,
                                                 const std::optional<std::string>& dj,
                                                 const std::optional<std::string>& default_device);

// preview_start, preview_stop, preview_status and preview_show_window.
void install_preview_commands(CommandBodies& bodies);

}  // namespace tunevane::app
