// The host's commands on where singers and their songs stand: pausing and unpausing a
// singer by name, the show's ban list, a new order of one singer's queue and a slot
// moved to another place of the line. Each runs at once on the receiving thread.
#include <fmt/format.h>

#include <mutex>

#include "common/text.hpp"
#include "common/time.hpp"
#include "host-app/link/link_commands.hpp"
#include "host-app/link/rotation_update.hpp"
#include "host-app/states.hpp"
#include "request_command_parts.hpp"

namespace tunevane::app {
namespace {

using rotation::BannedSingerView;
using rotation::LineShow;
using rotation::RequestId;
using rotation::SingerId;

// Names are matched folded; the answers quote the name as it was sent.
Outcome pause_singer(CommandCall& call) {
  // The lookup and the pause share one lock, so the singer found is the singer paused. The current
  // time is passed in, and the call goes to the show and not straight to the line, because the
  // show keeps pause records of its own.
  auto show = call.state<LineShowState>();
  const std::string& name = call.arg<std::string>("singerName");
  std::lock_guard lock(show->mutex);
  std::optional<SingerId> singer = show->show.find_singer_by_name(name);
  if (!singer) return Error{fmt::format("Singer not found: {}", name)};
  rotation::LineStatus paused = show->show.pause(*singer, utc_now());
  if (!paused.ok()) {
    if (paused.error().kind() == rotation::LineError::Kind::TurnInProgress)
      return Error{fmt::format("Can't pause {} \u2014 they're singing right now", name)};
    return Error{paused.error().message()};
  }
  push_line_update(*call.state<LocalServerState>(), show->show);
  return nullptr;
}

Outcome unpause_singer(CommandCall& call) {
  auto show = call.state<LineShowState>();
  const std::string& name = call.arg<std::string>("singerName");
  std::lock_guard lock(show->mutex);
  LineShow& s = show->show;
  std::optional<SingerId> singer = s.find_singer_by_name(name);
  if (!singer) return Error{fmt::format("Singer not found: {}", name)};
  // The line is asked first. If it refuses, the show's pause records stay as they are and still
  // match the line.
  if (rotation::LineStatus back = s.line.unpause_singer(*singer); !back.ok()) return Error{back.error().message()};
  // The line knows nothing of the show's deadline and expired list, so both are cleared here. A
  // deadline left behind would outlast the pause it belonged to.
  s.pause_deadlines.erase(*singer);
  std::erase(s.pause_expired, *singer);
  push_line_update(*call.state<LocalServerState>(), s);
  return nullptr;
}

// Trimmed on both sides; ASCII letters compared without case, every other letter as is.
bool same_ban_name(std::string_view a, std::string_view b) { return equals_ascii_ci(trim_view(a), trim_view(b)); }

// Expects the caller to hold the show's lock or to pass a copy. The ids are written as null when
// unknown, so each row has the same three keys in the same order.
std::string ban_list_json(const std::vector<BannedSingerView>& banned) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const BannedSingerView& b : banned) {
    nlohmann::ordered_json row;
    row["name"] = b.name;
    row["device_id"] = b.device_id ? nlohmann::ordered_json(*b.device_id) : nlohmann::ordered_json(nullptr);
    row["account_id"] = b.account_id ? nlohmann::ordered_json(*b.account_id) : nlohmann::ordered_json(nullptr);
    list.push_back(std::move(row));
  }
  return list.dump();
}

// A singer in the line with a tied account comes first. Otherwise a link still pending under the
// name is used, which covers someone who isn't in the line yet. The key must be the lowercased
// name, while name is passed as it is.
std::optional<std::string> account_of(const LineShow& show, const std::string& name, const std::string& key) {
  if (auto singer = show.find_singer_by_name(name))
    if (auto it = show.account_ids.find(*singer); it != show.account_ids.end()) return it->second;
  if (auto it = show.pending_account_links.find(key); it != show.pending_account_links.end()) return it->second;
  return std::nullopt;
}

// The show's lock is let go before the links are told.
Outcome answer_and_broadcast(CommandCall& call, const std::vector<BannedSingerView>& banned) {
  // The list is converted to the protocol's own view type for the links. The host's answer is
  // built from the same copy, so both show the same bans even if the show changes meanwhile.
  std::vector<protocol::BannedSingerView> sent;
  for (const BannedSingerView& b : banned) sent.push_back({b.name, b.device_id, b.account_id});
  broadcast_banned_singers(*call.state<LocalServerState>(), sent);
  return JsonText{ban_list_json(banned)};
}

Outcome ban_singer(CommandCall& call) {
  // Trimming comes before the empty check, so a name made of spaces is refused too. The trimmed
  // form is what the ban list stores.
  const std::string name = trim(call.arg<std::string>("name"));
  if (name.empty()) return Error{"No singer name to ban"};
  auto show = call.state<LineShowState>();
  std::vector<BannedSingerView> copy;
  {
    std::lock_guard lock(show->mutex);
    LineShow& s = show->show;
    // Device ids and pending links are looked up by the lowercased name: " Sam " is stored as
    // "Sam" and searched as "sam".
    const std::string key = to_lower(name);
    std::optional<std::string> device;
    if (auto it = s.device_ids_by_name.find(key); it != s.device_ids_by_name.end()) device = it->second;
    std::optional<std::string> account = account_of(s, name, key);
    // Removing an earlier ban of the same name first keeps one row per name. Banning "SAM" after
    // "Sam" leaves a single row, spelled "SAM", with the device and account known now. A device or
    // account that can no longer be found is then stored as unknown.
    std::erase_if(s.banned_singers, [&](const BannedSingerView& b) { return same_ban_name(b.name, name); });
    s.banned_singers.push_back({name, device, account});
    // The copy is taken inside the lock, so the broadcast can run after the lock is released
    // without reading the live list.
    copy = s.banned_singers;
  }
  return answer_and_broadcast(call, copy);
}

// A name that isn't banned is no error: the list stays the same and is still broadcast and
// returned.
Outcome unban_singer(CommandCall& call) {
  const std::string& name = call.arg<std::string>("name");
  auto show = call.state<LineShowState>();
  std::vector<BannedSingerView> copy;
  {
    std::lock_guard lock(show->mutex);
    std::erase_if(show->show.banned_singers, [&](const BannedSingerView& b) { return same_ban_name(b.name, name); });
    copy = show->show.banned_singers;
  }
  return answer_and_broadcast(call, copy);
}

// The JSON is built while the lock is held, so no copy of the list is needed, and nothing is
// broadcast because nothing changed.
Outcome list_banned_singers(CommandCall& call) {
  auto show = call.state<LineShowState>();
  std::lock_guard lock(show->mutex);
  return JsonText{ban_list_json(show->show.banned_singers)};
}

Outcome swap_queue_entries(CommandCall& call) {
  const std::string& text_a = call.arg<std::string>("requestA");
  const std::string& text_b = call.arg<std::string>("requestB");
  std::optional<RequestId> a = RequestId::parse(text_a);
  if (!a) return Error{invalid_id_text("request id", text_a)};
  std::optional<RequestId> b = RequestId::parse(text_b);
  if (!b) return Error{invalid_id_text("request id", text_b)};
  // The singer may be left out, and then swap_requests gets no singer to go by. An id that is
  // given but malformed is refused and not treated as missing.
  std::optional<SingerId> singer;
  if (auto text = call.optional_arg<std::string>("singerId")) {
    singer = SingerId::parse(*text);
    if (!singer) return Error{invalid_id_text("singer id", *text)};
  }
  auto show = call.state<LineShowState>();
  std::lock_guard lock(show->mutex);
  // As with a rename, a filled result is the refusal and its text goes to the host; the line is
  // pushed only after a swap that took place.
  if (auto refused = show->show.swap_requests(singer, *a, *b)) return Error{*refused};
  push_line_update(*call.state<LocalServerState>(), show->show);
  return nullptr;
}

// An idle singer who comes back for the move stays back when the move itself fails.
Outcome move_singer(CommandCall& call) {
  const std::string& text = call.arg<std::string>("singerId");
  std::optional<SingerId> singer = SingerId::parse(text);
  if (!singer) return Error{invalid_id_text("singer_id", text)};
  const uint64_t to = call.arg<uint64_t>("toSlot");
  auto show = call.state<LineShowState>();
  std::lock_guard lock(show->mutex);
  // The slot number is passed on as it was sent, neither shifted nor bounded here. A refusal by
  // the line comes back with its reason behind a fixed opening, and no update is pushed.
  if (rotation::LineStatus moved = show->show.line.move_singer(*singer, static_cast<size_t>(to)); !moved.ok())
    return Error{fmt::format("Can't move that singer: {}", moved.error().message())};
  push_line_update(*call.state<LocalServerState>(), show->show);
  return nullptr;
}

}  // namespace

// Makes the commands above callable by name. The text must match what the host sends, and a
// command not listed here can't be reached, since its function is local to this file.
void install_singer_order_commands(CommandBodies& bodies) {
  bodies.set_now("pause_singer", pause_singer);
  bodies.set_now("unpause_singer", unpause_singer);
  bodies.set_now("ban_singer", ban_singer);
  bodies.set_now("unban_singer", unban_singer);
  bodies.set_now("list_banned_singers", list_banned_singers);
  bodies.set_now("swap_queue_entries", swap_queue_entries);
  bodies.set_now("move_singer", move_singer);
}

}  // namespace tunevane::app
