/*
 * Holds the commands that read and change the singer line's settings, look up its next turn and
 * taken songs, and settle requests and names that are still pending. Handlers that touch the line
 * lock the show's mutex for the whole read or change and answer with the value now in force, so a
 * caller sees what a clamp made of its input. Where a second state is needed, its lock is taken
 * inside the show's. Reserved names live in a state of their own with their own mutex.
 */
#include "host-app/line_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "common/text.hpp"
#include "host-app/line_answers.hpp"
#include "host-app/link/host_links.hpp"
#include "host-app/link/rotation_update.hpp"
#include "host-app/persistence/pending_request_values.hpp"
#include "host-app/states.hpp"

namespace tunevane::app {
namespace {

using nlohmann::json;
using rotation::Alternation;
using rotation::JoinPolicy;
using rotation::Line;

inline constexpr uint8_t kMinGuestTax = 1;
inline constexpr uint8_t kMaxGuestTax = 100;
inline constexpr uint8_t kMinAlternationRatio = 1;
inline constexpr uint8_t kMaxAlternationRatio = 4;

// The next placement under the alternation starts a fresh run.
void restart_cadence(Line& line) { line.alternation_cadence.reset(); }

Outcome get_guest_tax(CommandCall& call) {
  auto show = call.state<LineShowState>();
  std::lock_guard lock(show->mutex);
  return percent_result_json(show->show.line.guest_tax);
}

Outcome set_guest_tax(CommandCall& call) {
  // Out-of-range values are pulled to the nearest bound and not refused: 0 becomes 1 and 250
  // becomes 100.
  const uint8_t percent = std::clamp(call.arg<uint8_t>("percent"), kMinGuestTax, kMaxGuestTax);
  auto show = call.state<LineShowState>();
  std::lock_guard lock(show->mutex);
  show->show.line.guest_tax = percent;
  return percent_result_json(percent);
}

Outcome get_join_policy(CommandCall& call) {
  auto show = call.state<LineShowState>();
  std::lock_guard lock(show->mutex);
  return std::string(rotation::join_policy_text(show->show.line.join_policy));
}

Outcome set_join_policy(CommandCall& call) {
  const std::string& given = call.arg<std::string>("policy");
  std::optional<JoinPolicy> policy = rotation::parse_join_policy(trim_view(given));
  // Refused before the lock is taken, so an unknown policy leaves the line untouched.
  if (!policy) return Error{fmt::format("Unknown join policy: {}", given)};
  auto show = call.state<LineShowState>();
  std::lock_guard lock(show->mutex);
  Line& line = show->show.line;
  // Compared before the assignment below, which would hide the change. Setting the same policy
  // again keeps the current run going.
  if (line.join_policy != *policy) restart_cadence(line);
  line.join_policy = *policy;
  return std::string(rotation::join_policy_text(line.join_policy));
}

Outcome get_alternation(CommandCall& call) {
  auto show = call.state<LineShowState>();
  std::lock_guard lock(show->mutex);
  return alternation_result_json(show->show.line.alternation);
}

Outcome set_alternation(CommandCall& call) {
  const json& config = call.arg<json>("config");
  // A ratio of 0 becomes 1 and 9 becomes 4. A missing key makes at() throw here, before the line
  // has been touched.
  const Alternation wanted{
      std::clamp(config.at("ratio").get<uint8_t>(), kMinAlternationRatio, kMaxAlternationRatio),
      config.at("new_per_returning").get<bool>()};
  auto show = call.state<LineShowState>();
  std::lock_guard lock(show->mutex);
  Line& line = show->show.line;
  // As with the join policy, only a real change of ratio or direction resets the cadence, so this
  // must stay ahead of the assignment.
  if (line.alternation != wanted) restart_cadence(line);
  line.alternation = wanted;
  return alternation_result_json(line.alternation);
}

Outcome set_auto_remove_empty(CommandCall& call) {
  auto show = call.state<LineShowState>();
  std::lock_guard lock(show->mutex);
  Line& line = show->show.line;
  line.auto_remove_empty = call.arg<bool>("enabled");
  // Runs after the flag is stored and for both of its values, and before the push, so that the
  // update is built from the line as it stands afterwards.
  line.park_empty_seats();
  push_line_update(*call.state<LocalServerState>(), show->show);
  return line.auto_remove_empty;
}

Outcome get_next_up(CommandCall& call) {
  auto show = call.state<LineShowState>();
  std::lock_guard lock(show->mutex);
  const Line& line = show->show.line;
  std::optional<rotation::Turn> next = line.next_up();
  // With no turn to come the answer is null and not an empty object.
  if (!next) return nullptr;
  nlohmann::ordered_json view;
  view["request_id"] = next->song.request_id.to_string();
  view["singer_ids"] = nlohmann::ordered_json::array();
  view["stage_names"] = nlohmann::ordered_json::array();
  for (const rotation::SingerId& singer : next->performers) {
    view["singer_ids"].push_back(singer.to_string());
    // A performer with no entry in the line adds an id but no name, so the two arrays can differ
    // in length and must not be paired by index.
    if (const rotation::LineEntry* e = line.entry(singer)) view["stage_names"].push_back(e->name);
  }
  // Counted from the performers and not from the names found: two performers make a group even if
  // only one has an entry.
  view["is_group"] = next->performers.size() >= 2;
  return JsonText{view.dump()};
}

Outcome get_taken_songs(CommandCall& call) {
  auto show = call.state<LineShowState>();
  auto files = call.state<SongFilesState>();
  std::lock_guard lock(show->mutex);
  // Taken after the show's lock, the same order get_line_view uses; two commands locking these in
  // opposite orders could block each other for good.
  std::lock_guard files_lock(files->mutex);
  const std::vector<std::string> keys = collect_taken_song_keys(show->show, files->files);
  // The set drops repeats and sorts: a song performed twice and still waiting once is listed once.
  return std::set<std::string>(keys.begin(), keys.end());
}

// The request is no longer waited for: its reservation ends and its held values go.
Outcome release_incoming_request(CommandCall& call) {
  const std::string& token = call.arg<std::string>("token");
  auto show = call.state<LineShowState>();
  std::lock_guard lock(show->mutex);
  show->show.line.release_incoming_request(token);
  {
    // This block ends the pending lock before the update is pushed, while the show stays locked so
    // that the push sees the line with the reservation gone.
    auto pending = call.state<PendingRequestsState>();
    std::lock_guard pending_lock(pending->mutex);
    // Every held request with this key goes, and an unknown token removes none.
    std::erase_if(pending->requests,
                  [&](const HeldRequest& value) { return persistence::request_key_of(*value) == token; });
  }
  push_line_update(*call.state<LocalServerState>(), show->show);
  return nullptr;
}

// Each name as the singer tied to it under the reservation is called now; untied names
// and singers who left come back as they were given.
Outcome resolve_pending_request_names(CommandCall& call) {
  const std::string& token = call.arg<std::string>("token");
  std::vector<std::string> names = call.arg<std::vector<std::string>>("names");
  auto show = call.state<LineShowState>();
  std::lock_guard lock(show->mutex);
  const Line& line = show->show.line;
  auto identities = line.incoming_identities.find(token);
  // An unknown token is no error: the names go back unchanged.
  if (identities == line.incoming_identities.end()) return names;
  for (std::string& name : names) {
    // Identities are looked up by folded name, so the given spelling need not match exactly. The
    // answer keeps the order and number of the names.
    auto tied = identities->second.find(rotation::fold_name(name));
    if (tied == identities->second.end()) continue;
    if (const rotation::LineEntry* e = line.entry(tied->second)) name = e->name;
  }
  return names;
}

// Keys in ascending byte order; of two that fold alike, the later one's account stays.
Outcome set_reserved_names(CommandCall& call) {
  std::map<std::string, std::string> linked;
  // Leaving out "linked" gives an empty map, which replaces the stored one below and so clears
  // earlier links.
  if (auto given = call.optional_arg<std::map<std::string, std::string>>("linked"))
    for (const auto& [name, account] : *given) linked[rotation::fold_name(name)] = account;
  auto reserved = call.state<ReservedNames>();
  // Names, active and linked change under one lock, so a reader holding it does not meet a mix of
  // old and new.
  std::lock_guard lock(reserved->mutex);
  reserved->names = call.arg<std::vector<std::string>>("names");
  reserved->active = call.arg<std::string>("active");
  reserved->linked = std::move(linked);
  return nullptr;
}

Outcome notify_forced_rename(CommandCall& call) {
  protocol::HostMessage::RenameResult notice{call.arg<std::string>("oldName"), call.arg<std::string>("newName"), true,
                                             call.arg<std::string>("reason")};
  // The callback returns a copy of the notice, so it can be called more than once.
  send_to_host_links(*call.state<LocalServerState>(), [&] { return notice; });
  return nullptr;
}

}  // namespace

// The names given here are what callers use to reach the handlers; a changed string breaks them
// without a compile error.
void install_line_commands(CommandBodies& bodies) {
  bodies.set_now("get_guest_tax", get_guest_tax);
  bodies.set_now("set_guest_tax", set_guest_tax);
  bodies.set_now("get_join_policy", get_join_policy);
  bodies.set_now("set_join_policy", set_join_policy);
  bodies.set_now("get_alternation", get_alternation);
  bodies.set_now("set_alternation", set_alternation);
  bodies.set_now("set_auto_remove_empty", set_auto_remove_empty);
  bodies.set_now("get_next_up", get_next_up);
  bodies.set_now("get_taken_songs", get_taken_songs);
  bodies.set_now("release_incoming_request", release_incoming_request);
  bodies.set_now("resolve_pending_request_names", resolve_pending_request_names);
  bodies.set_now("set_reserved_names", set_reserved_names);
  bodies.set_now("notify_forced_rename", notify_forced_rename);
}

}  // namespace tunevane::app
