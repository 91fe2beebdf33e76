// Name lookup in the command table, and one call decoded and answered through the
// dispatcher (a command answered at once, with a state and two arguments).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/temp_dir.hpp"
#include "host-app/app.hpp"
#include "host-app/command_table.hpp"
#include "host-app/dispatcher.hpp"
#include "host-app/secret_store.hpp"
#include "host-app/setup.hpp"
#include "host-app/states/line_show_state.hpp"

namespace {

using namespace tunevane;
using namespace tunevane::app;

// Times the command lookup alone, for names taken from the table and for names made up to miss,
// and then a whole call through the dispatcher. The names are copied into strings before the loop,
// so only find_command is measured. The whole call runs on an app that has been set up, with a
// small handler registered under a command name and a reply that adds up the answer sizes.
void BM_FindEveryCommand(benchmark::State& state) {
  std::vector<std::string> names;
  for (const CommandSpec& c : all_commands()) names.emplace_back(c.name);
  for (auto _ : state) {
    for (const std::string& n : names) benchmark::DoNotOptimize(find_command(n));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(names.size()));
}
BENCHMARK(BM_FindEveryCommand);

// The names are wrong in different ways: a trailing space, a capital, a changed last letter, a
// short word and one of 28 characters. The result is not checked, so a name that did resolve would
// be timed just the same.
void BM_RefuseUnknownNames(benchmark::State& state) {
  const std::vector<std::string> names = {"get_singers ", "Get_singers", "abc", "get_singerz",
                                          "abcdefghijklmnopqrstuvwxyz01", "dj_set_fx_now"};
  for (auto _ : state) {
    for (const std::string& n : names) benchmark::DoNotOptimize(find_command(n));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(names.size()));
}
BENCHMARK(BM_RefuseUnknownNames);

void BM_DecodeAndAnswer(benchmark::State& state) {
  TempDir dir;
  auto app = App::create({nullptr, make_memory_secret_store()});
  if (!setup(*app, SetupOptions{dir.path() / "data"}).ok()) {
    state.SkipWithError("setup failed");
    return;
  }
  // The handler does little beyond what a call needs: it fetches a state, locks it and decodes two
  // arguments. With the arguments below it returns 3 + 36 = 39, so both must be decoded.
  app->commands().set_now("move_singer", [](CommandCall& c) -> Outcome {
    auto show = c.state<LineShowState>();
    std::lock_guard lock(show->mutex);
    return c.arg<uint64_t>("toSlot") + c.arg<std::string>("singerId").size();
  });
  const nlohmann::json args = {{"singerId", "0c4a1b7e-3f52-4d1a-9d59-2c0e6f1a7b3d"}, {"toSlot", 3}};
  size_t answered = 0;
  // The plain counter is captured by reference without a lock, which relies on the reply running
  // on this thread, inside invoke_handler.
  ReplyFunction reply = [&](const WebViewRef&, std::string_view, InvokeResponse r, uint32_t, uint32_t) {
    answered += r.json_text().size();
  };
  for (auto _ : state) {
    // The invocation is moved into the dispatcher, so each pass needs a new one, and building it
    // is part of the measured time.
    Invocation inv = make_invocation(WebViewRef{"main", nullptr}, "move_singer", args, 1, 2, reply);
    benchmark::DoNotOptimize(invoke_handler(*app, std::move(inv)));
  }
  benchmark::DoNotOptimize(answered);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeAndAnswer);

}  // namespace
