// The command table: every command the front end can call, as one constant data source.
// Each entry gives the name, the parameters in decoding order (managed states first,
// then the arguments with their JSON types), the run mode, the kind of the answer and the
// owning subsystem; task commands also give the label of a failed blocking step. The
// table is fixed at build time. Lookup is exact, byte for byte, and allocates nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "host-app/state_kind.hpp"

namespace tunevane::app {

// Argument types as the front end sends them.
enum class ArgType : uint8_t {
  String,
  Bool,
  U8,
  U16,
  U32,
  U64,
  I64,
  F32,
  F64,
  StringList,
  I64List,
  StringPairList,     // [[string, string], ...]
  StringI64PairList,  // [[string, int64], ...]
  StringMap,          // {string: string}
  Json,               // any JSON value, kept as given
  JsonList,           // an array of any JSON values
  Record,             // an object read by the fields of `RecordKind`
  RecordList,         // an array of such objects
};

// The records that arguments carry. The dispatcher checks their fields; the owning
// subsystem's body reads the checked object into its own type.
enum class RecordKind : uint8_t {
  None,
  Alternation,
  ShowConfigView,
  CachedBlockedSong,
  PreShowFrontendState,
  NewItem,
  DeckTrack,
};

struct RecordField {
  std::string_view name;
  ArgType type;  // never Record or RecordList
  bool optional;
};
std::span<const RecordField> record_fields(RecordKind kind);
std::string_view record_name(RecordKind kind);

enum class ParamKind : uint8_t { State, Argument };

// One parameter. For a state the key only names it in an error text.
struct Param {
  std::string_view key;
  ParamKind kind = ParamKind::Argument;
  StateKind state = StateKind::ReservedNames;
  ArgType type = ArgType::Json;
  RecordKind record = RecordKind::None;
  bool optional = false;
};

inline constexpr size_t kMaxParams = 15;

// A fixed-capacity list so that the whole table is one constant array.
class ParamList {
 public:
  constexpr ParamList() = default;
  constexpr ParamList(std::initializer_list<Param> params) {
    for (const Param& p : params) items_[size_++] = p;
  }
  // False when the list is full.
  constexpr bool push(const Param& p) {
    if (size_ == kMaxParams) return false;
    items_[size_++] = p;
    return true;
  }
  constexpr size_t size() const { return size_; }
  constexpr const Param* begin() const { return items_.data(); }
  constexpr const Param* end() const { return items_.data() + size_; }
  constexpr const Param& operator[](size_t i) const { return items_[i]; }

 private:
  std::array<Param, kMaxParams> items_{};
  size_t size_ = 0;
};

enum class RunMode : uint8_t { Now, Task };

// What a task command's body does with blocking work, and how a failed blocking step
// is answered.
enum class BlockingStep : uint8_t {
  NotATask,
  Labelled,          // "<label with {}>" filled with the failure's description
  DescriptionAlone,  // the description with no label
  None,              // the whole body runs on the runtime's workers
};

enum class AnswerKind : uint8_t {
  Null,
  Boolean,
  Integer,
  Number,
  String,
  StringOrNull,
  Object,
  ObjectOrNull,
  Array,
  Value,  // a JSON value whose shape the body builds
  Bytes,  // raw bytes, not JSON
};

struct CommandSpec {
  std::string_view name;
  uint8_t owner = 0;  // the subsystem that owns the body
  RunMode run = RunMode::Now;
  AnswerKind answer = AnswerKind::Null;
  ParamList params;
  BlockingStep blocking = BlockingStep::NotATask;
  std::string_view failure_label;  // with one "{}", when blocking == Labelled
  bool raw_body = false;           // takes raw bytes and headers instead of an object
};

inline constexpr size_t kCommandCount = 269;
inline constexpr size_t kMinCommandNameLength = 7;
inline constexpr size_t kMaxCommandNameLength = 31;

// Any thread; no allocation. The entry whose name equals `name` byte for byte.
const CommandSpec* find_command(std::string_view name) noexcept;

// Every entry, grouped by owner and sorted by name within a group.
std::span<const CommandSpec> all_commands() noexcept;

// The entry's position in `all_commands()`.
size_t command_index(const CommandSpec& spec) noexcept;

// Builders for table rows and for tests.
constexpr Param state_param(std::string_view key, StateKind state) {
  return Param{key, ParamKind::State, state, ArgType::Json, RecordKind::None, false};
}
constexpr Param arg_param(std::string_view key, ArgType type, bool optional = false) {
  return Param{key, ParamKind::Argument, StateKind::ReservedNames, type, RecordKind::None, optional};
}
constexpr Param record_param(std::string_view key, RecordKind record, bool list = false) {
  return Param{key, ParamKind::Argument, StateKind::ReservedNames, list ? ArgType::RecordList : ArgType::Record,
               record, false};
}

}  // namespace tunevane::app
