// Field tables of SingerMessage, in wire order; the codec's only description of the family.
#pragma once

#include <string_view>
#include <tuple>

#include "codec.hpp"
#include "local-server/singer_message.hpp"
#include "view_schemas.hpp"

namespace tunevane::protocol::detail {

// Paging values are clamped in the handler, not here: page 0 with page_size 500 is forwarded as
// page 1 with 100. The hosts are given the id that note_search returns in place of the phone's
// request_id.
template <>
struct Schema<SingerMessage::BrowseLibrary> {
  using T = SingerMessage::BrowseLibrary;
  static constexpr std::string_view tag = "browse_library";
  static constexpr auto fields = std::tuple{
      required("query", &T::query),
      required("page", &T::page),
      required("page_size", &T::page_size),
      defaulted("request_id", &T::request_id),
  };
};

// singer_name must be present but may be blank, in which case submit_request uses the connection's
// stage name and rejects the request if that is blank too. No account is listed because it comes
// from the connection, and only when the singer is the connection's own name. A blank title skips
// the block check by artist and title, while the one by song_id still runs.
template <>
struct Schema<SingerMessage::SubmitRequest> {
  using T = SingerMessage::SubmitRequest;
  static constexpr std::string_view tag = "submit_request";
  static constexpr auto fields = std::tuple{
      required("song_id", &T::song_id),
      defaulted("artist", &T::artist),
      defaulted("title", &T::title),
      required("singer_name", &T::singer_name),
      required("singer_count", &T::singer_count),
      required("singer_names", &T::singer_names),
      defaulted("band_name", &T::band_name),
  };
};

// The handler does not read singer_name. It sends the hosts the connection's trimmed stage name,
// and drops the message if that is blank.
template <>
struct Schema<SingerMessage::CancelRequest> {
  using T = SingerMessage::CancelRequest;
  static constexpr std::string_view tag = "cancel_request";
  static constexpr auto fields = std::tuple{
      required("request_id", &T::request_id),
      defaulted("singer_name", &T::singer_name),
  };
};

// Carries no name: the singer to pause is the one the connection stands for.
template <>
struct Schema<SingerMessage::PauseSelf> {
  static constexpr std::string_view tag = "pause_self";
  static constexpr auto fields = std::tuple<>{};
};

template <>
struct Schema<SingerMessage::UnpauseSelf> {
  static constexpr std::string_view tag = "unpause_self";
  static constexpr auto fields = std::tuple<>{};
};

template <>
struct Schema<SingerMessage::SendApplause> {
  static constexpr std::string_view tag = "send_applause";
  static constexpr auto fields = std::tuple<>{};
};

// By the time this reaches handle_singer_message it changes nothing, since name, device and
// account are read from SingerOrigin there.
template <>
struct Schema<SingerMessage::ConnectToShow> {
  using T = SingerMessage::ConnectToShow;
  static constexpr std::string_view tag = "connect_to_show";
  static constexpr auto fields = std::tuple{
      required("name", &T::name),
      defaulted("device_id", &T::device_id),
      defaulted("account_id", &T::account_id),
  };
};

// The claiming account is not a field. The handler takes it from the connection, and drops the
// claim without an answer when there is none.
template <>
struct Schema<SingerMessage::RequestClaim> {
  using T = SingerMessage::RequestClaim;
  static constexpr std::string_view tag = "request_claim";
  static constexpr auto fields = std::tuple{required("target_name", &T::target_name)};
};

template <>
struct Schema<SingerMessage::CheckIn> {
  static constexpr std::string_view tag = "check_in";
  static constexpr auto fields = std::tuple<>{};
};

// state is passed to the hosts as sent, so its meaning is theirs to interpret.
template <>
struct Schema<SingerMessage::PresenceUpdate> {
  using T = SingerMessage::PresenceUpdate;
  static constexpr std::string_view tag = "presence_update";
  static constexpr auto fields = std::tuple{required("state", &T::state)};
};

template <>
struct Schema<SingerMessage::RespondToGroupInvite> {
  using T = SingerMessage::RespondToGroupInvite;
  static constexpr std::string_view tag = "respond_to_group_invite";
  static constexpr auto fields = std::tuple{required("request_id", &T::request_id), required("accept", &T::accept)};
};

template <>
struct Schema<SingerMessage::ProceedWithPartialGroup> {
  using T = SingerMessage::ProceedWithPartialGroup;
  static constexpr std::string_view tag = "proceed_with_partial_group";
  static constexpr auto fields = std::tuple{required("request_id", &T::request_id)};
};

template <>
struct Schema<SingerMessage::CreateBand> {
  using T = SingerMessage::CreateBand;
  static constexpr std::string_view tag = "create_band";
  static constexpr auto fields = std::tuple{required("name", &T::name), required("members", &T::members)};
};

template <>
struct Schema<SingerMessage::RespondToBandInvite> {
  using T = SingerMessage::RespondToBandInvite;
  static constexpr std::string_view tag = "respond_to_band_invite";
  static constexpr auto fields = std::tuple{required("band_id", &T::band_id), required("accept", &T::accept)};
};

template <>
struct Schema<SingerMessage::LeaveBand> {
  using T = SingerMessage::LeaveBand;
  static constexpr std::string_view tag = "leave_band";
  static constexpr auto fields = std::tuple{required("band_id", &T::band_id)};
};

template <>
struct Schema<SingerMessage::FindDuets> {
  using T = SingerMessage::FindDuets;
  static constexpr std::string_view tag = "find_duets";
  static constexpr auto fields = std::tuple{required("friend_id", &T::friend_id)};
};

// Both ids go to the hosts in the order given. As with CancelRequest, singer_name is not read and
// a blank stage name drops the message.
template <>
struct Schema<SingerMessage::ReorderMyQueue> {
  using T = SingerMessage::ReorderMyQueue;
  static constexpr std::string_view tag = "reorder_my_queue";
  static constexpr auto fields = std::tuple{
      required("request_a", &T::request_a),
      required("request_b", &T::request_b),
      defaulted("singer_name", &T::singer_name),
  };
};

// The old name comes from the connection. rename_self tests for a blank name, an absent host, a
// name claimed by another device and a banned name, in that order, and reports the first that
// applies.
template <>
struct Schema<SingerMessage::RenameSelf> {
  using T = SingerMessage::RenameSelf;
  static constexpr std::string_view tag = "rename_self";
  static constexpr auto fields = std::tuple{required("new_name", &T::new_name)};
};

// singer_name is required to parse, yet message_to_host puts the connection's stage name in its
// place and adds a fresh message id.
template <>
struct Schema<SingerMessage::SendMessageToHost> {
  using T = SingerMessage::SendMessageToHost;
  static constexpr std::string_view tag = "send_message_to_host";
  static constexpr auto fields = std::tuple{
      required("singer_name", &T::singer_name),
      required("text", &T::text),
      defaulted("kind", &T::kind),
      defaulted("artist", &T::artist),
      defaulted("title", &T::title),
      defaulted("tip_amount", &T::tip_amount),
  };
};

// Reaches the hosts as the same SingerMessageReceived that SendMessageToHost produces, with kind
// set to "reply", reply_to_id filled in, and artist, title and tip left empty.
template <>
struct Schema<SingerMessage::ReplyToHostMessage> {
  using T = SingerMessage::ReplyToHostMessage;
  static constexpr std::string_view tag = "reply_to_host_message";
  static constexpr auto fields = std::tuple{
      required("singer_name", &T::singer_name),
      required("reply_to_id", &T::reply_to_id),
      required("text", &T::text),
  };
};

}  // namespace tunevane::protocol::detail
