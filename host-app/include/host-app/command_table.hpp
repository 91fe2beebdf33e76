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

// What a text, list, map or JSON argument stands for, which bounds how much it may
// carry (`arg_limits`). The decoder refuses more than that before the body runs, and so
// before any state is locked: a list of a million entries or a name of ten megabytes
// would otherwise hold the show's locks while the body chews on it, and be stored,
// autosaved and sent to every phone ever after.
enum class Extent : uint8_t {
  None,  // numbers, flags and single records (their fields carry their own)
  // Texts.
  Name,          // a person's, thing's or device's name, a setting key, a choice
  LookupName,    // a name only looked up in the history
  Id,            // an id, a token
  SongText,      // a song's artist, title or disc code
  Path,          // a file or folder path, a URL
  Message,       // a message or reason shown to someone
  Secret,        // a password
  SettingValue,  // a stored setting's value
  Image,         // a picture sent on as base64
  // JSON values, bounded by their whole size.
  CloudBody,
  LyricsWords,
  RenderLook,
  // Lists and maps: how many entries, and what each entry's text is.
  GroupNames,         // the singers of one group song
  GroupIds,
  NameList,           // reserved names, names to resolve
  AccountList,
  IdPage,             // ids a window asks about at once
  SongIdPage,
  VersionGroupPage,
  CatalogSongIds,     // songs picked from the whole catalog
  FileBatch,          // library files moved in one go
  TrackList,          // a deck playlist's files
  MetaPairs,          // artist and title pairs looked up at once
  BlockedSongs,       // a gig's blocked songs
  UploadBatch,        // songs queued for upload in one call
  ManufacturerPrefs,
  Preferences,        // the front end's stored preferences
  LinkedNames,
  PendingRequests,    // requests from phones waiting for a place
};

struct ArgLimits {
  uint32_t items = 0;  // entries of a list or map; 0: not a list
  std::string_view items_what;
  uint32_t bytes = 0;  // of each text (a list's each element; a map's each value), or of a whole JSON value
  std::string_view text_what;
};
// No allocation; any thread.
ArgLimits arg_limits(Extent extent);

// A map's keys are names, whatever its values are.
inline constexpr uint32_t kMaxMapKeyBytes = 512;

struct RecordField {
  std::string_view name;
  ArgType type;  // never Record or RecordList
  bool optional;
  Extent extent = Extent::None;  // for a text field
  // An optional field given as null counts as absent, unless the record says a null
  // there is a mistake of the caller's.
  bool refuses_null = false;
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
  Extent extent = Extent::None;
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

inline constexpr size_t kCommandCount = 278;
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
  return Param{key, ParamKind::State, state, ArgType::Json, RecordKind::None, false, Extent::None};
}
constexpr Param arg_param(std::string_view key, ArgType type, bool optional = false, Extent extent = Extent::None) {
  return Param{key, ParamKind::Argument, StateKind::ReservedNames, type, RecordKind::None, optional, extent};
}
constexpr Param record_param(std::string_view key, RecordKind record, bool list = false,
                             Extent extent = Extent::None) {
  return Param{key, ParamKind::Argument, StateKind::ReservedNames, list ? ArgType::RecordList : ArgType::Record,
               record, false, extent};
}

}  // namespace tunevane::app
