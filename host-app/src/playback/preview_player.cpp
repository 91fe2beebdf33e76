/*
 * Runs song previews on a thread of their own, either on an output device or silently, with the
 * graphics following a clock. Commands come through a channel; whenever the wait for one times
 * out, a tick moves the graphics to the current position and checks for the end. Sound, graphics
 * and clock are used by that thread alone, while the status is shared with the commands and
 * changed under its mutex. The choice between a device and silence is made before the command is
 * sent, by comparing the cue device with the room's outputs.
 */
#include "host-app/playback/preview_player.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <system_error>
#include <thread>

#include "audio-engine/karaoke_player.hpp"
#include "common/json_writer.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "host-app/event_names.hpp"

namespace tunevane::app {
namespace {

using Clock = std::chrono::steady_clock;

// NaN is tested first because it compares false with both limits and would pass through the clamp.
// A pitch of 9 becomes 6.
float applied_pitch(float pitch) { return std::isnan(pitch) ? 0.0f : std::clamp(pitch, -6.0f, 6.0f); }

// The preview on a device: the karaoke player's own machinery on a stream of its own.
class DeviceSound final : public PreviewSound {
 public:
  explicit DeviceSound(audio::KaraokePlayer player) : player_(std::move(player)) {}
  // Dropping the object stops the sound, which is why the preview player only has to reset its
  // pointer.
  ~DeviceSound() override { audio::stop_player(player_); }
  double position() const override { return player_.position(); }
  // A player without a main sink counts as finished, so the next tick ends the preview.
  bool finished() const override { return !player_.main_sink || player_.main_sink->empty(); }

 private:
  audio::KaraokePlayer player_;
};

class DeviceBackend final : public PreviewBackend {
 public:
  Result<PreviewOpened> play(const std::string& device, float pitch, const std::string& path) override {
    Result<audio::KaraokePlayer> opened = audio::open_karaoke_player(device);
    if (!opened.ok()) return std::move(opened).take_error();
    audio::KaraokePlayer player = std::move(opened).value();
    player.pitch = pitch;
    Result<audio::KaraokeSource> song = audio::load_file(player, path);
    if (!song.ok()) {
      // No DeviceSound owns the player yet, so nothing else would stop it on this path.
      audio::stop_player(player);
      return std::move(song).take_error();
    }
    return PreviewOpened{std::make_unique<DeviceSound>(std::move(player)), song->cdg};
  }
  // The silent case: the song is opened without an output device and only its graphics are kept.
  Result<audio::SharedBytes> graphics(const std::string& path) override {
    Result<audio::KaraokeSource> song = audio::open_karaoke_source(path);
    if (!song.ok()) return std::move(song).take_error();
    return song->cdg;
  }
};

}  // namespace

std::unique_ptr<PreviewBackend> device_preview_backend() { return std::make_unique<DeviceBackend>(); }

// The clock can be supplied from outside; it gives the position of a silent preview.
PreviewPlayer::PreviewPlayer(PreviewPlayerParts parts) : parts_(std::move(parts)) {
  if (!parts_.now) parts_.now = [] { return Clock::now(); };
}

// The change runs with the lock held, so keep it short and deliver events outside it, as the
// callers do.
template <typename Change>
void PreviewPlayer::update(Change change) {
  std::lock_guard lock(parts_.status->mutex);
  change(parts_.status->status);
}

void PreviewPlayer::emit_text(std::string_view event, const std::string& text) {
  std::string payload;
  append_json_string(payload, text);
  parts_.events->deliver(event, payload);
}

// Needs graphics to be loaded. Empty when the picture has not changed since the last call, and
// also when it could not be encoded.
std::optional<std::string> PreviewPlayer::render_frame() {
  const auto picture = cdg_->changed_picture();
  if (!picture) return std::nullopt;
  return encoder_.frame(*picture);
}

void PreviewPlayer::handle(const PreviewCommand& command) {
  if (const auto* p = std::get_if<PreviewCommand::Play>(&command.value)) return play(*p);
  stop();
}

// The path goes to the log only, while the status and the event carry the text without it.
// Clearing the file makes a later request to show the window answer false.
void PreviewPlayer::fail(const std::string& path, const std::string& error) {
  const std::string text = fmt::format("Preview failed: {}", error);
  log("preview: {} ({})", text, path);
  sound_.reset();
  cdg_.reset();
  silent_start_.reset();
  update([&](PreviewStatus& s) {
    s.playing = false;
    s.file.reset();
    s.frame.reset();
    s.error = text;
  });
  emit_text(kPreviewErrorEvent, text);
}

// The old preview is dropped before the new song is opened, so two never sound together and a
// failure leaves nothing playing.
void PreviewPlayer::play(const PreviewCommand::Play& play) {
  sound_.reset();
  cdg_.reset();
  silent_start_.reset();
  const float pitch = applied_pitch(play.pitch);
  audio::SharedBytes graphics;
  if (play.device) {
    Result<PreviewOpened> opened = parts_.backend->play(*play.device, pitch, play.path);
    if (!opened.ok()) return fail(play.path, opened.error());
    sound_ = std::move(opened->sound);
    graphics = std::move(opened->cdg);
  } else {
    Result<audio::SharedBytes> bytes = parts_.backend->graphics(play.path);
    if (!bytes.ok()) return fail(play.path, bytes.error());
    graphics = std::move(bytes).value();
    // Started after the file was read, so a slow read does not skip the opening graphics.
    silent_start_ = parts_.now();
  }
  Result<std::optional<audio::CdgPlayer>> loaded = audio::load_cdg_packets(graphics);
  if (!loaded.ok()) return fail(play.path, loaded.error());
  cdg_ = std::move(loaded).value();
  cdg_duration_ = cdg_ ? cdg_->duration() : 0.0;

  // Not treated as a failure: the status keeps the file, with playing false and an explaining
  // text, and the window is still asked to open.
  const bool nothing_to_render = !play.device && !cdg_;
  if (nothing_to_render) {
    log("preview: nothing to render for {} (no cue device, no CDG)", play.path);
    silent_start_.reset();
  }
  std::optional<std::string> frame;
  if (cdg_) {
    // The first frame goes out even though nothing was drawn yet: the window is not blank.
    cdg_->advance_to(0.0);
    frame = render_frame();
    if (frame) emit_text(kPreviewCdgFrameEvent, *frame);
  }
  // The whole status is replaced, which also clears the error of an earlier preview. The values
  // are positional and must follow the order of the fields in PreviewStatus.
  update([&](PreviewStatus& s) {
    s = PreviewStatus{!nothing_to_render, play.path, pitch, play.device, !play.device, cdg_.has_value(), 0.0,
                      cdg_duration_, nothing_to_render ? std::optional<std::string>(kNothingToPreviewText) : std::nullopt,
                      frame};
  });
  // A missing window does not end the preview; it goes on and an event reports the window.
  if (std::shared_ptr<PreviewWindow> window = parts_.window ? parts_.window->get() : nullptr) {
    window->schedule_open();
  } else {
    log("preview: {}", kPreviewWindowMissingText);
    emit_text(kPreviewWindowErrorEvent, kPreviewWindowMissingText);
  }
}

// Serves both the stop command and the natural end of a song, so the ended event goes out in
// either case.
void PreviewPlayer::stop() {
  sound_.reset();
  cdg_.reset();
  silent_start_.reset();
  update([](PreviewStatus& s) {
    s.playing = false;
    s.file.reset();
    s.silent = false;
    s.position = 0.0;
    s.frame.reset();
  });
  if (std::shared_ptr<PreviewWindow> window = parts_.window ? parts_.window->get() : nullptr) window->schedule_hide();
  parts_.events->deliver(kPreviewEndedEvent, "null");
}

void PreviewPlayer::tick() {
  // Also guards the next step, which reads the silent clock whenever there is no sound.
  if (!running()) return;
  const double position = sound_ ? sound_->position()
                                 : std::chrono::duration<double>(parts_.now() - *silent_start_).count();
  update([&](PreviewStatus& s) { s.position = position; });
  if (cdg_) {
    cdg_->advance_to(position);
    if (std::optional<std::string> frame = render_frame()) {
      emit_text(kPreviewCdgFrameEvent, *frame);
      update([&](PreviewStatus& s) { s.frame = *frame; });
    }
  }
  // A silent preview ends one second after its graphics, so with 180 seconds of them at position
  // 181. A device preview ends when its sink has run empty.
  const bool ended = sound_ ? sound_->finished() : cdg_duration_ > 0.0 && position >= cdg_duration_ + 1.0;
  if (ended) stop();
}

void preview_thread_main(Receiver<PreviewCommand> commands, PreviewPlayerParts parts) {
  PreviewPlayer player(std::move(parts));
  for (;;) {
    // The wait doubles as the tick timer. After a command the loop waits anew, so commands in
    // quick succession put the tick off. A closed channel ends the thread, and the player's sound
    // goes with it.
    RecvResult<PreviewCommand> next = commands.recv_for(kPreviewTick);
    if (next.status == RecvStatus::Closed) return;
    if (next.status == RecvStatus::Received) {
      player.handle(*next.value);
      continue;
    }
    player.tick();
  }
}

// The detached thread takes over the receiver and the parts; a thread that cannot be created comes
// back as an error, not an exception.
Status start_preview_thread(Receiver<PreviewCommand> commands, PreviewPlayerParts parts) {
  try {
    std::thread(preview_thread_main, std::move(commands), std::move(parts)).detach();
  } catch (const std::system_error& e) {
    return Error{fmt::format("could not start the preview player: {}", e.what())};
  }
  return ok_status();
}

// Each key is always written, with null for an absent text, so readers need not test for missing
// keys.
std::string preview_status_json(const PreviewStatus& s) {
  JsonWriter w(256);
  auto optional_text = [&](const char* key, const std::optional<std::string>& text) {
    w.key(key);
    if (text) w.string_value(*text);
    else w.null_value();
  };
  w.begin_object();
  w.key("playing").bool_value(s.playing);
  optional_text("file", s.file);
  w.key("pitch").float_value(s.pitch);
  optional_text("device", s.device);
  w.key("silent").bool_value(s.silent);
  w.key("has_cdg").bool_value(s.has_cdg);
  w.key("position").double_value(s.position);
  w.key("duration").double_value(s.duration);
  optional_text("error", s.error);
  optional_text("frame", s.frame);
  w.end_object();
  return w.take();
}

// Gives the cue device, or nothing for a silent preview. If the cue is a headset and the karaoke
// setting is unset, the karaoke output counts as the default device; should that be the same
// headset, the preview is silent.
std::optional<std::string> choose_preview_device(const std::optional<std::string>& cue,
                                                 const std::optional<std::string>& karaoke,
                                                 const std::optional<std::string>& dj,
                                                 const std::optional<std::string>& default_device) {
  auto resolved = [&](const std::optional<std::string>& setting) -> std::optional<std::string> {
    const std::string name = setting ? trim(*setting) : std::string();
    if (name.empty() || equals_ascii_ci(name, "default")) return default_device;
    return name;
  };
  const std::string wanted = cue ? trim(*cue) : std::string();
  if (wanted.empty()) return std::nullopt;
  // Resolved for the comparison only: a cue of "default" is compared as the real default device
  // but returned as the user's own text.
  const std::optional<std::string> cue_device = resolved(cue);
  for (const auto& output : {resolved(karaoke), resolved(dj)}) {
    if (!output || !cue_device) continue;
    // Names are not enough: "default", an alias of it or a plug over the same card would
    // put the headphone preview on the room's speakers.
    if (audio::same_output_device(trim(*output), trim(*cue_device))) return std::nullopt;
  }
  return wanted;
}

}  // namespace tunevane::app
