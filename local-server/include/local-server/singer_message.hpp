// Messages from a singer's phone to the local server on "/singer": one JSON object per
// text frame, tagged by "type". The phones write them; the local server reads every
// frame with parse_singer_frame. The writer exists for test phones and tools. Any
// thread; no state.
//
// Fields are read as required unless marked "defaulted" (absent gives the member's
// default: an empty string, or no value for an optional, which also takes null). A
// trailing defaulted field may be left off an array. Members are in wire order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json_reader.hpp"
#include "common/result.hpp"

namespace tunevane::protocol {

struct SingerMessage {
  struct BrowseLibrary {
    std::string query{};
    int64_t page = 0;          // any value; the server clamps, not the codec
    int64_t page_size = 0;     // any value
    std::string request_id{};  // defaulted
    bool operator==(const BrowseLibrary&) const = default;
  };
  struct SubmitRequest {
    int64_t song_id = 0;
    std::string artist{};  // defaulted
    std::string title{};   // defaulted
    std::string singer_name{};
    uint32_t singer_count = 0;
    std::vector<std::string> singer_names{};
    std::optional<std::string> band_name{};  // defaulted
    bool operator==(const SubmitRequest&) const = default;
  };
  struct CancelRequest {
    std::string request_id{};
    std::string singer_name{};  // defaulted
    bool operator==(const CancelRequest&) const = default;
  };
  struct PauseSelf {
    bool operator==(const PauseSelf&) const = default;
  };
  struct UnpauseSelf {
    bool operator==(const UnpauseSelf&) const = default;
  };
  struct SendApplause {
    bool operator==(const SendApplause&) const = default;
  };
  // Counts only as the first frame of a connection.
  struct ConnectToShow {
    std::string name{};
    std::string device_id{};                  // defaulted
    std::optional<std::string> account_id{};  // defaulted
    bool operator==(const ConnectToShow&) const = default;
  };
  struct RequestClaim {
    std::string target_name{};
    bool operator==(const RequestClaim&) const = default;
  };
  struct CheckIn {
    bool operator==(const CheckIn&) const = default;
  };
  struct PresenceUpdate {
    std::string state{};
    bool operator==(const PresenceUpdate&) const = default;
  };
  struct RespondToGroupInvite {
    std::string request_id{};
    bool accept = false;
    bool operator==(const RespondToGroupInvite&) const = default;
  };
  struct ProceedWithPartialGroup {
    std::string request_id{};
    bool operator==(const ProceedWithPartialGroup&) const = default;
  };
  struct CreateBand {
    std::string name{};
    std::vector<std::string> members{};
    bool operator==(const CreateBand&) const = default;
  };
  struct RespondToBandInvite {
    std::string band_id{};
    bool accept = false;
    bool operator==(const RespondToBandInvite&) const = default;
  };
  struct LeaveBand {
    std::string band_id{};
    bool operator==(const LeaveBand&) const = default;
  };
  struct FindDuets {
    std::string friend_id{};
    bool operator==(const FindDuets&) const = default;
  };
  struct ReorderMyQueue {
    std::string request_a{};
    std::string request_b{};
    std::string singer_name{};  // defaulted
    bool operator==(const ReorderMyQueue&) const = default;
  };
  struct RenameSelf {
    std::string new_name{};
    bool operator==(const RenameSelf&) const = default;
  };
  struct SendMessageToHost {
    std::string singer_name{};
    std::string text{};
    std::optional<std::string> kind{};        // defaulted
    std::optional<std::string> artist{};      // defaulted
    std::optional<std::string> title{};       // defaulted
    std::optional<std::string> tip_amount{};  // defaulted; a number is refused
    bool operator==(const SendMessageToHost&) const = default;
  };
  struct ReplyToHostMessage {
    std::string singer_name{};
    std::string reply_to_id{};
    std::string text{};
    bool operator==(const ReplyToHostMessage&) const = default;
  };

  // Declaration order: the variant's index is its place in the tag table.
  using Variant = std::variant<BrowseLibrary, SubmitRequest, CancelRequest, PauseSelf, UnpauseSelf, SendApplause,
                               ConnectToShow, RequestClaim, CheckIn, PresenceUpdate, RespondToGroupInvite,
                               ProceedWithPartialGroup, CreateBand, RespondToBandInvite, LeaveBand, FindDuets,
                               ReorderMyQueue, RenameSelf, SendMessageToHost, ReplyToHostMessage>;

  Variant value;

  SingerMessage() = default;
  template <typename V>
    requires std::is_constructible_v<Variant, V&&>
  SingerMessage(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit from any variant

  // One frame's text, in the object or the array form, or the first fault.
  static Result<SingerMessage> from_json(std::string_view text);
  static Result<SingerMessage> from_value(const JsonValue& value);
  static Result<size_t> read_tag(const JsonValue& tag);
  static std::string_view tag_of(size_t index);
  // The compact text, as a phone would send it.
  std::string to_json() const;

  std::string_view tag() const { return tag_of(value.index()); }
  template <typename T>
  const T* get_if() const { return std::get_if<T>(&value); }

  bool operator==(const SingerMessage&) const = default;
};

// The reader of every frame on "/singer", the first of a connection included.
inline Result<SingerMessage> parse_singer_frame(std::string_view text) { return SingerMessage::from_json(text); }

}  // namespace tunevane::protocol
