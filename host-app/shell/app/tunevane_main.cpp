// tunevane: the desktop program. Builds the application configuration on a thread with
// a large stack, claims the single instance, runs the setup routine on such a thread while
// the shell is built beside it, and runs the GTK loop; the five windows come up when the
// loop has started. Exit
// status: 0 after "main" closes (or for a second launch that handed over), 101 when
// start-up fails.
#include <gtk/gtk.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/descriptor_limit.hpp"
#include "common/log.hpp"
#include "host-app/app.hpp"
#include "host-app/setup.hpp"
#include "shell/app_config.hpp"
#include "shell/shell.hpp"
#include "shell/single_instance.hpp"

namespace {

using namespace tunevane;
using namespace tunevane::shell;

constexpr size_t kContextStack = 8u << 20;
constexpr int kStartupFailed = 101;
constexpr int kUsageError = 2;

struct ContextBuild {
  std::optional<AppContext> context;
  std::string error;
};

void* build_context(void* data) {
  auto* build = static_cast<ContextBuild*>(data);
  try {
    build->context = build_app_context();
  } catch (const std::exception& e) {
    build->error = e.what();
  } catch (...) {
    build->error = "unknown failure";
  }
  return nullptr;
}

// The context is built on its own thread with an 8 MiB stack and joined at once.
Result<AppContext> build_context_on_large_stack() {
  ContextBuild build;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context, &build);
  pthread_attr_destroy(&attr);
  if (rc != 0) return Error{fmt::format("the context thread could not start: {}", std::strerror(rc))};
  if ((rc = pthread_join(thread, nullptr)) != 0) return Error{fmt::format("the context thread was lost: {}", std::strerror(rc))};
  if (!build.context) return Error{fmt::format("the generated context failed during creation: {}", build.error)};
  return std::move(*build.context);
}

[[noreturn]] void fail_start(std::string_view what) {
  log("Start-up failed: {}", what);
  std::fflush(nullptr);
  std::_Exit(kStartupFailed);
}

std::filesystem::path instance_key() {
  Result<std::filesystem::path> dir = app::default_data_directory();
  if (dir.ok()) return *dir;
  std::error_code ec;
  return std::filesystem::current_path(ec);
}

struct Program {
  std::shared_ptr<app::App> app;
  std::unique_ptr<Shell> shell;
};

// The setup routine on a thread of its own, so that it runs while the web context is made:
// neither needs the other, and nothing uses the app until it is joined.
struct SetupRun {
  app::App* app = nullptr;
  std::shared_ptr<app::StartupGate> rescan_gate;
  Status status = ok_status();
  pthread_t thread{};
};

void* run_setup(void* data) {
  auto* run = static_cast<SetupRun*>(data);
  try {
    run->status = app::setup(*run->app, {}, run->rescan_gate);
  } catch (const std::exception& e) {
    run->status = Error{e.what()};
  } catch (...) {
    run->status = Error{"unknown failure"};
  }
  return nullptr;
}

Status start_setup(SetupRun& run) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  int rc = pthread_create(&run.thread, &attr, run_setup, &run);
  pthread_attr_destroy(&attr);
  if (rc != 0) return Error{fmt::format("the setup thread could not start: {}", std::strerror(rc))};
  return ok_status();
}

Status finish_setup(SetupRun& run) {
  if (int rc = pthread_join(run.thread, nullptr); rc != 0)
    return Error{fmt::format("the setup thread was lost: {}", std::strerror(rc))};
  return run.status;
}

gboolean start(gpointer data) {
  auto* program = static_cast<Program*>(data);
  install_window_commands(*program->app, *program->shell);
  std::filesystem::path state_dir = program->app->paths().data_dir;
  if (state_dir.empty()) state_dir = std::filesystem::current_path();
  program->shell->set_state_dir(state_dir);
  if (Status s = program->shell->create_windows(); !s.ok()) fail_start(s.error());
  return G_SOURCE_REMOVE;
}

constexpr std::string_view kUsage =
    "Usage: tunevane [--help]\n"
    "\n"
    "Tunevane runs a live karaoke show: the song catalog, the singers' line, karaoke\n"
    "playback, the lyrics and rotation screens and the singers' phones on the local network.\n"
    "It opens its windows on the graphical session (DISPLAY or WAYLAND_DISPLAY must be set)\n"
    "and keeps its data in $XDG_DATA_HOME/com.tunevane.host (~/.local/share/com.tunevane.host).\n"
    "Starting it while it runs brings the running program's main window to the front.\n"
    "\n"
    "  -h, --help   print this text and exit\n";

bool asks_for_help(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i)
    if (args[i] == "--help" || args[i] == "-h") return true;
  return false;
}

// The first argument the program does not know, if any: a mistyped option must not start
// a show that silently ignores it.
std::optional<std::string> unknown_argument(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i)
    if (args[i] != "--help" && args[i] != "-h") return args[i];
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  app::ignore_broken_pipes();
  std::vector<std::string> args(argv, argv + argc);
  if (asks_for_help(args)) {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    return 0;
  }
  if (std::optional<std::string> unknown = unknown_argument(args)) {
    std::fprintf(stderr, "tunevane: %s '%s'\n\n", unknown->starts_with('-') ? "unknown option" : "unexpected argument",
                 unknown->c_str());
    std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
    return kUsageError;
  }
  // The phones' sockets share the process's descriptors with the catalog and the devices.
  if (auto raised = raise_descriptor_limit(); !raised.ok()) log("Could not raise the open-file limit: {}", raised.error());
  Result<AppContext> context = build_context_on_large_stack();
  if (!context.ok()) {
    log("{}", context.error());
    return kStartupFailed;
  }
  if (!gtk_init_check(&argc, &argv)) {
    log("Start-up failed: the display cannot be opened");
    return kStartupFailed;
  }

  Program program;
  InstanceRole role = claim_instance(instance_key(), args, [&program](const std::vector<std::string>&, const std::string&) {
    if (program.shell) program.shell->focus_main_window();
  });
  if (role == InstanceRole::HandedOver) return 0;
  if (role == InstanceRole::Unanswered) {
    log("Tunevane is already running but does not answer; not starting a second copy");
    return 1;
  }

  auto events = std::make_shared<ShellEventSink>();
  app::AppOptions options;
  options.events = events;
  program.app = app::App::create(std::move(options));
  // The library's rescan waits for the main window: both want the disk and the cores,
  // and the host is looking at the window.
  SetupRun setup{program.app.get(), std::make_shared<app::StartupGate>()};
  if (Status s = start_setup(setup); !s.ok()) fail_start(s.error());
  // Events the setup routine sends before the shell is attached wait for it in the sink.
  program.shell = std::make_unique<Shell>(program.app, std::move(context).value(), events);
  program.shell->set_command_line(args);
  program.shell->open_when_main_ready(setup.rescan_gate);
  if (Status s = finish_setup(setup); !s.ok()) fail_start(s.error());

  g_idle_add(start, &program);
  gtk_main();
  // Background threads live until the process ends; nothing waits for them.
  std::fflush(nullptr);
  std::_Exit(program.shell->exit_status());
}
