#include "common/json_reader.hpp"

#include <fmt/format.h>

#include <memory>
#include <unordered_set>
#include <vector>

namespace tunevane {
namespace {

// Objects up to this many members are checked for repeated keys by a plain scan; larger
// ones keep a hash set, so a hostile object with a million keys stays linear.
constexpr size_t kLinearKeyScan = 16;

// Builds the document through nlohmann's SAX interface, which parses without
// recursion, so that depth, repeated keys and the place of the first fault are ours
// to decide.
class StrictBuilder {
 public:
  using number_integer_t = JsonValue::number_integer_t;
  using number_unsigned_t = JsonValue::number_unsigned_t;
  using number_float_t = JsonValue::number_float_t;
  using string_t = JsonValue::string_t;
  using binary_t = JsonValue::binary_t;

  explicit StrictBuilder(const JsonReadOptions& options) : options_(options) {}

  bool null() { return put(JsonValue(nullptr)); }
  bool boolean(bool v) { return put(JsonValue(v)); }
  bool number_integer(number_integer_t v) { return put(JsonValue(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(JsonValue(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(JsonValue(v)); }
  bool string(string_t& v) { return put(JsonValue(std::move(v))); }
  bool binary(binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(JsonValue::object()); }
  bool start_array(std::size_t) { return open(JsonValue::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    Frame& frame = stack_.back();
    auto& members = frame.value->get_ref<JsonValue::object_t&>();
    if (!frame.keys && members.size() >= kLinearKeyScan) {
      frame.keys = std::make_unique<std::unordered_set<std::string>>();
      for (const auto& m : members) frame.keys->insert(m.first);
    }
    bool repeated = false;
    if (frame.keys) {
      repeated = !frame.keys->insert(k).second;
    } else {
      for (const auto& m : members)
        if (m.first == k) repeated = true;
    }
    if (repeated) return fail(fmt::format("duplicate key \"{}\"", k));
    // Appended straight to the member vector: ordered_map's own emplace would scan for
    // the key again, which makes large objects quadratic.
    auto& vec = static_cast<JsonValue::object_t::Container&>(members);
    vec.emplace_back(std::move(k), nullptr);
    frame.slot = &vec.back().second;
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    if (!error_.empty()) return false;
    if (finished_) {
      error_ = fmt::format("trailing characters at byte {}", position == 0 ? 0 : position - 1);
      return false;
    }
    std::string_view what = ex.what();
    if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
    if (what.starts_with("parse error at line"))
      if (auto colon = what.find(": "); colon != std::string_view::npos) what.remove_prefix(colon + 2);
    error_ = fmt::format("JSON syntax error at byte {}: {}", position == 0 ? 0 : position - 1, what);
    return false;
  }

  JsonValue take_result() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    JsonValue* value;
    JsonValue* slot = nullptr;  // the member value that the next value fills (objects)
    size_t items = 0;
    std::unique_ptr<std::unordered_set<std::string>> keys;
  };

  bool fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

  // Where the next value goes.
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

  bool open(JsonValue&& container) {
    if (stack_.size() + 1 > options_.max_depth)
      return fail(fmt::format("nesting too deep: more than {} levels", options_.max_depth));
    JsonValue* target = place();
    *target = std::move(container);
    stack_.push_back(Frame{target, nullptr, 0, nullptr});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return completed();
  }

  // A value has just been finished at the current level.
  bool completed() {
    if (stack_.empty()) {
      finished_ = true;
      return true;
    }
    if (stack_.size() != 1) return true;
    Frame& top = stack_.back();
    size_t index = top.items++;
    if (!options_.on_top_level_item) return true;
    const JsonValue* value;
    const std::string* key = nullptr;
    if (top.value->is_object()) {
      auto& members = top.value->get_ref<JsonValue::object_t&>();
      key = &members.back().first;
      value = &members.back().second;
    } else {
      value = &top.value->get_ref<JsonValue::array_t&>().back();
    }
    Status verdict = options_.on_top_level_item(JsonTopLevelItem{key, index, *value});
    if (!verdict) return fail(std::move(verdict).take_error().message);
    return true;
  }

  const JsonReadOptions& options_;
  JsonValue root_;
  std::vector<Frame> stack_;
  std::string error_;
  bool finished_ = false;
};

}  // namespace

Result<JsonValue> read_json(std::string_view text, const JsonReadOptions& options) {
  // nlohmann would skip a byte-order mark silently; text on the wire and in our files
  // never carries one, so one is a fault.
  if (text.starts_with("\xEF\xBB\xBF")) return make_error("byte-order mark at the start of the text");
  StrictBuilder builder(options);
  bool ok;
  try {
    ok = JsonValue::sax_parse(text.data(), text.data() + text.size(), &builder, nlohmann::json::input_format_t::json,
                              /*strict=*/true, /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception& ex) {
    return make_error(fmt::format("JSON syntax error: {}", ex.what()));
  }
  if (!ok) return make_error(builder.error().empty() ? std::string("JSON syntax error") : builder.error());
  // The parser stops at a NUL byte as if the text ended there. A NUL is not white space,
  // and valid JSON holds no raw NUL anywhere, so the first one is where trailing
  // characters start (a second document hidden behind it included).
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return make_error(fmt::format("trailing characters at byte {}", nul));
  }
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
  return "no JSON value";
}

std::string json_wrong_type_text(std::string_view what, std::string_view expected, const JsonValue& got) {
  return fmt::format("wrong type for \"{}\": expected {}, got {}", what, expected, json_kind(got));
}

std::string json_out_of_range_text(std::string_view what, const JsonValue& got, std::string_view range) {
  std::string shown = got.is_number_unsigned() ? std::to_string(got.get<uint64_t>())
                      : got.is_number_integer() ? std::to_string(got.get<int64_t>())
                                                : std::string(json_kind(got));
  return fmt::format("value out of range for \"{}\": {} is not in {}", what, shown, range);
}

Result<double> json_number(const JsonValue& value, std::string_view what) {
  if (!value.is_number()) return make_error(json_wrong_type_text(what, "a number", value));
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

const JsonValue* json_member(const JsonValue& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  for (const auto& [k, v] : object.get_ref<const JsonValue::object_t&>())
    if (k == key) return &v;
  return nullptr;
}

}  // namespace tunevane
