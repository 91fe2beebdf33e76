// Field tables of ServerToHostMessage, in wire order; the codec's only description of the family.
#pragma once

#include <string_view>
#include <tuple>

#include "codec.hpp"
#include "local-server/server_to_host_message.hpp"
#include "view_schemas.hpp"

namespace tunevane::protocol::detail {

// Each entry ties a key in the JSON to a member of the struct. The key is text of its own, so
// renaming the member leaves the wire format alone, while changing the text breaks peers that use
// the old key.
template <>
struct Schema<ServerToHostMessage::BannedSingers> {
  using T = ServerToHostMessage::BannedSingers;
  // The tag tells the alternatives of the family apart, so no two of them may share one.
  static constexpr std::string_view tag = "banned_singers";
  // The braces deduce a tuple of one element, which gives a message with a single field the same
  // shape as those with many.
  static constexpr auto fields = std::tuple{required("singers", &T::singers)};
};

template <>
struct Schema<ServerToHostMessage::NewRequest> {
  using T = ServerToHostMessage::NewRequest;
  static constexpr std::string_view tag = "new_request";
  // Moving a line here moves the key on the wire. The song is identified by song_id, which is
  // required, while artist and title are defaulted; RemoteAddSongRequested has it the other way
  // round.
  static constexpr auto fields = std::tuple{
      required("singer_name", &T::singer_name),
      defaulted("account_id", &T::account_id),
      required("song_id", &T::song_id),
      defaulted("artist", &T::artist),
      defaulted("title", &T::title),
      required("singer_count", &T::singer_count),
      required("singer_names", &T::singer_names),
      defaulted("band_name", &T::band_name),
  };
};

// The request is identified by request_id alone. The singer's name is defaulted, so a reader
// should not depend on it.
template <>
struct Schema<ServerToHostMessage::RequestCancelled> {
  using T = ServerToHostMessage::RequestCancelled;
  static constexpr std::string_view tag = "request_cancelled";
  static constexpr auto fields = std::tuple{
      required("request_id", &T::request_id),
      defaulted("singer_name", &T::singer_name),
  };
};

template <>
struct Schema<ServerToHostMessage::SingerConnected> {
  using T = ServerToHostMessage::SingerConnected;
  static constexpr std::string_view tag = "singer_connected";
  // The account is defaulted because a singer may be connected without one; the name is what is
  // certain to be there.
  static constexpr auto fields = std::tuple{required("name", &T::name), defaulted("account_id", &T::account_id)};
};

// Here account_id is required, unlike in the other tables that carry one, since the message is
// about an account asking for a name.
template <>
struct Schema<ServerToHostMessage::ClaimRequested> {
  using T = ServerToHostMessage::ClaimRequested;
  static constexpr std::string_view tag = "claim_requested";
  static constexpr auto fields = std::tuple{
      required("account_id", &T::account_id),
      required("account_name", &T::account_name),
      required("target_name", &T::target_name),
  };
};

// ServerHub::unregister_singer fills this struct by position with the name alone, so a member
// placed before `name` would break that call or change its meaning.
template <>
struct Schema<ServerToHostMessage::SingerDisconnected> {
  using T = ServerToHostMessage::SingerDisconnected;
  static constexpr std::string_view tag = "singer_disconnected";
  static constexpr auto fields = std::tuple{required("name", &T::name)};
};

// Paused and unpaused carry the same single field, so the tag alone tells which of the two
// happened.
template <>
struct Schema<ServerToHostMessage::SingerPaused> {
  using T = ServerToHostMessage::SingerPaused;
  static constexpr std::string_view tag = "singer_paused";
  static constexpr auto fields = std::tuple{required("name", &T::name)};
};

template <>
struct Schema<ServerToHostMessage::SingerUnpaused> {
  using T = ServerToHostMessage::SingerUnpaused;
  static constexpr std::string_view tag = "singer_unpaused";
  static constexpr auto fields = std::tuple{required("name", &T::name)};
};

// With no fields the tag is the whole message, and no alias T is needed because no member is
// pointed to. The host learns that applause came, but not from whom.
template <>
struct Schema<ServerToHostMessage::ApplauseReceived> {
  static constexpr std::string_view tag = "applause_received";
  static constexpr auto fields = std::tuple<>{};
};

// The key is "singer_name" here but "name" in the connect, disconnect and pause messages; the two
// are not interchangeable on the wire.
template <>
struct Schema<ServerToHostMessage::CheckInRequested> {
  using T = ServerToHostMessage::CheckInRequested;
  static constexpr std::string_view tag = "check_in_requested";
  static constexpr auto fields =
      std::tuple{required("singer_name", &T::singer_name), defaulted("account_id", &T::account_id)};
};

// One message covers all presence states through `state`, so a new state needs no new tag.
template <>
struct Schema<ServerToHostMessage::SingerPresence> {
  using T = ServerToHostMessage::SingerPresence;
  static constexpr std::string_view tag = "singer_presence";
  static constexpr auto fields = std::tuple{required("singer_name", &T::singer_name), required("state", &T::state)};
};

// Yes and no share one tag and differ in `accept`. Request and singer are both required, as an
// answer means little without knowing who gave it and to what.
template <>
struct Schema<ServerToHostMessage::GroupInviteResponse> {
  using T = ServerToHostMessage::GroupInviteResponse;
  static constexpr std::string_view tag = "group_invite_response";
  static constexpr auto fields = std::tuple{
      required("request_id", &T::request_id),
      required("singer_name", &T::singer_name),
      required("accept", &T::accept),
  };
};

// Here request_id comes first, while in RemoteSearchSongsRequested it comes last; the order
// belongs to each table and should not be evened out.
template <>
struct Schema<ServerToHostMessage::BrowseLibraryForwarded> {
  using T = ServerToHostMessage::BrowseLibraryForwarded;
  static constexpr std::string_view tag = "browse_library_forwarded";
  static constexpr auto fields = std::tuple{
      required("request_id", &T::request_id),
      required("singer_name", &T::singer_name),
      required("query", &T::query),
      required("page", &T::page),
      required("page_size", &T::page_size),
  };
};

// The id is required and the code defaulted, so show_id is the field to rely on.
template <>
struct Schema<ServerToHostMessage::ShowConnected> {
  using T = ServerToHostMessage::ShowConnected;
  static constexpr std::string_view tag = "show_connected";
  static constexpr auto fields = std::tuple{required("show_id", &T::show_id), defaulted("show_code", &T::show_code)};
};

// Names two requests and no position, in contrast to RemoteMoveSingerRequested, which names one
// request and a target slot.
template <>
struct Schema<ServerToHostMessage::ReorderQueueRequested> {
  using T = ServerToHostMessage::ReorderQueueRequested;
  static constexpr std::string_view tag = "reorder_queue_requested";
  static constexpr auto fields = std::tuple{
      required("request_a", &T::request_a),
      required("request_b", &T::request_b),
      defaulted("singer_name", &T::singer_name),
  };
};

// Play, stop and next are alternatives of their own with empty tables, not one message with a
// command field. A further command of this kind therefore needs its own struct, tag and table.
template <>
struct Schema<ServerToHostMessage::RemotePlayRequested> {
  static constexpr std::string_view tag = "remote_play_requested";
  static constexpr auto fields = std::tuple<>{};
};

template <>
struct Schema<ServerToHostMessage::RemoteStopRequested> {
  static constexpr std::string_view tag = "remote_stop_requested";
  static constexpr auto fields = std::tuple<>{};
};

template <>
struct Schema<ServerToHostMessage::RemoteNextRequested> {
  static constexpr std::string_view tag = "remote_next_requested";
  static constexpr auto fields = std::tuple<>{};
};

// Despite the name, what is moved is given by request_id; no singer name or id is sent.
template <>
struct Schema<ServerToHostMessage::RemoteMoveSingerRequested> {
  using T = ServerToHostMessage::RemoteMoveSingerRequested;
  static constexpr std::string_view tag = "remote_move_singer_requested";
  static constexpr auto fields = std::tuple{required("request_id", &T::request_id), required("to_slot", &T::to_slot)};
};

template <>
struct Schema<ServerToHostMessage::RemoteRemoveRequested> {
  using T = ServerToHostMessage::RemoteRemoveRequested;
  static constexpr std::string_view tag = "remote_remove_requested";
  static constexpr auto fields = std::tuple{required("request_id", &T::request_id)};
};

template <>
struct Schema<ServerToHostMessage::RemoteTriggerSoundboardRequested> {
  using T = ServerToHostMessage::RemoteTriggerSoundboardRequested;
  static constexpr std::string_view tag = "remote_trigger_soundboard_requested";
  static constexpr auto fields = std::tuple{required("pad_id", &T::pad_id)};
};

// The request_id has a counterpart in RemoteSearchResults, which lets an answer be matched to its
// search when several are under way.
template <>
struct Schema<ServerToHostMessage::RemoteSearchSongsRequested> {
  using T = ServerToHostMessage::RemoteSearchSongsRequested;
  static constexpr std::string_view tag = "remote_search_songs_requested";
  static constexpr auto fields = std::tuple{
      required("query", &T::query),
      required("page", &T::page),
      required("page_size", &T::page_size),
      required("request_id", &T::request_id),
  };
};

// The page size is not repeated here, so has_more is what tells a reader whether to ask for
// another page; it cannot be worked out from total_count and page alone.
template <>
struct Schema<ServerToHostMessage::RemoteSearchResults> {
  using T = ServerToHostMessage::RemoteSearchResults;
  static constexpr std::string_view tag = "remote_search_results";
  static constexpr auto fields = std::tuple{
      required("request_id", &T::request_id),
      required("songs", &T::songs),
      required("total_count", &T::total_count),
      required("page", &T::page),
      required("has_more", &T::has_more),
  };
};

// Artist and title are required and song_id is defaulted, so a song can be described by its text
// without an id.
template <>
struct Schema<ServerToHostMessage::RemoteAddSongRequested> {
  using T = ServerToHostMessage::RemoteAddSongRequested;
  static constexpr std::string_view tag = "remote_add_song_requested";
  static constexpr auto fields = std::tuple{
      required("singer_name", &T::singer_name),
      defaulted("song_id", &T::song_id),
      required("artist", &T::artist),
      required("title", &T::title),
  };
};

template <>
struct Schema<ServerToHostMessage::RemoteAddSingerRequested> {
  using T = ServerToHostMessage::RemoteAddSingerRequested;
  static constexpr std::string_view tag = "remote_add_singer_requested";
  static constexpr auto fields = std::tuple{required("singer_name", &T::singer_name)};
};

// Deletes by singer_id, whereas RemoteAddSingerRequested goes by name.
template <>
struct Schema<ServerToHostMessage::RemoteDeleteSingerRequested> {
  using T = ServerToHostMessage::RemoteDeleteSingerRequested;
  static constexpr std::string_view tag = "remote_delete_singer_requested";
  static constexpr auto fields = std::tuple{required("singer_id", &T::singer_id)};
};

// The break commands have tags apart from those of plain play, stop and next, so the two groups
// cannot be mistaken for each other although all their tables are empty.
template <>
struct Schema<ServerToHostMessage::RemotePlayBreakRequested> {
  static constexpr std::string_view tag = "remote_play_break_requested";
  static constexpr auto fields = std::tuple<>{};
};

template <>
struct Schema<ServerToHostMessage::RemoteStopBreakRequested> {
  static constexpr std::string_view tag = "remote_stop_break_requested";
  static constexpr auto fields = std::tuple<>{};
};

template <>
struct Schema<ServerToHostMessage::RemoteSkipBreakRequested> {
  static constexpr std::string_view tag = "remote_skip_break_requested";
  static constexpr auto fields = std::tuple<>{};
};

// Both names must travel unchanged: the hub finds the connection that asked by comparing this pair
// exactly, letter case included.
template <>
struct Schema<ServerToHostMessage::SingerRenameRequested> {
  using T = ServerToHostMessage::SingerRenameRequested;
  static constexpr std::string_view tag = "singer_rename_requested";
  static constexpr auto fields = std::tuple{required("old_name", &T::old_name), required("new_name", &T::new_name),
                                            defaulted("account_id", &T::account_id)};
};

// Only the line and is_playing are required. Everything about pauses, breaks and host slots is
// defaulted, so a reader must cope with those fields holding their defaults.
template <>
struct Schema<ServerToHostMessage::RotationState> {
  using T = ServerToHostMessage::RotationState;
  static constexpr std::string_view tag = "rotation_state";
  static constexpr auto fields = std::tuple{
      required("line", &T::line),
      defaulted("pause_queue", &T::pause_queue),
      required("is_playing", &T::is_playing),
      defaulted("is_break_playing", &T::is_break_playing),
      defaulted("current_break_track", &T::current_break_track),
      defaulted("host_slots", &T::host_slots),
  };
};

// Carries the same three traits that ban_matches compares. The two ids are defaulted, since a
// singer may have neither and be known by name alone.
template <>
struct Schema<ServerToHostMessage::SingerIdentity> {
  using T = ServerToHostMessage::SingerIdentity;
  static constexpr std::string_view tag = "singer_identity";
  static constexpr auto fields = std::tuple{
      required("name", &T::name),
      defaulted("device_id", &T::device_id),
      defaulted("account_id", &T::account_id),
  };
};

// A plain text message needs just the first three fields. The rest add a kind, a song, a tip or
// the message being replied to, and are defaulted.
template <>
struct Schema<ServerToHostMessage::SingerMessageReceived> {
  using T = ServerToHostMessage::SingerMessageReceived;
  static constexpr std::string_view tag = "singer_message_received";
  static constexpr auto fields = std::tuple{
      required("message_id", &T::message_id),
      required("singer_name", &T::singer_name),
      required("text", &T::text),
      defaulted("kind", &T::kind),
      defaulted("artist", &T::artist),
      defaulted("title", &T::title),
      defaulted("tip_amount", &T::tip_amount),
      defaulted("reply_to_id", &T::reply_to_id),
  };
};

}  // namespace tunevane::protocol::detail
