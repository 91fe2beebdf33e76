/*
 * Checks one JSON argument against the type its command expects and turns it into an ArgValue, or
 * into an error that says what was found. convert_argument picks the check by type; the helpers
 * for text, whole numbers, lists, pairs and records each return a result, and the first failure
 * ends the conversion. Lists, maps and records put the place of the failure in front of the inner
 * reason, so nested errors read from the outside in. Records call back into convert_argument for
 * each field. Size limits come from the extent, and a limit of zero means none.
 */
#include "arg_conversion.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <vector>

#include "common/text.hpp"

namespace tunevane::app::detail {
namespace {

using nlohmann::json;

// The wording of a list or map type as it stands after "expected" in an error. The last return
// serves only a value outside the enumerators listed.
std::string_view expectation(ArgType type) {
  switch (type) {
    case ArgType::String: return "a string";
    case ArgType::Bool: return "a boolean";
    case ArgType::U8: return "u8";
    case ArgType::U16: return "u16";
    case ArgType::U32: return "u32";
    case ArgType::U64: return "u64";
    case ArgType::I64: return "i64";
    case ArgType::F32: return "f32";
    case ArgType::F64: return "f64";
    case ArgType::StringList: return "a sequence of strings";
    case ArgType::I64List: return "a sequence of i64";
    case ArgType::StringPairList: return "a sequence of [string, string] pairs";
    case ArgType::StringI64PairList: return "a sequence of [string, i64] pairs";
    case ArgType::StringMap: return "a map of strings";
    case ArgType::Json: return "any JSON value";
    case ArgType::JsonList: return "a sequence";
    case ArgType::Record: return "a map";
    case ArgType::RecordList: return "a sequence of maps";
  }
  return "a value";
}

// For a value of the wrong JSON kind, such as a string where a number belongs. invalid_value is
// for the right kind outside its range: for u8, "5" is an invalid type and 256 an invalid value.
Error invalid_type(const json& found, std::string_view expected) {
  return Error{fmt::format("invalid type: {}, expected {}", describe_json(found), expected)};
}

Error invalid_value(const json& found, std::string_view expected) {
  return Error{fmt::format("invalid value: {}, expected {}", describe_json(found), expected)};
}

// Contexts stack as the error travels up, as in "element 1: field `name`: invalid type: integer
// `5`, expected a string".
Error in_context(std::string_view where, Error error) {
  return Error{fmt::format("{}: {}", where, error.message)};
}

// Whole numbers only: a number written with a fraction or an exponent is a float in
// the parsed value and is refused, as is anything outside [min, max].
Result<int64_t> whole_signed(const json& v, int64_t min, int64_t max, std::string_view expected) {
  // The unsigned test must come first: the library's is_number_integer is true for unsigned
  // numbers too, and reading one above INT64_MAX as int64_t would change its value. This branch
  // compares with max alone, so min must not be above zero.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(max)) return invalid_value(v, expected);
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i < min || i > max) return invalid_value(v, expected);
    return i;
  }
  return invalid_type(v, expected);
}

Result<uint64_t> whole_unsigned(const json& v, uint64_t max, std::string_view expected) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > max) return invalid_value(v, expected);
    return u;
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    // The sign is tested before the cast, since -1 as uint64_t would be the largest value there is
    // and would pass a max of UINT64_MAX.
    if (i < 0 || static_cast<uint64_t>(i) > max) return invalid_value(v, expected);
    return static_cast<uint64_t>(i);
  }
  return invalid_type(v, expected);
}

// v must already be known to be a string, because get_ref throws on another kind; text() checks
// that first. The size is in bytes, so one accented letter in UTF-8 counts as two or more.
Status within_bytes(const json& v, const ArgLimits& limits) {
  const size_t size = v.get_ref<const std::string&>().size();
  if (limits.bytes == 0 || size <= limits.bytes) return ok_status();
  return Error{fmt::format("too long: {} bytes, expected {} of at most {} bytes", size, limits.text_what, limits.bytes)};
}

Result<std::string> text(const json& v, const ArgLimits& limits = {}) {
  if (!v.is_string()) return invalid_type(v, "a string");
  TRY(within_bytes(v, limits));
  return v.get<std::string>();
}

Status within_items(const json& v, const ArgLimits& limits) {
  if (limits.items == 0 || v.size() <= limits.items) return ok_status();
  return Error{fmt::format("too many entries: {}, expected at most {} {}", v.size(), limits.items, limits.items_what)};
}

// Walks the value only as far as the budget goes: a huge one is refused after `bytes`
// bytes' worth of it, not after all of it. Strings count their bytes and quotes, every
// other value and every member a few bytes, about as much as their JSON text.
bool json_within(const json& root, uint64_t budget) {
  // An explicit stack instead of recursion, so deep nesting does not use up the thread's call
  // stack. It holds pointers into root, which must stay unchanged during the walk.
  std::vector<const json*> pending{&root};
  uint64_t used = 0;
  while (!pending.empty()) {
    const json& v = *pending.back();
    pending.pop_back();
    // For {"a":[1,2]} the object adds 2, its key 1 + 3, the array 2 and each number 2, which makes
    // 12 against 11 bytes of text. A value that costs exactly the budget still fits.
    used += v.is_string() ? v.get_ref<const std::string&>().size() + 2 : 2;
    if (v.is_object()) {
      for (auto it = v.begin(); it != v.end() && used <= budget; ++it) {
        used += it.key().size() + 3;
        pending.push_back(&it.value());
      }
    } else if (v.is_array()) {
      for (auto it = v.begin(); it != v.end() && used <= budget; ++it) pending.push_back(&*it);
    }
    if (used > budget) return false;
  }
  return true;
}

Status json_fits(const json& v, const ArgLimits& limits) {
  if (limits.bytes == 0 || json_within(v, limits.bytes)) return ok_status();
  return Error{fmt::format("too large, expected {} of at most {} bytes", limits.text_what, limits.bytes)};
}

// Converts the elements in order and stops at the first that fails, naming its index from zero.
// The count is checked before the reserve, so an oversized list allocates nothing here.
template <typename T, typename F>
Result<std::vector<T>> each(const json& v, std::string_view expected, const ArgLimits& limits, F element) {
  if (!v.is_array()) return invalid_type(v, expected);
  TRY(within_items(v, limits));
  std::vector<T> out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    Result<T> r = element(v[i]);
    if (!r.ok()) return in_context(fmt::format("element {}", i), std::move(r).take_error());
    out.push_back(std::move(r).value());
  }
  return out;
}

// A pair is an array of exactly two. The byte limit applies to its first text; the second value
// follows whatever rule the callable brings.
template <typename Second, typename F>
Result<std::pair<std::string, Second>> pair_of(const json& v, std::string_view expected, const ArgLimits& limits,
                                               F second) {
  if (!v.is_array()) return invalid_type(v, expected);
  if (v.size() != 2) return Error{fmt::format("invalid length {}, expected {}", v.size(), expected)};
  TRY_ASSIGN(std::string first, text(v[0], limits));
  TRY_ASSIGN(Second rest, second(v[1]));
  return std::pair<std::string, Second>(std::move(first), std::move(rest));
}

// Runs the full conversion and keeps just the verdict; the record goes on holding the field's
// original JSON.
Status check_field_value(const json& v, ArgType type, Extent extent) {
  Result<ArgValue> r = convert_argument(v, type, RecordKind::None, extent);
  if (!r.ok()) return std::move(r).take_error();
  return ok_status();
}

// A record may also come as the array of its field values in the table's order; the
// trailing optional fields may be left off. It is checked in its object form.
Result<json> record_from_array(const json& v, RecordKind kind) {
  const std::span<const RecordField> fields = record_fields(kind);
  // Counts down past the optional fields at the end, stopping at the last required one. With
  // required, optional, required, optional the least length is 3, because an optional field in the
  // middle cannot be left out of an array.
  size_t required = fields.size();
  while (required > 0 && fields[required - 1].optional) --required;
  if (v.size() < required || v.size() > fields.size())
    return Error{fmt::format("invalid length {}, expected struct {} with {} elements", v.size(), record_name(kind),
                             fields.size())};
  json object = json::object();
  // Fields beyond the end of the array get no key at all, so record() sees them as absent rather
  // than null.
  for (size_t i = 0; i < v.size(); ++i) object[std::string(fields[i].name)] = v[i];
  return object;
}

Result<json> record(const json& given, RecordKind kind) {
  json converted;
  if (given.is_array()) {
    TRY_ASSIGN(converted, record_from_array(given, kind));
  }
  // A reference, so an object is not copied before its checks. The converted array is declared
  // outside the branch above to stay alive as long as this reference.
  const json& v = given.is_array() ? converted : given;
  if (!v.is_object()) return invalid_type(v, fmt::format("struct {}", record_name(kind)));
  for (const RecordField& f : record_fields(kind)) {
    auto it = v.find(f.name);
    // Null in an optional field counts as absent unless the field refuses null. In a required
    // field, null goes on to the type check and fails there for types that do not take it.
    if (it == v.end() || (f.optional && !f.refuses_null && it->is_null())) {
      if (f.optional) continue;
      return Error{fmt::format("missing field `{}`", f.name)};
    }
    Status s = check_field_value(*it, f.type, f.extent);
    if (!s.ok()) return in_context(fmt::format("field `{}`", f.name), std::move(s).take_error());
  }
  // The object comes back whole: keys the table does not name stay in it unchecked, and an
  // optional field given as null is still null for the body to handle.
  return v;
}

}  // namespace

// Lists and maps are named by kind alone, which keeps the reason short. A float is printed as JSON
// text, so 1.0 reads `1.0` and can be told from the integer `1`.
std::string describe_json(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case json::value_t::string: {
      // An error quotes the start of what it was given, never a whole document.
      const std::string quoted = v.dump(-1, ' ', false, json::error_handler_t::replace);
      // The excerpt is cut from the dumped text, so its 80 covers quotes and escapes too. Invalid
      // UTF-8 was replaced in the dump, which would otherwise throw.
      return fmt::format("string {}", text_excerpt(quoted, 80));
    }
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary: return "byte array";
    case json::value_t::discarded: return "nothing";
  }
  return "value";
}

// The kind matters to Record and RecordList alone. Each case returns its own ArgValue alternative,
// and the exact C++ type passed to it decides which one, hence the casts after the range checks.
Result<ArgValue> convert_argument(const json& v, ArgType type, RecordKind kind, Extent extent) {
  const ArgLimits limits = arg_limits(extent);
  auto bounded_text = [&limits](const json& e) { return text(e, limits); };
  switch (type) {
    case ArgType::String: {
      TRY_ASSIGN(std::string s, text(v, limits));
      return ArgValue(std::move(s));
    }
    case ArgType::Bool:
      if (!v.is_boolean()) return invalid_type(v, "a boolean");
      return ArgValue(v.get<bool>());
    case ArgType::U8: {
      // The bound makes the cast below lossless: 255 passes, 256 and -1 are invalid values, and
      // 1.0 is an invalid type.
      TRY_ASSIGN(uint64_t u, whole_unsigned(v, UINT8_MAX, "u8"));
      return ArgValue(static_cast<uint8_t>(u));
    }
    case ArgType::U16: {
      TRY_ASSIGN(uint64_t u, whole_unsigned(v, UINT16_MAX, "u16"));
      return ArgValue(static_cast<uint16_t>(u));
    }
    case ArgType::U32: {
      TRY_ASSIGN(uint64_t u, whole_unsigned(v, UINT32_MAX, "u32"));
      return ArgValue(static_cast<uint32_t>(u));
    }
    case ArgType::U64: {
      TRY_ASSIGN(uint64_t u, whole_unsigned(v, UINT64_MAX, "u64"));
      return ArgValue(u);
    }
    case ArgType::I64: {
      TRY_ASSIGN(int64_t i, whole_signed(v, INT64_MIN, INT64_MAX, "i64"));
      return ArgValue(i);
    }
    case ArgType::F32: {
      // Whole numbers are accepted here as well, so 3 becomes 3.0.
      if (!v.is_number()) return invalid_type(v, "f32");
      double d = v.get<double>();
      // A finite number beyond the 32-bit range would turn into infinity.
      if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) return invalid_value(v, "f32");
      // Precision may be lost, which is accepted: 0.1 becomes the nearest float. Only the range is
      // checked, so 1e39 is refused above.
      return ArgValue(static_cast<float>(d));
    }
    case ArgType::F64:
      if (!v.is_number()) return invalid_type(v, "f64");
      return ArgValue(v.get<double>());
    case ArgType::StringList: {
      TRY_ASSIGN(auto list, each<std::string>(v, expectation(type), limits, bounded_text));
      return ArgValue(std::move(list));
    }
    case ArgType::I64List: {
      auto element = [](const json& e) { return whole_signed(e, INT64_MIN, INT64_MAX, "i64"); };
      TRY_ASSIGN(auto list, each<int64_t>(v, expectation(type), limits, element));
      return ArgValue(std::move(list));
    }
    case ArgType::StringPairList: {
      auto element = [&](const json& e) {
        return pair_of<std::string>(e, "a pair [string, string]", limits, bounded_text);
      };
      // The extra parentheses keep the comma between the template arguments from splitting the
      // macro's argument.
      TRY_ASSIGN(auto list, (each<std::pair<std::string, std::string>>(v, expectation(type), limits, element)));
      return ArgValue(std::move(list));
    }
    case ArgType::StringI64PairList: {
      auto second = [](const json& e) { return whole_signed(e, INT64_MIN, INT64_MAX, "i64"); };
      auto element = [&](const json& e) { return pair_of<int64_t>(e, "a pair [string, i64]", limits, second); };
      TRY_ASSIGN(auto list, (each<std::pair<std::string, int64_t>>(v, expectation(type), limits, element)));
      return ArgValue(std::move(list));
    }
    case ArgType::StringMap: {
      if (!v.is_object()) return invalid_type(v, expectation(type));
      TRY(within_items(v, limits));
      std::map<std::string, std::string> out;
      for (auto it = v.begin(); it != v.end(); ++it) {
        // Keys have a fixed limit of their own, apart from the extent. The error gives the key's
        // size instead of its text, so an overlong key is not repeated in the message.
        if (it.key().size() > kMaxMapKeyBytes)
          return Error{fmt::format("a key of {} bytes: too long, expected at most {} bytes", it.key().size(),
                                   kMaxMapKeyBytes)};
        Result<std::string> s = text(it.value(), limits);
        if (!s.ok()) return in_context(fmt::format("key `{}`", it.key()), std::move(s).take_error());
        out.emplace(it.key(), std::move(s).value());
      }
      return ArgValue(std::move(out));
    }
    case ArgType::Json:
      // Any kind passes, null included; only the estimated size can refuse it.
      TRY(json_fits(v, limits));
      return ArgValue(v);
    case ArgType::JsonList:
      if (!v.is_array()) return invalid_type(v, expectation(type));
      TRY(within_items(v, limits));
      for (size_t i = 0; i < v.size(); ++i) {
        // The byte limit holds for each element, not for the list: three elements just under it
        // pass together, as long as the item limit allows three.
        Status s = json_fits(v[i], limits);
        if (!s.ok()) return in_context(fmt::format("element {}", i), std::move(s).take_error());
      }
      return ArgValue(v);
    case ArgType::Record: {
      TRY_ASSIGN(json checked, record(v, kind));
      return ArgValue(std::move(checked));
    }
    case ArgType::RecordList: {
      if (!v.is_array()) return invalid_type(v, expectation(type));
      TRY(within_items(v, limits));
      // Every element in its object form, whichever form it came in, so a body reads
      // one shape only.
      json checked = json::array();
      for (size_t i = 0; i < v.size(); ++i) {
        Result<json> r = record(v[i], kind);
        if (!r.ok()) return in_context(fmt::format("element {}", i), std::move(r).take_error());
        checked.push_back(std::move(r).value());
      }
      return ArgValue(std::move(checked));
    }
  }
  // Each case above returns, so only a type without a case gets here.
  return Error{"unsupported argument type"};
}

}  // namespace tunevane::app::detail
