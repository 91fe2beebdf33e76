// The preview commands: they send to the preview thread without waiting, read the status
// it writes, and show its window. preview_start resolves the song and reads the device
// settings on the blocking pool.
#include <fmt/format.h>

#include "audio-engine/output_device.hpp"
#include "catalog/library_paths.hpp"
#include "catalog/library_settings.hpp"
#include "common/log.hpp"
#include "host-app/app_settings.hpp"
#include "host-app/catalog_commands.hpp"
#include "host-app/command_call.hpp"
#include "host-app/playback/preview_player.hpp"
#include "host-app/states/db_state.hpp"
#include "host-app/states/library_watcher_state.hpp"

namespace tunevane::app {
namespace {

// Success means only that the command is queued. Whether the song could be opened shows later, in
// the status or in an error event.
Outcome send_preview(PreviewState& preview, PreviewCommand command) {
  switch (preview.commands.try_send(std::move(command))) {
    case TrySendStatus::Sent: return nullptr;
    case TrySendStatus::Full: return Outcome::error("Preview thread unavailable: sending on a full channel");
    case TrySendStatus::Closed: break;
  }
  return Outcome::error("Preview thread unavailable: sending on a closed channel");
}

// A setting that cannot be read counts as unset, with a line on standard error: a cue
// device that cannot be read makes the preview silent, never loud.
std::optional<std::string> read_dj_setting(catalog::Connection* conn, std::string_view key) {
  if (conn == nullptr) return std::nullopt;
  Result<std::optional<std::string>> value = read_setting(*conn, key);
  if (value.ok()) return *value;
  log("Failed to read setting {}: {}", key, value.error());
  return std::nullopt;
}

// The values are as stored, not yet trimmed; an absent one was unset or could not be read.
struct DeviceSettings {
  std::optional<std::string> cue, karaoke, dj;
};

// The path is copied under the lock and a separate connection is opened on it, so the shared
// database lock is not held while the settings are read.
DeviceSettings read_device_settings(DbState& db) {
  std::string path;
  {
    std::lock_guard lock(db.mutex());
    path = db.path();
  }
  auto conn = catalog::Connection::open(path);
  // Stays null unless the file opens and the settings table is there. With null all three settings
  // read as unset, and an unset cue device means a silent preview.
  catalog::Connection* c = nullptr;
  if (!conn.ok()) log("Failed to read the preview settings: {}", conn.error());
  else if (Status table = catalog::ensure_app_settings_table(*conn); !table.ok()) log("Failed to read the preview settings: {}", table.error());
  else c = &*conn;
  return {read_dj_setting(c, "dj_cue_device"), read_dj_setting(c, "karaoke_output_device"),
          read_dj_setting(c, "dj_output_device")};
}

// The path is resolved first, so a song that cannot be found is refused before any setting is read
// and leaves a running preview alone. The result is true for a silent preview and false for one
// with a device.
Outcome preview_start(CommandCall& call) {
  auto preview = call.state<PreviewState>();
  auto db = call.state<DbState>();
  const std::optional<std::string> root = current_library_root(*call.state<LibraryWatcherState>(), *db);
  Result<std::string> path = catalog::resolve_song_path(call.arg<std::string>("filePath"), root);
  if (!path.ok()) return Outcome::error(path.error());
  const DeviceSettings settings = read_device_settings(*db);
  std::optional<std::string> device =
      choose_preview_device(settings.cue, settings.karaoke, settings.dj, audio::default_output_device());
  const bool silent = !device.has_value();
  Outcome sent = send_preview(*preview, PreviewCommand{PreviewCommand::Play{*path, std::move(device), call.arg<float>("pitch")}});
  if (!sent.ok()) return sent;
  return silent;
}

// Copies the whole status, the encoded picture included, so that the JSON is built after the lock
// is released and the preview thread is not kept waiting.
PreviewStatus copy_status(PreviewState& preview) {
  std::lock_guard lock(preview.status->mutex);
  return preview.status->status;
}

// With no file in the status there is nothing to show, which gives false and not an error. A
// missing window or one that fails to show is an error.
Outcome preview_show_window(CommandCall& call) {
  auto preview = call.state<PreviewState>();
  if (!copy_status(*preview).file) return false;
  std::shared_ptr<PreviewWindow> window = preview->window->get();
  if (!window) return Outcome::error(kPreviewWindowMissingText);
  // The optional carries the error text, so an empty one means the window was shown.
  if (std::optional<std::string> error = window->show()) return Outcome::error(*error);
  return true;
}

}  // namespace

void install_preview_commands(CommandBodies& bodies) {
  bodies.set_blocking("preview_start", preview_start);
  bodies.set_now("preview_stop", [](CommandCall& call) {
    return send_preview(*call.state<PreviewState>(), PreviewCommand{PreviewCommand::Stop{}});
  });
  bodies.set_now("preview_status", [](CommandCall& call) -> Outcome {
    return JsonText{preview_status_json(copy_status(*call.state<PreviewState>()))};
  });
  bodies.set_now("preview_show_window", preview_show_window);
}

}  // namespace tunevane::app
