// The setup routine shared by the desktop program and the headless harness. Runs once,
// on the main thread, before any window exists and before the first command: it forms
// the data directory and the file paths, registers all seventeen managed states in
// their order, installs the command bodies and starts the background work. The desktop
// shell creates its windows after it returns; the harness creates none.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "common/result.hpp"
#include "host-app/app.hpp"

namespace tunevane::app {

// The application identifier; the data directory is named after it.
inline constexpr const char* kAppIdentifier = "com.tunevane.host";

struct SetupOptions {
  // The data directory to use instead of the per-user one (the harness's --data-dir),
  // so that tests never touch the user's data. Created 0700 when missing.
  std::optional<std::filesystem::path> data_dir;
  // How often the show is saved when it changed (the harness's --autosave-ms).
  std::chrono::milliseconds autosave_period{3000};
};

// Main thread, once. Bodies that belong to the caller (the shell's window commands)
// are installed on app.commands() after this returns and before the first call.
// Fails only where start-up cannot go on (a thread that cannot be
// started); every other problem is a line on standard error and start-up continues.
Status setup(App& app, const SetupOptions& options = {});

// Main thread, once, when the main window closes and before the program exits: the one
// synchronous save of the show, so nothing of it is lost at shut-down.
void save_show_at_exit(App& app);

// The per-user data directory: $XDG_DATA_HOME (when absolute) or ~/.local/share, joined
// with the application identifier; an error text when no home folder is known.
Result<std::filesystem::path> default_data_directory();

}  // namespace tunevane::app
