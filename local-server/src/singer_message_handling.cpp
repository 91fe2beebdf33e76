// A phone's message: the few things the server decides by itself (requests and renames
// that cannot succeed, pauses, applause limits, what a kiosk may not do), the rest
// passed on to the hosts, where the desktop decides.
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "common/text.hpp"
#include "common/uuid.hpp"
#include "local-server/message_handling.hpp"

namespace tunevane::lan {

namespace {

using protocol::SingerMessage;
using HostOut = protocol::ServerToHostMessage;
using SingerOut = protocol::ServerToSingerMessage;

constexpr int64_t kMaxPage = 1000000;
constexpr int64_t kMaxPageSize = 100;

std::string new_message_id() { return "msg-" + uuid_v4().to_string(); }

// What a kiosk screen may not do: it stands for no one in particular.
bool kiosk_drops(const SingerMessage& message) {
  return std::visit(
      [](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        return std::is_same_v<M, SingerMessage::PauseSelf> || std::is_same_v<M, SingerMessage::UnpauseSelf> ||
               std::is_same_v<M, SingerMessage::SendApplause> || std::is_same_v<M, SingerMessage::RequestClaim> ||
               std::is_same_v<M, SingerMessage::CheckIn> || std::is_same_v<M, SingerMessage::PresenceUpdate> ||
               std::is_same_v<M, SingerMessage::RespondToGroupInvite> ||
               std::is_same_v<M, SingerMessage::ProceedWithPartialGroup> ||
               std::is_same_v<M, SingerMessage::CreateBand> || std::is_same_v<M, SingerMessage::RespondToBandInvite> ||
               std::is_same_v<M, SingerMessage::LeaveBand> || std::is_same_v<M, SingerMessage::FindDuets>;
      },
      message.value);
}

std::string too_many_requests_text() {
  return fmt::format(
      "You have {} songs waiting for the host already. Ask for more once the host has placed some of them.",
      ServerHub::kMaxOutstandingRequests);
}

// A kiosk is one device for a room of guests, each naming who sings: every singer named
// at it has a phone's budget, so one busy table cannot use up the next guest's.
std::string request_budget(const ServerHub& hub, const SingerOrigin& origin, std::string_view singer) {
  const bool kiosk = hub.kiosk_only() || equals_ascii_ci(trim(origin.stage_name), "kiosk");
  if (!kiosk) return origin.device_key;
  return origin.device_key + '\n' + claim_key(singer);
}

void reject_request(ServerHub& hub, const std::string& name, std::string reason) {
  hub.publish_to_singers(SingerOut::RequestRejected{name, std::move(reason)});
}

SingerVerdict submit_request(ServerHub& hub, const SingerOrigin& origin, SingerMessage::SubmitRequest& m) {
  const std::string stage_trimmed = trim(origin.stage_name);
  std::string name = trim(m.singer_name);
  if (name.empty()) name = stage_trimmed;
  if (name.empty()) return reject_request(hub, name, kNoNameText), SingerVerdict{};
  // Nobody queues songs for a banned singer, from a kiosk or a browsing page either; the
  // phone that asked is told alone and stays, as it is not itself banned.
  if (hub.is_banned(name, std::nullopt, std::nullopt)) {
    SingerVerdict verdict;
    verdict.to_this_phone.push_back(SingerOut::RequestRejected{name, kBannedRequestText});
    return verdict;
  }
  if (hub.is_song_id_blocked(m.song_id)) return reject_request(hub, name, kSongUnavailableText), SingerVerdict{};
  if (!hub.host_connected()) return reject_request(hub, name, kHostAwayText), SingerVerdict{};
  if (!hub.accepting_requests()) return reject_request(hub, name, kRequestsClosedText), SingerVerdict{};
  const std::string title = trim(m.title);
  if (!title.empty() && hub.is_song_key_blocked(song_key(m.artist, m.title))) {
    reject_request(hub, name, "\"" + title + "\"" + kBlockedSongSuffix);
    return {};
  }
  // Counted last, so that only what goes to the host counts.
  if (!hub.take_request_slot(request_budget(hub, origin, name), name)) {
    SingerVerdict verdict;
    verdict.to_this_phone.push_back(SingerOut::RequestRejected{name, too_many_requests_text()});
    return verdict;
  }
  // A request made on behalf of another name carries no account.
  std::optional<std::string> account;
  if (origin.account_id && equals_ascii_ci(name, origin.stage_name)) account = origin.account_id;
  hub.publish_to_hosts(HostOut::NewRequest{std::move(name), std::move(account), m.song_id, std::move(m.artist),
                                           std::move(m.title), m.singer_count, std::move(m.singer_names),
                                           std::move(m.band_name)});
  return {};
}

void rename_self(ServerHub& hub, const SingerOrigin& origin, const SingerMessage::RenameSelf& m) {
  const std::string& old_name = origin.stage_name;
  std::string new_name = trim(m.new_name);
  auto refuse = [&](std::string shown, const char* reason) {
    hub.publish_to_singers(SingerOut::RenameResult{old_name, std::move(shown), false, reason});
  };
  if (new_name.empty()) return refuse("", kEmptyRenameText);
  if (!hub.host_connected()) return refuse(new_name, kRenameHostAwayText);
  // The host would otherwise hand this phone a name another device holds, or a banned one.
  if (hub.claimed_by_other(new_name, origin.device_key)) return refuse(new_name, kRenameTakenText);
  if (hub.is_banned(new_name, std::nullopt, std::nullopt)) return refuse(new_name, kRenameBannedText);
  hub.note_rename_request(origin.connection_id, old_name, new_name);
  // The host hands a reserved name only to the account that owns it: it is told which
  // account this phone presented, not left to guess from the name.
  hub.publish_to_hosts(HostOut::SingerRenameRequested{old_name, std::move(new_name), origin.account_id});
}

// The sender of a message to the host is always this connection's own singer.
void message_to_host(ServerHub& hub, const SingerOrigin& origin, HostOut::SingerMessageReceived out) {
  out.message_id = new_message_id();
  out.singer_name = origin.stage_name;
  hub.publish_to_hosts(std::move(out));
}

struct Handler {
  ServerHub& hub;
  const SingerOrigin& origin;
  const std::string& S;
  std::string T;

  SingerVerdict operator()(SingerMessage::BrowseLibrary& m) const {
    std::string forwarded = hub.note_search(origin.connection_id, {origin.connection, std::move(m.request_id)});
    hub.publish_to_hosts(HostOut::BrowseLibraryForwarded{std::move(forwarded), S, std::move(m.query),
                                                         std::clamp<int64_t>(m.page, 1, kMaxPage),
                                                         std::clamp<int64_t>(m.page_size, 1, kMaxPageSize)});
    return {};
  }
  SingerVerdict operator()(SingerMessage::SubmitRequest& m) const { return submit_request(hub, origin, m); }
  SingerVerdict operator()(SingerMessage::CancelRequest& m) const {
    if (!T.empty()) hub.publish_to_hosts(HostOut::RequestCancelled{std::move(m.request_id), T});
    return {};
  }
  SingerVerdict operator()(SingerMessage::PauseSelf&) const {
    hub.publish_to_hosts(HostOut::SingerPaused{S});
    hub.publish_to_singers(SingerOut::PauseConfirmed{S});
    return {};
  }
  SingerVerdict operator()(SingerMessage::UnpauseSelf&) const {
    hub.publish_to_hosts(HostOut::SingerUnpaused{S});
    return {};
  }
  SingerVerdict operator()(SingerMessage::SendApplause&) const {
    if (hub.count_applause(S)) hub.publish_to_hosts(HostOut::ApplauseReceived{});
    return {};
  }
  SingerVerdict operator()(SingerMessage::ConnectToShow&) const { return {}; }
  SingerVerdict operator()(SingerMessage::RequestClaim& m) const {
    if (origin.account_id) hub.publish_to_hosts(HostOut::ClaimRequested{*origin.account_id, S, std::move(m.target_name)});
    return {};
  }
  SingerVerdict operator()(SingerMessage::CheckIn&) const {
    hub.publish_to_hosts(HostOut::CheckInRequested{S, origin.account_id});
    return {};
  }
  SingerVerdict operator()(SingerMessage::PresenceUpdate& m) const {
    hub.publish_to_hosts(HostOut::SingerPresence{S, std::move(m.state)});
    return {};
  }
  SingerVerdict operator()(SingerMessage::RespondToGroupInvite& m) const {
    hub.publish_to_hosts(HostOut::GroupInviteResponse{std::move(m.request_id), S, m.accept});
    return {};
  }
  SingerVerdict operator()(SingerMessage::ProceedWithPartialGroup&) const { return {}; }
  SingerVerdict operator()(SingerMessage::CreateBand&) const { return {}; }
  SingerVerdict operator()(SingerMessage::RespondToBandInvite&) const { return {}; }
  SingerVerdict operator()(SingerMessage::LeaveBand&) const { return {}; }
  SingerVerdict operator()(SingerMessage::FindDuets&) const { return {}; }
  SingerVerdict operator()(SingerMessage::ReorderMyQueue& m) const {
    if (!T.empty()) {
      hub.publish_to_hosts(HostOut::ReorderQueueRequested{std::move(m.request_a), std::move(m.request_b), T});
    }
    return {};
  }
  SingerVerdict operator()(SingerMessage::RenameSelf& m) const {
    rename_self(hub, origin, m);
    return {};
  }
  SingerVerdict operator()(SingerMessage::SendMessageToHost& m) const {
    message_to_host(hub, origin,
                    HostOut::SingerMessageReceived{{}, {}, std::move(m.text), std::move(m.kind), std::move(m.artist),
                                                   std::move(m.title), std::move(m.tip_amount), std::nullopt});
    return {};
  }
  SingerVerdict operator()(SingerMessage::ReplyToHostMessage& m) const {
    message_to_host(hub, origin,
                    HostOut::SingerMessageReceived{{}, {}, std::move(m.text), std::string("reply"), std::nullopt,
                                                   std::nullopt, std::nullopt, std::move(m.reply_to_id)});
    return {};
  }
};

// A ban that lands while the phone is connected ends the connection, but messages it sent
// before that are still read, and a ban may match only a name the phone takes later.
bool banned_sender(const ServerHub& hub, const SingerOrigin& origin) {
  if (origin.anonymous) return false;
  return hub.is_banned(origin.stage_name, origin.device_key, origin.account_id);
}

}  // namespace

SingerVerdict handle_singer_message(ServerHub& hub, const SingerOrigin& origin, protocol::SingerMessage message) {
  if (banned_sender(hub, origin)) {
    SingerVerdict verdict;
    verdict.to_this_phone.push_back(SingerOut::ConnectionRejected{origin.stage_name, kConnectionRejectedText});
    verdict.close = true;
    return verdict;
  }
  if (hub.kiosk_only() && kiosk_drops(message)) return {};
  return std::visit(Handler{hub, origin, origin.stage_name, trim(origin.stage_name)}, message.value);
}

}  // namespace tunevane::lan
