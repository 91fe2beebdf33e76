// Strict JSON reading for text that comes from peers and files: RFC 8259 and nothing
// more. Refused: a leading byte-order mark, comments, anything but space, tab, line feed
// and carriage return after the value, a key repeated in any object (at any depth, known
// or not), nesting past a limit, ill-formed UTF-8 and unpaired surrogate escapes, and
// numbers too large for a 64-bit float. Integers and floats stay apart: a number with a
// fraction or an exponent is a float, and so is an integer beyond 64 bits. The grammar
// is the one of read_json_tree (common/json_tree.hpp), and every refusal the text causes
// names its line and column. Any thread; no state.
#pragma once

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "common/json_tree.hpp"
#include "common/result.hpp"

namespace tunevane {

// Members keep the order they arrived in.
using JsonValue = nlohmann::ordered_json;

// Arrays and objects may nest this deep, the top-level value counting as the first level.
inline constexpr size_t kJsonMaxDepth = 127;

// One member of the top-level object, or one element of the top-level array, the
// moment its value is complete.
struct JsonTopLevelItem {
  const std::string* key;  // the member's key; null for an element of an array
  size_t index;            // place among the members or elements, from 0
  const JsonValue& value;
};

struct JsonReadOptions {
  size_t max_depth = kJsonMaxDepth;
  // Called for every top-level item as soon as it is read; an error stops reading and
  // becomes the result. Lets a caller refuse early (an unknown message tag) without
  // reading the rest.
  std::function<Status(const JsonTopLevelItem&)> on_top_level_item;
};

// Reads one whole document. The error text names the fault and its place:
// "trailing characters at line 1 column 8", "duplicate key \"name\" at line 1 column 14",
// "nesting too deep: more than 127 levels at line 1 column 128",
// "byte-order mark at line 1 column 1". An error of
// on_top_level_item is passed on as it stands.
Result<JsonValue> read_json(std::string_view text, const JsonReadOptions& options = {});

// ---- Typed access to values that read_json produced ----

// "an integer", "a float", "a string", "a bool", "null", "an object" or "an array".
std::string_view json_kind(const JsonValue& value);

enum class JsonConversion { kOk, kWrongType, kOutOfRange };

// Converts a JSON integer into T. Floats are refused even when whole (3.0, 1e3), as are
// bools; an integer outside T's range is kOutOfRange. -0 is the integer 0.
template <std::integral T>
JsonConversion json_to_integer(const JsonValue& value, T& out) noexcept {
  static_assert(!std::same_as<T, bool>);
  if (value.is_number_unsigned()) {
    uint64_t v = value.get_ref<const JsonValue::number_unsigned_t&>();
    if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return JsonConversion::kOutOfRange;
    out = static_cast<T>(v);
    return JsonConversion::kOk;
  }
  if (value.is_number_integer()) {
    int64_t v = value.get_ref<const JsonValue::number_integer_t&>();
    if constexpr (std::is_unsigned_v<T>) {
      if (v < 0 || static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return JsonConversion::kOutOfRange;
    } else {
      if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          v > static_cast<int64_t>(std::numeric_limits<T>::max()))
        return JsonConversion::kOutOfRange;
    }
    out = static_cast<T>(v);
    return JsonConversion::kOk;
  }
  return JsonConversion::kWrongType;
}

// "wrong type for \"page\": expected an integer, got a float"
std::string json_wrong_type_text(std::string_view what, std::string_view expected, const JsonValue& got);
// "value out of range for \"count\": -1 is not in 0..4294967295"
std::string json_out_of_range_text(std::string_view what, const JsonValue& got, std::string_view range);

template <std::integral T>
std::string json_integer_range() {
  return std::to_string(std::numeric_limits<T>::min()) + ".." + std::to_string(std::numeric_limits<T>::max());
}

// The accessors below name `what` (a key or a path) in their error texts.
template <std::integral T>
Result<T> json_integer(const JsonValue& value, std::string_view what) {
  T out{};
  switch (json_to_integer(value, out)) {
    case JsonConversion::kOk: return out;
    case JsonConversion::kOutOfRange:
      return make_error(json_out_of_range_text(what, value, json_integer_range<T>()));
    case JsonConversion::kWrongType: break;
  }
  return make_error(json_wrong_type_text(what, "an integer", value));
}

// Any JSON number, integer or float, as a 64-bit float.
Result<double> json_number(const JsonValue& value, std::string_view what);
Result<bool> json_bool(const JsonValue& value, std::string_view what);
Result<std::string> json_string(const JsonValue& value, std::string_view what);

// The member of an object with this key, or null when the value is no object or has no
// such member.
const JsonValue* json_member(const JsonValue& object, std::string_view key);

}  // namespace tunevane
