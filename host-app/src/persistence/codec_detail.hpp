// The writers and readers of every record of the session file, one overload per type,
// and the generic pieces they share: records read from an object or from the array of
// their values, and the refusal texts. Writers follow the file's fixed layout (every
// field, in declaration order); readers take keys in any order, skip unknown ones and
// refuse a field given twice. Any thread; no state.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_tree.hpp"
#include "common/json_writer.hpp"
#include "common/result.hpp"
#include "common/time.hpp"
#include "host-app/persistence/session_codec.hpp"
#include "rotation-engine/line.hpp"
#include "rotation-engine/line_show.hpp"
#include "rotation-engine/show_records.hpp"

namespace tunevane::app::persistence {

// ---- Refusal texts: the fault, then " at line L column C" ----

Error invalid_type(const JsonNode& node, std::string_view expected);
Error invalid_value(const JsonNode& node, std::string_view expected);
Error missing_field(std::string_view key, JsonTextPos at);
Error duplicate_field(std::string_view key, JsonTextPos at);
// "unknown variant `x`, expected `Seat` or `Block`" (or "one of `a`, `b`, `c`").
Error unknown_variant(std::string_view name, std::initializer_list<std::string_view> expected, JsonTextPos at);
Error invalid_length(size_t length, std::string_view expected, JsonTextPos at);

// "struct LineEntry with 8 elements", "struct variant TurnKind::Group with 1 element".
std::string with_elements(std::string_view expecting, size_t count);

// ---- Records read from an object or from the array of their values ----

// What a reader does when a field is left out: give it its default, or refuse.
enum class Absent : uint8_t { Default, Refuse };

struct FieldRule {
  std::string_view key;
  Absent in_object;  // the key is missing from the object form
  Absent in_array;   // the array form ends before the field
};

// Reads `node` as the record `expecting` ("struct LineEntry") with these fields:
// `read_field(index, value)` fills field `index` from `value`. Unknown keys are skipped
// with their values, a field given twice is refused where the second one stands, and
// missing fields are checked in declaration order once the whole object is read, so the
// first missing one is named. An array holds the values in declaration order; it may
// end before fields whose `in_array` rule is Default, never before the others, and may
// not be longer than the record. The fields not filled keep the target's defaults.
template <size_t N, typename ReadField>
Status read_record(const JsonNode& node, std::string_view expecting, const std::array<FieldRule, N>& fields,
                   ReadField&& read_field) {
  if (node.is_object()) {
    std::bitset<N> seen;
    for (const JsonNode::Member& m : node.members) {
      size_t index = N;
      for (size_t i = 0; i < N; ++i)
        if (fields[i].key == m.key) index = i;
      if (index == N) continue;
      if (seen[index]) return duplicate_field(m.key, m.key_pos);
      seen[index] = true;
      TRY(read_field(index, m.value));
    }
    for (size_t i = 0; i < N; ++i)
      if (!seen[i] && fields[i].in_object == Absent::Refuse) return missing_field(fields[i].key, node.end);
    return ok_status();
  }
  if (node.is_array()) {
    if (node.items.size() > N) return invalid_length(node.items.size(), with_elements(expecting, N), node.end);
    for (size_t i = 0; i < node.items.size(); ++i) TRY(read_field(i, node.items[i]));
    for (size_t i = node.items.size(); i < N; ++i)
      if (fields[i].in_array == Absent::Refuse)
        return invalid_length(node.items.size(), with_elements(expecting, N), node.end);
    return ok_status();
  }
  return invalid_type(node, expecting);
}

// ---- Readers, one per type ----

Status read_value(const JsonNode& node, std::string& out);
Status read_value(const JsonNode& node, bool& out);
Status read_value(const JsonNode& node, uint8_t& out);
Status read_value(const JsonNode& node, uint32_t& out);
Status read_value(const JsonNode& node, uint64_t& out);
Status read_value(const JsonNode& node, double& out);
Status read_value(const JsonNode& node, float& out);
// RFC 3339 text with any offset, converted to UTC. An instant before 1678 or after 2261
// (the program's clock type holds little more) is kept as the nearest one inside, so
// that a far date can neither make the whole show unreadable nor be written wrongly.
Status read_value(const JsonNode& node, UtcTime& out);
Status read_value(const JsonNode& node, Uuid& out);

template <typename Tag>
Status read_value(const JsonNode& node, rotation::TypedId<Tag>& out) {
  Uuid uuid;
  TRY(read_value(node, uuid));
  out = rotation::TypedId<Tag>(uuid);
  return ok_status();
}

Status read_value(const JsonNode& node, rotation::LineSong& out);
Status read_value(const JsonNode& node, rotation::LineEntry& out);
Status read_value(const JsonNode& node, rotation::TurnKind& out);
Status read_value(const JsonNode& node, rotation::Turn& out);
Status read_value(const JsonNode& node, rotation::PendingGroup& out);
Result<rotation::Slot> read_slot(const JsonNode& node);
Status read_value(const JsonNode& node, std::vector<rotation::Slot>& out);
Status read_value(const JsonNode& node, rotation::JoinPolicy& out);
Status read_value(const JsonNode& node, rotation::Alternation& out);
Status read_value(const JsonNode& node, rotation::AlternationCadence& out);
Status read_value(const JsonNode& node, rotation::OrderedDelivery& out);
Status read_value(const JsonNode& node, rotation::ManualOrder& out);
Status read_value(const JsonNode& node, rotation::IncomingOrder& out);
// The stored line, as stored: the caller rebuilds the live line from it.
Status read_value(const JsonNode& node, rotation::LineSnapshot& out);

Status read_value(const JsonNode& node, rotation::PerformedSong& out);
Status read_value(const JsonNode& node, rotation::PerformedSongLog& out);
Status read_value(const JsonNode& node, rotation::DuplicatePolicy& out);
Status read_value(const JsonNode& node, rotation::TipConfig& out);
Status read_value(const JsonNode& node, rotation::PresenceRecord& out);
Status read_value(const JsonNode& node, rotation::BannedSingerView& out);
// The live show; its line goes through the rotation engine's rebuild at once.
Status read_value(const JsonNode& node, rotation::LineShow& out);

Status read_value(const JsonNode& node, SongFileInfo& out);
Status read_value(const JsonNode& node, ResumableTurn& out);
Status read_value(const JsonNode& node, ActiveGig& out);
// Any JSON value, as the held remote requests keep them; of a key given twice in one
// object the later value stands.
Status read_value(const JsonNode& node, nlohmann::json& out);

// Map keys: text as it stands, ids by the UUID forms.
Status read_key(const JsonNode::Member& member, std::string& out);
template <typename Tag>
Status read_key(const JsonNode::Member& member, rotation::TypedId<Tag>& out) {
  auto id = rotation::TypedId<Tag>::parse(member.key);
  if (!id) {
    JsonNode shown;
    shown.kind = JsonNode::Kind::String;
    shown.text = member.key;
    shown.begin = member.key_pos;
    return invalid_value(shown, "a UUID");
  }
  out = *id;
  return ok_status();
}

// null is the absent value; anything else is read as T.
template <typename T>
Status read_value(const JsonNode& node, std::optional<T>& out) {
  if (node.is_null()) {
    out.reset();
    return ok_status();
  }
  T value{};
  TRY(read_value(node, value));
  out = std::move(value);
  return ok_status();
}

template <typename T>
Status read_value(const JsonNode& node, std::vector<T>& out) {
  if (!node.is_array()) return invalid_type(node, "a sequence");
  out.clear();
  out.reserve(node.items.size());
  for (const JsonNode& item : node.items) TRY(read_value(item, out.emplace_back()));
  return ok_status();
}

template <typename T>
Status read_value(const JsonNode& node, std::deque<T>& out) {
  if (!node.is_array()) return invalid_type(node, "a sequence");
  out.clear();
  for (const JsonNode& item : node.items) TRY(read_value(item, out.emplace_back()));
  return ok_status();
}

// A value listed twice counts once.
template <typename T>
Status read_value(const JsonNode& node, std::set<T>& out) {
  if (!node.is_array()) return invalid_type(node, "a sequence");
  out.clear();
  for (const JsonNode& item : node.items) {
    T value{};
    TRY(read_value(item, value));
    out.insert(std::move(value));
  }
  return ok_status();
}

// Of a key given twice, the later value replaces the earlier.
template <typename K, typename V>
Status read_value(const JsonNode& node, std::map<K, V>& out) {
  if (!node.is_object()) return invalid_type(node, "a map");
  out.clear();
  for (const JsonNode::Member& m : node.members) {
    K key{};
    TRY(read_key(m, key));
    V value{};
    TRY(read_value(m.value, value));
    out.insert_or_assign(std::move(key), std::move(value));
  }
  return ok_status();
}

// ---- Writers, one per type ----

void write_value(JsonWriter& w, const std::string& v);
void write_value(JsonWriter& w, bool v);
void write_value(JsonWriter& w, uint8_t v);
void write_value(JsonWriter& w, uint32_t v);
void write_value(JsonWriter& w, uint64_t v);
void write_value(JsonWriter& w, UtcTime v);

template <typename Tag>
void write_value(JsonWriter& w, const rotation::TypedId<Tag>& id) {
  w.string_value(id.to_string());
}

void write_value(JsonWriter& w, const rotation::LineSong& v);
void write_value(JsonWriter& w, const rotation::LineEntry& v);
void write_value(JsonWriter& w, const rotation::TurnKind& v);
void write_value(JsonWriter& w, const rotation::Turn& v);
void write_value(JsonWriter& w, const rotation::PendingGroup& v);
void write_value(JsonWriter& w, const rotation::Slot& v);
void write_value(JsonWriter& w, rotation::JoinPolicy v);
void write_value(JsonWriter& w, const rotation::Alternation& v);
void write_value(JsonWriter& w, const rotation::AlternationCadence& v);
void write_value(JsonWriter& w, const rotation::OrderedDelivery& v);
void write_value(JsonWriter& w, const rotation::ManualOrder& v);
void write_value(JsonWriter& w, const rotation::IncomingOrder& v);
void write_value(JsonWriter& w, const rotation::Line& v);

void write_value(JsonWriter& w, const rotation::PerformedSong& v);
void write_value(JsonWriter& w, const rotation::PerformedSongLog& v);
void write_value(JsonWriter& w, const rotation::DuplicatePolicy& v);
void write_value(JsonWriter& w, const rotation::TipConfig& v);
void write_value(JsonWriter& w, const rotation::PresenceRecord& v);
void write_value(JsonWriter& w, const rotation::BannedSingerView& v);
void write_value(JsonWriter& w, const rotation::LineShow& v);

void write_value(JsonWriter& w, const SongFileInfo& v);
void write_value(JsonWriter& w, const ResumableTurn& v);
void write_value(JsonWriter& w, const ActiveGig& v);

inline void write_key(JsonWriter& w, const std::string& key) { w.key(key); }
template <typename Tag>
void write_key(JsonWriter& w, const rotation::TypedId<Tag>& id) {
  w.key(id.to_string());
}

template <typename T>
void write_value(JsonWriter& w, const std::optional<T>& v) {
  if (v) write_value(w, *v);
  else w.null_value();
}

template <typename Container>
void write_sequence(JsonWriter& w, const Container& items) {
  w.begin_array();
  for (const auto& item : items) write_value(w, item);
  w.end_array();
}

template <typename T>
void write_value(JsonWriter& w, const std::vector<T>& v) {
  write_sequence(w, v);
}
template <typename T>
void write_value(JsonWriter& w, const std::deque<T>& v) {
  write_sequence(w, v);
}
template <typename T>
void write_value(JsonWriter& w, const std::set<T>& v) {
  write_sequence(w, v);
}

template <typename K, typename V>
void write_value(JsonWriter& w, const std::map<K, V>& m) {
  w.begin_object();
  for (const auto& [key, value] : m) {
    write_key(w, key);
    write_value(w, value);
  }
  w.end_object();
}

}  // namespace tunevane::app::persistence
