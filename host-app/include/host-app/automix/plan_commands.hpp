// Plans the break playlist (deck playlist 0) into a set, writes the planned order back
// into it, and keeps the order it had before, one level deep, for an undo. Every write of
// deck 0 here is one serialised edit of the DJ library, so a track added meanwhile is
// never lost. Blocking (database work); a blocking-pool thread unless stated.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "catalog/dj_library_store.hpp"
#include "common/result.hpp"
#include "dj-engine/automix/planner.hpp"

namespace tunevane::app {

class App;
class CommandBodies;
struct DjHostState;

// Whether a runner whose thread is still alive sits in the DJ side's runner slot. Any
// thread; takes the runner slot's lock for the look alone.
using AutomixRunnerProbe = std::function<bool(DjHostState&)>;

// Plans deck 0 with `seed` (a fresh one when none) and `mode` (spread or allow the same
// artist), writes the order back and saves the order before it in the undo slot. A plan
// without tracks changes nothing. Refused while a runner is alive.
Result<dj::AutomixPlan> build_automix_plan(App& app, const std::shared_ptr<DjHostState>& dj,
                                           const AutomixRunnerProbe& runner_running,
                                           const std::optional<std::string>& start_with,
                                           std::optional<std::uint64_t> seed, dj::PlanMode mode);

// The same with the stored same-artist setting and a fresh seed: the runner's re-plan
// just before a set starts.
Status replan_break_playlist(App& app, const std::shared_ptr<DjHostState>& dj,
                             const AutomixRunnerProbe& runner_running, const std::optional<std::string>& start_with);

// Puts the rows of `paths` first, in that order (the first row of each path; paths without
// a row are ignored), then every other row in its old order; one serialised edit of
// deck 0, then "deck-playlist-updated" for deck 0.
Status apply_playlist_order(App& app, std::span<const std::string> paths);

// The rows in the new order that `apply_playlist_order` writes. Pure.
std::vector<catalog::DeckTrack> order_deck_rows(std::vector<catalog::DeckTrack> rows, std::span<const std::string> paths);

// Takes the saved order out of the undo slot and writes it back with `write_back`. When
// the write fails the order goes back into the slot, unless a newer plan has filled the
// slot meanwhile. Error: "Nothing to undo", or the write's own text.
Status undo_automix_plan(DjHostState& dj, const std::function<Status(std::span<const std::string>)>& write_back);

// The setting "automix_allow_same_artist": true for "true" in any letter case or "1".
bool read_allow_same_artist(const std::string& db_path);

// A seed for a plan the host gave none: the clock mixed with a process-wide counter.
// Any thread.
std::uint64_t generated_seed();

// `automix_plan` and `automix_undo_plan`.
void install_automix_plan_commands(CommandBodies& bodies, AutomixRunnerProbe runner_running);

}  // namespace tunevane::app
