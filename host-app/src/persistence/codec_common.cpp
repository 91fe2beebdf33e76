// Refusal texts and the readers and writers of plain values.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "common/text.hpp"
#include "persistence/codec_detail.hpp"

namespace tunevane::app::persistence {

// For a node of the wrong kind altogether; invalid_value below is for a node whose kind could fit
// but whose content does not. Both point at the place where the value begins.
Error invalid_type(const JsonNode& node, std::string_view expected) {
  return Error{fmt::format("invalid type: {}, expected {}{}", describe_json_node(node), expected, json_at_text(node.begin))};
}

Error invalid_value(const JsonNode& node, std::string_view expected) {
  return Error{fmt::format("invalid value: {}, expected {}{}", describe_json_node(node), expected, json_at_text(node.begin))};
}

// There is no node to describe here, so the caller supplies the position: read_record passes the
// end of the object, the point where the field can no longer turn up.
Error missing_field(std::string_view key, JsonTextPos at) {
  return Error{fmt::format("missing field `{}`{}", key, json_at_text(at))};
}

Error duplicate_field(std::string_view key, JsonTextPos at) {
  return Error{fmt::format("duplicate field `{}`{}", text_excerpt(key), json_at_text(at))};
}

Error unknown_variant(std::string_view name, std::initializer_list<std::string_view> expected, JsonTextPos at) {
  std::string list;
  // Exactly two names read as a choice between them. Any other count takes the list form, so a
  // single name gives "one of `a`".
  if (expected.size() == 2) {
    list = fmt::format("`{}` or `{}`", *expected.begin(), *(expected.begin() + 1));
  } else {
    list = "one of ";
    bool first = true;
    for (std::string_view e : expected) {
      if (!first) list += ", ";
      list += fmt::format("`{}`", e);
      first = false;
    }
  }
  return Error{fmt::format("unknown variant `{}`, expected {}{}", text_excerpt(name), list, json_at_text(at))};
}

// For an array form of the wrong size. Nine values for a record of eight fields read "invalid
// length 9, expected struct LineEntry with 8 elements": the first number is what was found, the
// second is the full field count, even when fewer values would have been accepted.
Error invalid_length(size_t length, std::string_view expected, JsonTextPos at) {
  return Error{fmt::format("invalid length {}, expected {}{}", length, expected, json_at_text(at))};
}

std::string with_elements(std::string_view expecting, size_t count) {
  return fmt::format("{} with {} element{}", expecting, count, count == 1 ? "" : "s");
}

namespace {

// Shared by the unsigned overloads below. A float node is a wrong type even when its value is
// whole, so 5.0 is refused for an integer field; `out` is left untouched on every refusal.
template <typename T>
Status read_unsigned(const JsonNode& node, T& out, std::string_view name) {
  switch (node.kind) {
    case JsonNode::Kind::Unsigned:
      // Must come before the cast, which would silently wrap: 300 read as u8 would become 44. For
      // uint64_t the test can never be true.
      if (node.unsigned_value > std::numeric_limits<T>::max()) return invalid_value(node, name);
      out = static_cast<T>(node.unsigned_value);
      return ok_status();
    // A negative number is still an integer, so it is refused for its value and not for its type.
    case JsonNode::Kind::Negative: return invalid_value(node, name);
    default: return invalid_type(node, name);
  }
}

// Integers given for a float field are taken at their value.
double number_of(const JsonNode& node) {
  switch (node.kind) {
    case JsonNode::Kind::Unsigned: return static_cast<double>(node.unsigned_value);
    case JsonNode::Kind::Negative: return static_cast<double>(node.negative_value);
    default: return node.float_value;
  }
}

}  // namespace

Status read_value(const JsonNode& node, std::string& out) {
  if (!node.is_string()) return invalid_type(node, "a string");
  out = node.text;
  return ok_status();
}

Status read_value(const JsonNode& node, bool& out) {
  if (node.kind != JsonNode::Kind::Bool) return invalid_type(node, "a boolean");
  out = node.boolean;
  return ok_status();
}

Status read_value(const JsonNode& node, uint8_t& out) { return read_unsigned(node, out, "u8"); }
Status read_value(const JsonNode& node, uint32_t& out) { return read_unsigned(node, out, "u32"); }
Status read_value(const JsonNode& node, uint64_t& out) { return read_unsigned(node, out, "u64"); }

Status read_value(const JsonNode& node, double& out) {
  if (!node.is_number()) return invalid_type(node, "f64");
  out = number_of(node);
  return ok_status();
}

Status read_value(const JsonNode& node, float& out) {
  if (!node.is_number()) return invalid_type(node, "f32");
  if (node.kind == JsonNode::Kind::Float) {
    // Read from the text at 32-bit width, so the shortest form the writer chose for a
    // float gives back exactly that float (going through a double could round twice).
    float v = 0.0f;
    auto [p, ec] = std::from_chars(node.text.data(), node.text.data() + node.text.size(), v);
    (void)p;
    out = ec == std::errc() ? v : static_cast<float>(node.float_value);
    return ok_status();
  }
  out = static_cast<float>(number_of(node));
  return ok_status();
}

Status read_value(const JsonNode& node, UtcTime& out) {
  if (!node.is_string()) return invalid_type(node, "an RFC 3339 date and time");
  // The instants the program's clock type holds with a day to spare at each end, so
  // that every time read can be written again: 1678-01-01 to the end of 2261.
  constexpr UtcTime kEarliest{std::chrono::seconds(-9'214'560'000)};
  // One nanosecond before midnight on 1 January 2262, so the upper limit itself still falls in
  // 2261 and std::clamp can return it.
  constexpr UtcTime kLatest{std::chrono::seconds(9'214'646'400) - std::chrono::nanoseconds(1)};
  Result<UtcTime> parsed = parse_rfc3339(node.text);
  if (parsed.ok()) {
    out = std::clamp(*parsed, kEarliest, kLatest);
    return ok_status();
  }
  // Well-formed but beyond 64-bit nanoseconds: the nearest instant kept.
  if (parsed.error().starts_with("RFC 3339 date-time out of range")) {
    // This branch depends on the opening words of parse_rfc3339's error text. If that wording
    // changes, far dates are refused instead of being moved to a limit.
    const std::string& t = node.text;
    // Only the side of the range matters, so the year is compared as text: "1500" sorts before
    // "1970" and gives kEarliest, "9999" gives kLatest. A leading minus counts as before, a
    // leading plus as after.
    const bool before = t[0] == '-' || (t[0] != '+' && t.compare(0, 4, "1970") < 0);
    out = before ? kEarliest : kLatest;
    return ok_status();
  }
  return Error{fmt::format("{}{}", parsed.error(), json_at_text(node.begin))};
}

Status read_value(const JsonNode& node, Uuid& out) {
  if (!node.is_string()) return invalid_type(node, "a UUID string");
  auto uuid = Uuid::parse(node.text);
  // Text that does not parse is a bad value, while a non-string node was already refused above as
  // a bad type.
  if (!uuid) return invalid_value(node, "a UUID (32 hex digits, hyphenated, in braces or after urn:uuid:)");
  out = *uuid;
  return ok_status();
}

// Cannot fail; it returns a Status so that the map reader can call it in the same way as the
// overload for ids, which can refuse a key.
Status read_key(const JsonNode::Member& member, std::string& out) {
  out = member.key;
  return ok_status();
}

// Copies the tree by calling itself for each item and member, so the call depth follows the
// nesting of the node.
Status read_value(const JsonNode& node, nlohmann::json& out) {
  switch (node.kind) {
    case JsonNode::Kind::Null: out = nullptr; break;
    case JsonNode::Kind::Bool: out = node.boolean; break;
    // Integers keep their own signed or unsigned type instead of passing through a double, so
    // large values lose no digits.
    case JsonNode::Kind::Unsigned: out = node.unsigned_value; break;
    case JsonNode::Kind::Negative: out = node.negative_value; break;
    case JsonNode::Kind::Float: out = node.float_value; break;
    case JsonNode::Kind::String: out = node.text; break;
    case JsonNode::Kind::Array:
      out = nlohmann::json::array();
      for (const JsonNode& item : node.items) {
        nlohmann::json v;
        // A refusal returns at once and leaves `out` partly filled, so a caller must not use it
        // after an error.
        TRY(read_value(item, v));
        out.push_back(std::move(v));
      }
      break;
    case JsonNode::Kind::Object:
      out = nlohmann::json::object();
      for (const JsonNode::Member& m : node.members) {
        nlohmann::json v;
        TRY(read_value(m.value, v));
        out[m.key] = std::move(v);
      }
      break;
  }
  return ok_status();
}

void write_value(JsonWriter& w, const std::string& v) { w.string_value(v); }
// A string literal passed to write_value lands here, because pointer to bool is a built-in
// conversion and is preferred over building a std::string. Pass a std::string to write text.
void write_value(JsonWriter& w, bool v) { w.bool_value(v); }
void write_value(JsonWriter& w, uint8_t v) { w.uint_value(v); }
void write_value(JsonWriter& w, uint32_t v) { w.uint_value(v); }
void write_value(JsonWriter& w, uint64_t v) { w.uint_value(v); }
// Counterpart of the UtcTime reader, which parses the same RFC 3339 form; a change of format has
// to be made on both sides.
void write_value(JsonWriter& w, UtcTime v) { w.string_value(format_rfc3339(v)); }

}  // namespace tunevane::app::persistence
