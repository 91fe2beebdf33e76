// Strict JSON read into a tree that remembers where each value stood, so that a refusal
// made after parsing (a field of the wrong type, a key the record does not know) can
// name the line and column of the fault. The grammar and its refusals are those of
// read_json (common/json_reader.hpp); unlike it, a key given twice in one object is
// kept: whether that is an error depends on the record (a repeated field is, a repeated
// map key is not), so the caller decides. Any thread; no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tunevane {

// 1-based line; column counted in bytes from 1, as editors that show byte columns do.
struct JsonTextPos {
  uint32_t line = 1;
  uint32_t column = 1;
};

// " at line 3 column 17": what every refusal of the readers ends with.
std::string json_at_text(JsonTextPos pos);

struct JsonNode {
  enum class Kind : uint8_t { Null, Bool, Unsigned, Negative, Float, String, Array, Object };
  struct Member;

  Kind kind = Kind::Null;
  JsonTextPos begin;  // the value's first byte
  JsonTextPos end;    // just past the value's last byte
  bool boolean = false;
  uint64_t unsigned_value = 0;  // Unsigned
  int64_t negative_value = 0;   // Negative: an integer below zero
  double float_value = 0.0;     // Float; also integers beyond 64 bits
  std::string text;             // String: the value; Float: the number as written
  std::vector<JsonNode> items;  // Array
  std::vector<Member> members;  // Object, in the order written, repeated keys kept

  bool is_null() const { return kind == Kind::Null; }
  bool is_string() const { return kind == Kind::String; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_object() const { return kind == Kind::Object; }
  bool is_number() const { return kind == Kind::Unsigned || kind == Kind::Negative || kind == Kind::Float; }
};

struct JsonNode::Member {
  std::string key;
  JsonTextPos key_pos;
  JsonNode value;
};

// Trees nest at most this deep, the top level counting as the first level; the tree is
// freed by recursion, so the limit also bounds that.
inline constexpr size_t kJsonTreeMaxDepth = 127;

// The whole text as one value, or the fault with its place: "expected `,` or `}` at line 1
// column 40", "invalid UTF-8 at line 2 column 5", "trailing characters at line 1 column 3".
Result<JsonNode> read_json_tree(std::string_view text, size_t max_depth = kJsonTreeMaxDepth);

// The value as a refusal shows it: "null", "boolean `true`", "integer `5`", "integer `-1`",
// "floating point `1.5`", "string \"abc\"" (a long one cut short), "sequence", "map".
std::string describe_json_node(const JsonNode& node);

}  // namespace tunevane
