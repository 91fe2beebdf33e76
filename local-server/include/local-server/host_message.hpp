// Messages from a host client (the desktop's host links, the remote-control page) to a
// server ("/host" of the local server, or the cloud relay): one JSON object per text
// frame, tagged by "type". Written by the host link, read by the local server. Any
// thread; no state.
//
// Fields are read as required unless marked "defaulted" (absent gives the member's
// default; null is refused unless the type is optional) or "optional" (absent or null
// gives no value). Members are declared, and written, in wire order.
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

struct HostMessage {
  struct BanSinger {
    std::string singer_name{};
    bool operator==(const BanSinger&) const = default;
  };
  struct UnbanSinger {
    std::string singer_name{};
    bool operator==(const UnbanSinger&) const = default;
  };
  // The host's whole snapshot of the line and of the show settings singers see.
  struct RotationUpdate {
    std::vector<LineSlotSingerView> line{};
    std::vector<LineSlotSingerView> pause_queue{};  // defaulted
    bool is_playing = false;
    bool is_break_playing = false;                      // defaulted
    std::string current_break_track{};                  // defaulted
    bool show_applause = false;                         // defaulted
    std::vector<std::string> hidden_avatar_accounts{};  // defaulted
    std::vector<std::string> taken_song_keys{};         // defaulted
    std::vector<std::string> blocked_song_keys{};       // defaulted
    std::vector<SingerQueueEntryView> singer_queues{};  // defaulted
    std::vector<HostSlotView> host_slots{};             // defaulted
    std::string on_deck_message{};                      // defaulted
    std::vector<TipMethodView> tip_methods{};           // defaulted
    std::string kj_name{};                              // defaulted
    uint8_t max_singers = 4;                            // defaulted
    std::string kj_tip_message{};                       // defaulted
    std::string theme{};                                // defaulted
    bool operator==(const RotationUpdate&) const = default;
  };
  struct SongPlaying {
    std::string singer_name{};
    std::string song_title{};
    bool operator==(const SongPlaying&) const = default;
  };
  // Every field is defaulted: {"type":"song_completed"} is a whole message.
  struct SongCompleted {
    std::vector<std::string> singer_names{};  // defaulted
    std::string artist{};                     // defaulted
    std::string title{};                      // defaulted
    uint32_t applause = 0;                    // defaulted
    bool was_band = false;                    // defaulted
    bool operator==(const SongCompleted&) const = default;
  };
  struct ApplauseTotal {
    uint32_t count = 0;
    bool operator==(const ApplauseTotal&) const = default;
  };
  struct RequestConfirmed {
    std::string singer_name{};
    std::string request_id{};  // defaulted
    uint32_t slot = 0;
    bool operator==(const RequestConfirmed&) const = default;
  };
  struct RequestRejected {
    std::string singer_name{};
    std::string reason{};
    bool operator==(const RequestRejected&) const = default;
  };
  struct PauseExpired {
    std::string singer_name{};
    bool operator==(const PauseExpired&) const = default;
  };
  struct SingerRemoved {
    std::string singer_name{};
    std::string reason{};  // defaulted
    bool operator==(const SingerRemoved&) const = default;
  };
  struct ReleaseNameClaim {
    std::string name{};
    bool operator==(const ReleaseNameClaim&) const = default;
  };
  struct SendGroupInvites {
    std::string request_id{};
    std::string song_title{};
    std::string requestor_name{};
    std::vector<std::string> member_names{};
    bool operator==(const SendGroupInvites&) const = default;
  };
  struct LibraryResults {
    std::string request_id{};
    std::vector<SingerSongView> songs{};
    int64_t total_count = 0;
    int64_t page = 0;
    bool has_more = false;
    bool operator==(const LibraryResults&) const = default;
  };
  struct RequestsToggled {
    bool accepting = false;
    bool operator==(const RequestsToggled&) const = default;
  };
  struct RemotePlay {
    bool operator==(const RemotePlay&) const = default;
  };
  struct RemoteStop {
    bool operator==(const RemoteStop&) const = default;
  };
  struct RemoteNext {
    bool operator==(const RemoteNext&) const = default;
  };
  struct RemoteMoveSinger {
    std::string request_id{};
    uint32_t to_slot = 0;
    bool operator==(const RemoteMoveSinger&) const = default;
  };
  struct RemoteRemove {
    std::string request_id{};
    bool operator==(const RemoteRemove&) const = default;
  };
  struct RemoteTriggerSoundboard {
    std::string pad_id{};
    bool operator==(const RemoteTriggerSoundboard&) const = default;
  };
  struct RemoteSearchSongs {
    std::string query{};
    int64_t page = 0;
    int64_t page_size = 0;
    std::string request_id{};
    bool operator==(const RemoteSearchSongs&) const = default;
  };
  struct RemoteSearchResults {
    std::string request_id{};
    std::vector<SingerSongView> songs{};
    int64_t total_count = 0;
    int64_t page = 0;
    bool has_more = false;
    bool operator==(const RemoteSearchResults&) const = default;
  };
  struct RemoteAddSong {
    std::string singer_name{};
    std::optional<int64_t> song_id{};  // optional; may also be left off an array
    std::string artist{};
    std::string title{};
    bool operator==(const RemoteAddSong&) const = default;
  };
  struct RemoteAddSinger {
    std::string singer_name{};
    bool operator==(const RemoteAddSinger&) const = default;
  };
  struct RemoteDeleteSinger {
    std::string singer_id{};
    bool operator==(const RemoteDeleteSinger&) const = default;
  };
  struct RemotePlayBreak {
    bool operator==(const RemotePlayBreak&) const = default;
  };
  struct RemoteStopBreak {
    bool operator==(const RemoteStopBreak&) const = default;
  };
  struct RemoteSkipBreak {
    bool operator==(const RemoteSkipBreak&) const = default;
  };
  struct RenameResult {
    std::string old_name{};
    std::string new_name{};
    bool accepted = false;
    std::string reason{};  // defaulted
    bool operator==(const RenameResult&) const = default;
  };
  struct ClaimVerdict {
    std::string account_id{};
    std::string target_name{};
    bool accepted = false;
    bool operator==(const ClaimVerdict&) const = default;
  };
  struct CheckInResult {
    std::string singer_name{};
    bool accepted = false;
    uint32_t slot = 0;
    std::string message{};
    bool operator==(const CheckInResult&) const = default;
  };
  struct SetBannedSingers {
    std::vector<BannedSingerView> banned{};
    bool operator==(const SetBannedSingers&) const = default;
  };
  struct DirectMessageToSinger {
    std::string message_id{};
    std::string singer_name{};
    std::string text{};
    bool allow_reply = false;  // defaulted
    bool operator==(const DirectMessageToSinger&) const = default;
  };
  struct BroadcastTipThankYou {
    std::string singer_name{};
    std::string amount{};
    bool operator==(const BroadcastTipThankYou&) const = default;
  };
  // Optional, yet the array form must hold its element (null for no address).
  struct LanJoinUrl {
    std::optional<std::string> url{};
    bool operator==(const LanJoinUrl&) const = default;
  };

  // Declaration order: the variant's index is its place in the tag table.
  using Variant = std::variant<BanSinger, UnbanSinger, RotationUpdate, SongPlaying, SongCompleted, ApplauseTotal,
                               RequestConfirmed, RequestRejected, PauseExpired, SingerRemoved, ReleaseNameClaim,
                               SendGroupInvites, LibraryResults, RequestsToggled, RemotePlay, RemoteStop, RemoteNext,
                               RemoteMoveSinger, RemoteRemove, RemoteTriggerSoundboard, RemoteSearchSongs,
                               RemoteSearchResults, RemoteAddSong, RemoteAddSinger, RemoteDeleteSinger,
                               RemotePlayBreak, RemoteStopBreak, RemoteSkipBreak, RenameResult, ClaimVerdict,
                               CheckInResult, SetBannedSingers, DirectMessageToSinger, BroadcastTipThankYou,
                               LanJoinUrl>;

  Variant value;

  HostMessage() = default;
  template <typename V>
    requires std::is_constructible_v<Variant, V&&>
  HostMessage(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit from any variant

  // The compact text: "type" first, then every field in order. Cannot fail.
  std::string to_json() const;
  // One frame's text, in the object or the array form, or the first fault.
  static Result<HostMessage> from_json(std::string_view text);
  // The same rules for a value already read.
  static Result<HostMessage> from_value(const JsonValue& value);
  // The variant's index for the value of "type" (or the first array element).
  static Result<size_t> read_tag(const JsonValue& tag);
  static std::string_view tag_of(size_t index);

  std::string_view tag() const { return tag_of(value.index()); }
  HostMessage clone() const { return *this; }
  template <typename T>
  const T* get_if() const { return std::get_if<T>(&value); }

  bool operator==(const HostMessage&) const = default;
};

// The reader of the "/host" socket, under the name the host-link side uses.
inline Result<HostMessage> parse_host_frame(std::string_view text) { return HostMessage::from_json(text); }

}  // namespace tunevane::protocol
