/*
 * Puts the break playlist into a planned order and lets the host take that order back. A plan
 * request reads the present paths, has plan_automix order them, writes the result through
 * apply_playlist_order and only then keeps the former paths in the DJ state's undo slot; undo
 * takes them out and writes them back the same way. The slot holds a single step behind its own
 * mutex, which is not held during database work.
 */
#include "host-app/automix/plan_commands.hpp"

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "catalog/schema.hpp"
#include "dj-engine/automix/split_mix64.hpp"
#include "host-app/app.hpp"
#include "host-app/automix/candidates.hpp"
#include "host-app/command_bodies.hpp"
#include "host-app/dj/dj_host.hpp"
#include "host-app/dj/library/dj_library_commands.hpp"
#include "host-app/states.hpp"

namespace tunevane::app {

namespace {

constexpr std::uint8_t kBreakDeck = 0;

// A clock set before 1970 gives 0, since a negative count would wrap when cast to unsigned.
// Seconds and remainder are added apart: 1.5 s becomes 1 * 1000000000 + 500000000.
std::uint64_t clock_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<std::uint64_t>(secs.count()) * 1000000000ULL + static_cast<std::uint64_t>(nanos.count());
}

// Folds only A to Z, whatever the locale; other bytes must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

dj::PlanMode mode_for(bool allow_same_artist) {
  return allow_same_artist ? dj::PlanMode::allow_same_artist : dj::PlanMode::spread_artists;
}

Outcome automix_plan(CommandCall& call, const AutomixRunnerProbe& runner_running) {
  std::optional<std::uint64_t> seed;
  // A missing seed leaves the choice to generated_seed; one that is given but does not parse ends
  // the command before anything is written.
  if (std::optional<std::string> text = call.optional_arg<std::string>("seed")) {
    seed = dj::parse_seed(*text);
    if (!seed) return Error{"Invalid seed"};
  }
  App& app = call.app();
  std::optional<bool> allow = call.optional_arg<bool>("allowSameArtist");
  // An argument that is present wins even when false; the stored setting is read only without one.
  const dj::PlanMode mode = mode_for(allow ? *allow : read_allow_same_artist(catalog_db_path(app)));
  TRY_ASSIGN(dj::AutomixPlan plan, build_automix_plan(app, call.state<DjHostState>(), runner_running,
                                                      call.optional_arg<std::string>("startWith"), seed, mode));
  return JsonText{dj::automix_plan_json(plan)};
}

Outcome automix_undo(CommandCall& call) {
  App& app = call.app();
  return null_or_error(undo_automix_plan(*call.state<DjHostState>(), [&](std::span<const std::string> paths) {
    return apply_playlist_order(app, paths);
  }));
}

}  // namespace

// The counter moves by 0x9E37 a call, so two calls that read the same clock value still hash
// different inputs: the first mixes in 0, the second 40503.
std::uint64_t generated_seed() {
  static std::atomic<std::uint64_t> counter{0};
  const std::uint64_t c = counter.fetch_add(0x9E37, std::memory_order_relaxed);
  return dj::splitmix64_finalize((clock_nanos() ^ c) + dj::kSplitMixGamma);
}

bool read_allow_same_artist(const std::string& db_path) {
  const std::optional<std::string> value = read_dj_setting(db_path, "automix_allow_same_artist");
  return value && (*value == "1" || ascii_iequals(*value, "true"));
}

// Rows A, B, A, C with paths C, A come out as C, A, B, A: the named rows first, the others after
// them in their old order. Paths without a row are skipped, so no row is lost or made up.
std::vector<catalog::DeckTrack> order_deck_rows(std::vector<catalog::DeckTrack> rows,
                                                std::span<const std::string> paths) {
  // Each path takes the first of its rows still left; later copies stay for later paths.
  std::unordered_map<std::string_view, std::deque<size_t>> rows_of;
  for (size_t i = 0; i < rows.size(); ++i) rows_of[rows[i].filepath].push_back(i);
  std::vector<bool> taken(rows.size(), false);
  std::vector<catalog::DeckTrack> ordered;
  ordered.reserve(rows.size());
  for (const std::string& path : paths) {
    auto found = rows_of.find(path);
    if (found == rows_of.end() || found->second.empty()) continue;
    const size_t i = found->second.front();
    found->second.pop_front();
    taken[i] = true;
    // Copied, not moved: the map's keys are views into these filepaths, and later lookups still
    // compare against them.
    ordered.push_back(rows[i]);
  }
  for (size_t i = 0; i < rows.size(); ++i)
    if (!taken[i]) ordered.push_back(std::move(rows[i]));
  return ordered;
}

Status apply_playlist_order(App& app, std::span<const std::string> paths) {
  TRY_ASSIGN(catalog::Connection conn, catalog::open_catalog_db(catalog_db_path(app)));
  // Read, reorder and write under one write lock: an edit that lands between a read and
  // a write of its own would be overwritten.
  TRY(catalog::edit_deck_playlist(conn, kBreakDeck,
                                  [&](std::vector<catalog::DeckTrack> rows) -> Result<std::vector<catalog::DeckTrack>> {
                                    return order_deck_rows(std::move(rows), paths);
                                  }));
  // Reached only after the edit has succeeded; a failed open or write returns earlier and
  // announces nothing.
  emit_deck_playlist_updated(app.events(), kBreakDeck);
  return ok_status();
}

Result<dj::AutomixPlan> build_automix_plan(App& app, const std::shared_ptr<DjHostState>& dj,
                                           const AutomixRunnerProbe& runner_running,
                                           const std::optional<std::string>& start_with,
                                           std::optional<std::uint64_t> seed, dj::PlanMode mode) {
  if (runner_running && runner_running(*dj)) return Error{"Stop Automix before re-planning the playlist"};
  TRY_ASSIGN(std::vector<std::string> before, read_break_playlist_paths(catalog_db_path(app)));
  // The optional is tested, not its value, so a given seed of 0 is used as it is.
  dj::PlanOutcome outcome = plan_automix(app, *dj, before, start_with, seed ? *seed : generated_seed(), mode);
  // An empty plan leaves both the playlist and an earlier saved order as they were.
  if (outcome.plan.tracks.empty()) return std::move(outcome.plan);
  std::vector<std::string> planned;
  planned.reserve(outcome.plan.tracks.size());
  for (const dj::PlanTrack& track : outcome.plan.tracks) planned.push_back(track.filepath);
  TRY(apply_playlist_order(app, planned));
  // Saved last, so a failed write keeps the undo step of the plan before it.
  std::lock_guard lock(dj->automix_undo_plan_mutex);
  dj->automix_undo_plan = std::move(before);
  return std::move(outcome.plan);
}

Status replan_break_playlist(App& app, const std::shared_ptr<DjHostState>& dj,
                             const AutomixRunnerProbe& runner_running, const std::optional<std::string>& start_with) {
  const dj::PlanMode mode = mode_for(read_allow_same_artist(catalog_db_path(app)));
  TRY(build_automix_plan(app, dj, runner_running, start_with, std::nullopt, mode));
  return ok_status();
}

Status undo_automix_plan(DjHostState& dj, const std::function<Status(std::span<const std::string>)>& write_back) {
  std::optional<std::vector<std::string>> saved;
  {
    std::lock_guard lock(dj.automix_undo_plan_mutex);
    // Taken out under the lock and written without it, so of two undos at once the second finds
    // the slot empty.
    saved = std::exchange(dj.automix_undo_plan, std::nullopt);
  }
  if (!saved) return Error{"Nothing to undo"};
  Status written = write_back(*saved);
  if (!written.ok()) {
    // The host may try again once the database writes; a plan made meanwhile is newer
    // and keeps its own saved order.
    std::lock_guard lock(dj.automix_undo_plan_mutex);
    if (!dj.automix_undo_plan) dj.automix_undo_plan = std::move(saved);
  }
  return written;
}

void install_automix_plan_commands(CommandBodies& bodies, AutomixRunnerProbe runner_running) {
  bodies.set_blocking("automix_plan", [runner_running = std::move(runner_running)](CommandCall& call) {
    return automix_plan(call, runner_running);
  });
  bodies.set_blocking("automix_undo_plan", automix_undo);
}

}  // namespace tunevane::app
