// A show as the host-link benchmarks meet it: the program set up in a folder of its own,
// a catalog of `songs` songs and a line of `singers` singers ("Singer 0", "Singer 1", ...).
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "catalog/schema.hpp"
#include "common/temp_dir.hpp"
#include "host-app/app.hpp"
#include "host-app/dispatcher.hpp"
#include "host-app/event_sink.hpp"
#include "host-app/secret_store.hpp"
#include "host-app/setup.hpp"
#include "host-app/states/line_show_state.hpp"
#include "search_catalog.hpp"

namespace tunevane::bench {

struct LinkShow {
  explicit LinkShow(const char* folder) : dir(folder) {}
  TempDir dir;
  std::shared_ptr<app::App> app;
};

inline std::unique_ptr<LinkShow> make_link_show(const char* folder, std::shared_ptr<app::EventSink> events, int songs,
                                                int singers) {
  auto s = std::make_unique<LinkShow>(folder);
  s->app = app::App::create({std::move(events), app::make_memory_secret_store()});
  if (!app::setup(*s->app, app::SetupOptions{s->dir.path() / "data"}).ok()) std::abort();
  auto conn = std::move(catalog::open_catalog_db(s->app->paths().db_path.string())).value();
  fill_search_catalog(conn, songs);
  auto line = s->app->states().get<app::LineShowState>();
  std::lock_guard lock(line->mutex);
  for (int i = 0; i < singers; ++i) (void)line->show.add_singer(fmt::format("Singer {}", i));
  return s;
}

// One command through the dispatcher, waited for; its answer's text, none for an error.
inline std::optional<std::string> call_command(app::App& program, const std::string& command, nlohmann::json args) {
  struct Answer {
    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;
    bool ok = false;
    std::string text;
  };
  auto answer = std::make_shared<Answer>();
  app::ReplyFunction reply = [answer](const app::WebViewRef&, std::string_view, app::InvokeResponse r, uint32_t, uint32_t) {
    std::lock_guard lock(answer->mutex);
    answer->ok = r.ok;
    if (r.is_json()) answer->text = r.json_text();
    answer->done = true;
    answer->wake.notify_all();
  };
  if (!app::invoke_handler(program, app::make_invocation(app::WebViewRef{"main", nullptr}, command, std::move(args), 1, 2, reply)))
    return std::nullopt;
  std::unique_lock lock(answer->mutex);
  answer->wake.wait(lock, [&] { return answer->done; });
  if (!answer->ok) return std::nullopt;
  return std::move(answer->text);
}

// The p-th percentile (0 to 100) of `v`, 0 for none.
inline double percentile(std::vector<double> v, size_t p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[std::min(v.size() - 1, v.size() * p / 100)];
}

}  // namespace tunevane::bench
