// The host's commands that look after singers rather than songs: adding, renaming and
// merging singers, verdicts on stage-name claims, hidden avatars, the no-show flag and
// the departure alert, removing a request or a singer, extras on the song being sung
// and one singer's history of the night. Each runs at once on the receiving thread and
// holds the show's lock from its first read through the push of the new line.
#include <fmt/format.h>

#include <mutex>
#include <set>

#include "common/text.hpp"
#include "common/time.hpp"
#include "host-app/link/host_links.hpp"
#include "host-app/link/link_commands.hpp"
#include "host-app/link/rotation_update.hpp"
#include "host-app/requests/request_queue.hpp"
#include "host-app/states.hpp"
#include "request_command_parts.hpp"

namespace tunevane::app {
namespace {

using nlohmann::json;
using rotation::LineShow;
using rotation::RequestId;
using rotation::SingerId;

// The parsed id, or the command's refusal built from the parser's fault.
template <typename Id>
Result<Id> parse_id(std::string_view what, const std::string& text) {
  // The text that was sent goes into the refusal, along with the field name given in what.
  if (auto id = Id::parse(text)) return *id;
  return Error{invalid_id_text(what, text)};
}

// Returns a copy, so the name stays usable after the entry is removed from the line. An unknown
// singer gives an empty string, not an error.
std::string name_of(const rotation::Line& line, const SingerId& singer) {
  const rotation::LineEntry* e = line.entry(singer);
  return e ? e->name : std::string();
}

// Answers with the new singer's id as text. A name already in the rotation is refused before
// anything is pushed or logged as a visit.
Outcome add_singer(CommandCall& call) {
  const std::string& name = call.arg<std::string>("name");
  auto show = call.state<LineShowState>();
  std::lock_guard lock(show->mutex);
  const rotation::AddedSinger added = show->show.add_singer(name);
  if (added.already_present) return Error{fmt::format("A singer named \"{}\" is already in the rotation", trim(name))};
  push_line_update(*call.state<LocalServerState>(), show->show);
  // Comes last because it can only log its failures: by now the singer is in the line and the
  // links have been told, so the command succeeds either way.
  record_singer_visit(*call.state<DbState>(), name);
  return added.singer.to_string();
}

Outcome rename_singer(CommandCall& call) {
  TRY_ASSIGN(const SingerId singer, parse_id<SingerId>("singer_id", call.arg<std::string>("singerId")));
  auto show = call.state<LineShowState>();
  std::lock_guard lock(show->mutex);
  // rename_singer returns a text when it refuses and nothing when it succeeds, so a filled result
  // is the error branch here, the reverse of the LineStatus checks elsewhere.
  if (auto refused = show->show.rename_singer(singer, call.arg<std::string>("newName"))) return Error{*refused};
  push_line_update(*call.state<LocalServerState>(), show->show);
  return nullptr;
}

// The order of the two ids matters: the survivor goes first and keeps its place as the singer, the
// absorbed one is folded into it. Both ids are parsed before the lock is taken, so a malformed one
// leaves the show untouched.
Outcome merge_singers(CommandCall& call) {
  TRY_ASSIGN(const SingerId survivor, parse_id<SingerId>("survivor_id", call.arg<std::string>("survivorId")));
  TRY_ASSIGN(const SingerId absorbed, parse_id<SingerId>("absorbed_id", call.arg<std::string>("absorbedId")));
  auto show = call.state<LineShowState>();
  std::lock_guard lock(show->mutex);
  if (rotation::LineStatus merged = show->show.merge_entries(survivor, absorbed); !merged.ok())
    return Error{merged.error().message()};
  push_line_update(*call.state<LocalServerState>(), show->show);
  return nullptr;
}

// Ties the account to the singer of that name, or folds that singer into the one the
// account already speaks for. The verdict is sent by the caller once the lock is gone.
Outcome tie_claimed_name(CommandCall& call, LineShow& show, const std::string& account, const std::string& target) {
  // The target is looked up now, under the lock, because the singer may have left the line between
  // the claim and the host's approval.
  std::optional<SingerId> named = show.find_singer_by_name(target);
  if (!named) return Error{fmt::format("\"{}\" is no longer in the line", trim(target))};
  // This looks from the singer's side: is the name taken? If the same account already holds it,
  // there is nothing to change or push, and approving the claim twice succeeds both times. A
  // different account is refused, so one singer is never moved from one phone account to another
  // here.
  if (auto tied = show.account_ids.find(*named); tied != show.account_ids.end()) {
    if (tied->second == account) return nullptr;
    return Error{fmt::format("\"{}\" is already linked to a different account", trim(target))};
  }
  // Now from the account's side: does it already speak for some singer? The map is keyed by
  // singer, so finding an account means scanning the values.
  auto speaks_for = std::find_if(show.account_ids.begin(), show.account_ids.end(),
                                 [&](const auto& tie) { return tie.second == account; });
  // A tie to a singer who left the show (kept by an older saved show) binds nothing: the
  // account may claim a name again.
  if (speaks_for != show.account_ids.end() && !show.line.entry(speaks_for->first)) {
    // After the erase the iterator is no longer valid. Setting it to end() also sends the code
    // below into the branch that makes a new tie.
    show.account_ids.erase(speaks_for);
    speaks_for = show.account_ids.end();
  }
  // An account tied to Sam that claims Sammy merges Sammy into Sam, with Sam as the survivor, so
  // the account still speaks for one singer. An account without a tie is simply bound to the named
  // singer.
  if (speaks_for != show.account_ids.end()) {
    if (rotation::LineStatus merged = show.merge_entries(speaks_for->first, *named); !merged.ok())
      return Error{merged.error().message()};
  } else {
    show.account_ids[*named] = account;
  }
  push_line_update(*call.state<LocalServerState>(), show);
  return nullptr;
}

// Tying comes first and the verdict second: if the tie is refused, the host gets the error and no
// approval goes out for a claim that didn't take effect.
Outcome approve_claim(CommandCall& call) {
  const std::string& account = call.arg<std::string>("accountId");
  const std::string& target = call.arg<std::string>("targetName");
  auto show = call.state<LineShowState>();
  {
    // The inner block ends the lock before resolve_name_claim runs, so the show isn't held while
    // the verdict is sent.
    std::lock_guard lock(show->mutex);
    Outcome tied = tie_claimed_name(call, show->show, account, target);
    if (!tied.ok()) return tied;
  }
  resolve_name_claim(*call.state<LocalServerState>(), account, target, true);
  return nullptr;
}

// A denial changes nothing in the show, so neither the show's state nor its lock is needed; the
// verdict is the whole effect.
Outcome deny_claim(CommandCall& call) {
  resolve_name_claim(*call.state<LocalServerState>(), call.arg<std::string>("accountId"),
                     call.arg<std::string>("targetName"), false);
  return nullptr;
}

// The flag gives the wanted state rather than a toggle, so sending the same value twice has the
// same result as sending it once. The account need not belong to a singer in the line.
Outcome set_avatar_hidden(CommandCall& call) {
  const std::string& account = call.arg<std::string>("accountId");
  auto show = call.state<LineShowState>();
  std::lock_guard lock(show->mutex);
  if (call.arg<bool>("hidden")) show->show.hidden_avatar_accounts.insert(account);
  else show->show.hidden_avatar_accounts.erase(account);
  push_line_update(*call.state<LocalServerState>(), show->show);
  return nullptr;
}

Outcome set_always_hidden_avatars(CommandCall& call) {
  const auto& accounts = call.arg<std::vector<std::string>>("accounts");
  auto show = call.state<LineShowState>();
  std::lock_guard lock(show->mutex);
  // The list sent replaces the old set as a whole: an account left out is no longer always hidden,
  // and an empty list clears the set. Repeated accounts collapse into one. The set changed by
  // set_avatar_hidden is separate and keeps its content.
  show->show.always_hidden_avatar_accounts = std::set<std::string>(accounts.begin(), accounts.end());
  push_line_update(*call.state<LocalServerState>(), show->show);
  return nullptr;
}

// The strikes stay: only the flag the host saw is cleared.
Outcome clear_no_show_flag(CommandCall& call) {
  TRY_ASSIGN(const SingerId singer, parse_id<SingerId>("singer_id", call.arg<std::string>("singerId")));
  auto show = call.state<LineShowState>();
  std::lock_guard lock(show->mutex);
  // The pointer leads into the line itself, so it is used only while the lock is held. A singer
  // who has left gets the line's own wording for an unknown singer.
  rotation::LineEntry* e = show->show.line.entry(singer);
  if (!e) return Error{rotation::LineError::unknown_singer().message()};
  e->flagged_no_show = false;
  return nullptr;
}

// Without the record the watcher has nothing to alert on until the phone reports again.
Outcome dismiss_departure_alert(CommandCall& call) {
  const std::string& text = call.arg<std::string>("singerId");
  std::optional<SingerId> singer = SingerId::parse(text);
  if (!singer) return Error{fmt::format("Bad singer id: {}", uuid_fault_text(text))};
  auto show = call.state<LineShowState>();
  std::lock_guard lock(show->mutex);
  // Erasing a singer without a presence record does nothing, so dismissing an alert twice, or for
  // someone already gone, still succeeds.
  show->show.presence.erase(*singer);
  return nullptr;
}

Outcome delete_request(CommandCall& call) {
  TRY_ASSIGN(const RequestId request, parse_id<RequestId>("request_id", call.arg<std::string>("requestId")));
  auto show = call.state<LineShowState>();
  std::lock_guard lock(show->mutex);
  LineShow& s = show->show;
  // Checked before the search, so that a song being sung gets this advice and not a general
  // refusal.
  if (s.line.in_progress && s.line.in_progress->song.request_id == request)
    return Error{"That song is on the mic \u2014 complete or skip it instead of cancelling it"};
  auto found = s.find_request(request);
  if (!found) return Error{"Request not found"};
  const SingerId owner = found->first;
  // Label and name are copied before the cancellation, because found points at the queued song and
  // that song is about to go. The answer at the end needs both.
  const std::string label = found->second->label;
  const std::string name = name_of(s.line, owner);
  // The request is first tried as a group song. Only when the line knows no such group is it
  // removed from the owner's own queue. Any other group error is reported as it is, without trying
  // the solo removal.
  rotation::LineStatus cancelled = s.line.cancel_group_song(request);
  if (!cancelled.ok() && cancelled.error().kind() == rotation::LineError::Kind::UnknownGroup)
    cancelled = s.line.remove_song(owner, request);
  if (!cancelled.ok()) return Error{cancelled.error().message()};
  push_line_update(*call.state<LocalServerState>(), s);
  return fmt::format("Cancelled {} for {}", label, name);
}

// What a removed singer leaves behind in the line's books, the show's pauses and the
// account tie, which would otherwise keep that phone account from claiming a name again.
void forget_singer(LineShow& show, const SingerId& singer) {
  rotation::Line& line = show.line;
  line.group_solo_turns.erase(singer);
  line.waiting_successors.erase(singer);
  for (rotation::PendingGroup& group : line.pending_groups) std::erase(group.members, singer);
  // A group song needs at least two members. Taking one singer out of a pair leaves one, and the
  // pending group is dropped; a group of three goes on with two. The members must therefore be
  // erased before this count is taken.
  std::erase_if(line.pending_groups, [](const rotation::PendingGroup& g) { return g.members.size() < 2; });
  // Runs after the edits to the line's books above, so that the line is put in order from their
  // final content.
  line.normalize();
  show.pause_deadlines.erase(singer);
  std::erase(show.pause_expired, singer);
  // With the tie gone, tie_claimed_name no longer finds this account speaking for a singer, and
  // its next claim makes a new tie instead of a merge.
  show.account_ids.erase(singer);
}

// No songs gives "Removed Sam", one gives "Removed Sam and 1 queued song", three gives "Removed
// Sam and 3 queued songs".
std::string removed_text(const std::string& name, size_t songs) {
  if (songs == 0) return fmt::format("Removed {}", name);
  return fmt::format("Removed {} and {} queued song{}", name, songs, songs == 1 ? "" : "s");
}

Outcome delete_singer(CommandCall& call) {
  TRY_ASSIGN(const SingerId singer, parse_id<SingerId>("singer_id", call.arg<std::string>("singerId")));
  auto show = call.state<LineShowState>();
  auto server = call.state<LocalServerState>();
  std::lock_guard lock(show->mutex);
  LineShow& s = show->show;
  const rotation::LineEntry* e = s.line.entry(singer);
  if (!e) return Error{"Singer not found"};
  // A copy is needed: e points at the entry that remove_singer takes out of the line, while the
  // name is still used in the refusal, the notice and the answer.
  const std::string name = e->name;
  // The line hands back the removed entry, and its pocket is what the answer counts. A singer
  // whose turn is in progress is refused, and then nothing has been cleaned up or sent.
  rotation::LineResult<rotation::LineEntry> removed = s.line.remove_singer(singer);
  if (!removed.ok()) {
    if (removed.error().kind() == rotation::LineError::Kind::TurnInProgress)
      return Error{fmt::format("{} is singing right now \u2014 complete or skip their song before removing them", name)};
    return Error{removed.error().message()};
  }
  // The cleanup comes after the removal has succeeded and before the push, so the links receive a
  // line without traces of the singer.
  forget_singer(s, singer);
  send_to_host_links(*server, [&] { return protocol::HostMessage::SingerRemoved{name, ""}; });
  push_line_update(*server, s);
  return removed_text(name, removed.value().pocket.size());
}

// The host's word that the singer called did not come: the line's no-show strike. A
// singer taken out at the second goes as a removed singer does, on the phones too.
Outcome mark_no_show(CommandCall& call) {
  TRY_ASSIGN(const SingerId singer, parse_id<SingerId>("singer_id", call.arg<std::string>("singerId")));
  auto show = call.state<LineShowState>();
  auto server = call.state<LocalServerState>();
  std::lock_guard lock(show->mutex);
  LineShow& s = show->show;
  // The line decides what the strike means and reports it in kind: either the singer was removed,
  // or they stay in the show. The cleanup, the notice and the answer below all follow that one
  // value.
  rotation::LineResult<rotation::LineSkip> struck = s.line.strike_no_show(singer);
  if (!struck.ok()) {
    if (struck.error().kind() == rotation::LineError::Kind::TurnInProgress)
      return Error{fmt::format("{} is singing right now", s.line.entry(singer)->name)};
    return Error{struck.error().message()};
  }
  // The name is read from the strike's result and not from the line, because a removed singer has
  // no entry there any more. The reference stays good as long as struck does, which is to the end
  // of the function.
  const std::string& name = struck->name;
  if (struck->kind == rotation::LineSkipKind::Removed) {
    forget_singer(s, singer);
    send_to_host_links(*server, [&] { return protocol::HostMessage::SingerRemoved{name, ""}; });
  }
  // Pushed in both cases, since the line has changed whether the singer was moved or removed. For
  // a removal the notice goes out before the new line.
  push_line_update(*server, s);
  if (struck->kind == rotation::LineSkipKind::Removed) return fmt::format("{} did not come again: out of tonight's show", name);
  return fmt::format("{} did not come: marked as a no-show, at the end of the line", name);
}

// The singers named, resolved before anything else is looked at.
Result<std::vector<SingerId>> resolve_names(const LineShow& show, const std::vector<std::string>& names) {
  std::vector<SingerId> out;
  for (const std::string& name : names) {
    std::optional<SingerId> singer = show.find_singer_by_name(name);
    if (!singer) return Error{fmt::format("Singer not found: {}", name)};
    out.push_back(*singer);
  }
  return out;
}

Outcome set_current_song_extras(CommandCall& call) {
  auto show = call.state<LineShowState>();
  std::lock_guard lock(show->mutex);
  // Names are resolved under the same lock that covers the change, so a singer found here can't
  // leave before the turn is rebuilt. One unknown name refuses the command with the performers as
  // they were.
  TRY_ASSIGN(const std::vector<SingerId> extras,
             resolve_names(show->show, call.arg<std::vector<std::string>>("extraNames")));
  if (rotation::LineStatus rebuilt = show->show.line.set_turn_extras(extras); !rebuilt.ok())
    return Error{rebuilt.error().message()};
  push_line_update(*call.state<LocalServerState>(), show->show);
  return nullptr;
}

// Builds one row of the history. The file is looked up by song id, which also works for performed
// songs, whose log entries give no request id. The caller must hold the song files' mutex while
// the map is read.
nlohmann::ordered_json singer_history_entry(const std::map<std::string, SongFileInfo>& files,
                                            const std::string& request_id, const rotation::SongId& song,
                                            std::string_view status, const std::string& submitted_at) {
  auto it = files.find(song.to_string());
  nlohmann::ordered_json row = nlohmann::ordered_json::object();
  row["request_id"] = request_id;
  row["song_id"] = song.to_string();
  // A song without a registered file still gets a row, with a placeholder title and an empty
  // artist, so the history doesn't lose entries.
  row["song_title"] = it == files.end() ? "Unknown Song" : it->second.title;
  row["song_artist"] = it == files.end() ? "" : it->second.artist;
  row["status"] = status;
  row["submitted_at"] = submitted_at;
  return row;
}

// Rows come in a fixed order: the song on stage, then the singer's queued songs in pocket order,
// then the performed ones. A singer no longer in the line gets no queued rows, but performances in
// the log are still listed.
Outcome get_singer_history(CommandCall& call) {
  TRY_ASSIGN(const SingerId singer, parse_id<SingerId>("singer_id", call.arg<std::string>("singerId")));
  auto show = call.state<LineShowState>();
  auto files_state = call.state<SongFilesState>();
  std::lock_guard lock(show->mutex);
  // The show is locked before the song files. Registering a file during a replacement takes the
  // two in the same order, and turning it round here could leave the two threads waiting for each
  // other.
  std::lock_guard files_lock(files_state->mutex);
  const LineShow& s = show->show;
  const auto& files = files_state->files;
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  auto add = [&](nlohmann::ordered_json row) { rows.push_back(std::move(row)); };
  // The performers are searched, not just the song's owner, so everyone singing a group song sees
  // it as playing.
  if (const auto& turn = s.line.in_progress;
      turn && std::find(turn->performers.begin(), turn->performers.end(), singer) != turn->performers.end())
    add(singer_history_entry(files, turn->song.request_id.to_string(), turn->song.song_id, "Playing", ""));
  if (const rotation::LineEntry* e = s.line.entry(singer))
    for (const rotation::LineSong& song : e->pocket)
      add(singer_history_entry(files, song.request_id.to_string(), song.song_id, "Queued", ""));
  const auto& log = s.performed_log.entries;
  // The log is walked from its end, so the latest entry comes first. Completed rows have an empty
  // request id, and their submitted_at holds the time of the performance; for playing and queued
  // rows that field is empty.
  for (auto it = log.rbegin(); it != log.rend(); ++it)
    if (std::find(it->singer_ids.begin(), it->singer_ids.end(), singer) != it->singer_ids.end())
      add(singer_history_entry(files, "", it->song_id, "Completed", format_rfc3339(it->performed_at)));
  return JsonText{rows.dump()};
}

}  // namespace

// The strings are the names by which the host calls these commands, so renaming one here breaks
// its callers even though everything still compiles.
void install_singer_commands(CommandBodies& bodies) {
  bodies.set_now("add_singer", add_singer);
  bodies.set_now("rename_singer", rename_singer);
  bodies.set_now("merge_singers", merge_singers);
  bodies.set_now("approve_claim", approve_claim);
  bodies.set_now("deny_claim", deny_claim);
  bodies.set_now("set_avatar_hidden", set_avatar_hidden);
  bodies.set_now("set_always_hidden_avatars", set_always_hidden_avatars);
  bodies.set_now("clear_no_show_flag", clear_no_show_flag);
  bodies.set_now("mark_no_show", mark_no_show);
  bodies.set_now("dismiss_departure_alert", dismiss_departure_alert);
  bodies.set_now("delete_request", delete_request);
  bodies.set_now("delete_singer", delete_singer);
  bodies.set_now("set_current_song_extras", set_current_song_extras);
  bodies.set_now("get_singer_history", get_singer_history);
}

}  // namespace tunevane::app
