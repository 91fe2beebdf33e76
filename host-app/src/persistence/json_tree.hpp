// The session file read into a tree that remembers where each value stood, so that a
// refusal can name the line and column of the fault. Strict JSON: the text must be valid
// UTF-8, nothing but white space may follow the value, and arrays and objects nest at
// most 127 levels. Unlike the program's general reader it keeps a key given twice in one
// object: whether that is an error depends on the record (a repeated field is, a
// repeated map key is not), so the record readers decide. Any thread; no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tunevane::app::persistence {

// 1-based line; column counted in bytes from 1, as editors that show byte columns do.
struct TextPos {
  uint32_t line = 1;
  uint32_t column = 1;
};

// " at line 3 column 17"
std::string at_text(TextPos pos);

struct JsonNode {
  enum class Kind : uint8_t { Null, Bool, Unsigned, Negative, Float, String, Array, Object };
  struct Member;

  Kind kind = Kind::Null;
  TextPos begin;  // the value's first byte
  TextPos end;    // just past the value's last byte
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
  TextPos key_pos;
  JsonNode value;
};

inline constexpr size_t kSessionMaxDepth = 127;

// The whole text as one value, or the fault with its place: "expected `,` or `}` at line 1
// column 40", "invalid UTF-8 at line 2 column 5", "trailing characters at line 1 column 3".
Result<JsonNode> parse_json_tree(std::string_view text, size_t max_depth = kSessionMaxDepth);

// The value as a refusal shows it: "null", "boolean `true`", "integer `5`", "integer `-1`",
// "floating point `1.5`", "string \"abc\"", "sequence", "map".
std::string describe_node(const JsonNode& node);

}  // namespace tunevane::app::persistence
