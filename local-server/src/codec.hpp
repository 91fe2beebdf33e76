// The one reading and writing procedure behind every message family and view record.
// Each record or variant describes its fields once, in wire order, with a Schema
// specialisation; the templates below write and read any described type by the same
// rules, so the families cannot drift apart.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/json_reader.hpp"
#include "common/json_writer.hpp"
#include "common/result.hpp"

namespace tunevane::protocol::detail {

enum class Reading : unsigned char {
  kRequired,       // absent key: missing field; array too short: too few elements
  kDefaulted,      // absent key or array too short: the member keeps its default
  kNeededInArray,  // an optional whose key may be absent but whose array element may not
};

template <typename S, typename M>
struct Field {
  std::string_view key;
  M S::*member;
  Reading reading;
};

template <typename S, typename M>
constexpr Field<S, M> required(std::string_view key, M S::*member) {
  return {key, member, Reading::kRequired};
}
template <typename S, typename M>
constexpr Field<S, M> defaulted(std::string_view key, M S::*member) {
  return {key, member, Reading::kDefaulted};
}
template <typename S, typename M>
constexpr Field<S, M> needed_in_array(std::string_view key, M S::*member) {
  return {key, member, Reading::kNeededInArray};
}

// Specialised for every record (`fields`) and every message variant (`tag` and `fields`).
template <typename T>
struct Schema;

template <typename T>
concept Described = requires { Schema<T>::fields; };

template <typename T>
constexpr size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(Schema<T>::fields)>>;

// Where a value sits in the message, for error texts only: "line[0].names".
struct Where {
  const Where* parent;
  std::string_view key;  // empty for a list element
  size_t index;
};

std::string path_of(const Where* where);

Error wrong_type(const Where& where, std::string_view expected, const JsonValue& got);
Error out_of_range(const Where& where, const JsonValue& got, std::string_view range);
Error missing_field(const Where* record, std::string_view key);
Error duplicate_field(const Where* record, std::string_view key);
Error too_few_elements(const Where* record, std::string_view key);
Error too_many_elements(const Where* record, size_t got, size_t most);
Error wrong_tag_type(const JsonValue& got);
Error unknown_tag(const std::string& tag);
Error missing_tag();
Error wrong_top_level(const JsonValue& got);

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

// ---- Writing ----

template <Described T>
void write_fields(JsonWriter& w, const T& value);

template <typename T>
void write_value(JsonWriter& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.string_value(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.bool_value(v);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    w.uint_value(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.int_value(v);
  } else if constexpr (std::is_same_v<T, double>) {
    w.double_value(v);
  } else if constexpr (IsOptional<T>::value) {
    if (v)
      write_value(w, *v);
    else
      w.null_value();
  } else if constexpr (IsVector<T>::value) {
    w.begin_array();
    for (const auto& element : v) write_value(w, element);
    w.end_array();
  } else {
    w.begin_object();
    write_fields(w, v);
    w.end_object();
  }
}

// A field's key as the writer spells it, quotes and colon included.
template <Described T, size_t I>
struct SpelledKey {
  static constexpr std::string_view key = std::get<I>(Schema<T>::fields).key;
  static_assert(std::ranges::all_of(key, [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; }),
                "a field key is written as it stands");
  static constexpr auto chars = [] {
    std::array<char, key.size() + 3> spelled{};
    spelled[0] = '"';
    std::ranges::copy(key, spelled.begin() + 1);
    spelled[key.size() + 1] = '"';
    spelled[key.size() + 2] = ':';
    return spelled;
  }();
  static constexpr std::string_view text{chars.data(), chars.size()};
};

template <Described T>
void write_fields(JsonWriter& w, const T& value) {
  [&]<size_t... I>(std::index_sequence<I...>) {
    ((w.quoted_key(SpelledKey<T, I>::text), write_value(w, value.*(std::get<I>(Schema<T>::fields).member))), ...);
  }(std::make_index_sequence<field_count<T>>{});
}

template <typename T>
void write_member(JsonWriter& w, std::string_view key, const T& v) {
  w.key(key);
  write_value(w, v);
}

template <typename Variant>
std::string write_message(const Variant& message) {
  JsonWriter w(128);
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        w.begin_object();
        w.key("type").string_value(Schema<T>::tag);
        write_fields(w, m);
        w.end_object();
      },
      message);
  return w.take();
}

// ---- Reading ----

template <typename T>
Status read_value(const JsonValue& v, T& out, const Where& where);

// Gives field I the member's value when the key is field I's, byte for byte.
template <Described T, size_t I>
bool match_field(std::string_view key, const JsonValue& value, T& out, std::array<bool, field_count<T>>& seen,
                 const Where* record, Status& status) {
  const auto& field = std::get<I>(Schema<T>::fields);
  if (key != field.key) return false;
  if (seen[I]) {
    status = duplicate_field(record, key);
  } else {
    seen[I] = true;
    status = read_value(value, out.*field.member, Where{record, field.key, 0});
  }
  return true;
}

template <Described T, size_t I>
Status check_present(const std::array<bool, field_count<T>>& seen, const Where* record) {
  const auto& field = std::get<I>(Schema<T>::fields);
  if (!seen[I] && field.reading == Reading::kRequired) return missing_field(record, field.key);
  return {};
}

// Members in arrival order; a member whose key is no field key is ignored whatever its
// value. Then the fields in declaration order: the first required one without a member
// refuses, the others keep their defaults.
template <Described T>
Status read_members(const JsonValue::object_t& members, T& out, const Where* record) {
  constexpr size_t n = field_count<T>;
  std::array<bool, n> seen{};
  Status status;
  for (const auto& member : members) {
    const std::string& key = member.first;  // not a structured binding: clang 14 lambdas cannot capture those
    const JsonValue& value = member.second;
    [&]<size_t... I>(std::index_sequence<I...>) {
      (void)(match_field<T, I>(key, value, out, seen, record, status) || ...);
    }(std::make_index_sequence<n>{});
    if (!status) return status;
  }
  [&]<size_t... I>(std::index_sequence<I...>) {
    (void)((status = check_present<T, I>(seen, record)).ok() && ...);
  }(std::make_index_sequence<n>{});
  return status;
}

template <Described T, size_t I>
Status read_element(const JsonValue::array_t& elements, size_t first, size_t given, T& out, const Where* record) {
  const auto& field = std::get<I>(Schema<T>::fields);
  if (I < given) return read_value(elements[first + I], out.*field.member, Where{record, field.key, 0});
  if (field.reading == Reading::kDefaulted) return {};
  return too_few_elements(record, field.key);
}

// Elements from `first` on are the fields by position; missing trailing elements take
// their defaults unless a field needs its element.
template <Described T>
Status read_elements(const JsonValue::array_t& elements, size_t first, T& out, const Where* record) {
  constexpr size_t n = field_count<T>;
  size_t given = elements.size() - first;
  if (given > n) return too_many_elements(record, given, n);
  Status status;
  [&]<size_t... I>(std::index_sequence<I...>) {
    (void)((status = read_element<T, I>(elements, first, given, out, record)).ok() && ...);
  }(std::make_index_sequence<n>{});
  return status;
}

template <typename T>
Status read_value(const JsonValue& v, T& out, const Where& where) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return wrong_type(where, "a string", v);
    out = v.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return wrong_type(where, "a bool", v);
    out = v.get_ref<const JsonValue::boolean_t&>();
  } else if constexpr (std::is_integral_v<T>) {
    switch (json_to_integer(v, out)) {
      case JsonConversion::kOk: break;
      case JsonConversion::kOutOfRange: return out_of_range(where, v, json_integer_range<T>());
      case JsonConversion::kWrongType: return wrong_type(where, "an integer", v);
    }
  } else if constexpr (std::is_same_v<T, double>) {
    if (!v.is_number()) return wrong_type(where, "a number", v);
    out = v.get<double>();
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    return read_value(v, out.emplace(), where);
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) return wrong_type(where, "an array", v);
    const auto& elements = v.get_ref<const JsonValue::array_t&>();
    out.clear();
    out.reserve(elements.size());
    for (size_t i = 0; i < elements.size(); ++i) TRY(read_value(elements[i], out.emplace_back(), Where{&where, {}, i}));
  } else {
    static_assert(Described<T>, "a field type the codec cannot read");
    if (v.is_object()) return read_members(v.get_ref<const JsonValue::object_t&>(), out, &where);
    if (v.is_array()) return read_elements(v.get_ref<const JsonValue::array_t&>(), 0, out, &where);
    return wrong_type(where, "an object or an array", v);
  }
  return {};
}

// A whole list of records from one member value, or the first fault in it.
template <Described T>
Result<std::vector<T>> read_record_list(const JsonValue& v, std::string_view key) {
  std::vector<T> out;
  Status status = read_value(v, out, Where{nullptr, key, 0});
  if (!status) return std::move(status).take_error();
  return out;
}

// ---- Message families ----

template <typename Variant, size_t... I>
constexpr auto make_tags(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{Schema<std::variant_alternative_t<I, Variant>>::tag...};
}

template <typename Variant>
inline constexpr auto kTags = make_tags<Variant>(std::make_index_sequence<std::variant_size_v<Variant>>{});

template <typename Variant>
Result<size_t> read_tag(const JsonValue& tag) {
  if (!tag.is_string()) return wrong_tag_type(tag);
  const std::string& text = tag.get_ref<const std::string&>();
  // No trimming, no case folding, no second form: byte for byte (length first).
  for (size_t i = 0; i < kTags<Variant>.size(); ++i)
    if (kTags<Variant>[i] == text) return i;
  return unknown_tag(text);
}

template <typename Variant, size_t I>
Result<Variant> read_variant(const JsonValue& message) {
  using T = std::variant_alternative_t<I, Variant>;
  T out{};
  Status status = message.is_object()
                      ? read_members(message.get_ref<const JsonValue::object_t&>(), out, nullptr)
                      : read_elements(message.get_ref<const JsonValue::array_t&>(), 1, out, nullptr);
  if (!status) return std::move(status).take_error();
  return Variant(std::in_place_index<I>, std::move(out));
}

template <typename Variant, size_t... I>
constexpr auto make_variant_readers(std::index_sequence<I...>) {
  return std::array<Result<Variant> (*)(const JsonValue&), sizeof...(I)>{&read_variant<Variant, I>...};
}

template <typename Variant>
Result<Variant> read_message_value(const JsonValue& message) {
  static constexpr auto readers = make_variant_readers<Variant>(std::make_index_sequence<std::variant_size_v<Variant>>{});
  const JsonValue* tag = nullptr;
  if (message.is_object()) {
    tag = json_member(message, "type");
  } else if (message.is_array()) {
    if (!message.empty()) tag = &message.front();
  } else {
    return wrong_top_level(message);
  }
  if (!tag) return missing_tag();
  TRY_ASSIGN(size_t index, read_tag<Variant>(*tag));
  return readers[index](message);
}

// Reads one frame by way of a whole JSON tree. The tag is looked up the moment it is
// read, so an unknown tag stops the reading there; the fields are converted once the
// whole text has been read. The streaming reader (codec_stream.hpp) gives the same
// results and refusals faster, and hands over to this one for a frame whose tag is not
// its first member.
template <typename Variant>
Result<Variant> read_message_through_tree(std::string_view text) {
  JsonReadOptions options;
  options.on_top_level_item = [](const JsonTopLevelItem& item) -> Status {
    bool is_tag = item.key ? *item.key == "type" : item.index == 0;
    if (!is_tag) return {};
    auto found = read_tag<Variant>(item.value);
    if (!found) return std::move(found).take_error();
    return {};
  };
  TRY_ASSIGN(JsonValue message, read_json(text, options));
  return read_message_value<Variant>(message);
}

}  // namespace tunevane::protocol::detail
