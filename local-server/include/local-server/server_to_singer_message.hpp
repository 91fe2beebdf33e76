// Messages from the local server to the singers' phones on "/singer": one JSON object per
// text frame, tagged by "type". The program writes this family and never reads it; the
// reader exists for test phones and tools and takes every key as required (null only
// where the type is optional). Any thread; no state. Members are in wire order.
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

struct ServerToSingerMessage {
  // The singers' part of the host's snapshot.
  struct RotationUpdate {
    std::vector<LineSlotSingerView> line{};
    std::vector<LineSlotSingerView> pause_queue{};
    bool is_playing = false;
    std::vector<SingerQueueEntryView> singer_queues{};
    bool show_applause = false;
    std::vector<std::string> hidden_avatar_accounts{};
    std::string on_deck_message{};
    std::vector<TipMethodView> tip_methods{};
    std::string kj_name{};
    uint8_t max_singers = 4;
    std::string kj_tip_message{};
    std::string theme{};
    bool operator==(const RotationUpdate&) const = default;
  };
  struct RequestConfirmed {
    std::string singer_name{};
    std::string request_id{};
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
  struct SongUnavailable {
    std::string song_title{};
    bool operator==(const SongUnavailable&) const = default;
  };
  struct LibraryResults {
    std::string request_id{};
    std::vector<SingerSongView> songs{};
    int64_t total_count = 0;
    int64_t page = 0;
    bool has_more = false;
    bool operator==(const LibraryResults&) const = default;
  };
  struct SongPlaying {
    std::string singer_name{};
    std::string song_title{};
    bool operator==(const SongPlaying&) const = default;
  };
  struct SongCompleted {
    bool operator==(const SongCompleted&) const = default;
  };
  // The greeting of an accepted connection. A coordinate that is not finite is written
  // as null.
  struct ShowConnected {
    std::string show_name{};
    bool accepting_requests = false;
    std::optional<double> venue_lat{};
    std::optional<double> venue_lng{};
    std::optional<std::string> show_code{};
    bool operator==(const ShowConnected&) const = default;
  };
  struct RequestsToggled {
    bool accepting = false;
    bool operator==(const RequestsToggled&) const = default;
  };
  struct ShowEnded {
    std::string reason{};
    bool host_lost = false;
    bool operator==(const ShowEnded&) const = default;
  };
  struct PauseConfirmed {
    std::string singer_name{};
    bool operator==(const PauseConfirmed&) const = default;
  };
  struct RemovedFromQueue {
    std::string singer_name{};
    std::string reason{};
    bool operator==(const RemovedFromQueue&) const = default;
  };
  struct ApplauseCount {
    uint32_t count = 0;
    bool operator==(const ApplauseCount&) const = default;
  };
  struct GroupInvite {
    std::string request_id{};
    std::string song_title{};
    std::string requestor_name{};
    std::string singer_name{};
    bool operator==(const GroupInvite&) const = default;
  };
  struct GroupProceedingWithoutYou {
    std::string song_title{};
    bool operator==(const GroupProceedingWithoutYou&) const = default;
  };
  struct BandInvite {
    std::string band_id{};
    std::string band_name{};
    std::string creator_name{};
    bool operator==(const BandInvite&) const = default;
  };
  struct DuetSuggestions {
    std::vector<SingerSongView> suggestions{};
    bool operator==(const DuetSuggestions&) const = default;
  };
  struct RenameResult {
    std::string old_name{};
    std::string new_name{};
    bool accepted = false;
    std::string reason{};
    bool operator==(const RenameResult&) const = default;
  };
  struct NameTaken {
    std::string name{};
    bool operator==(const NameTaken&) const = default;
  };
  struct ClaimResult {
    std::string account_id{};
    std::string target_name{};
    bool accepted = false;
    bool operator==(const ClaimResult&) const = default;
  };
  struct CheckInResult {
    std::string singer_name{};
    bool accepted = false;
    uint32_t slot = 0;
    std::string message{};
    bool operator==(const CheckInResult&) const = default;
  };
  struct ConnectionRejected {
    std::optional<std::string> singer_name{};
    std::string reason{};
    bool operator==(const ConnectionRejected&) const = default;
  };
  struct DirectMessageFromHost {
    std::string message_id{};
    std::string singer_name{};
    std::string text{};
    bool allow_reply = false;
    bool operator==(const DirectMessageFromHost&) const = default;
  };
  struct TipThankYou {
    std::string singer_name{};
    std::string amount{};
    bool operator==(const TipThankYou&) const = default;
  };
  struct LanJoinUrl {
    std::optional<std::string> url{};
    bool operator==(const LanJoinUrl&) const = default;
  };

  // Declaration order: the variant's index is its place in the tag table.
  using Variant = std::variant<RotationUpdate, RequestConfirmed, RequestRejected, PauseExpired, SongUnavailable,
                               LibraryResults, SongPlaying, SongCompleted, ShowConnected, RequestsToggled, ShowEnded,
                               PauseConfirmed, RemovedFromQueue, ApplauseCount, GroupInvite,
                               GroupProceedingWithoutYou, BandInvite, DuetSuggestions, RenameResult, NameTaken,
                               ClaimResult, CheckInResult, ConnectionRejected, DirectMessageFromHost, TipThankYou,
                               LanJoinUrl>;

  Variant value;

  ServerToSingerMessage() = default;
  template <typename V>
    requires std::is_constructible_v<Variant, V&&>
  ServerToSingerMessage(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit from any variant

  // The compact text: "type" first, then every field in order. Cannot fail.
  std::string to_json() const;
  // What a phone receives, read back (test phones and tools).
  static Result<ServerToSingerMessage> from_json(std::string_view text);
  static Result<ServerToSingerMessage> from_value(const JsonValue& value);
  static Result<size_t> read_tag(const JsonValue& tag);
  static std::string_view tag_of(size_t index);

  std::string_view tag() const { return tag_of(value.index()); }
  ServerToSingerMessage clone() const { return *this; }
  template <typename T>
  const T* get_if() const { return std::get_if<T>(&value); }

  bool operator==(const ServerToSingerMessage&) const = default;
};

}  // namespace tunevane::protocol
