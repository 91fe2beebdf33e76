/*
 * Turns the grammar's events into direct writes to a typed message. A small adapter passes each
 * event to the reader, which keeps one frame per open container; a key or an element count picks
 * the slot for the next value, and that slot's table either writes a scalar or pushes the frame of
 * a nested container. A misfit value is held back while the rest of the text is still walked, with
 * its values skipped, whereas a handler that returns false ends the walk. The stage, frames and
 * held refusal are never reset, so a reader serves one text.
 */
#include "codec_stream.hpp"

#include <unordered_set>

#include "common/json_parser.hpp"

namespace tunevane::protocol::detail {

JsonValue JsonScalar::to_value() const {
  switch (kind) {
    case Kind::kNull: break;
    case Kind::kBool: return JsonValue(boolean);
    case Kind::kUnsigned: return JsonValue(unsigned_value);
    case Kind::kNegative: return JsonValue(negative_value);
    case Kind::kFloat: return JsonValue(float_value);
    // Copies the string, so the parser's own stays intact while a refusal is being worded.
    case Kind::kString: return JsonValue(*text);
  }
  return JsonValue(nullptr);
}

// The keys of one object that are no field of its record. A plain scan while there are
// few; a hash set beyond, so an object of a million unknown keys stays linear.
struct StreamReader::KeySet {
  static constexpr size_t kLinearScan = 16;
  std::vector<std::string> few;
  std::unordered_set<std::string> many;

  // Takes the key and says true, or leaves it and says false when it was there already.
  bool insert(std::string& key) {
    // An empty `many` means the plain scan is still in use, since it is never emptied once filled.
    // Sixteen keys stay in `few`; a seventeenth new one moves them all over and then joins them
    // below.
    if (many.empty()) {
      for (const auto& k : few)
        if (k == key) return false;
      if (few.size() < kLinearScan) {
        few.push_back(std::move(key));
        return true;
      }
      for (auto& k : few) many.insert(std::move(k));
      few.clear();
    }
    if (many.contains(key)) return false;
    many.insert(std::move(key));
    return true;
  }
};

// Hands the grammar's events to the reader.
class StreamEvents {
 public:
  explicit StreamEvents(StreamReader& reader) : r_(reader) {}

  bool null(tunevane::detail::JsonSpan) {
    JsonScalar v;
    return r_.on_scalar(v);
  }
  bool boolean(bool b, tunevane::detail::JsonSpan) {
    JsonScalar v{.kind = JsonScalar::Kind::kBool, .boolean = b};
    return r_.on_scalar(v);
  }
  bool unsigned_integer(uint64_t n, tunevane::detail::JsonSpan) {
    JsonScalar v{.kind = JsonScalar::Kind::kUnsigned, .unsigned_value = n};
    return r_.on_scalar(v);
  }
  bool negative_integer(int64_t n, tunevane::detail::JsonSpan) {
    JsonScalar v{.kind = JsonScalar::Kind::kNegative, .negative_value = n};
    return r_.on_scalar(v);
  }
  bool floating(double d, std::string_view, tunevane::detail::JsonSpan) {
    JsonScalar v{.kind = JsonScalar::Kind::kFloat, .float_value = d};
    return r_.on_scalar(v);
  }
  bool string(std::string&& s, tunevane::detail::JsonSpan) {
    // The pointer is good only during this call, so whoever takes the scalar must move or copy the
    // text at once.
    JsonScalar v{.kind = JsonScalar::Kind::kString, .text = &s};
    return r_.on_scalar(v);
  }
  bool begin_object(JsonTextPos) { return r_.on_open(true); }
  bool begin_array(JsonTextPos) { return r_.on_open(false); }
  bool key_view(std::string_view k, JsonTextPos at) { return r_.on_key(k, at); }
  bool end_object(JsonTextPos) { return r_.on_close(); }
  bool end_array(JsonTextPos) { return r_.on_close(); }
  std::string take_error() { return std::move(r_.error_); }

 private:
  StreamReader& r_;
};

StreamReader::StreamReader(std::span<const std::string_view> tags, EmplaceAlternative emplace, void* out)
    : tags_(tags), emplace_(emplace), out_(out) {
  // Deeper nesting reallocates the vector, so a Frame reference must not be used after a push.
  frames_.reserve(8);
}

// Defined here because the frames own KeySet objects, and that type is complete only in this file.
StreamReader::~StreamReader() = default;

StreamReader::Outcome StreamReader::read(std::string_view text, std::string& error) {
  StreamEvents events(*this);
  tunevane::detail::JsonParser<StreamEvents> parser(text, kJsonMaxDepth, events);
  Status parsed = parser.parse();
  // Asked first: on_key stops the walk for this case without setting any error text, so the parse
  // result would look like a plain refusal.
  if (needs_tree_) return Outcome::kNeedsTree;
  if (!parsed) {
    error = std::move(parsed).take_error().message;
    return Outcome::kRefused;
  }
  // Reached only when the text itself parsed, which is how a fault of the text outranks a held
  // one.
  if (held_) {
    error = std::move(held_text_);
    return Outcome::kRefused;
  }
  return Outcome::kRead;
}

void StreamReader::push_record(void* target, const RecordOps* record, bool object, const PathStep& step) {
  Frame& f = frames_.emplace_back();
  f.kind = object ? FrameKind::kRecordObject : FrameKind::kRecordArray;
  f.target = target;
  f.record = record;
  f.step = step;
}

void StreamReader::push_list(void* target, const ListOps* list, const PathStep& step) {
  Frame& f = frames_.emplace_back();
  f.kind = FrameKind::kList;
  f.target = target;
  f.list = list;
  f.step = step;
}

void StreamReader::push_skip(bool object) {
  // With no record or list, the frame yields empty slots, so everything nested inside is skipped
  // too.
  frames_.emplace_back().kind = object ? FrameKind::kSkipObject : FrameKind::kSkipArray;
}

std::vector<Where> StreamReader::chain_to(size_t depth, const PathStep* last) const {
  std::vector<Where> chain;
  // Each Where points at its parent inside this same vector. Without room for every link up front,
  // a reallocation would leave those pointers dangling.
  chain.reserve(depth + 1);
  auto link = [&](const PathStep& step) {
    const Where* parent = chain.empty() ? nullptr : &chain.back();
    chain.push_back(Where{parent, step.key, step.index});
  };
  for (size_t k = 0; k < depth; ++k)
    if (!frames_[k].top) link(frames_[k].step);
  if (last) link(*last);
  return chain;
}

void StreamReader::hold(Status status) {
  // The first refusal stays; from then on next_slot gives out no targets.
  if (held_ || status.ok()) return;
  held_ = true;
  held_text_ = status.error();
}

bool StreamReader::refuse_now(std::string text) {
  error_ = std::move(text);
  return false;
}

StreamReader::Slot StreamReader::next_slot() {
  Frame& f = frames_.back();
  size_t field = 0;
  switch (f.kind) {
    case FrameKind::kRecordObject:
      if (held_ || !f.next_is_field) return {};
      field = f.next;
      break;
    case FrameKind::kRecordArray:
      // Counted even when the element is skipped, because check_record_end needs the full total.
      // With three fields and five elements, elements 0 to 2 fill fields, 3 and 4 are skipped, and
      // the count ends at 5.
      field = f.count++;
      if (held_ || field >= f.record->count) return {};
      break;
    case FrameKind::kList: {
      size_t index = f.count++;
      if (held_) return {};
      // The new element's address holds while it is being filled, as the next append to this list
      // comes only after its value is complete.
      return {f.list->append(f.target), f.list->element, PathStep{{}, index}};
    }
    case FrameKind::kSkipObject:
    case FrameKind::kSkipArray: return {};
  }
  const FieldOps& ops = f.record->fields[field];
  return {ops.locate(f.target), ops.ops, PathStep{ops.key, 0}};
}

bool StreamReader::on_scalar(JsonScalar& value) {
  if (frames_.empty()) {
    // Held rather than refused at once, so that a fault later in the text, such as trailing bytes,
    // still takes its place.
    hold(wrong_top_level(value.to_value()));
    return true;
  }
  // The size test keeps out scalars inside a container given as the tag; those fall through and
  // are skipped.
  if (stage_ == Stage::kTagValue && frames_.size() == 1) {
    if (value.kind != JsonScalar::Kind::kString) return refuse_now(wrong_tag_type(value.to_value()).message);
    // No trimming, no case folding, no second form: byte for byte.
    for (size_t i = 0; i < tags_.size(); ++i)
      if (tags_[i] == *value.text) return on_tag(i);
    return refuse_now(unknown_tag(*value.text).message);
  }
  Slot slot = next_slot();
  if (slot.ops) slot.ops->scalar(slot.target, value, slot.step, *this);
  return true;
}

bool StreamReader::on_tag(size_t index) {
  Emplaced message = emplace_(out_, index);
  Frame& top = frames_.front();
  // The top frame was opened as a skipping one and gets its record only now. Its count is still 0,
  // so in an array message the element after the tag is field 0.
  top.kind = top.kind == FrameKind::kSkipObject ? FrameKind::kRecordObject : FrameKind::kRecordArray;
  top.target = message.target;
  top.record = message.record;
  stage_ = Stage::kBody;
  return true;
}

bool StreamReader::on_open(bool object) {
  if (frames_.empty()) {
    push_skip(object);
    frames_.back().top = true;
    // An array message has no tag key: its first element is the tag.
    stage_ = object ? Stage::kTagKey : Stage::kTagValue;
    return true;
  }
  if (stage_ == Stage::kTagValue && frames_.size() == 1) {
    // The container is walked to its end and refused in on_close, so a fault of the text inside it
    // comes first.
    push_skip(object);
    frames_.back().tag = true;
    return true;
  }
  Slot slot = next_slot();
  if (slot.ops)
    slot.ops->open(slot.target, object, slot.step, *this);
  else
    push_skip(object);
  return true;
}

bool StreamReader::on_key(std::string_view key, JsonTextPos at) {
  Frame& f = frames_.back();
  if (f.top) {
    if (stage_ == Stage::kTagKey) {
      if (key != "type") {
        needs_tree_ = true;
        return false;
      }
      stage_ = Stage::kTagValue;
      return true;
    }
    // The tag has no bit in `given`, so its repetition has to be caught here.
    if (key == "type") return refuse_now(tunevane::detail::json_duplicate_key_text(key, at));
  }
  if (f.kind != FrameKind::kRecordObject) return other_key(f, key, at);
  const RecordOps& record = *f.record;
  // Writers give the fields in their order, so the search starts after the last one met.
  for (size_t k = 0; k < record.count; ++k) {
    size_t i = f.search_from + k;
    // One subtraction is enough, as search_from is at most the field count. With four fields and a
    // search from 3, the order tried is 3, 0, 1, 2.
    if (i >= record.count) i -= record.count;
    if (record.fields[i].key != key) continue;
    uint64_t bit = uint64_t{1} << i;
    if (f.given & bit) return refuse_now(tunevane::detail::json_duplicate_key_text(key, at));
    f.given |= bit;
    f.next = i;
    f.next_is_field = true;
    f.search_from = i + 1;
    return true;
  }
  // Without this the unknown key's value would be written into the field met before it.
  f.next_is_field = false;
  return other_key(f, key, at);
}

bool StreamReader::other_key(Frame& frame, std::string_view key, JsonTextPos at) {
  // Skipped objects come here as well, so repeated keys are refused even where the values are
  // ignored.
  if (!frame.other_keys) frame.other_keys = std::make_unique<KeySet>();
  std::string own(key);
  if (!frame.other_keys->insert(own)) return refuse_now(tunevane::detail::json_duplicate_key_text(key, at));
  return true;
}

bool StreamReader::on_close() {
  Frame& f = frames_.back();
  if (f.tag) return refuse_now(wrong_tag_type(f.kind == FrameKind::kSkipObject ? JsonValue::object() : JsonValue::array()).message);
  // The message closed before any tag came, as in an empty object or array; there is no record to
  // check yet.
  if (f.top && stage_ != Stage::kBody)
    hold(missing_tag());
  else if (f.kind == FrameKind::kRecordObject || f.kind == FrameKind::kRecordArray)
    check_record_end(f, frames_.size());
  // Popped last, since `f` refers to this frame and the depth passed above counts it.
  frames_.pop_back();
  return true;
}

// The checks the tree reader makes of a record once its members or elements are in. An
// array record with too many elements is refused before anything inside it is read, so
// that refusal replaces whatever was held back from inside it; nothing held back can come
// from before it, or the record would have been skipped.
void StreamReader::check_record_end(const Frame& f, size_t depth) {
  const RecordOps& record = *f.record;
  auto at_record = [&](auto&& refusal) {
    std::vector<Where> chain = chain_to(depth, nullptr);
    // The chain is empty for the message itself, which has no step. The pointer lives only as long
    // as this call, so the refusal must word its text before returning.
    return refusal(chain.empty() ? nullptr : &chain.back());
  };
  if (f.kind == FrameKind::kRecordArray && f.count > record.count) {
    // Set directly, because hold() would keep the earlier refusal.
    held_ = true;
    held_text_ = at_record([&](const Where* w) { return too_many_elements(w, f.count, record.count); }).message;
    return;
  }
  if (held_) return;
  if (f.kind == FrameKind::kRecordObject) {
    for (size_t i = 0; i < record.count; ++i) {
      const FieldOps& field = record.fields[i];
      // Fields are checked in declared order, so the first one missing is named. With three
      // required fields and `given` at binary 101, that is field 1.
      if (!(f.given & (uint64_t{1} << i)) && field.reading == Reading::kRequired) {
        hold(at_record([&](const Where* w) { return missing_field(w, field.key); }));
        return;
      }
    }
    return;
  }
  for (size_t i = f.count; i < record.count; ++i) {
    const FieldOps& field = record.fields[i];
    // Stricter than for objects: an array may leave off only defaulted fields at its end, while an
    // object may omit whatever is not required.
    if (field.reading != Reading::kDefaulted) {
      hold(at_record([&](const Where* w) { return too_few_elements(w, field.key); }));
      return;
    }
  }
}

}  // namespace tunevane::protocol::detail
