// The host's decisions turned into changes of the hub and messages for the phones and
// the hosts. The server keeps no show of its own; it only mirrors what a host sent.
#include <utility>

#include "common/text.hpp"
#include "local-server/message_handling.hpp"
#include "local-server/singer_protocol.hpp"

namespace tunevane::lan {

namespace {

using protocol::HostMessage;
using HostOut = protocol::ServerToHostMessage;
using SingerOut = protocol::ServerToSingerMessage;

// A ban ends the banned phones' connections: told on their own line, never on the
// broadcast, which every other phone would read as its own refusal.
void turn_away(const std::vector<SingerTarget>& banned) {
  for (const auto& target : banned) {
    if (auto connection = target.connection.lock())
      connection->send_alone(SingerOut(SingerOut::ConnectionRejected{target.name, kConnectionRejectedText}).to_json(),
                             true);
  }
}

// Only the phones that held the name hear that it is gone; they stay connected.
void tell_name_released(const std::vector<SingerTarget>& released, const std::string& name) {
  const std::string text = SingerOut(SingerOut::NameTaken{name}).to_json();
  for (const auto& target : released) {
    if (auto connection = target.connection.lock()) connection->send_alone(text, false);
  }
}

// An account id is what a phone presents to be that account's singer, so no phone may
// read another's: the lists keep their places (one null per name) and no account is
// named. The host clients, paired with the token, keep them.
SingerOut::RotationUpdate without_accounts(SingerOut::RotationUpdate update) {
  for (auto* list : {&update.line, &update.pause_queue})
    for (auto& slot : *list) slot.account_ids.assign(slot.account_ids.size(), std::nullopt);
  update.hidden_avatar_accounts.clear();
  return update;
}

// The phones' form is sent here; the hosts' form goes back to the caller.
HostOut apply_rotation(ServerHub& hub, HostMessage::RotationUpdate& update) {
  hub.set_blocked_song_keys(update.blocked_song_keys);
  hub.publish_singer_rotation(without_accounts(protocol::rotation_update_for_singers(update)));
  return protocol::rotation_state_for_hosts(std::move(update));
}

void send_group_invites(ServerHub& hub, const HostMessage::SendGroupInvites& m) {
  for (const auto& member : m.member_names) {
    if (equals_ascii_ci(member, m.requestor_name)) continue;
    hub.publish_to_singers(SingerOut::GroupInvite{m.request_id, m.song_title, m.requestor_name, member});
  }
}

// Messages that only pass from one family to the other keep their fields.
struct Relay {
  ServerHub& hub;
  std::optional<HostOut>& for_hosts;

  void operator()(HostMessage::BanSinger& m) const { turn_away(hub.update_ban(m.singer_name, true)); }
  void operator()(HostMessage::UnbanSinger& m) const { (void)hub.update_ban(m.singer_name, false); }
  void operator()(HostMessage::RotationUpdate& m) const { for_hosts = apply_rotation(hub, m); }
  void operator()(HostMessage::SongPlaying& m) const {
    hub.reset_applause_counts();
    hub.publish_to_singers(SingerOut::SongPlaying{std::move(m.singer_name), std::move(m.song_title)});
  }
  void operator()(HostMessage::SongCompleted&) const { hub.publish_to_singers(SingerOut::SongCompleted{}); }
  void operator()(HostMessage::ApplauseTotal& m) const {
    if (m.count == 0) hub.reset_applause_counts();
    hub.publish_to_singers(SingerOut::ApplauseCount{m.count});
  }
  // The host's answer to a request frees the singer's phone to ask for another.
  void operator()(HostMessage::RequestConfirmed& m) const {
    hub.settle_request(m.singer_name);
    hub.publish_to_singers(SingerOut::RequestConfirmed{std::move(m.singer_name), std::move(m.request_id), m.slot});
  }
  void operator()(HostMessage::RequestRejected& m) const {
    hub.settle_request(m.singer_name);
    hub.publish_to_singers(SingerOut::RequestRejected{std::move(m.singer_name), std::move(m.reason)});
  }
  void operator()(HostMessage::PauseExpired& m) const {
    std::string to = m.singer_name;
    hub.publish_to_singer(to, SingerOut::PauseExpired{std::move(m.singer_name)});
  }
  void operator()(HostMessage::SingerRemoved& m) const {
    hub.publish_to_singers(SingerOut::RemovedFromQueue{std::move(m.singer_name), std::move(m.reason)});
  }
  void operator()(HostMessage::ReleaseNameClaim& m) const {
    tell_name_released(hub.release_name(m.name), m.name);
  }
  void operator()(HostMessage::SendGroupInvites& m) const { send_group_invites(hub, m); }
  // A search's answer is the asking phone's alone: every phone hearing every answer
  // would cost a crowd of searching phones the square of their number in frames.
  void operator()(HostMessage::LibraryResults& m) const {
    std::optional<ServerHub::SearchAsker> asker = hub.take_search(m.request_id);
    if (!asker) return;
    auto connection = asker->connection.lock();
    if (!connection) return;
    connection->send_alone(
        SingerOut(SingerOut::LibraryResults{std::move(asker->request_id), std::move(m.songs), m.total_count, m.page,
                                            m.has_more})
            .to_json(),
        false);
  }
  void operator()(HostMessage::RequestsToggled& m) const {
    hub.set_accepting_requests(m.accepting);
    hub.publish_to_singers(SingerOut::RequestsToggled{m.accepting});
  }
  void operator()(HostMessage::RemotePlay&) const { hub.publish_to_hosts(HostOut::RemotePlayRequested{}); }
  void operator()(HostMessage::RemoteStop&) const { hub.publish_to_hosts(HostOut::RemoteStopRequested{}); }
  void operator()(HostMessage::RemoteNext&) const { hub.publish_to_hosts(HostOut::RemoteNextRequested{}); }
  void operator()(HostMessage::RemoteMoveSinger& m) const {
    hub.publish_to_hosts(HostOut::RemoteMoveSingerRequested{std::move(m.request_id), m.to_slot});
  }
  void operator()(HostMessage::RemoteRemove& m) const {
    hub.publish_to_hosts(HostOut::RemoteRemoveRequested{std::move(m.request_id)});
  }
  void operator()(HostMessage::RemoteTriggerSoundboard& m) const {
    hub.publish_to_hosts(HostOut::RemoteTriggerSoundboardRequested{std::move(m.pad_id)});
  }
  void operator()(HostMessage::RemoteSearchSongs& m) const {
    hub.publish_to_hosts(
        HostOut::RemoteSearchSongsRequested{std::move(m.query), m.page, m.page_size, std::move(m.request_id)});
  }
  void operator()(HostMessage::RemoteSearchResults& m) const {
    hub.publish_to_hosts(
        HostOut::RemoteSearchResults{std::move(m.request_id), std::move(m.songs), m.total_count, m.page, m.has_more});
  }
  void operator()(HostMessage::RemoteAddSong& m) const {
    hub.publish_to_hosts(
        HostOut::RemoteAddSongRequested{std::move(m.singer_name), m.song_id, std::move(m.artist), std::move(m.title)});
  }
  void operator()(HostMessage::RemoteAddSinger& m) const {
    hub.publish_to_hosts(HostOut::RemoteAddSingerRequested{std::move(m.singer_name)});
  }
  void operator()(HostMessage::RemoteDeleteSinger& m) const {
    hub.publish_to_hosts(HostOut::RemoteDeleteSingerRequested{std::move(m.singer_id)});
  }
  void operator()(HostMessage::RemotePlayBreak&) const { hub.publish_to_hosts(HostOut::RemotePlayBreakRequested{}); }
  void operator()(HostMessage::RemoteStopBreak&) const { hub.publish_to_hosts(HostOut::RemoteStopBreakRequested{}); }
  void operator()(HostMessage::RemoteSkipBreak&) const { hub.publish_to_hosts(HostOut::RemoteSkipBreakRequested{}); }
  void operator()(HostMessage::RenameResult& m) const {
    hub.settle_rename(m.old_name, m.new_name, m.accepted);
    hub.publish_to_singers(
        SingerOut::RenameResult{std::move(m.old_name), std::move(m.new_name), m.accepted, std::move(m.reason)});
  }
  // Only the account's own phones hear the verdict: its id is theirs alone.
  void operator()(HostMessage::ClaimVerdict& m) const {
    std::string to = m.account_id;
    hub.publish_to_account(to, SingerOut::ClaimResult{std::move(m.account_id), std::move(m.target_name), m.accepted});
  }
  void operator()(HostMessage::CheckInResult& m) const {
    hub.publish_to_singers(
        SingerOut::CheckInResult{std::move(m.singer_name), m.accepted, m.slot, std::move(m.message)});
  }
  void operator()(HostMessage::SetBannedSingers& m) const { turn_away(hub.replace_bans(std::move(m.banned))); }
  // Meant for one singer: only that singer's phones receive it.
  void operator()(HostMessage::DirectMessageToSinger& m) const {
    std::string to = m.singer_name;
    hub.publish_to_singer(to, SingerOut::DirectMessageFromHost{std::move(m.message_id), std::move(m.singer_name),
                                                               std::move(m.text), m.allow_reply});
  }
  void operator()(HostMessage::BroadcastTipThankYou& m) const {
    std::string to = m.singer_name;
    hub.publish_to_singer(to, SingerOut::TipThankYou{std::move(m.singer_name), std::move(m.amount)});
  }
  void operator()(HostMessage::LanJoinUrl&) const {}
};

}  // namespace

std::optional<HostOut> apply_host_message(ServerHub& hub, protocol::HostMessage message) {
  std::optional<HostOut> for_hosts;
  std::visit(Relay{hub, for_hosts}, message.value);
  return for_hosts;
}

}  // namespace tunevane::lan
