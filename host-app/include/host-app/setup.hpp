// The setup routine shared by the desktop program and the headless harness. Runs once,
// on the main thread, before any window exists and before the first command: it forms
// the data directory and the file paths, registers all seventeen managed states in
// their order, installs the command bodies and starts the background work. The desktop
// shell creates its windows after it returns; the harness creates none.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "host-app/app.hpp"
#include "host-app/startup_gate.hpp"

namespace tunevane::app {

// The application identifier; the data directory is named after it.
inline constexpr const char* kAppIdentifier = "com.tunevane.host";

struct SetupOptions {
  // The data directory to use instead of the per-user one (the harness's --data-dir),
  // so that tests never touch the user's data. Created 0700 when missing.
  std::optional<std::filesystem::path> data_dir;
  // How often the show is saved when it changed (the harness's --autosave-ms).
  std::chrono::milliseconds autosave_period{3000};
  // Another address for the cloud stem service and the certificate authority that
  // vouches for it (the harness's --stem-service and --stem-service-ca, for tests).
  std::optional<std::string> stem_service_base = std::nullopt;
  std::filesystem::path stem_service_ca = {};
  // Other addresses for the AcoustID and MusicBrainz services and the certificate
  // authorities that vouch for them (the harness's --acoustid, --musicbrainz and
  // --identify-ca, for tests).
  std::optional<std::string> acoustid_base = std::nullopt;
  std::optional<std::string> musicbrainz_base = std::nullopt;
  std::filesystem::path identify_ca = {};
  // Runs each song-length probe; empty: on a thread of its own. A test holds the probes
  // to choose when the lengths of the line become known.
  std::function<void(std::function<void()> probe)> start_duration_probe = {};
};

// Makes a write to a pipe whose reader has gone an error of that write, not the end of
// the program: an audio device can be a pipe to another program (ALSA's file output with
// "|command"), and that program may quit mid-song. Called first by each program's main.
void ignore_broken_pipes();

// Once, on any one thread, before anything else uses `app`. Bodies that belong to the caller (the shell's window commands)
// are installed on app.commands() after this returns and before the first call.
// Fails only where start-up cannot go on (a thread that cannot be
// started); every other problem is a line on standard error and start-up continues.
// With `library_rescan_gate`, the saved library's watcher holds its first rescan until
// the gate opens (the desktop opens it once the main window is ready); else it rescans
// at once.
Status setup(App& app, const SetupOptions& options = {}, std::shared_ptr<StartupGate> library_rescan_gate = nullptr);

// Main thread, once, when the main window closes and before the program exits: the one
// synchronous save of the show, so nothing of it is lost at shut-down.
void save_show_at_exit(App& app);

// The per-user data directory: $XDG_DATA_HOME (when absolute) or ~/.local/share, joined
// with the application identifier; an error text when no home folder is known.
Result<std::filesystem::path> default_data_directory();

}  // namespace tunevane::app
