/*
 * Builds the error texts for frames that do not decode, on behalf of the reading templates in
 * codec.hpp. A value's place arrives as a chain of Where records linked from inner to outer and is
 * spelled out once a fault is found; a null record stands for the message itself.
 */
#include "codec.hpp"

#include <fmt/format.h>

namespace tunevane::protocol::detail {
namespace {

// Tags and keys from a peer can be any length; an error text quotes only the start.
constexpr size_t kQuotedLimit = 64;

// The limit counts bytes. If a three-byte character starts at byte 63, byte 64 is a continuation
// byte, so end steps back to 63 and the character is left out whole.
std::string_view clip(std::string_view text) {
  if (text.size() <= kQuotedLimit) return text;
  size_t end = kQuotedLimit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;  // whole characters only
  return text.substr(0, end);
}

void append_path(std::string& out, const Where* where) {
  if (!where) return;
  // Parents are written first, so the chain names, element 0, line comes out as "line[0].names";
  // an index gets no dot before it.
  append_path(out, where->parent);
  if (where->key.empty()) {
    out += fmt::format("[{}]", where->index);
  } else {
    if (!out.empty()) out += '.';
    out += where->key;
  }
}

std::string path_to(const Where* record, std::string_view key) {
  std::string out = path_of(record);
  if (!out.empty()) out += '.';
  out += key;
  return out;
}

}  // namespace

std::string path_of(const Where* where) {
  std::string out;
  append_path(out, where);
  return out;
}

Error wrong_type(const Where& where, std::string_view expected, const JsonValue& got) {
  return Error{json_wrong_type_text(path_of(&where), expected, got)};
}

Error out_of_range(const Where& where, const JsonValue& got, std::string_view range) {
  return Error{json_out_of_range_text(path_of(&where), got, range)};
}

Error missing_field(const Where* record, std::string_view key) {
  return Error{fmt::format("missing field \"{}\"", path_to(record, key))};
}

Error duplicate_field(const Where* record, std::string_view key) {
  return Error{fmt::format("duplicate field \"{}\"", path_to(record, clip(key)))};
}

Error too_few_elements(const Where* record, std::string_view key) {
  if (!record) return Error{fmt::format("too few elements: \"{}\" is required", key)};
  return Error{fmt::format("too few elements in \"{}\": \"{}\" is required", path_of(record), key)};
}

// For a message in array form, got leaves out the tag, since its fields are counted from element
// 1.
Error too_many_elements(const Where* record, size_t got, size_t most) {
  if (!record) return Error{fmt::format("too many elements: {} fields given, at most {}", got, most)};
  return Error{fmt::format("too many elements in \"{}\": {} given, at most {}", path_of(record), got, most)};
}

Error wrong_tag_type(const JsonValue& got) { return Error{json_wrong_type_text("type", "a string", got)}; }

// The tag is the peer's own text, so it is clipped before being quoted.
Error unknown_tag(const std::string& tag) { return Error{fmt::format("unknown tag \"{}\"", clip(tag))}; }

Error missing_tag() { return Error{"missing tag \"type\""}; }

Error wrong_top_level(const JsonValue& got) {
  return Error{fmt::format("wrong type: expected an object or an array, got {}", json_kind(got))};
}

}  // namespace tunevane::protocol::detail
