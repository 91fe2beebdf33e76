// Messages from a server (the local server's "/host" socket, or the cloud relay) to its
// host clients: one JSON object per text frame, tagged by "type". Written by the local
// server, read by the host link. Any thread; no state.
//
// Fields are read as required unless marked "defaulted" (absent gives the member's
// default; null is refused) or "optional" (absent or null gives no value; a trailing
// optional may be left off an array). Members are declared, and written, in wire order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json_reader.hpp"
#include "common/result.hpp"
#include "local-server/views.hpp"

namespace tunevane::protocol {

struct ServerToHostMessage {
  // Only the cloud relay sends it.
  struct BannedSingers {
    std::vector<std::string> singers{};
    bool operator==(const BannedSingers&) const = default;
  };
  struct NewRequest {
    std::string singer_name{};
    std::optional<std::string> account_id{};  // optional
    int64_t song_id = 0;
    std::string artist{};  // defaulted
    std::string title{};   // defaulted
    uint32_t singer_count = 0;
    std::vector<std::string> singer_names{};
    std::optional<std::string> band_name{};  // optional
    bool operator==(const NewRequest&) const = default;
  };
  struct RequestCancelled {
    std::string request_id{};
    std::string singer_name{};  // defaulted
    bool operator==(const RequestCancelled&) const = default;
  };
  struct SingerConnected {
    std::string name{};
    std::optional<std::string> account_id{};  // optional
    bool operator==(const SingerConnected&) const = default;
  };
  struct ClaimRequested {
    std::string account_id{};
    std::string account_name{};
    std::string target_name{};
    bool operator==(const ClaimRequested&) const = default;
  };
  struct SingerDisconnected {
    std::string name{};
    bool operator==(const SingerDisconnected&) const = default;
  };
  struct SingerPaused {
    std::string name{};
    bool operator==(const SingerPaused&) const = default;
  };
  struct SingerUnpaused {
    std::string name{};
    bool operator==(const SingerUnpaused&) const = default;
  };
  struct ApplauseReceived {
    bool operator==(const ApplauseReceived&) const = default;
  };
  struct CheckInRequested {
    std::string singer_name{};
    std::optional<std::string> account_id{};  // the asking phone's own account, when it has one
    bool operator==(const CheckInRequested&) const = default;
  };
  struct SingerPresence {
    std::string singer_name{};
    std::string state{};
    bool operator==(const SingerPresence&) const = default;
  };
  struct GroupInviteResponse {
    std::string request_id{};
    std::string singer_name{};
    bool accept = false;
    bool operator==(const GroupInviteResponse&) const = default;
  };
  struct BrowseLibraryForwarded {
    std::string request_id{};
    std::string singer_name{};
    std::string query{};
    int64_t page = 0;
    int64_t page_size = 0;
    bool operator==(const BrowseLibraryForwarded&) const = default;
  };
  // Only the cloud relay sends it.
  struct ShowConnected {
    std::string show_id{};
    std::optional<std::string> show_code{};  // optional
    bool operator==(const ShowConnected&) const = default;
  };
  struct ReorderQueueRequested {
    std::string request_a{};
    std::string request_b{};
    std::string singer_name{};  // defaulted
    bool operator==(const ReorderQueueRequested&) const = default;
  };
  struct RemotePlayRequested {
    bool operator==(const RemotePlayRequested&) const = default;
  };
  struct RemoteStopRequested {
    bool operator==(const RemoteStopRequested&) const = default;
  };
  struct RemoteNextRequested {
    bool operator==(const RemoteNextRequested&) const = default;
  };
  struct RemoteMoveSingerRequested {
    std::string request_id{};
    uint32_t to_slot = 0;
    bool operator==(const RemoteMoveSingerRequested&) const = default;
  };
  struct RemoteRemoveRequested {
    std::string request_id{};
    bool operator==(const RemoteRemoveRequested&) const = default;
  };
  struct RemoteTriggerSoundboardRequested {
    std::string pad_id{};
    bool operator==(const RemoteTriggerSoundboardRequested&) const = default;
  };
  struct RemoteSearchSongsRequested {
    std::string query{};
    int64_t page = 0;
    int64_t page_size = 0;
    std::string request_id{};
    bool operator==(const RemoteSearchSongsRequested&) const = default;
  };
  struct RemoteSearchResults {
    std::string request_id{};
    std::vector<SingerSongView> songs{};
    int64_t total_count = 0;
    int64_t page = 0;
    bool has_more = false;
    bool operator==(const RemoteSearchResults&) const = default;
  };
  struct RemoteAddSongRequested {
    std::string singer_name{};
    std::optional<int64_t> song_id{};  // optional; its array element is needed, as fields follow
    std::string artist{};
    std::string title{};
    bool operator==(const RemoteAddSongRequested&) const = default;
  };
  struct RemoteAddSingerRequested {
    std::string singer_name{};
    bool operator==(const RemoteAddSingerRequested&) const = default;
  };
  struct RemoteDeleteSingerRequested {
    std::string singer_id{};
    bool operator==(const RemoteDeleteSingerRequested&) const = default;
  };
  struct RemotePlayBreakRequested {
    bool operator==(const RemotePlayBreakRequested&) const = default;
  };
  struct RemoteStopBreakRequested {
    bool operator==(const RemoteStopBreakRequested&) const = default;
  };
  struct RemoteSkipBreakRequested {
    bool operator==(const RemoteSkipBreakRequested&) const = default;
  };
  struct SingerRenameRequested {
    std::string old_name{};
    std::string new_name{};
    std::optional<std::string> account_id{};  // the asking phone's own account, when it has one
    bool operator==(const SingerRenameRequested&) const = default;
  };
  // The host clients' part of the host's snapshot.
  struct RotationState {
    std::vector<LineSlotSingerView> line{};
    std::vector<LineSlotSingerView> pause_queue{};  // defaulted
    bool is_playing = false;
    bool is_break_playing = false;           // defaulted
    std::string current_break_track{};       // defaulted
    std::vector<HostSlotView> host_slots{};  // defaulted
    bool operator==(const RotationState&) const = default;
  };
  struct SingerIdentity {
    std::string name{};
    std::optional<std::string> device_id{};   // optional
    std::optional<std::string> account_id{};  // optional
    bool operator==(const SingerIdentity&) const = default;
  };
  struct SingerMessageReceived {
    std::string message_id{};
    std::string singer_name{};
    std::string text{};
    std::optional<std::string> kind{};         // optional
    std::optional<std::string> artist{};       // optional
    std::optional<std::string> title{};        // optional
    std::optional<std::string> tip_amount{};   // optional
    std::optional<std::string> reply_to_id{};  // optional
    bool operator==(const SingerMessageReceived&) const = default;
  };

  // Declaration order: the variant's index is its place in the tag table.
  using Variant = std::variant<BannedSingers, NewRequest, RequestCancelled, SingerConnected, ClaimRequested,
                               SingerDisconnected, SingerPaused, SingerUnpaused, ApplauseReceived, CheckInRequested,
                               SingerPresence, GroupInviteResponse, BrowseLibraryForwarded, ShowConnected,
                               ReorderQueueRequested, RemotePlayRequested, RemoteStopRequested, RemoteNextRequested,
                               RemoteMoveSingerRequested, RemoteRemoveRequested, RemoteTriggerSoundboardRequested,
                               RemoteSearchSongsRequested, RemoteSearchResults, RemoteAddSongRequested,
                               RemoteAddSingerRequested, RemoteDeleteSingerRequested, RemotePlayBreakRequested,
                               RemoteStopBreakRequested, RemoteSkipBreakRequested, SingerRenameRequested,
                               RotationState, SingerIdentity, SingerMessageReceived>;

  Variant value;

  ServerToHostMessage() = default;
  template <typename V>
    requires std::is_constructible_v<Variant, V&&>
  ServerToHostMessage(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit from any variant

  // The compact text: "type" first, then every field in order. Cannot fail.
  std::string to_json() const;
  // One frame's text, in the object or the array form, or the first fault.
  static Result<ServerToHostMessage> from_json(std::string_view text);
  static Result<ServerToHostMessage> from_value(const JsonValue& value);
  static Result<size_t> read_tag(const JsonValue& tag);
  static std::string_view tag_of(size_t index);

  std::string_view tag() const { return tag_of(value.index()); }
  // An independent copy for another host connection; it shares nothing with this one.
  ServerToHostMessage clone() const { return *this; }
  template <typename T>
  const T* get_if() const { return std::get_if<T>(&value); }

  bool operator==(const ServerToHostMessage&) const = default;
};

// The reader of the host link, under the name the host-link side uses.
inline Result<ServerToHostMessage> parse_server_frame(std::string_view text) {
  return ServerToHostMessage::from_json(text);
}

}  // namespace tunevane::protocol
