// Field tables of HostMessage, in wire order; the codec's only description of the family.
#pragma once

#include <string_view>
#include <tuple>

#include "codec.hpp"
#include "local-server/host_message.hpp"
#include "view_schemas.hpp"

namespace tunevane::protocol::detail {

// Joins one alternative of HostMessage to its wire tag and to a tuple that pairs JSON keys with
// member pointers. The pointers carry the member types, so retyping a member changes what this
// table describes, while the quoted key is the wire contract and stays as written when a member is
// renamed.
template <>
struct Schema<HostMessage::BanSinger> {
  using T = HostMessage::BanSinger;
  static constexpr std::string_view tag = "ban_singer";
  static constexpr auto fields = std::tuple{required("singer_name", &T::singer_name)};
};

// Has the same single key as a ban, so the tag alone decides whether Relay passes true or false to
// update_ban(). For an unban, Relay drops the returned targets and sends no message itself.
template <>
struct Schema<HostMessage::UnbanSinger> {
  using T = HostMessage::UnbanSinger;
  static constexpr std::string_view tag = "unban_singer";
  static constexpr auto fields = std::tuple{required("singer_name", &T::singer_name)};
};

template <>
struct Schema<HostMessage::RotationUpdate> {
  using T = HostMessage::RotationUpdate;
  static constexpr std::string_view tag = "rotation_update";
  // Two fields are required, line and is_playing; the other fifteen are defaulted. A field added
  // here goes out only if the conversions called by apply_rotation() carry it, and one that holds
  // account ids must also be blanked in without_accounts() before the phones get it.
  static constexpr auto fields = std::tuple{
      required("line", &T::line),
      defaulted("pause_queue", &T::pause_queue),
      required("is_playing", &T::is_playing),
      defaulted("is_break_playing", &T::is_break_playing),
      defaulted("current_break_track", &T::current_break_track),
      defaulted("show_applause", &T::show_applause),
      defaulted("hidden_avatar_accounts", &T::hidden_avatar_accounts),
      defaulted("taken_song_keys", &T::taken_song_keys),
      defaulted("blocked_song_keys", &T::blocked_song_keys),
      defaulted("singer_queues", &T::singer_queues),
      defaulted("host_slots", &T::host_slots),
      defaulted("on_deck_message", &T::on_deck_message),
      defaulted("tip_methods", &T::tip_methods),
      defaulted("kj_name", &T::kj_name),
      defaulted("max_singers", &T::max_singers),
      defaulted("kj_tip_message", &T::kj_tip_message),
      defaulted("theme", &T::theme),
  };
};

// Starts a new applause count as well: Relay resets the counts before it publishes the song to the
// phones.
template <>
struct Schema<HostMessage::SongPlaying> {
  using T = HostMessage::SongPlaying;
  static constexpr std::string_view tag = "song_playing";
  static constexpr auto fields = std::tuple{
      required("singer_name", &T::singer_name),
      required("song_title", &T::song_title),
  };
};

template <>
struct Schema<HostMessage::SongCompleted> {
  using T = HostMessage::SongCompleted;
  static constexpr std::string_view tag = "song_completed";
  // Relay reads none of these: the phones get an empty SongCompleted, so a message with the bare
  // tag has the same effect there as a full one.
  static constexpr auto fields = std::tuple{
      defaulted("singer_names", &T::singer_names),
      defaulted("artist", &T::artist),
      defaulted("title", &T::title),
      defaulted("applause", &T::applause),
      defaulted("was_band", &T::was_band),
  };
};

// A count of 0 does double duty: it resets the hub's applause counts and is still published to the
// phones as 0.
template <>
struct Schema<HostMessage::ApplauseTotal> {
  using T = HostMessage::ApplauseTotal;
  static constexpr std::string_view tag = "applause_total";
  static constexpr auto fields = std::tuple{required("count", &T::count)};
};

template <>
struct Schema<HostMessage::RequestConfirmed> {
  using T = HostMessage::RequestConfirmed;
  static constexpr std::string_view tag = "request_confirmed";
  // The request is settled by singer_name, not by request_id, so a confirmation with the defaulted
  // id still frees that singer to ask again.
  static constexpr auto fields = std::tuple{
      required("singer_name", &T::singer_name),
      defaulted("request_id", &T::request_id),
      required("slot", &T::slot),
  };
};

// Settles the singer's request just as a confirmation does. Here reason is required, while
// singer_removed has it defaulted.
template <>
struct Schema<HostMessage::RequestRejected> {
  using T = HostMessage::RequestRejected;
  static constexpr std::string_view tag = "request_rejected";
  static constexpr auto fields = std::tuple{required("singer_name", &T::singer_name), required("reason", &T::reason)};
};

// The name is both the address and the content, which is why Relay copies it before moving it into
// the outgoing message.
template <>
struct Schema<HostMessage::PauseExpired> {
  using T = HostMessage::PauseExpired;
  static constexpr std::string_view tag = "pause_expired";
  static constexpr auto fields = std::tuple{required("singer_name", &T::singer_name)};
};

// Goes to the phones at large as RemovedFromQueue, unlike pause_expired, which is addressed to the
// named singer.
template <>
struct Schema<HostMessage::SingerRemoved> {
  using T = HostMessage::SingerRemoved;
  static constexpr std::string_view tag = "singer_removed";
  static constexpr auto fields = std::tuple{required("singer_name", &T::singer_name), defaulted("reason", &T::reason)};
};

// The phones hear of this under another name, NameTaken, sent on the lines of the targets that
// release_name() returns.
template <>
struct Schema<HostMessage::ReleaseNameClaim> {
  using T = HostMessage::ReleaseNameClaim;
  static constexpr std::string_view tag = "release_name_claim";
  static constexpr auto fields = std::tuple{required("name", &T::name)};
};

// One message fans out to one GroupInvite per member, leaving out the requestor by an ASCII
// comparison that ignores case: with requestor "bob" and members "Ana" and "BOB", a single invite
// for Ana is published.
template <>
struct Schema<HostMessage::SendGroupInvites> {
  using T = HostMessage::SendGroupInvites;
  static constexpr std::string_view tag = "send_group_invites";
  static constexpr auto fields = std::tuple{
      required("request_id", &T::request_id),
      required("song_title", &T::song_title),
      required("requestor_name", &T::requestor_name),
      required("member_names", &T::member_names),
  };
};

// The request_id here is the hub's key for the search: take_search() looks the asker up by it, and
// the phone's answer carries the asker's own request_id instead. With no asker found, or its
// connection gone, the results are dropped.
template <>
struct Schema<HostMessage::LibraryResults> {
  using T = HostMessage::LibraryResults;
  static constexpr std::string_view tag = "library_results";
  static constexpr auto fields = std::tuple{
      required("request_id", &T::request_id),
      required("songs", &T::songs),
      required("total_count", &T::total_count),
      required("page", &T::page),
      required("has_more", &T::has_more),
  };
};

// The hub's setting is changed before the phones are told, so a phone that reacts to the news
// meets the new state.
template <>
struct Schema<HostMessage::RequestsToggled> {
  using T = HostMessage::RequestsToggled;
  static constexpr std::string_view tag = "requests_toggled";
  static constexpr auto fields = std::tuple{required("accepting", &T::accepting)};
};

template <>
struct Schema<HostMessage::RemotePlay> {
  static constexpr std::string_view tag = "remote_play";
  // An empty tuple still has to be declared for a message that is only a tag; with no members to
  // point at, the alias T is not needed.
  static constexpr auto fields = std::tuple<>{};
};

template <>
struct Schema<HostMessage::RemoteStop> {
  static constexpr std::string_view tag = "remote_stop";
  static constexpr auto fields = std::tuple<>{};
};

template <>
struct Schema<HostMessage::RemoteNext> {
  static constexpr std::string_view tag = "remote_next";
  static constexpr auto fields = std::tuple<>{};
};

// Passed to the hosts as RemoteMoveSingerRequested with to_slot unchanged; Relay moves nothing in
// the hub itself.
template <>
struct Schema<HostMessage::RemoteMoveSinger> {
  using T = HostMessage::RemoteMoveSinger;
  static constexpr std::string_view tag = "remote_move_singer";
  static constexpr auto fields = std::tuple{required("request_id", &T::request_id), required("to_slot", &T::to_slot)};
};

template <>
struct Schema<HostMessage::RemoteRemove> {
  using T = HostMessage::RemoteRemove;
  static constexpr std::string_view tag = "remote_remove";
  static constexpr auto fields = std::tuple{required("request_id", &T::request_id)};
};

template <>
struct Schema<HostMessage::RemoteTriggerSoundboard> {
  using T = HostMessage::RemoteTriggerSoundboard;
  static constexpr std::string_view tag = "remote_trigger_soundboard";
  static constexpr auto fields = std::tuple{required("pad_id", &T::pad_id)};
};

// The request_id travels to the hosts with the query, and remote_search_results has the same key,
// so an answer can be matched to its question.
template <>
struct Schema<HostMessage::RemoteSearchSongs> {
  using T = HostMessage::RemoteSearchSongs;
  static constexpr std::string_view tag = "remote_search_songs";
  static constexpr auto fields = std::tuple{
      required("query", &T::query),
      required("page", &T::page),
      required("page_size", &T::page_size),
      required("request_id", &T::request_id),
  };
};

// Has the same five fields as library_results but another audience: it is published to the hosts,
// with no lookup of an asker and with request_id kept as it came.
template <>
struct Schema<HostMessage::RemoteSearchResults> {
  using T = HostMessage::RemoteSearchResults;
  static constexpr std::string_view tag = "remote_search_results";
  static constexpr auto fields = std::tuple{
      required("request_id", &T::request_id),
      required("songs", &T::songs),
      required("total_count", &T::total_count),
      required("page", &T::page),
      required("has_more", &T::has_more),
  };
};

template <>
struct Schema<HostMessage::RemoteAddSong> {
  using T = HostMessage::RemoteAddSong;
  static constexpr std::string_view tag = "remote_add_song";
  // The song_id is defaulted while artist and title are required, so a song can be named by its
  // text alone.
  static constexpr auto fields = std::tuple{
      required("singer_name", &T::singer_name),
      defaulted("song_id", &T::song_id),
      required("artist", &T::artist),
      required("title", &T::title),
  };
};

template <>
struct Schema<HostMessage::RemoteAddSinger> {
  using T = HostMessage::RemoteAddSinger;
  static constexpr std::string_view tag = "remote_add_singer";
  static constexpr auto fields = std::tuple{required("singer_name", &T::singer_name)};
};

// Deletion goes by singer_id, whereas remote_add_singer has just a name to give.
template <>
struct Schema<HostMessage::RemoteDeleteSinger> {
  using T = HostMessage::RemoteDeleteSinger;
  static constexpr std::string_view tag = "remote_delete_singer";
  static constexpr auto fields = std::tuple{required("singer_id", &T::singer_id)};
};

template <>
struct Schema<HostMessage::RemotePlayBreak> {
  static constexpr std::string_view tag = "remote_play_break";
  static constexpr auto fields = std::tuple<>{};
};

template <>
struct Schema<HostMessage::RemoteStopBreak> {
  static constexpr std::string_view tag = "remote_stop_break";
  static constexpr auto fields = std::tuple<>{};
};

template <>
struct Schema<HostMessage::RemoteSkipBreak> {
  static constexpr std::string_view tag = "remote_skip_break";
  static constexpr auto fields = std::tuple<>{};
};

// Relay passes both names and the verdict to settle_rename() before it moves the names into the
// phones' message; the other order would settle with moved-from strings. A refusal is settled too.
template <>
struct Schema<HostMessage::RenameResult> {
  using T = HostMessage::RenameResult;
  static constexpr std::string_view tag = "rename_result";
  static constexpr auto fields = std::tuple{
      required("old_name", &T::old_name),
      required("new_name", &T::new_name),
      required("accepted", &T::accepted),
      defaulted("reason", &T::reason),
  };
};

// The account_id picks the receiving phones, so the verdict goes through publish_to_account() and
// not the broadcast that rename_result uses.
template <>
struct Schema<HostMessage::ClaimVerdict> {
  using T = HostMessage::ClaimVerdict;
  static constexpr std::string_view tag = "claim_verdict";
  static constexpr auto fields = std::tuple{
      required("account_id", &T::account_id),
      required("target_name", &T::target_name),
      required("accepted", &T::accepted),
  };
};

// Changes nothing in the hub: the four fields are handed on to the phones as they came, refusals
// included.
template <>
struct Schema<HostMessage::CheckInResult> {
  using T = HostMessage::CheckInResult;
  static constexpr std::string_view tag = "check_in_result";
  static constexpr auto fields = std::tuple{
      required("singer_name", &T::singer_name),
      required("accepted", &T::accepted),
      required("slot", &T::slot),
      required("message", &T::message),
  };
};

// Carries a whole list, handed to replace_bans() in one call, where ban_singer names one singer;
// the targets returned are turned away in the same manner.
template <>
struct Schema<HostMessage::SetBannedSingers> {
  using T = HostMessage::SetBannedSingers;
  static constexpr std::string_view tag = "set_banned_singers";
  static constexpr auto fields = std::tuple{required("banned", &T::banned)};
};

// The singer_name chooses the receiving phones and is also sent in the message; allow_reply is the
// one field that is defaulted.
template <>
struct Schema<HostMessage::DirectMessageToSinger> {
  using T = HostMessage::DirectMessageToSinger;
  static constexpr std::string_view tag = "direct_message_to_singer";
  static constexpr auto fields = std::tuple{
      required("message_id", &T::message_id),
      required("singer_name", &T::singer_name),
      required("text", &T::text),
      defaulted("allow_reply", &T::allow_reply),
  };
};

// Despite the tag, this is no broadcast: Relay sends it as TipThankYou to the named singer alone.
template <>
struct Schema<HostMessage::BroadcastTipThankYou> {
  using T = HostMessage::BroadcastTipThankYou;
  static constexpr std::string_view tag = "broadcast_tip_thank_you";
  static constexpr auto fields = std::tuple{required("singer_name", &T::singer_name), required("amount", &T::amount)};
};

// Relay's handler for this message is empty, so it changes nothing and yields no answer for the
// hosts. The handler must still exist, since std::visit needs an overload for every alternative.
template <>
struct Schema<HostMessage::LanJoinUrl> {
  using T = HostMessage::LanJoinUrl;
  static constexpr std::string_view tag = "lan_join_url";
  static constexpr auto fields = std::tuple{needed_in_array("url", &T::url)};
};

}  // namespace tunevane::protocol::detail
