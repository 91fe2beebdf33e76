/*
 * Builds the table of commands while the program compiles and answers questions about it at run
 * time. A row builder such as now or task hands its signature text to parse_signature, which turns
 * the words before the bar into states and those after it into arguments; with_extent adds a size
 * class to arguments that can grow. build_index then sorts the rows' positions by name length for
 * find_command, while arg_limits, record_fields and the name functions translate the enum values
 * that rows carry. Nothing here changes after compilation, so callers can share it without locks.
 */
#include "host-app/command_table.hpp"

#include <algorithm>

namespace tunevane::app {
namespace {

// A row's parameters are written as one signature text: the managed states, then "|", then
// the arguments, separated by spaces. A state is written as its key when that key always
// names one kind, or as the kind's name when its key is "state". An argument is its key,
// then ":type" unless it is a string, then "?" when it may be absent; ":Kind" and ":[Kind]"
// take a record and a list of records. An unknown word stops the build.
struct StateWord {
  std::string_view word;
  std::string_view key;
  StateKind kind;
};
// Several words may give one kind: db, dbState and DbState all ask for StateKind::DbState and
// differ only in the key. The seven words from AudioState on share the key "state", so two of them
// in one row would give two parameters the same key. Rows that need more states name the others by
// their own keys, as "DbState watcherState" does.
constexpr StateWord kStateWords[] = {
    {"activeGig", "activeGig", StateKind::ActiveGigState},
    {"audio", "audio", StateKind::AudioState},
    {"btState", "btState", StateKind::CompletionSettings},
    {"db", "db", StateKind::DbState},
    {"dbState", "dbState", StateKind::DbState},
    {"generation", "generation", StateKind::ShowGeneration},
    {"identify", "identify", StateKind::IdentifyState},
    {"note", "note", StateKind::RecoveryNoteState},
    {"pendingRequests", "pendingRequests", StateKind::PendingRequestsState},
    {"reserved", "reserved", StateKind::ReservedNames},
    {"resumeState", "resumeState", StateKind::ResumeState},
    {"serverState", "serverState", StateKind::LocalServerState},
    {"songFiles", "songFiles", StateKind::SongFilesState},
    {"watcher", "watcher", StateKind::LibraryWatcherState},
    {"watcherState", "watcherState", StateKind::LibraryWatcherState},
    {"AudioState", "state", StateKind::AudioState},
    {"CompletionSettings", "state", StateKind::CompletionSettings},
    {"DbState", "state", StateKind::DbState},
    {"DjHostState", "state", StateKind::DjHostState},
    {"LineShow", "state", StateKind::LineShow},
    {"PreviewState", "state", StateKind::PreviewState},
    {"QbQueueState", "state", StateKind::QbQueueState},
};

// Pairs the text after an argument's colon with its type. String has no word: leaving out the
// colon is the only way to ask for it, and "name:string" would fall through to the record words
// and stop the build.
struct TypeWord {
  std::string_view word;
  ArgType type;
};
// Searched before kRecordWords, so a record spelled like one of these words could not be reached.
// "named-i64s" takes pairs of a text and a number, "pairs" takes pairs of two texts.
constexpr TypeWord kTypeWords[] = {
    {"bool", ArgType::Bool},     {"u8", ArgType::U8},        {"u16", ArgType::U16},
    {"u32", ArgType::U32},       {"u64", ArgType::U64},      {"i64", ArgType::I64},
    {"f32", ArgType::F32},       {"f64", ArgType::F64},      {"strings", ArgType::StringList},
    {"i64s", ArgType::I64List},  {"pairs", ArgType::StringPairList}, {"named-i64s", ArgType::StringI64PairList},
    {"map", ArgType::StringMap}, {"json", ArgType::Json},    {"jsons", ArgType::JsonList},
};

struct RecordWord {
  std::string_view word;
  RecordKind record;
};
// A new record needs an entry here and a case in both record_fields and record_name. With the
// entry alone a row would still build, but record_fields would return no fields and record_name
// the general word "record".
constexpr RecordWord kRecordWords[] = {
    {"Alternation", RecordKind::Alternation},
    {"ShowConfigView", RecordKind::ShowConfigView},
    {"CachedBlockedSong", RecordKind::CachedBlockedSong},
    {"PreShowFrontendState", RecordKind::PreShowFrontendState},
    {"NewItem", RecordKind::NewItem},
    {"DeckTrack", RecordKind::DeckTrack},
};

// Not constexpr: reaching it while the table is built makes the build fail at that row.
inline void bad_signature_word() {}

// What each text, list, map or JSON argument stands for, by its key; "command.key"
// names one command's argument where the same key means more there. Every such
// argument of the table must be listed: a new one without a bound stops the build.
struct ExtentWord {
  std::string_view key;
  Extent extent;
};
// The order of entries matters only between equal words, where the first wins: with_extent looks
// through the whole table for a qualified word before it tries the bare key. Thus name is held to
// Extent::Name, 512 bytes, in add_singer but to Extent::LookupName, 1 MiB, in history_for_singer.
// A bare key applies to each command without an entry of its own, so changing its extent changes
// all those rows at once.
constexpr ExtentWord kExtentWords[] = {
    {"absorbedId", Extent::Id},
    {"accountId", Extent::Id},
    {"accounts", Extent::AccountList},
    {"action", Extent::Name},
    {"active", Extent::Name},
    {"amount", Extent::Name},
    {"artist", Extent::SongText},
    {"backupDir", Extent::Path},
    {"band", Extent::Name},
    {"bandName", Extent::Name},
    {"baseUrl", Extent::Path},
    {"bgImageBase64", Extent::Image},
    {"body", Extent::CloudBody},
    {"currentFrontendPreferences", Extent::Preferences},
    {"curve", Extent::Name},
    {"date", Extent::Name},
    {"dest", Extent::Path},
    {"destDir", Extent::Path},
    {"destPath", Extent::Path},
    {"device", Extent::Name},
    {"dirPath", Extent::Path},
    {"email", Extent::Name},
    {"entries", Extent::BlockedSongs},
    {"extraNames", Extent::GroupNames},
    {"filePath", Extent::Path},
    {"filepath", Extent::Path},
    {"filepaths", Extent::TrackList},
    {"fromArtist", Extent::SongText},
    {"frontendPreferences", Extent::Preferences},
    {"gigId", Extent::Name},
    {"gigLabel", Extent::Name},
    {"id", Extent::Id},
    {"items", Extent::UploadBatch},
    {"jobId", Extent::Id},
    {"key", Extent::Name},
    {"label", Extent::Name},
    {"libraryPath", Extent::Path},
    {"linked", Extent::LinkedNames},
    {"logoImageBase64", Extent::Image},
    {"look", Extent::RenderLook},
    {"manufacturerCode", Extent::SongText},
    {"mode", Extent::Name},
    {"name", Extent::Name},
    {"history_for_singer.name", Extent::LookupName},
    {"stage_name_history_count.name", Extent::LookupName},
    {"archive_stage_name_history.name", Extent::LookupName},
    {"names", Extent::NameList},
    {"newName", Extent::Name},
    {"newRoot", Extent::Path},
    {"oldName", Extent::Name},
    {"oldRequestId", Extent::Id},
    {"pairs", Extent::MetaPairs},
    {"password", Extent::Secret},
    {"path", Extent::Path},
    {"policy", Extent::Name},
    {"preferredIp", Extent::Name},
    {"prefs", Extent::ManufacturerPrefs},
    {"query", Extent::SongText},
    {"reason", Extent::Message},
    {"relPaths", Extent::FileBatch},
    {"requestA", Extent::Id},
    {"requestB", Extent::Id},
    {"requestId", Extent::Id},
    {"requesterName", Extent::Name},
    {"requests", Extent::PendingRequests},
    {"rotationReservationId", Extent::Id},
    {"seed", Extent::Name},
    {"singerId", Extent::Id},
    {"singerIds", Extent::GroupIds},
    {"get_singer_queue.singerIds", Extent::IdPage},
    {"singerName", Extent::Name},
    {"get_singer_history_stats.singerName", Extent::LookupName},
    {"singerNames", Extent::GroupNames},
    {"songArtist", Extent::SongText},
    {"songFilepath", Extent::Path},
    {"songId", Extent::Id},
    {"songIds", Extent::SongIdPage},
    {"remove_songs_from_catalog_cmd.songIds", Extent::CatalogSongIds},
    {"songTitle", Extent::SongText},
    {"ssid", Extent::Name},
    {"startWith", Extent::Path},
    {"survivorId", Extent::Id},
    {"targetName", Extent::Name},
    {"text", Extent::Message},
    {"title", Extent::SongText},
    {"titleA", Extent::SongText},
    {"titleB", Extent::SongText},
    {"titleScreen", Extent::SongText},
    {"toArtist", Extent::SongText},
    {"token", Extent::Id},
    {"url", Extent::Path},
    {"value", Extent::SettingValue},
    {"versionGroupIds", Extent::VersionGroupPage},
    {"what", Extent::Name},
    {"which", Extent::Name},
    {"words", Extent::LyricsWords},
};

// Tells which types can grow with the input and therefore need an extent. Numbers and flags fall
// to the default because their type fixes their size. A single record does too, since its text
// fields carry extents of their own: config:Alternation needs no entry for config, while
// entries:[CachedBlockedSong] needs one to bound the number of records.
constexpr bool is_bounded_type(ArgType type) {
  switch (type) {
    case ArgType::String:
    case ArgType::StringList:
    case ArgType::I64List:
    case ArgType::StringPairList:
    case ArgType::StringI64PairList:
    case ArgType::StringMap:
    case ArgType::Json:
    case ArgType::JsonList:
    case ArgType::RecordList: return true;
    // A new text or list type that is not named above ends up here, and with_extent would then
    // pass its arguments on without asking for an extent.
    default: return false;
  }
}

constexpr bool qualified_key(std::string_view word, std::string_view command, std::string_view key) {
  // The length test has to come first. It proves that word[command.size()] exists and that prefix,
  // dot and suffix cover the word without overlapping: for get_singer_queue and singerIds the
  // length is 16 + 1 + 9 = 26, with the dot at position 16.
  return word.size() == command.size() + 1 + key.size() && word.starts_with(command) &&
         word[command.size()] == '.' && word.ends_with(key);
}

template <typename Match>
constexpr const ExtentWord* find_extent_word(Match match) {
  for (const ExtentWord& w : kExtentWords)
    if (match(w.key)) return &w;
  return nullptr;
}

// The argument's extent: the command's own entry first, then the key's.
constexpr Param with_extent(std::string_view command, Param param) {
  if (!is_bounded_type(param.type)) return param;
  const ExtentWord* found =
      find_extent_word([&](std::string_view word) { return qualified_key(word, command, param.key); });
  // Only needed when the command has no entry of its own. remove_songs_from_catalog_cmd has
  // already found its qualified songIds and takes CatalogSongIds, up to 1000000 songs;
  // merge_near_duplicate_cmd finds SongIdPage here, up to 10000.
  if (found == nullptr) found = find_extent_word([&](std::string_view word) { return word == param.key; });
  if (found == nullptr)
    bad_signature_word();
  else
    param.extent = found->extent;
  return param;
}

// A state takes no colon, optional mark or extent. The whole word has to equal an entry, so
// "dbState?" stops the build.
constexpr Param state_word(std::string_view word) {
  for (const StateWord& w : kStateWords)
    if (w.word == word) return state_param(w.key, w.kind);
  bad_signature_word();
  return {};
}

// Receives record names with their brackets already cut off, and also any type text that no entry
// of kTypeWords matched, so a misspelt type such as "u46" is caught here.
constexpr RecordKind record_word(std::string_view word) {
  for (const RecordWord& w : kRecordWords)
    if (w.word == word) return w.record;
  bad_signature_word();
  return RecordKind::None;
}

// Reads one argument word from its end inwards: the optional mark, then the colon, then the type.
// "forceDuplicate:bool?" loses its mark, is cut at position 14 and becomes the optional Bool
// argument forceDuplicate; "bandName?" has no colon and becomes an optional string.
constexpr Param argument_word(std::string_view word) {
  const bool optional = word.ends_with('?');
  if (optional) word.remove_suffix(1);
  const size_t colon = word.find(':');
  // Without a colon, substr gets npos as its length and yields the whole word, so the key is right
  // in both forms.
  const std::string_view key = word.substr(0, colon);
  if (colon == std::string_view::npos) return arg_param(key, ArgType::String, optional);
  const std::string_view type = word.substr(colon + 1);
  // Dropping the first and last character turns "[NewItem]" into "NewItem" for the lookup. The
  // true passed on marks a list, for which with_extent then demands an extent.
  if (type.starts_with('[') && type.ends_with(']')) {
    // Records and lists of records cannot be optional. The mark has been cut off by now and the
    // calls to record_param do not pass it on, so without this stop "items:[NewItem]?" would
    // silently become a required argument.
    if (optional) bad_signature_word();
    return record_param(key, record_word(type.substr(1, type.size() - 2)), true);
  }
  for (const TypeWord& w : kTypeWords)
    if (w.word == type) return arg_param(key, w.type, optional);
  if (optional) bad_signature_word();
  return record_param(key, record_word(type));
}

// Splits the signature at spaces and sends each word to state_word or argument_word, depending on
// whether the bar has been seen. "dbState | key value" gives the state dbState, then the strings
// key with Extent::Name and value with Extent::SettingValue. The command's name is needed only for
// with_extent. An empty signature gives no parameters.
constexpr ParamList parse_signature(std::string_view command, std::string_view signature) {
  ParamList params;
  bool arguments = false;
  while (!signature.empty()) {
    const size_t end = std::min(signature.find(' '), signature.size());
    const std::string_view word = signature.substr(0, end);
    // Skips the word and the space after it. The last word has no space: for "DbState" end is 7
    // and end + 1 is 8, more than the text holds, and remove_prefix requires a count within the
    // size.
    signature.remove_prefix(std::min(end + 1, signature.size()));
    // Two spaces in a row give an empty word, which is harmless. A missing space is not: where a
    // long signature is split into several literals, the joint needs one, or two words fuse and
    // "songArtistforceDuplicate:bool?" is read as a single flag.
    if (word.empty()) continue;
    // The bar counts only as a word of its own. A state written after it is read as a string
    // argument, so "dbState" there stops the build for want of an extent.
    if (word == "|") {
      arguments = true;
      continue;
    }
    // A parameter that push refuses stops the build instead of being lost from the row without
    // notice.
    if (!params.push(arguments ? with_extent(command, argument_word(word)) : state_word(word))) bad_signature_word();
  }
  return params;
}

// Row builders, one per way a command runs.
constexpr CommandSpec now(std::string_view name, uint8_t owner, AnswerKind answer, std::string_view signature) {
  // NotATask and the empty label go together with RunMode::Now. That mode also decides the
  // registration: CommandBodies::set_now accepts rows made here, while set_task and set_blocking
  // refuse them. The last value says that the body is an object, which raw turns over.
  return {name, owner, RunMode::Now, answer, parse_signature(name, signature), BlockingStep::NotATask, "", false};
}
// Takes raw bytes and headers instead of an object.
constexpr CommandSpec raw(std::string_view name, uint8_t owner, AnswerKind answer, std::string_view signature) {
  // Starts from a Now row, so a raw command is registered through set_now like the others of that
  // mode. The signature is still parsed for its states; dj_aux_push, the one row built this way,
  // lists no arguments.
  CommandSpec spec = now(name, owner, answer, signature);
  spec.raw_body = true;
  return spec;
}
// The other task builders go through here and then change the blocking field alone. RunMode::Task
// is what lets CommandBodies::set_task and set_blocking accept the command. The {} in a label
// keeps the place for the failure's description.
constexpr CommandSpec task(std::string_view name, uint8_t owner, AnswerKind answer, std::string_view signature,
                           std::string_view failure_label) {
  return {name, owner, RunMode::Task, answer, parse_signature(name, signature), BlockingStep::Labelled,
          failure_label, false};
}
// A failed blocking step answers its description alone.
constexpr CommandSpec task_plain(std::string_view name, uint8_t owner, AnswerKind answer, std::string_view signature) {
  CommandSpec spec = task(name, owner, answer, signature, "");
  // Has to replace the Labelled that task has set, because the label passed above is empty and has
  // no place for the description.
  spec.blocking = BlockingStep::DescriptionAlone;
  return spec;
}
// The whole body runs on the runtime's workers.
constexpr CommandSpec worker_task(std::string_view name, uint8_t owner, AnswerKind answer, std::string_view signature) {
  CommandSpec spec = task(name, owner, answer, signature, "");
  spec.blocking = BlockingStep::None;
  return spec;
}

using enum AnswerKind;

// Every command of the program. Rows are grouped by the subsystem that owns the body and
// sorted by name within a group. States come first in a row's parameters; their keys
// only name them in error texts.
constexpr std::array<CommandSpec, kCommandCount> kCommands = {{
// clang-format off
    // Subsystem 1
    now("broadcast_tip_thank_you_cmd", 1, Null, "serverState | singerName amount"),
    task("get_app_setting", 1, StringOrNull, "dbState | key", "Settings task failed: {}"),
    now("get_line_view", 1, Object, "LineShow songFiles dbState watcherState"),
    now("get_lyrics_window_visible", 1, Boolean, ""),
    now("get_persisted_pending_requests", 1, Array, "pendingRequests"),
    now("get_rotation_window_visible", 1, Boolean, ""),
    now("get_show_analytics", 1, Object, "LineShow songFiles dbState watcherState"),
    now("get_singers", 1, Array, "LineShow"),
    now("open_external", 1, Null, "| url"),
    task("set_app_setting", 1, Null, "dbState | key value", "Settings task failed: {}"),
    now("set_lyrics_window_visible", 1, Null, "| visible:bool"),
    now("toggle_lyrics_window", 1, Boolean, ""),
    now("toggle_rotation_window", 1, Boolean, ""),
    now("toggle_window_fullscreen", 1, Boolean, "| label"),
    // Subsystem 3
    now("get_library_path_cmd", 3, StringOrNull, "dbState watcherState"),
    now("get_library_watcher_status", 3, Object, "watcherState"),
    now("get_manufacturer_prefs_cmd", 3, Array, "dbState"),
    task("get_request_song", 3, ObjectOrNull,
        "LineShow songFiles watcherState dbState | requestId", "Catalog task failed: {}"),
    task("get_song_count_cmd", 3, Integer, "DbState", "Catalog task failed: {}"),
    now("get_song_info_batch", 3, Object, "songFiles | songIds:strings"),
    task("get_songs_batch_for_sync", 3, Array, "DbState | limit:i64 offset:i64", "Catalog task failed: {}"),
    task("scan_library_cmd", 3, Object, "DbState watcherState | libraryPath", "Scan task failed: {}"),
    task("search_songs_cmd", 3, Object, "DbState | query page:i64 pageSize:i64", "Catalog task failed: {}"),
    now("start_library_watcher", 3, Null, "watcherState dbState | libraryPath"),
    now("stop_library_watcher", 3, Null, "watcherState"),
    // Subsystem 5
    now("add_group_song_request", 5, String,
        "LineShow serverState songFiles watcherState dbState | singerIds:strings songFilepath songTitle songArtist "
        "forceDuplicate:bool?"),
    now("add_group_song_request_by_names", 5, String,
        "LineShow serverState songFiles watcherState dbState | singerNames:strings songFilepath songTitle "
        "songArtist bandName? forceDuplicate:bool? requesterName? rotationReservationId?"),
    now("add_late_arrival_song_request", 5, String,
        "LineShow serverState songFiles watcherState dbState | singerName songFilepath songTitle songArtist"),
    now("add_singer", 5, String, "LineShow serverState dbState | name"),
    now("add_song_request", 5, String,
        "LineShow serverState songFiles watcherState dbState | singerName songFilepath songTitle songArtist "
        "requesterName? forceDuplicate:bool? rotationReservationId?"),
    now("approve_claim", 5, Null, "LineShow serverState | accountId targetName"),
    now("ban_singer", 5, Array, "LineShow serverState | name"),
    now("clear_no_show_flag", 5, Null, "LineShow | singerId"),
    now("delete_request", 5, String, "LineShow serverState | requestId"),
    now("delete_singer", 5, String, "LineShow serverState | singerId"),
    now("deny_claim", 5, Null, "serverState | accountId targetName"),
    now("dismiss_departure_alert", 5, Null, "LineShow | singerId"),
    now("get_alternation", 5, Object, "LineShow"),
    now("get_guest_tax", 5, Integer, "LineShow"),
    now("get_join_policy", 5, String, "LineShow"),
    now("get_next_up", 5, ObjectOrNull, "LineShow"),
    now("get_singer_history", 5, Array, "LineShow songFiles | singerId"),
    now("get_singer_queue", 5, Array, "LineShow songFiles | singerIds:strings"),
    task("get_song_pref", 5, ObjectOrNull, "dbState | singerName artist title", "Prefs task failed: {}"),
    now("get_taken_songs", 5, Value, "LineShow songFiles"),
    now("list_banned_singers", 5, Array, "LineShow"),
    now("mark_no_show", 5, String, "LineShow serverState | singerId"),
    now("merge_singers", 5, Null, "LineShow serverState | survivorId absorbedId"),
    now("move_singer", 5, Null, "LineShow serverState | singerId toSlot:u64"),
    now("notify_forced_rename", 5, Null, "serverState | oldName newName reason"),
    now("pause_singer", 5, Null, "LineShow serverState | singerName"),
    now("release_incoming_request", 5, Null, "LineShow serverState pendingRequests | token"),
    now("rename_singer", 5, Null, "LineShow serverState | singerId newName"),
    now("replace_request_song", 5, String,
        "LineShow serverState songFiles watcherState dbState | oldRequestId songFilepath songTitle songArtist "
        "forceDuplicate:bool?"),
    now("requeue_request", 5, String, "LineShow songFiles serverState | singerId songId"),
    now("resolve_pending_request_names", 5, Value, "LineShow | token names:strings"),
    task("save_song_pref", 5, Null, "dbState | singerName artist title pitch:f32 tempo:f32", "Prefs task failed: {}"),
    now("set_alternation", 5, Object, "LineShow | config:Alternation"),
    now("set_always_hidden_avatars", 5, Null, "LineShow serverState | accounts:strings"),
    now("set_auto_remove_empty", 5, Boolean, "LineShow serverState | enabled:bool"),
    now("set_avatar_hidden", 5, Null, "LineShow serverState | accountId hidden:bool"),
    now("set_current_song_extras", 5, Null, "LineShow serverState | extraNames:strings"),
    now("set_duplicate_policy", 5, Null, "LineShow | mode minutes:u32?"),
    now("set_guest_tax", 5, Integer, "LineShow | percent:u8"),
    now("set_join_policy", 5, String, "LineShow | policy"),
    now("set_reserved_names", 5, Null, "reserved | names:strings active linked:map?"),
    now("swap_queue_entries", 5, Null, "LineShow serverState | requestA requestB singerId?"),
    now("sync_pending_requests", 5, Null, "LineShow pendingRequests | requests:jsons"),
    now("unban_singer", 5, Array, "LineShow serverState | name"),
    now("unpause_singer", 5, Null, "LineShow serverState | singerName"),
    // Subsystem 6
    now("audio_get_cdg_frame", 6, String, "AudioState"),
    now("audio_get_info", 6, Object, "AudioState"),
    now("audio_list_output_devices", 6, Value, ""),
    now("audio_describe_output_devices", 6, Array, ""),
    now("audio_pause", 6, Null, "AudioState"),
    now("audio_play_file", 6, Null, "AudioState | filePath"),
    now("audio_resume", 6, Null, "AudioState"),
    now("audio_seek", 6, Null, "AudioState | position:f64"),
    now("audio_set_auto_advance", 6, Null, "AudioState | enabled:bool"),
    now("audio_set_output_device", 6, Null, "AudioState | device?"),
    now("audio_set_pitch", 6, Null, "AudioState | semitones:f32"),
    now("audio_set_tempo", 6, Null, "AudioState | tempo:f32"),
    now("audio_set_vocals2_volume", 6, Null, "AudioState | volume:f32"),
    now("audio_set_vocals_volume", 6, Null, "AudioState | volume:f32"),
    now("audio_set_volume", 6, Null, "AudioState | volume:f32"),
    now("audio_stop", 6, Null, "AudioState btState"),
    now("get_auto_advance_delay", 6, Number, "CompletionSettings"),
    now("get_completion_mode", 6, String, "CompletionSettings"),
    now("get_crossfade_secs", 6, Number, "CompletionSettings"),
    now("preview_show_window", 6, Boolean, "PreviewState"),
    task("preview_start", 6, Boolean,
        "PreviewState watcherState db | filePath pitch:f32", "Preview settings task failed: {}"),
    now("preview_status", 6, Object, "PreviewState"),
    now("preview_stop", 6, Null, "PreviewState"),
    now("set_auto_advance_delay", 6, Null, "CompletionSettings | delaySecs:f64"),
    now("set_completion_mode", 6, Null, "CompletionSettings | mode"),
    now("set_crossfade_secs", 6, Null, "CompletionSettings | secs:f64"),
    // Subsystem 8
    now("archive_stage_name_history", 8, Integer, "dbState | name"),
    now("broadcast_song_completed", 8, Null,
        "LineShow serverState | singerNames:strings artist title applause:u32? wasBand:bool?"),
    now("cache_gig_blocklist", 8, Null, "LineShow serverState dbState activeGig | entries:[CachedBlockedSong]"),
    now("complete_current", 8, String, "LineShow serverState songFiles"),
    now("dismiss_resumable_turn", 8, Null, "resumeState"),
    now("export_history_csv", 8, String, "dbState | destPath"),
    now("export_history_openkj", 8, String, "dbState | destPath"),
    task("export_show_report_csv", 8, String, "dbState | destPath date? gigId? gigLabel?", "Catalog task failed: {}"),
    task("export_show_report_html", 8, String, "dbState | destPath date? gigId? gigLabel?", "Catalog task failed: {}"),
    now("get_active_gig", 8, ObjectOrNull, "activeGig"),
    now("get_analytics", 8, Object, "dbState"),
    now("get_gig_blocklist", 8, Array, "dbState activeGig"),
    now("get_gig_blocklist_cache", 8, Array, "dbState activeGig"),
    now("get_history_detail", 8, Object, "dbState | date?"),
    now("get_past_singers", 8, Array, "dbState"),
    now("get_resumable_turn", 8, ObjectOrNull, "resumeState"),
    now("get_show_config", 8, Object, "LineShow"),
    now("get_singer_history_stats", 8, Array, "dbState | singerName"),
    now("history_for_singer", 8, Array, "dbState | name"),
    now("import_history_file", 8, Object, "dbState | filePath"),
    now("import_history_folder", 8, Object, "dbState | dirPath"),
    task("list_history_gigs_cmd", 8, Array, "dbState", "Catalog task failed: {}"),
    now("play_request_now", 8, Object,
        "LineShow serverState audio songFiles watcherState dbState btState resumeState | requestId"),
    now("remove_blocked_song", 8, Array, "LineShow serverState dbState activeGig | artist title"),
    now("replace_local_blocked_song_ids", 8, Null, "serverState | songIds:i64s"),
    now("reset_applause", 8, Null, "serverState"),
    now("reset_session", 8, Null,
        "LineShow songFiles pendingRequests resumeState serverState audio dbState generation"),
    now("resolve_song_ids_by_meta", 8, Array, "dbState | pairs:pairs"),
    now("resolve_songs_by_meta", 8, Value, "dbState | pairs:pairs"),
    now("resume_turn", 8, Object, "LineShow serverState audio songFiles watcherState dbState btState resumeState"),
    task("run_preshow_check", 8, Array,
        "LineShow serverState dbState watcherState | frontend:PreShowFrontendState", "Pre-show check task failed: {}"),
    now("set_active_gig", 8, Null, "LineShow serverState dbState activeGig | gigId? gigLabel?"),
    now("set_show_applause", 8, Boolean, "LineShow serverState | showApplause:bool"),
    now("set_show_config", 8, Null, "LineShow serverState | config:ShowConfigView"),
    now("stage_name_history_count", 8, Integer, "dbState | name"),
    now("start_playing", 8, Object, "LineShow serverState audio songFiles watcherState dbState btState resumeState"),
    now("take_session_recovery_note", 8, StringOrNull, "note"),
    // Subsystem 10
    now("connect_cloud_server", 10, Null, "serverState dbState | baseUrl token gigId?"),
    now("disconnect_cloud_server", 10, Null, "serverState"),
    now("get_connected_singers", 10, Integer, "serverState"),
    now("get_remote_pairing_info", 10, Object, "serverState"),
    now("get_server_info", 10, Object, "serverState"),
    task_plain("hotspot_control", 10, Object, "| action preferredIp? ssid? password?"),
    now("list_network_interfaces", 10, Array, ""),
    now("regenerate_remote_token", 10, Object, "serverState dbState"),
    now("reject_singer_request", 10, Null, "serverState | singerName reason"),
    now("resend_show_state", 10, Null, "serverState LineShow | accepting:bool"),
    now("send_direct_message_cmd", 10, Null, "serverState | singerName text allowReply:bool?"),
    now("start_local_server", 10, Object, "serverState dbState | port:u16 preferredIp? forceKiosk:bool?"),
    now("stop_local_server", 10, Null, "serverState"),
    now("toggle_requests_accepting", 10, Null, "serverState | accepting:bool"),
    // Subsystem 12
    now("dj_autofade", 12, Null, "DjHostState | fadeSecs:f64"),
    raw("dj_aux_push", 12, Null, "DjHostState"),
    now("dj_get_restored_deck_paths", 12, Array, "DjHostState"),
    now("dj_get_snapshot", 12, Object, "DjHostState"),
    now("dj_list_output_devices", 12, Value, ""),
    now("dj_nudge", 12, Null, "DjHostState | deck:u8 offset:f32 active:bool"),
    now("dj_pause", 12, Null, "DjHostState | deck:u8"),
    now("dj_play", 12, Null, "DjHostState audio | deck:u8"),
    now("dj_release_if_idle", 12, Boolean, "DjHostState"),
    now("dj_seek", 12, Null, "DjHostState | deck:u8 positionSecs:f64"),
    now("dj_set_crossfader", 12, Null, "DjHostState | value:f32"),
    now("dj_set_crossfader_curve", 12, Null, "DjHostState | curve"),
    now("dj_set_cue_blend", 12, Null, "DjHostState | value:f32"),
    now("dj_set_cue_enabled", 12, Null, "DjHostState | deck:u8 on:bool"),
    now("dj_set_eq", 12, Null, "DjHostState | deck:u8 band gainDb:f32"),
    now("dj_set_eq_kill", 12, Null, "DjHostState | deck:u8 band on:bool"),
    now("dj_set_fader", 12, Null, "DjHostState | deck:u8 gain:f32"),
    now("dj_set_fx", 12, Null,
        "DjHostState | deck:u8 filter:f32 filterOn:bool filterWet:f32 delayWet:f32 delayBeats:f32 delayFeedback:f32 "
        "delayOn:bool reverbWet:f32 reverbSize:f32 reverbOn:bool flangerWet:f32 flangerDepth:f32 flangerOn:bool"),
    now("dj_set_keylock", 12, Null, "DjHostState | deck:u8 on:bool"),
    now("dj_set_master_gain", 12, Null, "DjHostState | gain:f32"),
    now("dj_set_master_transform", 12, Null, "DjHostState | rate:f32 pitch:f32"),
    now("dj_set_rate", 12, Null, "DjHostState | deck:u8 rate:f32"),
    now("dj_stop", 12, Null, "DjHostState"),
    now("dj_sync", 12, Object, "DjHostState | deck:u8"),
    now("dj_unload", 12, Null, "DjHostState | deck:u8"),
    // Subsystem 13
    task("dj_add_deck_track", 13, Null, "| deck:u8 track:DeckTrack position:u64?", "Deck playlist task failed: {}"),
    task("dj_analyze_batch", 13, Integer, "DjHostState | filepaths:strings", "Batch analysis failed: {}"),
    task("dj_analyze_file", 13, Object, "DjHostState | filepath", "Track analysis failed: {}"),
    task("dj_analyze_track", 13, Null, "DjHostState | deck:u8", "Beatgrid analysis task failed: {}"),
    task("dj_clear_cue", 13, String, "DjHostState | deck:u8 slot:u8", "DJ cue task failed: {}"),
    task("dj_clear_manual_grid", 13, Null, "DjHostState | deck:u8", "DJ grid task failed: {}"),
    task("dj_delete_saved_playlist", 13, Null, "| playlistId:i64", "Saved playlist task failed: {}"),
    task("dj_get_cue_device", 13, StringOrNull, "", "DJ settings task failed: {}"),
    task("dj_get_cues", 13, Array, "| filepath", "DJ cues task failed: {}"),
    task("dj_get_deck_playlist", 13, Array, "| deck:u8", "Deck playlist task failed: {}"),
    task("dj_get_output_device", 13, StringOrNull, "", "DJ settings task failed: {}"),
    task("dj_get_saved_playlist", 13, Array, "| playlistId:i64", "Saved playlist task failed: {}"),
    task("dj_get_waveform", 13, Object, "DjHostState | filepath", "DJ waveform task failed: {}"),
    task("dj_jump_cue", 13, Null, "DjHostState | deck:u8 slot:u8", "DJ cue task failed: {}"),
    task("dj_list_saved_playlists", 13, Array, "", "Saved playlist task failed: {}"),
    task("dj_load_saved_playlist", 13, Null, "| deck:u8 playlistId:i64", "Saved playlist task failed: {}"),
    task("dj_load_track", 13, Object, "DjHostState | deck:u8 filepath", "DJ load task failed: {}"),
    task("dj_move_deck_track", 13, Null, "| deck:u8 from:u64 to:u64", "Deck playlist task failed: {}"),
    task("dj_read_audio_file", 13, Bytes, "| path", "read task failed: {}"),
    task("dj_remove_deck_track", 13, Null, "| deck:u8 index:u64", "Deck playlist task failed: {}"),
    task("dj_remove_deck_tracks_by_path", 13, Integer, "| deck:u8 filepaths:strings", "Deck playlist task failed: {}"),
    task("dj_save_playlist_as", 13, Integer, "| deck:u8 name", "Saved playlist task failed: {}"),
    task("dj_set_break_playlist", 13, Integer, "| filepaths:strings", "Deck playlist task failed: {}"),
    task("dj_set_cue", 13, Object, "DjHostState | deck:u8 slot:u8", "DJ cue task failed: {}"),
    task("dj_set_cue_device", 13, Null, "DjHostState | device?", "DJ device task failed: {}"),
    task("dj_set_output_device", 13, Null, "DjHostState | device?", "DJ device task failed: {}"),
    task("dj_shuffle_deck_playlist", 13, Null, "| deck:u8", "Deck playlist task failed: {}"),
    task("dj_start", 13, Null, "DjHostState", "DJ start task failed: {}"),
    task("dj_tap_beatgrid", 13, Object, "DjHostState | deck:u8", "DJ tap task failed: {}"),
    // Subsystem 14
    now("automix_can_undo", 14, Boolean, "DjHostState"),
    now("automix_get_status", 14, Object, "DjHostState"),
    now("automix_panic", 14, Null, "DjHostState"),
    task("automix_plan", 14, Object,
        "DjHostState | startWith? seed? allowSameArtist:bool?", "Automix plan task failed: {}"),
    task("automix_resume", 14, Object, "DjHostState | startWith?", "Automix resume task failed: {}"),
    task("automix_set_next", 14, Null, "DjHostState | filepath", "Automix set-next task failed: {}"),
    now("automix_skip_next", 14, Null, "DjHostState"),
    task("automix_start", 14, Object, "DjHostState | startWith? replan:bool?", "Automix start task failed: {}"),
    now("automix_stop", 14, Null, "DjHostState"),
    task("automix_undo_plan", 14, Null, "DjHostState", "Automix undo task failed: {}"),
    task("flowgap_play", 14, String, "DjHostState", "Break play task failed: {}"),
    task("flowgap_skip", 14, String, "DjHostState", "Break skip task failed: {}"),
    now("flowgap_stop", 14, String, "DjHostState"),
    task("list_break_track_dir_cmd", 14, Object, "dbState | libraryPath dirPath", "Break folder listing task failed: {}"),
    task("search_break_track_library_cmd", 14, Array,
        "dbState | libraryPath query", "Break library search task failed: {}"),
    // Subsystem 15
    task("audit_library_cmd", 15, Array, "DbState watcherState", "Audit task failed: {}"),
    task("cleanup_loose_files_cmd", 15, Object, "DbState watcherState | dryRun:bool", "Cleanup task failed: {}"),
    task("get_missing_files_cmd", 15, Array, "DbState watcherState", "Catalog task failed: {}"),
    task("get_unparsed_songs_cmd", 15, Array, "DbState", "Catalog task failed: {}"),
    task("quarantine_files_cmd", 15, Object,
        "DbState watcherState | relPaths:strings reason", "Quarantine task failed: {}"),
    task("quarantine_song_cmd", 15, String, "DbState watcherState songFiles | songId:i64", "Catalog task failed: {}"),
    task("relink_library_root", 15, Object, "watcherState dbState | newRoot", "Relink probe failed: {}"),
    task("remove_songs_from_catalog_cmd", 15, Integer, "DbState | songIds:i64s", "Catalog task failed: {}"),
    task("rename_song_file_cmd", 15, String, "DbState watcherState | songId:i64", "Catalog task failed: {}"),
    task("rename_song_file_to_cmd", 15, String,
        "DbState watcherState songFiles | songId:i64 newName", "Catalog task failed: {}"),
    task("suggest_song_metadata_cmd", 15, Object, "DbState | songId:i64", "Catalog task failed: {}"),
    task("update_song_metadata_cmd", 15, Null,
        "DbState | songId:i64 artist title manufacturerCode", "Catalog task failed: {}"),
    // Subsystem 16
    task("clear_song_library_cmd", 16, Object, "DbState watcherState", "Catalog task failed: {}"),
    task("dismiss_near_duplicate_cmd", 16, Null, "DbState | artist titleA titleB", "Catalog task failed: {}"),
    task("export_songbook_cmd", 16, Integer, "DbState | path", "Catalog task failed: {}"),
    task("get_artist_variants_cmd", 16, Object, "DbState", "Catalog task failed: {}"),
    task("get_duplicate_groups_cmd", 16, Array, "DbState", "Catalog task failed: {}"),
    task("get_exact_duplicates_cmd", 16, Object, "DbState", "Catalog task failed: {}"),
    task("get_library_stats_cmd", 16, Object, "DbState", "Catalog task failed: {}"),
    task("get_near_duplicates_cmd", 16, Object, "DbState", "Catalog task failed: {}"),
    task("get_redundant_extra_paths_cmd", 16, Value, "DbState", "Catalog task failed: {}"),
    task("get_song_versions_cmd", 16, Array, "DbState | versionGroupId:i64", "Catalog task failed: {}"),
    task("get_version_counts_cmd", 16, Object, "DbState | versionGroupIds:i64s", "Catalog task failed: {}"),
    task("get_versions_for_song_cmd", 16, Array, "DbState | songId:i64", "Catalog task failed: {}"),
    task("get_versions_for_title_cmd", 16, Array, "DbState | artist title", "Catalog task failed: {}"),
    task("merge_near_duplicate_cmd", 16, Object,
        "DbState watcherState | songIds:i64s artist title renameFiles:bool?", "Catalog task failed: {}"),
    task("override_song_version_cmd", 16, Null,
        "DbState watcherState songFiles | songId:i64", "Catalog task failed: {}"),
    task("rename_artist_cmd", 16, Object,
        "DbState watcherState | fromArtist toArtist renameFiles:bool?", "Catalog task failed: {}"),
    task("set_manufacturer_prefs_cmd", 16, Null, "DbState | prefs:named-i64s", "Prefs task failed: {}"),
    task("set_version_default_cmd", 16, Null, "DbState | songId:i64", "Catalog task failed: {}"),
    // Subsystem 17
    worker_task("qb_cloud_account", 17, Value, "db"),
    worker_task("qb_cloud_call", 17, Value, "db | path body:json?"),
    worker_task("qb_cloud_cancel", 17, Value, "db | jobId"),
    task_plain("qb_cloud_download", 17, String, "db watcher | jobId dest?"),
    worker_task("qb_cloud_job", 17, Value, "db | jobId"),
    worker_task("qb_cloud_login", 17, String, "| email password register:bool?"),
    task_plain("qb_cloud_save", 17, String, "db | jobId what dest"),
    worker_task("qb_cloud_stem", 17, Object, "db | jobId which"),
    worker_task("qb_cloud_tracks", 17, Value, "db"),
    task_plain("qb_cloud_upload", 17, Value,
        "db | filePath artist? title? harmony:bool? hq:bool? onlineLyrics:bool? titleScreen?"),
    worker_task("qb_local_state", 17, Value, "db watcher"),
    task_plain("qb_pending_add_to_library", 17, String, "db watcher | jobId"),
    worker_task("qb_pending_discard", 17, Null, "db watcher | jobId"),
    worker_task("qb_pending_path", 17, String, "db watcher | jobId"),
    worker_task("qb_preview_main", 17, Null, "db watcher audio | jobId"),
    now("qb_queue_add", 17, Object, "QbQueueState | items:[NewItem]"),
    now("qb_queue_list", 17, Object, "QbQueueState"),
    now("qb_queue_remove", 17, Object, "QbQueueState | id"),
    worker_task("qb_review_get", 17, Value, "db | jobId"),
    worker_task("qb_review_render", 17, Value,
        "db | jobId artist title words:json? look:json? renderVideo:bool? bgImageBase64? logoImageBase64?"),
    worker_task("qb_set_track_meta", 17, Value, "db watcher | jobId artist title"),
    worker_task("qb_track_meta", 17, Value, "db"),
    // Subsystem 18
    task("identify_results", 18, Array, "db", "Identify task failed: {}"),
    task("identify_track_retry", 18, Integer, "identify watcher db | filepath", "Identify task failed: {}"),
    now("identify_tracks_cancel", 18, Null, "identify"),
    task("identify_tracks_start", 18, Integer, "identify watcher db", "Identify task failed: {}"),
    // Subsystem 19
    task("backup_data", 19, String, "dbState | destDir frontendPreferences:map", "Backup task failed: {}"),
    task("inspect_backup_cmd", 19, Object, "| backupDir", "Inspect task failed: {}"),
    task("last_restore_snapshot_cmd", 19, ObjectOrNull, "dbState", "Inspect task failed: {}"),
    task("list_backups_cmd", 19, Array, "| destDir", "Inspect task failed: {}"),
    task("restore_backup_cmd", 19, Object,
        "dbState watcherState | backupDir expectedCreatedAt:i64 currentFrontendPreferences:map",
        "Restore task failed: {}"),
    task("run_automatic_backup", 19, Object,
        "dbState | destDir intervalHours:u32 retention:u64 frontendPreferences:map",
        "Automatic backup task failed: {}"),
// clang-format on

}};

// In a field row the third value tells whether the field may be left out, the fourth is its
// extent, and a fifth, where given, refuses null. Both fields here are required, and as a number
// and a flag they need no extent. Field names follow no common style, new_per_returning here but
// selectedGig in kPreShowFrontendStateFields, so a spelling must be kept as its record has it.
constexpr RecordField kAlternationFields[] = {
    {"ratio", ArgType::U8, false},
    {"new_per_returning", ArgType::Bool, false},
};
// In the order of the record's array form; the last two may be left out.
constexpr RecordField kShowConfigViewFields[] = {
    {"on_deck_message", ArgType::String, false, Extent::Message},
    {"tip_venmo", ArgType::String, false, Extent::Name},
    {"tip_paypal", ArgType::String, false, Extent::Name},
    {"tip_cashapp", ArgType::String, false, Extent::Name},
    {"tip_custom_url", ArgType::String, false, Extent::Path},
    {"tip_custom_label", ArgType::String, false, Extent::Name},
    {"kj_name", ArgType::String, true, Extent::Name},
    {"max_singers", ArgType::U8, true},
};
// cache_gig_blocklist takes a list of these, and two limits work together: BlockedSongs bounds the
// number of records at 10000, and SongText holds each artist and title to 1024 bytes.
constexpr RecordField kCachedBlockedSongFields[] = {
    {"id", ArgType::I64, false},
    {"artist", ArgType::String, false, Extent::SongText},
    {"title", ArgType::String, false, Extent::SongText},
};
// The three flags are required and the four texts may be left out. run_preshow_check takes one
// such record, so the limits of its texts come from these rows and not from kExtentWords.
constexpr RecordField kPreShowFrontendStateFields[] = {
    {"selectedGig", ArgType::String, true, Extent::Name},
    {"acceptingRequests", ArgType::Bool, false},
    {"rotationWindowOpen", ArgType::Bool, false},
    {"lyricsWindowOpen", ArgType::Bool, false},
    {"updateAvailable", ArgType::String, true, Extent::Name},
    {"updateCheckError", ArgType::String, true, Extent::Message},
    {"savedKaraokeDevice", ArgType::String, true, Extent::Name},
};
// Only `path` is required: an absent text is empty and an absent flag false. A null is
// refused: the queue takes nothing from a call it cannot read whole.
constexpr RecordField kNewItemFields[] = {
    {"path", ArgType::String, false, Extent::Path, true},
    {"artist", ArgType::String, true, Extent::SongText, true},
    {"title", ArgType::String, true, Extent::SongText, true},
    {"harmony", ArgType::Bool, true, Extent::None, true},
    {"hq", ArgType::Bool, true, Extent::None, true},
    {"online_lyrics", ArgType::Bool, true, Extent::None, true},
    {"title_screen", ArgType::String, true, Extent::SongText, true},
};
constexpr RecordField kDeckTrackFields[] = {
    {"filepath", ArgType::String, false, Extent::Path},
    {"artist", ArgType::String, false, Extent::SongText},
    {"title", ArgType::String, false, Extent::SongText},
    {"format", ArgType::String, false, Extent::Name},
};

// The lookup index: entry positions sorted by (length, name), and for every length the
// range of positions with that length, so a name is compared only with names as long.
struct LookupIndex {
  // Positions in kCommands rather than copies of rows, so the table keeps its grouping by
  // subsystem and command_index does not depend on the sort. uint16_t suffices while kCommandCount
  // is at most 65535.
  std::array<uint16_t, kCommandCount> order{};
  // Lengths from 0 to kMaxCommandNameLength need one entry each, and one more lets first[len + 1]
  // exist for the longest. A length that no name has gives two equal bounds, an empty range.
  std::array<uint16_t, kMaxCommandNameLength + 2> first{};  // first[len] .. first[len + 1]
};

// Length decides before spelling: dj_play with 7 characters comes before dj_pause with 8, although
// the alphabet puts them the other way round. find_command relies on this order twice, for the
// ranges by length and for the binary search within a range.
constexpr bool shorter_or_before(const CommandSpec& a, const CommandSpec& b) {
  if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
  return a.name < b.name;
}

// Sorts the positions, then cuts them into ranges; the second step is right only on sorted
// positions. With three names of lengths 7, 7 and 8, first[7] is 0, first[8] is 2 and first[9] is
// 3, so length 7 covers positions 0 and 1.
constexpr LookupIndex build_index() {
  LookupIndex index;
  for (size_t i = 0; i < kCommandCount; ++i) index.order[i] = static_cast<uint16_t>(i);
  // The comparison reads names through the positions and leaves kCommands as it is. Names have to
  // be unique: two rows with the same name would lie side by side here, and find_command would
  // return only one of them.
  std::sort(index.order.begin(), index.order.end(),
            [](uint16_t a, uint16_t b) { return shorter_or_before(kCommands[a], kCommands[b]); });
  size_t pos = 0;
  // Runs one past the longest permitted length to fill the closing bound. A name longer than
  // kMaxCommandNameLength would lie behind that bound and also fail the length test in
  // find_command, so the constant must cover the longest name in the table.
  for (size_t len = 0; len <= kMaxCommandNameLength + 1; ++len) {
    while (pos < kCommandCount && kCommands[index.order[pos]].name.size() < len) ++pos;
    index.first[len] = static_cast<uint16_t>(pos);
  }
  return index;
}

// Being constexpr, the index is complete before any code of the program runs, so find_command also
// works during the initialisation of other static objects.
constexpr LookupIndex kIndex = build_index();

}  // namespace

// Takes the range for the name's length and searches it by halves. The result points into
// kCommands and stays valid for the whole run, which command_index depends on; null means that no
// command has this name. Bytes are compared as they are, so case counts.
const CommandSpec* find_command(std::string_view name) noexcept {
  const size_t len = name.size();
  // Guards the reads of first below, which a name longer than the limit would carry past the end
  // of the array. It also turns away impossible names before any text is compared.
  if (len < kMinCommandNameLength || len > kMaxCommandNameLength) return nullptr;
  const uint16_t* lo = kIndex.order.data() + kIndex.first[len];
  const uint16_t* hi = kIndex.order.data() + kIndex.first[len + 1];
  // Same length throughout the range, so byte order is name order.
  const uint16_t* it = std::lower_bound(lo, hi, name, [](uint16_t i, std::string_view n) { return kCommands[i].name < n; });
  // lower_bound gives the first name not less than the wanted one, which may be another name or
  // the end of the range. The test against hi comes first because hi may point past the last
  // position.
  if (it != hi && kCommands[*it].name == name) return &kCommands[*it];
  return nullptr;
}

// Rows come in table order, not in the order of the index, so an entry's place in the span equals
// its command_index.
std::span<const CommandSpec> all_commands() noexcept { return kCommands; }

// Measures a distance between pointers, so spec has to be an element of kCommands itself, as
// find_command and all_commands deliver it; a copy of a row would give a meaningless number.
// CommandBodies uses the result as the index into its vectors, each kCommandCount long.
size_t command_index(const CommandSpec& spec) noexcept { return static_cast<size_t>(&spec - kCommands.data()); }

// The spans refer to the constexpr arrays above and stay valid for the whole run. Each takes its
// length from its array, so adding a field needs no change here. RecordKind::None gives an empty
// span, and a loop over the fields then simply does nothing.
std::span<const RecordField> record_fields(RecordKind kind) {
  switch (kind) {
    case RecordKind::Alternation: return kAlternationFields;
    case RecordKind::ShowConfigView: return kShowConfigViewFields;
    case RecordKind::CachedBlockedSong: return kCachedBlockedSongFields;
    case RecordKind::PreShowFrontendState: return kPreShowFrontendStateFields;
    case RecordKind::NewItem: return kNewItemFields;
    case RecordKind::DeckTrack: return kDeckTrackFields;
    case RecordKind::None: break;
  }
  return {};
}

// Goes from kind to word, where kRecordWords is searched from word to kind. The names are the same
// in both and have to be changed together.
std::string_view record_name(RecordKind kind) {
  switch (kind) {
    case RecordKind::Alternation: return "Alternation";
    case RecordKind::ShowConfigView: return "ShowConfigView";
    case RecordKind::CachedBlockedSong: return "CachedBlockedSong";
    case RecordKind::PreShowFrontendState: return "PreShowFrontendState";
    case RecordKind::NewItem: return "NewItem";
    case RecordKind::DeckTrack: return "DeckTrack";
    case RecordKind::None: break;
  }
  return "record";
}

// Each result has two halves: a largest count with the noun for what is counted, and a largest
// size in bytes for a single text with the noun for that text. A zero with an empty noun marks a
// half that does not apply, such as the count for a plain name or the text size for a list of
// numbers. The halves are separate figures: GroupNames permits 256 names of 512 bytes each,
// together 128 KiB. The function only states limits and measures nothing.
ArgLimits arg_limits(Extent extent) {
  constexpr uint32_t kKiB = 1024, kMiB = 1024 * 1024;
  switch (extent) {
    case Extent::None: break;
    // A few hundred bytes: a name with room for a long band or a script of three bytes a
    // letter; phones on our server are held to 30 letters.
    case Extent::Name: return {0, "", 512, "a name"};
    // Names the history may hold as another program wrote them; only looked up.
    case Extent::LookupName: return {0, "", 1024 * kKiB, "a name to look up"};
    // The items of GroupIds, AccountList, IdPage and SongIdPage have the same 128 bytes, so an id
    // within the limit alone is also within it in a list. Changing one of these figures without
    // the others would end that.
    case Extent::Id: return {0, "", 128, "an id"};
    case Extent::SongText: return {0, "", 1024, "a song's artist, title or code"};
    // Addresses use this extent too: url and baseUrl in kExtentWords, and tip_custom_url in
    // kShowConfigViewFields. FileBatch and TrackList repeat the figure for each item.
    case Extent::Path: return {0, "", 4096, "a path"};
    case Extent::Message: return {0, "", 4096, "a message"};
    case Extent::Secret: return {0, "", 256, "a password"};
    case Extent::SettingValue: return {0, "", 64 * kKiB, "a setting's value"};
    // The limit is for the text as passed. If that is base64, as the keys bgImageBase64 and
    // logoImageBase64 say, four characters carry three bytes and 16 MiB hold an image of about 12
    // MiB.
    case Extent::Image: return {0, "", 16 * kMiB, "an image"};
    case Extent::CloudBody: return {0, "", 1 * kMiB, "a request body"};
    case Extent::LyricsWords: return {0, "", 4 * kMiB, "the words of a song"};
    case Extent::RenderLook: return {0, "", 64 * kKiB, "a video look"};
    case Extent::GroupNames: return {256, "singers", 512, "a name"};
    // Bounds singerIds in add_group_song_request. get_singer_queue has a qualified entry with
    // IdPage instead, so it may ask about 10000 singers where a group request stops at 256.
    case Extent::GroupIds: return {256, "singers", 128, "an id"};
    case Extent::NameList: return {10000, "names", 512, "a name"};
    case Extent::AccountList: return {10000, "accounts", 128, "an id"};
    case Extent::IdPage: return {10000, "ids", 128, "an id"};
    // Shared by song ids sent as texts, in get_song_info_batch, and as integers, in
    // merge_near_duplicate_cmd and replace_local_blocked_song_ids. The 128 bytes concern the texts
    // only, as an integer has no length to measure.
    case Extent::SongIdPage: return {10000, "songs", 128, "an id"};
    case Extent::VersionGroupPage: return {10000, "version groups", 0, ""};
    // Every song of the largest catalogs hosts keep.
    case Extent::CatalogSongIds: return {1000000, "songs", 0, ""};
    case Extent::FileBatch: return {100000, "files", 4096, "a path"};
    // Covers dj_analyze_batch, dj_set_break_playlist and dj_remove_deck_tracks_by_path alike,
    // since all three call their list filepaths. A different limit for one of them needs a
    // qualified entry in kExtentWords.
    case Extent::TrackList: return {50000, "tracks", 4096, "a path"};
    // The count is of pairs but the size is of one text: a pair may hold 1024 bytes of artist and
    // 1024 of title, 2048 together.
    case Extent::MetaPairs: return {10000, "artist and title pairs", 1024, "a song's artist or title"};
    // The zero does not leave the texts unbounded: the items are records, and
    // kCachedBlockedSongFields gives their texts extents of their own. UploadBatch works the same
    // way with kNewItemFields.
    case Extent::BlockedSongs: return {10000, "blocked songs", 0, ""};
    case Extent::UploadBatch: return {1000, "songs to upload", 0, ""};
    case Extent::ManufacturerPrefs: return {1000, "manufacturers", 512, "a name"};
    // The web view's local storage holds 5 MiB in all; its entries fit whatever they are.
    case Extent::Preferences: return {10000, "preferences", 8 * kMiB, "a preference's value"};
    case Extent::LinkedNames: return {10000, "linked names", 512, "a name"};
    case Extent::PendingRequests: return {1000, "requests", 64 * kKiB, "a request"};
  }
  return {};
}

// Uses the enum's numeric value as the index, so the names have to stand in the order in which
// StateKind declares its enumerators. A kind inserted in the middle without its name in the same
// place would shift the names after it by one. The index is not checked, so kind must be a
// declared enumerator.
std::string_view state_kind_name(StateKind kind) {
  // The size comes from kStateKindCount: one name too many fails to compile, while one too few
  // compiles and leaves an empty name at the end.
  static constexpr std::string_view kNames[kStateKindCount] = {
      "ReservedNames",    "ActiveGigState",       "DbState",        "LibraryWatcherState", "AudioState",
      "PreviewState",     "CompletionSettings",   "LocalServerState", "LineShow",          "SongFilesState",
      "PendingRequestsState", "ShowGeneration",   "DjHostState",    "ResumeState",         "RecoveryNoteState",
      "IdentifyState",    "QbQueueState",
  };
  return kNames[static_cast<size_t>(kind)];
}

}  // namespace tunevane::app
