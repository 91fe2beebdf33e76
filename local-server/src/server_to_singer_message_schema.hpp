// Field tables of ServerToSingerMessage, in wire order; the codec's only description of the family.
#pragma once

#include <string_view>
#include <tuple>

#include "codec.hpp"
#include "local-server/server_to_singer_message.hpp"
#include "view_schemas.hpp"

namespace tunevane::protocol::detail {

// An entry pairs a JSON key with a pointer to the member that holds its value. Renaming a member
// therefore leaves the wire alone, while editing the string changes what phones must read. A new
// alternative of the variant needs a specialization of its own here. Every entry in these
// server-to-singer tables is required, none defaulted.
template <>
struct Schema<ServerToSingerMessage::RotationUpdate> {
  using T = ServerToSingerMessage::RotationUpdate;
  static constexpr std::string_view tag = "rotation_update";
  static constexpr auto fields = std::tuple{
      required("line", &T::line),
      required("pause_queue", &T::pause_queue),
      required("is_playing", &T::is_playing),
      required("singer_queues", &T::singer_queues),
      required("show_applause", &T::show_applause),
      required("hidden_avatar_accounts", &T::hidden_avatar_accounts),
      required("on_deck_message", &T::on_deck_message),
      required("tip_methods", &T::tip_methods),
      required("kj_name", &T::kj_name),
      required("max_singers", &T::max_singers),
      required("kj_tip_message", &T::kj_tip_message),
      required("theme", &T::theme),
  };
};

// The singer message handler does not build this one. A request that passes its checks is only
// forwarded to the hosts as NewRequest, so getting past them is not yet a confirmation.
template <>
struct Schema<ServerToSingerMessage::RequestConfirmed> {
  using T = ServerToSingerMessage::RequestConfirmed;
  static constexpr std::string_view tag = "request_confirmed";
  static constexpr auto fields = std::tuple{
      required("singer_name", &T::singer_name),
      required("request_id", &T::request_id),
      required("slot", &T::slot),
  };
};

// submit_request fills this by position, name first and reason second. Both are text, so swapping
// the two members in the struct would still compile and would send them under the wrong keys.
// singer_name is empty when the request named nobody and the connection's stage name was blank
// too.
template <>
struct Schema<ServerToSingerMessage::RequestRejected> {
  using T = ServerToSingerMessage::RequestRejected;
  static constexpr std::string_view tag = "request_rejected";
  static constexpr auto fields = std::tuple{required("singer_name", &T::singer_name), required("reason", &T::reason)};
};

// Has the same single key as PauseConfirmed, so on the wire only the tag tells the two apart.
template <>
struct Schema<ServerToSingerMessage::PauseExpired> {
  using T = ServerToSingerMessage::PauseExpired;
  static constexpr std::string_view tag = "pause_expired";
  static constexpr auto fields = std::tuple{required("singer_name", &T::singer_name)};
};

template <>
struct Schema<ServerToSingerMessage::SongUnavailable> {
  using T = ServerToSingerMessage::SongUnavailable;
  static constexpr std::string_view tag = "song_unavailable";
  static constexpr auto fields = std::tuple{required("song_title", &T::song_title)};
};

// The answer belongs to the search as forwarded, after its paging was clamped, so page can differ
// from the number the phone sent.
template <>
struct Schema<ServerToSingerMessage::LibraryResults> {
  using T = ServerToSingerMessage::LibraryResults;
  static constexpr std::string_view tag = "library_results";
  static constexpr auto fields = std::tuple{
      required("request_id", &T::request_id),
      required("songs", &T::songs),
      required("total_count", &T::total_count),
      required("page", &T::page),
      required("has_more", &T::has_more),
  };
};

template <>
struct Schema<ServerToSingerMessage::SongPlaying> {
  using T = ServerToSingerMessage::SongPlaying;
  static constexpr std::string_view tag = "song_playing";
  static constexpr auto fields = std::tuple{
      required("singer_name", &T::singer_name),
      required("song_title", &T::song_title),
  };
};

// There is no member to point at, so the alias T is left out and the field table is an empty
// tuple; the tag is the whole message.
template <>
struct Schema<ServerToSingerMessage::SongCompleted> {
  static constexpr std::string_view tag = "song_completed";
  static constexpr auto fields = std::tuple<>{};
};

template <>
struct Schema<ServerToSingerMessage::ShowConnected> {
  using T = ServerToSingerMessage::ShowConnected;
  static constexpr std::string_view tag = "show_connected";
  static constexpr auto fields = std::tuple{
      required("show_name", &T::show_name),
      required("accepting_requests", &T::accepting_requests),
      required("venue_lat", &T::venue_lat),
      required("venue_lng", &T::venue_lng),
      required("show_code", &T::show_code),
  };
};

// This only informs the phone. submit_request asks the hub again whether requests are open, so a
// phone acting on an old value is still refused there.
template <>
struct Schema<ServerToSingerMessage::RequestsToggled> {
  using T = ServerToSingerMessage::RequestsToggled;
  static constexpr std::string_view tag = "requests_toggled";
  static constexpr auto fields = std::tuple{required("accepting", &T::accepting)};
};

template <>
struct Schema<ServerToSingerMessage::ShowEnded> {
  using T = ServerToSingerMessage::ShowEnded;
  static constexpr std::string_view tag = "show_ended";
  static constexpr auto fields = std::tuple{required("reason", &T::reason), required("host_lost", &T::host_lost)};
};

// Sent by the server itself on PauseSelf, right after SingerPaused is published to the hosts and
// without waiting for their reply. UnpauseSelf gets no such answer from the handler.
template <>
struct Schema<ServerToSingerMessage::PauseConfirmed> {
  using T = ServerToSingerMessage::PauseConfirmed;
  static constexpr std::string_view tag = "pause_confirmed";
  static constexpr auto fields = std::tuple{required("singer_name", &T::singer_name)};
};

template <>
struct Schema<ServerToSingerMessage::RemovedFromQueue> {
  using T = ServerToSingerMessage::RemovedFromQueue;
  static constexpr std::string_view tag = "removed_from_queue";
  static constexpr auto fields = std::tuple{required("singer_name", &T::singer_name), required("reason", &T::reason)};
};

// Not a reply to each SendApplause: the handler only passes ApplauseReceived to the hosts, and
// only when the hub's count lets it through.
template <>
struct Schema<ServerToSingerMessage::ApplauseCount> {
  using T = ServerToSingerMessage::ApplauseCount;
  static constexpr std::string_view tag = "applause_count";
  static constexpr auto fields = std::tuple{required("count", &T::count)};
};

// The phone answers with RespondToGroupInvite. Its request_id is passed to the hosts as sent, next
// to the stage name of the answering connection.
template <>
struct Schema<ServerToSingerMessage::GroupInvite> {
  using T = ServerToSingerMessage::GroupInvite;
  static constexpr std::string_view tag = "group_invite";
  static constexpr auto fields = std::tuple{
      required("request_id", &T::request_id),
      required("song_title", &T::song_title),
      required("requestor_name", &T::requestor_name),
      required("singer_name", &T::singer_name),
  };
};

template <>
struct Schema<ServerToSingerMessage::GroupProceedingWithoutYou> {
  using T = ServerToSingerMessage::GroupProceedingWithoutYou;
  static constexpr std::string_view tag = "group_proceeding_without_you";
  static constexpr auto fields = std::tuple{required("song_title", &T::song_title)};
};

// band_id is the key that RespondToBandInvite and LeaveBand carry as well, so the three tables
// should keep the same spelling.
template <>
struct Schema<ServerToSingerMessage::BandInvite> {
  using T = ServerToSingerMessage::BandInvite;
  static constexpr std::string_view tag = "band_invite";
  static constexpr auto fields = std::tuple{
      required("band_id", &T::band_id),
      required("band_name", &T::band_name),
      required("creator_name", &T::creator_name),
  };
};

template <>
struct Schema<ServerToSingerMessage::DuetSuggestions> {
  using T = ServerToSingerMessage::DuetSuggestions;
  static constexpr std::string_view tag = "duet_suggestions";
  static constexpr auto fields = std::tuple{required("suggestions", &T::suggestions)};
};

// rename_self builds this only for refusals, with accepted false and old_name set to the current
// stage name. new_name is the trimmed wish: a wish of three spaces comes back as empty text with
// the reason for an empty name. When its checks pass, it sends no result and forwards the rename
// to the hosts.
template <>
struct Schema<ServerToSingerMessage::RenameResult> {
  using T = ServerToSingerMessage::RenameResult;
  static constexpr std::string_view tag = "rename_result";
  static constexpr auto fields = std::tuple{
      required("old_name", &T::old_name),
      required("new_name", &T::new_name),
      required("accepted", &T::accepted),
      required("reason", &T::reason),
  };
};

// Not the answer to a refused rename: rename_self reports a name claimed by another device through
// RenameResult.
template <>
struct Schema<ServerToSingerMessage::NameTaken> {
  using T = ServerToSingerMessage::NameTaken;
  static constexpr std::string_view tag = "name_taken";
  static constexpr auto fields = std::tuple{required("name", &T::name)};
};

// There is no request id to match on. The claim is known by its account and target name, which are
// also what the handler forwards in ClaimRequested.
template <>
struct Schema<ServerToSingerMessage::ClaimResult> {
  using T = ServerToSingerMessage::ClaimResult;
  static constexpr std::string_view tag = "claim_result";
  static constexpr auto fields = std::tuple{
      required("account_id", &T::account_id),
      required("target_name", &T::target_name),
      required("accepted", &T::accepted),
  };
};

template <>
struct Schema<ServerToSingerMessage::CheckInResult> {
  using T = ServerToSingerMessage::CheckInResult;
  static constexpr std::string_view tag = "check_in_result";
  static constexpr auto fields = std::tuple{
      required("singer_name", &T::singer_name),
      required("accepted", &T::accepted),
      required("slot", &T::slot),
      required("message", &T::message),
  };
};

// Goes to the sending phone alone, with the verdict's close flag set, when a banned sender's
// message is read. That check runs before any other handling, so the message itself has no effect.
// RequestRejected has the same keys but leaves the connection open, so the tag matters.
template <>
struct Schema<ServerToSingerMessage::ConnectionRejected> {
  using T = ServerToSingerMessage::ConnectionRejected;
  static constexpr std::string_view tag = "connection_rejected";
  static constexpr auto fields = std::tuple{required("singer_name", &T::singer_name), required("reason", &T::reason)};
};

template <>
struct Schema<ServerToSingerMessage::DirectMessageFromHost> {
  using T = ServerToSingerMessage::DirectMessageFromHost;
  static constexpr std::string_view tag = "direct_message_from_host";
  static constexpr auto fields = std::tuple{
      required("message_id", &T::message_id),
      required("singer_name", &T::singer_name),
      required("text", &T::text),
      required("allow_reply", &T::allow_reply),
  };
};

// The table names no JSON type for amount. It follows from the type of the member, so changing
// that type changes the wire format too.
template <>
struct Schema<ServerToSingerMessage::TipThankYou> {
  using T = ServerToSingerMessage::TipThankYou;
  static constexpr std::string_view tag = "tip_thank_you";
  static constexpr auto fields = std::tuple{required("singer_name", &T::singer_name), required("amount", &T::amount)};
};

template <>
struct Schema<ServerToSingerMessage::LanJoinUrl> {
  using T = ServerToSingerMessage::LanJoinUrl;
  static constexpr std::string_view tag = "lan_join_url";
  static constexpr auto fields = std::tuple{required("url", &T::url)};
};

}  // namespace tunevane::protocol::detail
