// Reading a frame straight from the strict JSON grammar's events into the typed message,
// without a JSON tree in between. The results and every refusal, text included, are those
// of read_message_through_tree (codec.hpp): a typed fault found on the way is held back
// until the whole text has proved well-formed, since a fault of the text itself (a
// repeated key, trailing bytes, bad UTF-8, nesting) anywhere in the frame takes its place;
// a wrong or unknown tag still stops the reading at once.
//
// The per-type knowledge sits in small tables of plain function pointers, one per type
// that a message can hold; the reader that walks the events (codec_stream.cpp) is one
// non-template class for all four families.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "codec.hpp"
#include "codec_direct.hpp"

namespace tunevane::protocol::detail {

// How a value is named in error texts: a record's field key, or a list element's index.
struct PathStep {
  std::string_view key;  // empty for a list element
  size_t index = 0;
};

// One scalar as the grammar hands it over.
struct JsonScalar {
  enum class Kind : uint8_t { kNull, kBool, kUnsigned, kNegative, kFloat, kString };
  Kind kind = Kind::kNull;
  bool boolean = false;
  uint64_t unsigned_value = 0;
  int64_t negative_value = 0;
  double float_value = 0.0;
  std::string* text = nullptr;  // kString: the parser's string, which may be moved from

  // The value as the tree reader would hold it.
  JsonValue to_value() const;
};

class StreamReader;

// What a value of one type does with a scalar, and with a container opening where it goes.
// `open` pushes exactly one frame on the reader, a typed one or one that skips.
struct ValueOps {
  void (*scalar)(void* target, JsonScalar& value, const PathStep& step, StreamReader& reader);
  void (*open)(void* target, bool object, const PathStep& step, StreamReader& reader);
};

struct FieldOps {
  std::string_view key;
  Reading reading;
  void* (*locate)(void* record);
  const ValueOps* ops;
};

struct RecordOps {
  const FieldOps* fields;
  size_t count;
};

struct ListOps {
  void* (*append)(void* list);  // a new default element at the end
  const ValueOps* element;
};

// The variant alternative with this index, made in place; the record to fill.
struct Emplaced {
  void* target;
  const RecordOps* record;
};
using EmplaceAlternative = Emplaced (*)(void* out, size_t index);

// Walks one text. Non-template, so the grammar is instantiated once for all families.
class StreamReader {
 public:
  enum class Outcome { kRead, kRefused, kNeedsTree };

  StreamReader(std::span<const std::string_view> tags, EmplaceAlternative emplace, void* out);
  ~StreamReader();
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // kRefused leaves the reason in `error`; kNeedsTree says the frame's first member is
  // not its tag, which only the tree reader can take in.
  Outcome read(std::string_view text, std::string& error);

  // ---- For the value tables ----
  void push_record(void* target, const RecordOps* record, bool object, const PathStep& step);
  void push_list(void* target, const ListOps* list, const PathStep& step);
  void push_skip(bool object);
  // The value at `step` does not fit: `refusal` is given the value's full place and
  // returns the tree reader's refusal for it. Only the first one is kept.
  template <typename F>
  void refuse(const PathStep& step, F&& refusal) {
    if (held_) return;
    std::vector<Where> chain = chain_to(frames_.size(), &step);
    hold(refusal(chain.back()));
  }

 private:
  friend class StreamEvents;

  enum class Stage : uint8_t { kStart, kTagKey, kTagValue, kBody };
  enum class FrameKind : uint8_t { kRecordObject, kRecordArray, kList, kSkipObject, kSkipArray };
  struct KeySet;

  struct Frame {
    FrameKind kind;
    bool top = false;  // the message itself
    bool tag = false;  // a container given as the tag
    void* target = nullptr;
    const RecordOps* record = nullptr;
    const ListOps* list = nullptr;
    PathStep step;         // how it is named; not for the message itself
    uint64_t given = 0;    // object records: the fields met, as bits
    size_t count = 0;      // arrays: the elements so far
    size_t next = 0;       // object records: the field whose value comes next
    bool next_is_field = false;
    size_t search_from = 0;  // object records: where the next key is looked for first
    std::unique_ptr<KeySet> other_keys;  // keys that are no field, once there are any
  };

  // How the next value is taken in: into `target` by `ops`, or skipped when ops is null.
  struct Slot {
    void* target = nullptr;
    const ValueOps* ops = nullptr;
    PathStep step;
  };

  bool on_scalar(JsonScalar& value);
  bool on_open(bool object);
  bool on_key(std::string_view key, JsonTextPos at);
  bool on_close();
  Slot next_slot();
  bool on_tag(size_t index);
  bool refuse_now(std::string text);
  bool other_key(Frame& frame, std::string_view key, JsonTextPos at);
  void check_record_end(const Frame& frame, size_t depth);

  // Where records: the open frames up to `depth`, then `last` when given.
  std::vector<Where> chain_to(size_t depth, const PathStep* last) const;
  void hold(Status status);

  std::span<const std::string_view> tags_;
  EmplaceAlternative emplace_;
  void* out_;
  std::vector<Frame> frames_;
  Stage stage_ = Stage::kStart;
  bool held_ = false;  // a typed refusal waits for the end of the text
  std::string held_text_;
  bool needs_tree_ = false;
  std::string error_;  // a refusal that stops the reading
};

// ---- Value tables ----

template <typename T>
void scalar_into(void* target, JsonScalar& value, const PathStep& step, StreamReader& reader);
template <typename T>
void open_into(void* target, bool object, const PathStep& step, StreamReader& reader);

template <typename T>
inline constexpr ValueOps kValueOps{&scalar_into<T>, &open_into<T>};

template <Described T, size_t I>
void* locate_field(void* record) {
  return &(static_cast<T*>(record)->*(std::get<I>(Schema<T>::fields).member));
}

template <typename F>
struct FieldMember;
template <typename S, typename M>
struct FieldMember<Field<S, M>> {
  using type = M;
};

template <Described T, size_t I>
using FieldType = typename FieldMember<std::remove_cvref_t<decltype(std::get<I>(Schema<T>::fields))>>::type;

template <Described T, size_t... I>
constexpr auto make_field_ops(std::index_sequence<I...>) {
  return std::array<FieldOps, sizeof...(I)>{FieldOps{std::get<I>(Schema<T>::fields).key,
                                                     std::get<I>(Schema<T>::fields).reading, &locate_field<T, I>,
                                                     &kValueOps<FieldType<T, I>>}...};
}

template <Described T>
inline constexpr auto kFieldOps = make_field_ops<T>(std::make_index_sequence<field_count<T>>{});

template <Described T>
inline constexpr RecordOps kRecordOps{kFieldOps<T>.data(), field_count<T>};

template <typename List>
void* append_element(void* list) {
  return &static_cast<List*>(list)->emplace_back();
}

template <typename List>
inline constexpr ListOps kListOps{&append_element<List>, &kValueOps<typename List::value_type>};

template <typename T>
void scalar_into(void* target, JsonScalar& value, const PathStep& step, StreamReader& reader) {
  T& out = *static_cast<T*>(target);
  if constexpr (std::is_same_v<T, std::string>) {
    if (value.kind == JsonScalar::Kind::kString) {
      out = std::move(*value.text);
      return;
    }
  } else if constexpr (IsOptional<T>::value) {
    if (value.kind == JsonScalar::Kind::kNull) {
      out.reset();
    } else {
      scalar_into<typename T::value_type>(&out.emplace(), value, step, reader);
    }
    return;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (value.kind == JsonScalar::Kind::kBool) {
      out = value.boolean;
      return;
    }
  } else if constexpr (std::is_integral_v<T>) {
    // The values the tree reader takes; anything else goes to it below for its refusal.
    using Limits = std::numeric_limits<T>;
    if (value.kind == JsonScalar::Kind::kUnsigned && value.unsigned_value <= static_cast<uint64_t>(Limits::max())) {
      out = static_cast<T>(value.unsigned_value);
      return;
    }
    if constexpr (std::is_signed_v<T>) {
      if (value.kind == JsonScalar::Kind::kNegative && value.negative_value >= static_cast<int64_t>(Limits::min())) {
        out = static_cast<T>(value.negative_value);
        return;
      }
    }
  } else if constexpr (std::is_same_v<T, double>) {
    switch (value.kind) {
      case JsonScalar::Kind::kUnsigned: out = static_cast<double>(value.unsigned_value); return;
      case JsonScalar::Kind::kNegative: out = static_cast<double>(value.negative_value); return;
      case JsonScalar::Kind::kFloat: out = value.float_value; return;
      default: break;
    }
  }
  reader.refuse(step, [&](const Where& where) {
    T scratch{};
    return read_value(value.to_value(), scratch, where);
  });
}

template <typename T>
void open_into(void* target, bool object, const PathStep& step, StreamReader& reader) {
  T& out = *static_cast<T*>(target);
  if constexpr (IsOptional<T>::value) {
    open_into<typename T::value_type>(&out.emplace(), object, step, reader);
    return;
  } else if constexpr (IsVector<T>::value) {
    if (!object) {
      out.clear();
      reader.push_list(target, &kListOps<T>, step);
      return;
    }
  } else if constexpr (Described<T>) {
    static_assert(field_count<T> <= 64, "fields given are kept as bits of one word");
    reader.push_record(target, &kRecordOps<T>, object, step);
    return;
  }
  reader.refuse(step, [&](const Where& where) {
    T scratch{};
    return read_value(object ? JsonValue::object() : JsonValue::array(), scratch, where);
  });
  reader.push_skip(object);
}

template <Described T>
constexpr bool has_field(std::string_view key) {
  for (const auto& field : kFieldOps<T>)
    if (field.key == key) return true;
  return false;
}

template <typename Variant, size_t I>
Emplaced emplace_alternative(void* out) {
  using T = std::variant_alternative_t<I, Variant>;
  // The reader takes a later "type" member for a repeated tag, never for a field.
  static_assert(!has_field<T>("type"));
  // A value made apart and moved in: the messages are nested classes, which the library's
  // traits hold for not default-constructible.
  auto& message = static_cast<std::optional<Variant>*>(out)->emplace(std::in_place_index<I>, T{});
  return {&std::get<I>(message), &kRecordOps<T>};
}

template <typename Variant>
Emplaced emplace_message(void* out, size_t index) {
  static constexpr auto emplacers = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<Emplaced (*)(void*), sizeof...(I)>{&emplace_alternative<Variant, I>...};
  }(std::make_index_sequence<std::variant_size_v<Variant>>{});
  return emplacers[index](out);
}

// Reads one frame without the quick reader: what the quick one must agree with.
template <typename Variant>
Result<Variant> read_message_streamed(std::string_view text) {
  std::optional<Variant> out;
  std::string error;
  StreamReader reader(kTags<Variant>, &emplace_message<Variant>, &out);
  switch (reader.read(text, error)) {
    case StreamReader::Outcome::kRead: return std::move(*out);
    case StreamReader::Outcome::kRefused: return make_error(std::move(error));
    case StreamReader::Outcome::kNeedsTree: break;
  }
  return read_message_through_tree<Variant>(text);
}

// Reads one frame: a frame as the program's writers write it by the quick reader, any
// other by the streaming one.
template <typename Variant>
Result<Variant> read_message(std::string_view text) {
  if (std::optional<Variant> quick = read_message_direct<Variant>(text)) return std::move(*quick);
  return read_message_streamed<Variant>(text);
}

}  // namespace tunevane::protocol::detail
