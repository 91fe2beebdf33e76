/*
 * Turns JSON text into a JsonValue, and offers typed access to values with uniform error texts.
 * read_json has JsonParser call a ValueBuilder for each scalar, key and container edge; the
 * builder writes every value directly into its place in the tree under root_, guided by a stack of
 * open containers. A callback that returns false has first left its reason in error_, for
 * take_error() to hand over. The json_* helpers work on any finished value and share json_kind for
 * their wording.
 */
#include "common/json_reader.hpp"

#include <fmt/format.h>

#include <memory>
#include <unordered_set>
#include <vector>

#include "common/text.hpp"
#include "common/json_parser.hpp"

namespace tunevane {
namespace {

// Objects up to this many members are checked for repeated keys by a plain scan; larger
// ones keep a hash set, so a hostile object with a million keys stays linear.
constexpr size_t kLinearKeyScan = 16;

// Builds the document from the shared grammar, refusing a repeated key at any depth and
// reporting each finished top-level item to the caller.
class ValueBuilder {
 public:
  explicit ValueBuilder(const JsonReadOptions& options) : options_(options) {}

  bool null(detail::JsonSpan) { return put(JsonValue(nullptr)); }
  bool boolean(bool v, detail::JsonSpan) { return put(JsonValue(v)); }
  bool unsigned_integer(uint64_t v, detail::JsonSpan) { return put(JsonValue(v)); }
  bool negative_integer(int64_t v, detail::JsonSpan) { return put(JsonValue(v)); }
  bool floating(double v, std::string_view, detail::JsonSpan) { return put(JsonValue(v)); }
  bool string(std::string&& v, detail::JsonSpan) { return put(JsonValue(std::move(v))); }

  bool begin_object(JsonTextPos) { return open(JsonValue::object()); }
  bool begin_array(JsonTextPos) { return open(JsonValue::array()); }
  bool end_object(JsonTextPos) { return close(); }
  bool end_array(JsonTextPos) { return close(); }

  // Adds the member with a null value and points the frame's slot at it, so the value that follows
  // has a place to go. It needs an object as the innermost open container.
  bool key(std::string&& k, JsonTextPos at) {
    Frame& frame = stack_.back();
    auto& members = frame.value->get_ref<JsonValue::object_t&>();
    // The set is first built when the 17th key arrives, from the 16 members already stored;
    // smaller objects never pay for it.
    if (!frame.keys && members.size() >= kLinearKeyScan) {
      frame.keys = std::make_unique<std::unordered_set<std::string>>();
      for (const auto& m : members) frame.keys->insert(m.first);
    }
    bool repeated = false;
    if (frame.keys) {
      // insert() copies k, which must stay whole for the error text and for the move into the
      // vector below.
      repeated = !frame.keys->insert(k).second;
    } else {
      for (const auto& m : members)
        if (m.first == k) repeated = true;
    }
    if (repeated) return fail(detail::json_duplicate_key_text(k, at));
    // Appended straight to the member vector: ordered_map's own emplace would scan for
    // the key again, which makes large objects quadratic.
    auto& vec = static_cast<JsonValue::object_t::Container&>(members);
    vec.emplace_back(std::move(k), nullptr);
    // Taken anew for each key, because an append may move the members already there.
    frame.slot = &vec.back().second;
    return true;
  }

  JsonValue take_result() { return std::move(root_); }
  std::string take_error() { return std::move(error_); }

 private:
  // One open container. `value` points into the tree under root_, which owns it; `keys` stays null
  // for arrays and small objects.
  struct Frame {
    JsonValue* value;
    JsonValue* slot = nullptr;  // the member value that the next value fills (objects)
    // Advanced only in the outermost container, where it supplies the index given to
    // on_top_level_item.
    size_t items = 0;
    std::unique_ptr<std::unordered_set<std::string>> keys;
  };

  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }

  // Where the next value goes. Only the innermost open container grows, so the
  // pointers to the outer ones stay valid.
  JsonValue* place() {
    if (stack_.empty()) return &root_;
    Frame& frame = stack_.back();
    if (frame.value->is_object()) return frame.slot;
    auto& elements = frame.value->get_ref<JsonValue::array_t&>();
    elements.emplace_back(nullptr);
    return &elements.back();
  }

  bool put(JsonValue&& v) {
    *place() = std::move(v);
    return completed();
  }

  // The empty container is put in its final place before its children arrive, so closing it moves
  // no data. It counts as a finished value only at close().
  bool open(JsonValue&& container) {
    JsonValue* target = place();
    *target = std::move(container);
    stack_.push_back(Frame{target, nullptr, 0, nullptr});
    return true;
  }

  bool close() {
    // Popped before completed() runs, so that the depth seen there is that of the parent.
    stack_.pop_back();
    return completed();
  }

  // A value has just been finished at the current level.
  bool completed() {
    // A depth of 1 means that the finished value sits directly in the outermost container. In
    // {"a":[1,2]} the numbers finish at depth 2 and are passed over; closing the array brings the
    // depth to 1 and reports key "a" with index 0. The root itself finishes at depth 0 and is not
    // reported.
    if (stack_.size() != 1) return true;
    Frame& top = stack_.back();
    size_t index = top.items++;
    if (!options_.on_top_level_item) return true;
    const JsonValue* value;
    const std::string* key = nullptr;
    if (top.value->is_object()) {
      auto& members = top.value->get_ref<JsonValue::object_t&>();
      // key() appends in text order, so the last member is the one just finished.
      key = &members.back().first;
      value = &members.back().second;
    } else {
      value = &top.value->get_ref<JsonValue::array_t&>().back();
    }
    // The key is null for array items. Otherwise it points into the member vector, which a later
    // append may move, so it holds only during this call.
    Status verdict = options_.on_top_level_item(JsonTopLevelItem{key, index, *value});
    if (!verdict) return fail(std::move(verdict).take_error().message);
    return true;
  }

  // Kept by reference: the options must outlive the builder.
  const JsonReadOptions& options_;
  JsonValue root_;
  std::vector<Frame> stack_;
  std::string error_;
};

}  // namespace

namespace detail {

std::string json_duplicate_key_text(std::string_view key, JsonTextPos at) {
  return fmt::format("duplicate key \"{}\"{}", text_excerpt(key), json_at_text(at));
}

}  // namespace detail

Result<JsonValue> read_json(std::string_view text, const JsonReadOptions& options) {
  ValueBuilder builder(options);
  detail::JsonParser parser(text, options.max_depth, builder);
  TRY(parser.parse());
  // Reached only after a successful parse, so a partly built tree is not returned, though
  // on_top_level_item may already have seen its first items.
  return builder.take_result();
}

std::string_view json_kind(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::value_t::object: return "an object";
    case JsonValue::value_t::array: return "an array";
    case JsonValue::value_t::string: return "a string";
    case JsonValue::value_t::boolean: return "a bool";
    case JsonValue::value_t::number_integer:
    case JsonValue::value_t::number_unsigned: return "an integer";
    case JsonValue::value_t::number_float: return "a float";
    case JsonValue::value_t::null: return "null";
    case JsonValue::value_t::binary:
    case JsonValue::value_t::discarded: break;
  }
  // Left for binary and discarded values, which ValueBuilder does not make.
  return "no JSON value";
}

std::string json_wrong_type_text(std::string_view what, std::string_view expected, const JsonValue& got) {
  return fmt::format("wrong type for \"{}\": expected {}, got {}", what, expected, json_kind(got));
}

std::string json_out_of_range_text(std::string_view what, const JsonValue& got, std::string_view range) {
  // Unsigned is tested first because is_number_integer() is true for unsigned values too;
  // 18446744073709551615 read as int64_t would be shown as -1.
  std::string shown = got.is_number_unsigned() ? std::to_string(got.get<uint64_t>())
                      : got.is_number_integer() ? std::to_string(got.get<int64_t>())
                                                : std::string(json_kind(got));
  return fmt::format("value out of range for \"{}\": {} is not in {}", what, shown, range);
}

Result<double> json_number(const JsonValue& value, std::string_view what) {
  if (!value.is_number()) return make_error(json_wrong_type_text(what, "a number", value));
  // Integers are accepted as well, but beyond 2^53 they may be rounded: 9007199254740993 becomes
  // 9007199254740992.
  return value.get<double>();
}

Result<bool> json_bool(const JsonValue& value, std::string_view what) {
  if (!value.is_boolean()) return make_error(json_wrong_type_text(what, "a bool", value));
  return value.get<bool>();
}

Result<std::string> json_string(const JsonValue& value, std::string_view what) {
  if (!value.is_string()) return make_error(json_wrong_type_text(what, "a string", value));
  return value.get_ref<const std::string&>();
}

// Scans the members in order. A member holding JSON null still gives a pointer; nullptr means that
// the key is missing or the value is no object. The result points into `object`.
const JsonValue* json_member(const JsonValue& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  for (const auto& [k, v] : object.get_ref<const JsonValue::object_t&>())
    if (k == key) return &v;
  return nullptr;
}

}  // namespace tunevane
