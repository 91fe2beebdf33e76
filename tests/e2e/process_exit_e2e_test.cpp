// The program's ways out, in this process with a real GTK loop: each one keeps the show.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/temp_dir.hpp"
#include "host-app/app.hpp"
#include "host-app/setup.hpp"
#include "shell/app_config.hpp"
#include "shell/shell.hpp"

#include "lsan_suppressions.hpp"

namespace tunevane::e2e {
namespace {

namespace fs = std::filesystem;

// The exit the front end asks for ends the loop as closing "main" does, and like it
// writes the show's session file first.
TEST(ProcessExit, AnExitAskedForByThePageSavesTheShowFirst) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display; run under scripts/with-test-session";
  TempDir data("tunevane-exit");
  auto events = std::make_shared<shell::ShellEventSink>();
  app::AppOptions options;
  options.events = events;
  std::shared_ptr<app::App> app = app::App::create(std::move(options));
  app::SetupOptions setup_options;
  setup_options.data_dir = data.path() / "data";
  ASSERT_TRUE(app::setup(*app, setup_options).ok());
  const fs::path session = app->paths().session_path;
  ASSERT_FALSE(session.empty());
  fs::remove(session);

  shell::Shell shell(app, shell::build_app_context(), events);
  g_idle_add(+[](gpointer s) {
    static_cast<shell::Shell*>(s)->request_exit(0);
    return G_SOURCE_REMOVE;
  }, &shell);
  gtk_main();
  EXPECT_TRUE(fs::exists(session)) << "the exit did not save the show";
}

}  // namespace
}  // namespace tunevane::e2e
