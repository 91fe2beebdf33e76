/*
 * Writes and reads the view records that the message families carry, as plain functions over the
 * codec's templates. Some list writers take the member name from the caller, while others fix it,
 * such as "host_slots". The work is done by write_member and read_record_list; for records these
 * go by the field tables, so a new field belongs in its table and needs no change here.
 */
#include "local-server/views.hpp"

#include "view_schemas.hpp"

namespace tunevane::protocol {

using detail::read_record_list;
using detail::write_member;

void serialize_line_slot_views(JsonWriter& w, std::string_view key, const std::vector<LineSlotSingerView>& views) {
  write_member(w, key, views);
}

void serialize_singer_queues(JsonWriter& w, const std::vector<SingerQueueEntryView>& entries) {
  write_member(w, "singer_queues", entries);
}

void serialize_host_slots(JsonWriter& w, const std::vector<HostSlotView>& slots) {
  write_member(w, "host_slots", slots);
}

void serialize_tip_methods(JsonWriter& w, const std::vector<TipMethodView>& methods) {
  write_member(w, "tip_methods", methods);
}

void serialize_song_views(JsonWriter& w, std::string_view key, const std::vector<SingerSongView>& songs) {
  write_member(w, key, songs);
}

void serialize_banned_singers(JsonWriter& w, std::string_view key, const std::vector<BannedSingerView>& banned) {
  write_member(w, key, banned);
}

void serialize_string_list_field(JsonWriter& w, std::string_view key, const std::vector<std::string>& list) {
  write_member(w, key, list);
}

// An unset value is written as null and not left out, so it stays distinct from false.
void serialize_group_ready(JsonWriter& w, const std::optional<bool>& ready) { write_member(w, "group_ready", ready); }

void serialize_night_applause(JsonWriter& w, const std::vector<uint32_t>& applause) {
  write_member(w, "night_applause", applause);
}

// Entries without an account are written as null, which keeps the others at their positions: "a1"
// followed by none gives ["a1",null].
void serialize_account_ids(JsonWriter& w, const std::vector<std::optional<std::string>>& ids) {
  write_member(w, "account_ids", ids);
}

// A refusal inside a record names its path from the list's key on, such as line[0].paused.
Result<std::vector<LineSlotSingerView>> read_line_slot_singer_view(const JsonValue& list, std::string_view key) {
  return read_record_list<LineSlotSingerView>(list, key);
}

Result<std::vector<SingerQueueEntryView>> read_singer_queue_entry_view(const JsonValue& list, std::string_view key) {
  return read_record_list<SingerQueueEntryView>(list, key);
}

Result<std::vector<HostSlotView>> read_host_slot_view(const JsonValue& list, std::string_view key) {
  return read_record_list<HostSlotView>(list, key);
}

Result<std::vector<TipMethodView>> read_tip_method_view(const JsonValue& list, std::string_view key) {
  return read_record_list<TipMethodView>(list, key);
}

Result<std::vector<SingerSongView>> read_singer_song_view(const JsonValue& list, std::string_view key) {
  return read_record_list<SingerSongView>(list, key);
}

Result<std::vector<BannedSingerView>> read_banned_singer_view(const JsonValue& list, std::string_view key) {
  return read_record_list<BannedSingerView>(list, key);
}

}  // namespace tunevane::protocol
