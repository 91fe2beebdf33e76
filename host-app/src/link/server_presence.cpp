// The arms of the server-message handler for singers and the phone remote: bans,
// connections and identities, pauses, check-ins, presence, renames, applause, messages,
// the relay's show, and the remote-control commands, which the front end carries out.
#include <fmt/format.h>

#include <algorithm>

#include "common/log.hpp"
#include "common/text.hpp"
#include "host-app/event_names.hpp"
#include "host-app/lan/lan_commands.hpp"
#include "host-app/link/host_links.hpp"
#include "host-app/states/local_server_state.hpp"
#include "host-app/states/reserved_names.hpp"
#include "server_message_parts.hpp"

namespace tunevane::app::link {
namespace {

using Msg = protocol::ServerToHostMessage;
using Out = protocol::HostMessage;
using rotation::LineShow;
using nlohmann::json;

// An absent value becomes a JSON null, so the key stays in the payload.
json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// `linked` is keyed by folded name, so the lookup must fold too. Both callers hold the mutex of
// `reserved`.
std::optional<std::string> owner_account(const ReservedNames& reserved, std::string_view name) {
  auto it = reserved.linked.find(rotation::fold_name(name));
  return it == reserved.linked.end() ? std::nullopt : std::optional<std::string>(it->second);
}

// Scans the whole list because `same_name` ignores case and outer white space, which an exact
// lookup would not. The caller holds the mutex of `reserved`.
bool is_reserved(const ReservedNames& reserved, std::string_view name) {
  return std::any_of(reserved.names.begin(), reserved.names.end(),
                     [&](const std::string& r) { return same_name(r, name); });
}

// The account of the phone that asks for `name`. The program's own LAN server says
// which account the asking phone presented, none when it presented none: an account
// that some earlier phone linked to the name says nothing about this one. A relay that
// does not say answers for its own accounts, as linked to the name.
std::optional<std::string> asking_account(const Call& call, const std::optional<std::string>& told,
                                          const LineShow& show, std::string_view name) {
  if (told || call.link == HostLinkKind::Lan) return told;
  return account_for_name(show, name);
}

// Reserved for a host of this rig and not owned by the asking phone's account.
bool blocks_name(ReservedNames* reserved, std::string_view name, const std::optional<std::string>& account) {
  // Without a list of reserved names nothing is blocked.
  if (!reserved) return false;
  std::lock_guard lock(reserved->mutex);
  if (!is_reserved(*reserved, name)) return false;
  auto owner = owner_account(*reserved, name);
  // Both accounts must be known and equal to let the name through. With owner "a1", an asker with
  // "a1" passes, while an asker with "a2" or with no account is blocked; a reserved name without
  // an owner is blocked for everyone.
  return !(owner && account && *owner == *account);
}

// The reserved name with a number from 1 to 999 that no singer of the show bears,
// starting at a number taken from the clock; none when all 999 are taken.
std::optional<std::string> suffixed_name(const LineShow& show, const std::string& base, UtcTime now) {
  // A clock before the epoch gives -1 here and a start of 2, since a negative remainder could push
  // the number below 1. Otherwise the remainder picks the start: 998 gives 998 % 999 + 1 = 999.
  const auto since_epoch = now.time_since_epoch().count();
  const int64_t nanos = since_epoch < 0 ? -1 : since_epoch % 1'000'000'000;
  const int start = nanos < 0 ? 2 : static_cast<int>(nanos % 999) + 1;
  for (int i = 0; i < 999; ++i) {
    // Wraps from 999 to 1, so each number is tried once. With a start of 999 the first candidate
    // ends in 999 (998 % 999 + 1) and the second in 1 (999 % 999 + 1).
    std::string candidate = base + std::to_string((start - 1 + i) % 999 + 1);
    if (!show.find_singer_by_name(candidate)) return candidate;
  }
  return std::nullopt;
}

// A missing show, an unknown name and a pause the show refuses all end at the log line, with
// neither an answer nor an event.
void singer_paused(const Call& call, const Msg::SingerPaused& m) {
  if (call.show) {
    std::unique_lock lock(call.show->mutex);
    LineShow& show = call.show->show;
    if (auto singer = show.find_singer_by_name(m.name); singer && show.pause(*singer, utc_now()).ok()) {
      call.answer_rotation(show);
      // The rotation answer is built from the show and needs the lock; the event needs only the
      // name, so the lock is let go before `emit`.
      lock.unlock();
      call.emit(kSingerPausedEvent, m.name);
      return;
    }
  }
  log("Refused pause for '{}': singing right now or not found", m.name);
}

// Unlike a pause, this tells the front end in every case, even when there is no show or the name
// is unknown.
void singer_unpaused(const Call& call, const Msg::SingerUnpaused& m) {
  if (call.show) {
    std::lock_guard lock(call.show->mutex);
    LineShow& show = call.show->show;
    if (auto singer = show.find_singer_by_name(m.name)) {
      (void)unpause(show, *singer);
      // Sent whatever `unpause` reports, so the server gets the line as it now stands even if
      // nothing changed.
      call.answer_rotation(show);
    }
  }
  call.emit(kSingerUnpausedEvent, m.name);
}

// Applause counts only while a song is in progress. `count` is copied out under the lock and
// doubles as the sign that there is a total to announce, so sending and emitting happen after the
// lock is released.
void applause_received(const Call& call) {
  std::optional<uint32_t> count;
  if (call.show) {
    std::lock_guard lock(call.show->mutex);
    LineShow& show = call.show->show;
    if (show.line.in_progress) {
      // Stops at the largest value instead of wrapping to 0.
      if (show.current_applause < UINT32_MAX) ++show.current_applause;
      count = show.current_applause;
    }
  }
  if (count) {
    if (auto server = call.app.states().get<LocalServerState>())
      send_to_host_links(*server, [&] { return Out::ApplauseTotal{*count}; });
    call.emit(kApplauseCountEvent, *count);
  }
  // Goes out for each applause, counted or not; only the total depends on a song being in
  // progress.
  call.emit(kApplauseReceivedEvent, nullptr);
}

// The outcome of a check-in. A default-made one is a refusal, which is what `return {}` in
// `check_in_locked` relies on.
struct CheckIn {
  bool accepted = false;
  // 1-based place in the line; 0 when the singer holds none of its slots.
  uint32_t slot = 0;
  std::string message;
};

// The caller holds the show's mutex. `name` is rewritten when the singer is checked in under
// another one, so that the caller's answer and event carry the name actually used.
CheckIn check_in_locked(const Call& call, LineShow& show, std::string& name,
                        const std::optional<std::string>& told_account) {
  // A singer already in the show skips the reserved-name test, so checking in again under a
  // reserved name does not rename them. `blocks_name` locks the reserved names while the show is
  // locked, so code elsewhere must not take the two in the opposite order. The shared pointer made
  // here lives until the whole condition has been evaluated, which keeps the raw pointer valid.
  if (!show.find_singer_by_name(name) && blocks_name(call.app.states().get<ReservedNames>().get(), name,
                                                     asking_account(call, told_account, show, name))) {
    const std::string base = trim(name);
    auto candidate = suffixed_name(show, base, utc_now());
    if (!candidate) return {};
    // Queued before the rotation update and the check-in result, so the phone's new name is
    // announced ahead of the messages that use it.
    call.answer(Out::RenameResult{base, *candidate, true,
                                  fmt::format("\"{}\" is reserved by a host on this rig \u2014 you're checked in as "
                                              "{}. Pick a different name in the app if you'd rather.",
                                              base, *candidate)});
    name = *candidate;
  }
  std::optional<rotation::SingerId> singer = show.find_singer_by_name(name);
  if (!singer) {
    auto added = show.add_singer(name);
    // The lookup just above found nobody, yet the show counts the name as present; the check-in is
    // refused rather than tied to a singer that was not found.
    if (added.already_present) return {};
    singer = added.singer;
  }
  mark_present(show, *singer, utc_now());
  auto index = slot_number(show.line, *singer);
  // Index 0 is told to the singer as #1.
  const uint32_t slot = index ? static_cast<uint32_t>(*index + 1) : 0;
  call.answer_rotation(show);
  return {true, slot, fmt::format("You're in line \u2014 #{}", slot)};
}

void check_in_requested(const Call& call, const Msg::CheckInRequested& m) {
  std::string name = m.singer_name;
  CheckIn result;
  if (call.show) {
    std::lock_guard lock(call.show->mutex);
    result = check_in_locked(call, call.show->show, name, m.account_id);
  }
  // No show, no free number and a name the show would not add all give the singer this one failure
  // message.
  if (!result.accepted) result = {false, 0, "Check-in failed \u2014 see the host"};
  call.answer(Out::CheckInResult{name, result.accepted, result.slot, result.message});
  // The event follows the answer and carries the possibly suffixed name; a refused check-in raises
  // none.
  if (result.accepted) call.emit(kSingerCheckedInEvent, name);
}

// None when the new name may be taken; else the refusal.
bool rename_reserved_refused(const Call& call, const Msg::SingerRenameRequested& m, const std::string& next) {
  // True refuses the rename.
  auto reserved = call.app.states().get<ReservedNames>();
  if (!reserved) return false;
  // The owner is copied out and this lock released before the show is locked below. Check-in locks
  // the show first and the reserved names second, so holding both here in reverse order could
  // deadlock.
  std::optional<std::string> owner;
  {
    std::lock_guard lock(reserved->mutex);
    if (!is_reserved(*reserved, next)) return false;
    owner = owner_account(*reserved, next);
  }
  // A singer may respell their own reserved name: "sam" to "Sam" passes without any account.
  if (same_name(next, m.old_name)) return false;
  std::optional<std::string> account = m.account_id;
  if (call.show) {
    std::lock_guard lock(call.show->mutex);
    // Looked up under the old name, since that is the one the account was linked to before the
    // rename.
    account = asking_account(call, m.account_id, call.show->show, m.old_name);
  }
  // A reserved name without an owner is refused to everybody; an owned one goes only to the same
  // account.
  return !owner || !account || *owner != *account;
}

void singer_rename_requested(const Call& call, const Msg::SingerRenameRequested& m) {
  const std::string next = trim(m.new_name);
  if (rename_reserved_refused(call, m, next)) {
    call.answer(Out::RenameResult{m.old_name, next, false, "That stage name is reserved by a host on this rig"});
    return;
  }
  // Only `rename_singer` can turn this to false. Without a show, or when the old name is not in
  // it, the rename counts as accepted and is still answered and announced.
  bool accepted = true;
  std::string reason;
  if (call.show) {
    std::lock_guard lock(call.show->mutex);
    LineShow& show = call.show->show;
    if (auto singer = show.find_singer_by_name(m.old_name)) {
      // A returned text is the reason for the refusal; none means the name was changed and the
      // line must be sent again.
      if (auto refused = show.rename_singer(*singer, next)) {
        accepted = false;
        reason = *refused;
      } else {
        call.answer_rotation(show);
      }
    }
  }
  call.answer(Out::RenameResult{m.old_name, next, accepted, reason});
  if (accepted) call.emit(kSingerRenamedEvent, {{"old_name", m.old_name}, {"new_name", next}});
}

// Tells the cloud link, if there is one, where phones can join over the LAN, with an empty URL
// while the local server has no address. The server's mutex covers both `cloud_link` and `addr`,
// and is released before the event.
void show_connected(const Call& call, const Msg::ShowConnected& m) {
  if (auto server = call.app.states().get<LocalServerState>()) {
    std::lock_guard lock(server->mutex);
    if (server->cloud_link)
      host_link_try_send(*server->cloud_link,
                         Out::LanJoinUrl{server->addr ? lan_join_url(*server->addr) : std::nullopt});
  }
  call.emit(kShowConnectedEvent, {{"show_id", m.show_id}, {"show_code", opt(m.show_code)}});
}

// A singer between songs (or on stage with their only one) has no request the remote
// could name, so the remote names such a row by its singer.
void remote_move(const Call& call, const Msg::RemoteMoveSingerRequested& m) {
  // Only finds out which singer is meant; the move itself is left to the front end, which gets
  // `to_slot` unchanged.
  if (!call.show) return;
  std::optional<rotation::SingerId> owner;
  {
    std::lock_guard lock(call.show->mutex);
    const LineShow& show = call.show->show;
    // The id is tried as a request first. If it does not parse as one, or no such request is in
    // the show, it is tried as a singer, who must have an entry in the line.
    if (auto id = rotation::RequestId::parse(m.request_id); id && show.find_request(*id)) {
      owner = show.find_request(*id)->first;
    } else if (auto singer = rotation::SingerId::parse(m.request_id); singer && show.line.entry(*singer)) {
      owner = *singer;
    }
  }
  // An id that matches neither is dropped without an event.
  if (owner) call.emit(kRemoteMoveSingerEvent, {{"singer_id", owner->to_string()}, {"to_slot", m.to_slot}});
}

// Runs `change` with the show's mutex held, or not at all when there is no show.
void with_show(const Call& call, const std::function<void(LineShow&)>& change) {
  if (!call.show) return;
  std::lock_guard lock(call.show->mutex);
  change(call.show->show);
}

// The arms that only tell the front end; false for the others.
struct Announcer {
  const Call& c;
  // The comma discards the result of `emit` and returns true, which marks the message as handled.
  bool operator()(const Msg::BannedSingers& m) const { return c.emit(kBannedSingersEvent, m.singers), true; }
  bool operator()(const Msg::ClaimRequested& m) const {
    c.emit(kClaimRequestEvent,
           {{"account_id", m.account_id}, {"account_name", m.account_name}, {"target_name", m.target_name}});
    return true;
  }
  bool operator()(const Msg::SingerDisconnected& m) const { return c.emit(kSingerDisconnectedEvent, m.name), true; }
  bool operator()(const Msg::SingerMessageReceived& m) const {
    c.emit(kSingerMessageReceivedEvent,
           {{"message_id", m.message_id}, {"singer_name", m.singer_name}, {"text", m.text}, {"kind", opt(m.kind)},
            {"artist", opt(m.artist)}, {"title", opt(m.title)}, {"tip_amount", opt(m.tip_amount)},
            {"reply_to_id", opt(m.reply_to_id)}});
    return true;
  }
  bool operator()(const Msg::RemotePlayRequested&) const { return c.emit(kRemotePlayEvent, nullptr), true; }
  bool operator()(const Msg::RemoteStopRequested&) const { return c.emit(kRemoteStopEvent, nullptr), true; }
  bool operator()(const Msg::RemoteNextRequested&) const { return c.emit(kRemoteNextEvent, nullptr), true; }
  bool operator()(const Msg::RemotePlayBreakRequested&) const { return c.emit(kRemotePlayBreakEvent, nullptr), true; }
  bool operator()(const Msg::RemoteStopBreakRequested&) const { return c.emit(kRemoteStopBreakEvent, nullptr), true; }
  bool operator()(const Msg::RemoteSkipBreakRequested&) const { return c.emit(kRemoteSkipBreakEvent, nullptr), true; }
  bool operator()(const Msg::RemoteRemoveRequested& m) const {
    return c.emit(kRemoteRemoveRequestEvent, {{"request_id", m.request_id}}), true;
  }
  bool operator()(const Msg::RemoteTriggerSoundboardRequested& m) const {
    return c.emit(kRemoteTriggerSoundboardEvent, {{"pad_id", m.pad_id}}), true;
  }
  bool operator()(const Msg::RemoteAddSingerRequested& m) const {
    return c.emit(kRemoteAddSingerEvent, {{"singer_name", m.singer_name}}), true;
  }
  bool operator()(const Msg::RemoteDeleteSingerRequested& m) const {
    return c.emit(kRemoteDeleteSingerEvent, {{"singer_id", m.singer_id}}), true;
  }
  // Catches each type without an overload of its own, because an exact non-template overload wins
  // over this template. A new message type therefore compiles without being announced until it
  // gets an overload above.
  bool operator()(const auto&) const { return false; }
};

bool announce(const Call& call, const protocol::ServerToHostMessage& message) {
  return std::visit(Announcer{call}, message.value);
}

}  // namespace

// Announcements come first and end the matter; the branches below cover the arms that read or
// change state. A type that matches none of them is dropped silently.
void handle_presence_message(const Call& call, protocol::ServerToHostMessage& message) {
  if (announce(call, message)) return;
  if (const auto* m = message.get_if<Msg::SingerConnected>()) {
    // The account is linked before the event goes out, and the show's lock is already released by
    // then.
    if (m->account_id) with_show(call, [&](LineShow& s) { link_account(s, m->name, *m->account_id); });
    call.emit(kSingerConnectedEvent, m->name);
  } else if (const auto* m = message.get_if<Msg::SingerIdentity>()) {
    // Device and account are linked under one lock, each only when the message brings it. The
    // front end is not told.
    with_show(call, [&](LineShow& s) {
      if (m->device_id) link_device(s, m->name, *m->device_id);
      if (m->account_id) link_account(s, m->name, *m->account_id);
    });
  } else if (const auto* m = message.get_if<Msg::SingerPresence>()) {
    with_show(call, [&](LineShow& s) {
      if (auto singer = s.find_singer_by_name(m->singer_name)) update_presence(s, *singer, m->state, utc_now());
    });
  } else if (const auto* m = message.get_if<Msg::SingerPaused>()) {
    singer_paused(call, *m);
  } else if (const auto* m = message.get_if<Msg::SingerUnpaused>()) {
    singer_unpaused(call, *m);
  } else if (message.get_if<Msg::ApplauseReceived>()) {
    applause_received(call);
  } else if (const auto* m = message.get_if<Msg::CheckInRequested>()) {
    check_in_requested(call, *m);
  } else if (const auto* m = message.get_if<Msg::SingerRenameRequested>()) {
    singer_rename_requested(call, *m);
  } else if (const auto* m = message.get_if<Msg::ShowConnected>()) {
    show_connected(call, *m);
  } else if (const auto* m = message.get_if<Msg::RemoteMoveSingerRequested>()) {
    remote_move(call, *m);
  }
}

}  // namespace tunevane::app::link
