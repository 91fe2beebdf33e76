// The view records that singer-protocol messages carry in list fields, with one JSON form
// in every family. Plain values that own their strings and lists; the codec fills and
// writes them and compares nothing. Any thread; no state.
//
// Written: an object holding every key in the order below, every time; an optional
// without a value is null. Read: from an object (keys in any order, unknown keys
// ignored, a repeated key refused, absent keys handled by their reading class) or from
// an array (fields by position). Each field comment gives its reading class.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_reader.hpp"
#include "common/json_writer.hpp"
#include "common/result.hpp"

namespace tunevane::protocol {

// One slot of the singer line or of the pause queue, as singers see it. The three
// per-name lists are parallel, but the codec does not hold them to equal lengths.
// Array form: 2 to 7 elements.
struct LineSlotSingerView {
  std::vector<std::string> names{};                       // required
  bool is_group = false;                                  // required
  bool paused = false;                                    // defaulted
  std::optional<std::string> band_name{};                 // defaulted to no value
  std::vector<uint32_t> night_applause{};                 // defaulted
  std::vector<std::optional<std::string>> account_ids{};  // defaulted
  std::optional<uint32_t> wait_secs{};                    // defaulted to no value

  bool operator==(const LineSlotSingerView&) const = default;
};

// One request in one singer's own queue. Array form: 3 to 8 elements.
struct SingerQueueEntryView {
  std::string singer_name{};                    // required
  std::string request_id{};                     // required
  std::string status{};                         // required: "Playing", "Queued" or anything else
  bool is_group = false;                        // defaulted
  std::optional<bool> group_ready{};            // defaulted to no value
  std::vector<std::string> group_waiting_on{};  // defaulted
  std::string song_title{};                     // defaulted
  std::string song_artist{};                    // defaulted

  bool operator==(const SingerQueueEntryView&) const = default;
};

// One slot of the line for the remote-control page. "request_id" comes first and is
// defaulted, so an array form needs at least 4 elements (at most 7).
struct HostSlotView {
  std::string request_id{};   // defaulted
  uint32_t slot = 0;          // required
  std::string singer_name{};  // required
  bool is_current = false;    // required
  std::string song_title{};   // defaulted
  std::string song_artist{};  // defaulted
  std::string singer_id{};    // defaulted

  bool operator==(const HostSlotView&) const = default;
};

// One tip link of the show. Array form: exactly 2 elements.
struct TipMethodView {
  std::string label{};  // required
  std::string url{};    // required

  bool operator==(const TipMethodView&) const = default;
};

// One catalog song offered to singers; "id" is the catalog id that a phone sends back.
// Array form: 3 to 4 elements.
struct SingerSongView {
  int64_t id = 0;         // required
  std::string artist{};   // required
  std::string title{};    // required
  bool is_taken = false;  // defaulted

  bool operator==(const SingerSongView&) const = default;
};

// One banned singer; also the entry of the show-state file's ban list, in the same form.
// Array form: 1 to 3 elements.
struct BannedSingerView {
  std::string name{};                       // required
  std::optional<std::string> device_id{};   // defaulted to no value
  std::optional<std::string> account_id{};  // defaulted to no value

  bool operator==(const BannedSingerView&) const = default;
};

// ---- Writers: each writes one member (key and value) of the object being written ----

void serialize_line_slot_views(JsonWriter& w, std::string_view key, const std::vector<LineSlotSingerView>& views);
void serialize_singer_queues(JsonWriter& w, const std::vector<SingerQueueEntryView>& entries);
void serialize_host_slots(JsonWriter& w, const std::vector<HostSlotView>& slots);
void serialize_tip_methods(JsonWriter& w, const std::vector<TipMethodView>& methods);
void serialize_song_views(JsonWriter& w, std::string_view key, const std::vector<SingerSongView>& songs);
void serialize_banned_singers(JsonWriter& w, std::string_view key, const std::vector<BannedSingerView>& banned);
void serialize_string_list_field(JsonWriter& w, std::string_view key, const std::vector<std::string>& list);
// The member "group_ready": null, true or false.
void serialize_group_ready(JsonWriter& w, const std::optional<bool>& ready);
// The member "night_applause".
void serialize_night_applause(JsonWriter& w, const std::vector<uint32_t>& applause);
// The member "account_ids": strings, null for a singer without an account.
void serialize_account_ids(JsonWriter& w, const std::vector<std::optional<std::string>>& ids);

// ---- Readers: a whole list from one member value, or the first fault in it ----
// An element may be an object or an array; anything else, null included, is refused.
// `key` names the member in error texts.

Result<std::vector<LineSlotSingerView>> read_line_slot_singer_view(const JsonValue& list,
        std::string_view key = "line");
Result<std::vector<SingerQueueEntryView>> read_singer_queue_entry_view(const JsonValue& list,
        std::string_view key = "singer_queues");
Result<std::vector<HostSlotView>> read_host_slot_view(const JsonValue& list,
        std::string_view key = "host_slots");
Result<std::vector<TipMethodView>> read_tip_method_view(const JsonValue& list,
        std::string_view key = "tip_methods");
Result<std::vector<SingerSongView>> read_singer_song_view(const JsonValue& list,
        std::string_view key = "songs");
Result<std::vector<BannedSingerView>> read_banned_singer_view(const JsonValue& list,
        std::string_view key = "banned");

}  // namespace tunevane::protocol
