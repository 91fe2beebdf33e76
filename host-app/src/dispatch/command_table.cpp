#include "host-app/command_table.hpp"

#include <algorithm>

namespace tunevane::app {
namespace {

// Every command of the program. Rows are grouped by the subsystem that owns the body and
// sorted by name within a group. States come first in a row's parameters; their keys
// only name them in error texts.
constexpr std::array<CommandSpec, kCommandCount> kCommands = {{
// clang-format off
    // Subsystem 1
    {"broadcast_tip_thank_you_cmd", 1, RunMode::Now, AnswerKind::Null, {state_param("serverState", StateKind::LocalServerState), arg_param("singerName", ArgType::String), arg_param("amount", ArgType::String)}, BlockingStep::NotATask, "", false},
    {"get_app_setting", 1, RunMode::Now, AnswerKind::StringOrNull, {state_param("dbState", StateKind::DbState), arg_param("key", ArgType::String)}, BlockingStep::NotATask, "", false},
    {"get_line_view", 1, RunMode::Now, AnswerKind::Object, {state_param("state", StateKind::LineShow), state_param("songFiles", StateKind::SongFilesState), state_param("dbState", StateKind::DbState), state_param("watcherState", StateKind::LibraryWatcherState)}, BlockingStep::NotATask, "", false},
    {"get_lyrics_window_visible", 1, RunMode::Now, AnswerKind::Boolean, {}, BlockingStep::NotATask, "", false},
    {"get_persisted_pending_requests", 1, RunMode::Now, AnswerKind::Array, {state_param("pendingRequests", StateKind::PendingRequestsState)}, BlockingStep::NotATask, "", false},
    {"get_rotation_window_visible", 1, RunMode::Now, AnswerKind::Boolean, {}, BlockingStep::NotATask, "", false},
    {"get_show_analytics", 1, RunMode::Now, AnswerKind::Object, {state_param("state", StateKind::LineShow), state_param("songFiles", StateKind::SongFilesState), state_param("dbState", StateKind::DbState), state_param("watcherState", StateKind::LibraryWatcherState)}, BlockingStep::NotATask, "", false},
    {"get_singers", 1, RunMode::Now, AnswerKind::Array, {state_param("state", StateKind::LineShow)}, BlockingStep::NotATask, "", false},
    {"open_external", 1, RunMode::Now, AnswerKind::Null, {arg_param("url", ArgType::String)}, BlockingStep::NotATask, "", false},
    {"set_app_setting", 1, RunMode::Now, AnswerKind::Null, {state_param("dbState", StateKind::DbState), arg_param("key", ArgType::String), arg_param("value", ArgType::String)}, BlockingStep::NotATask, "", false},
    {"set_lyrics_window_visible", 1, RunMode::Now, AnswerKind::Null, {arg_param("visible", ArgType::Bool)}, BlockingStep::NotATask, "", false},
    {"toggle_lyrics_window", 1, RunMode::Now, AnswerKind::Boolean, {}, BlockingStep::NotATask, "", false},
    {"toggle_rotation_window", 1, RunMode::Now, AnswerKind::Boolean, {}, BlockingStep::NotATask, "", false},
    {"toggle_window_fullscreen", 1, RunMode::Now, AnswerKind::Boolean, {arg_param("label", ArgType::String)}, BlockingStep::NotATask, "", false},
    // Subsystem 3
    {"get_library_path_cmd", 3, RunMode::Now, AnswerKind::StringOrNull, {state_param("dbState", StateKind::DbState), state_param("watcherState", StateKind::LibraryWatcherState)}, BlockingStep::NotATask, "", false},
    {"get_library_watcher_status", 3, RunMode::Now, AnswerKind::Object, {state_param("watcherState", StateKind::LibraryWatcherState)}, BlockingStep::NotATask, "", false},
    {"get_manufacturer_prefs_cmd", 3, RunMode::Now, AnswerKind::Array, {state_param("dbState", StateKind::DbState)}, BlockingStep::NotATask, "", false},
    {"get_request_song", 3, RunMode::Task, AnswerKind::ObjectOrNull, {state_param("state", StateKind::LineShow), state_param("songFiles", StateKind::SongFilesState), state_param("watcherState", StateKind::LibraryWatcherState), state_param("dbState", StateKind::DbState), arg_param("requestId", ArgType::String)}, BlockingStep::Labelled, "Catalog task failed: {}", false},
    {"get_song_count_cmd", 3, RunMode::Task, AnswerKind::Integer, {state_param("state", StateKind::DbState)}, BlockingStep::Labelled, "Catalog task failed: {}", false},
    {"get_song_info_batch", 3, RunMode::Now, AnswerKind::Object, {state_param("songFiles", StateKind::SongFilesState), arg_param("songIds", ArgType::StringList)}, BlockingStep::NotATask, "", false},
    {"get_songs_batch_for_sync", 3, RunMode::Task, AnswerKind::Array, {state_param("state", StateKind::DbState), arg_param("limit", ArgType::I64), arg_param("offset", ArgType::I64)}, BlockingStep::Labelled, "Catalog task failed: {}", false},
    {"scan_library_cmd", 3, RunMode::Task, AnswerKind::Object, {state_param("state", StateKind::DbState), state_param("watcherState", StateKind::LibraryWatcherState), arg_param("libraryPath", ArgType::String)}, BlockingStep::Labelled, "Scan task failed: {}", false},
    {"search_songs_cmd", 3, RunMode::Task, AnswerKind::Object, {state_param("state", StateKind::DbState), arg_param("query", ArgType::String), arg_param("page", ArgType::I64), arg_param("pageSize", ArgType::I64)}, BlockingStep::Labelled, "Catalog task failed: {}", false},
    {"start_library_watcher", 3, RunMode::Now, AnswerKind::Null, {state_param("watcherState", StateKind::LibraryWatcherState), state_param("dbState", StateKind::DbState), arg_param("libraryPath", ArgType::String)}, BlockingStep::NotATask, "", false},
    {"stop_library_watcher", 3, RunMode::Now, AnswerKind::Null, {state_param("watcherState", StateKind::LibraryWatcherState)}, BlockingStep::NotATask, "", false},
    // Subsystem 5
    {"add_group_song_request", 5, RunMode::Now, AnswerKind::String, {state_param("state", StateKind::LineShow), state_param("serverState", StateKind::LocalServerState), state_param("songFiles", StateKind::SongFilesState), state_param("watcherState", StateKind::LibraryWatcherState), state_param("dbState", StateKind::DbState), arg_param("singerIds", ArgType::StringList), arg_param("songFilepath", ArgType::String), arg_param("songTitle", ArgType::String), arg_param("songArtist", ArgType::String), arg_param("forceDuplicate", ArgType::Bool, true)}, BlockingStep::NotATask, "", false},
    {"add_group_song_request_by_names", 5, RunMode::Now, AnswerKind::String, {state_param("state", StateKind::LineShow), state_param("serverState", StateKind::LocalServerState), state_param("songFiles", StateKind::SongFilesState), state_param("watcherState", StateKind::LibraryWatcherState), state_param("dbState", StateKind::DbState), arg_param("singerNames", ArgType::StringList), arg_param("songFilepath", ArgType::String), arg_param("songTitle", ArgType::String), arg_param("songArtist", ArgType::String), arg_param("bandName", ArgType::String, true), arg_param("forceDuplicate", ArgType::Bool, true), arg_param("requesterName", ArgType::String, true), arg_param("rotationReservationId", ArgType::String, true)}, BlockingStep::NotATask, "", false},
    {"add_late_arrival_song_request", 5, RunMode::Now, AnswerKind::String, {state_param("state", StateKind::LineShow), state_param("serverState", StateKind::LocalServerState), state_param("songFiles", StateKind::SongFilesState), state_param("watcherState", StateKind::LibraryWatcherState), state_param("dbState", StateKind::DbState), arg_param("singerName", ArgType::String), arg_param("songFilepath", ArgType::String), arg_param("songTitle", ArgType::String), arg_param("songArtist", ArgType::String)}, BlockingStep::NotATask, "", false},
    {"add_singer", 5, RunMode::Now, AnswerKind::String, {state_param("state", StateKind::LineShow), state_param("serverState", StateKind::LocalServerState), state_param("dbState", StateKind::DbState), arg_param("name", ArgType::String)}, BlockingStep::NotATask, "", false},
    {"add_song_request", 5, RunMode::Now, AnswerKind::String, {state_param("state", StateKind::LineShow), state_param("serverState", StateKind::LocalServerState), state_param("songFiles", StateKind::SongFilesState), state_param("watcherState", StateKind::LibraryWatcherState), state_param("dbState", StateKind::DbState), arg_param("singerName", ArgType::String), arg_param("songFilepath", ArgType::String), arg_param("songTitle", ArgType::String), arg_param("songArtist", ArgType::String), arg_param("requesterName", ArgType::String, true), arg_param("forceDuplicate", ArgType::Bool, true), arg_param("rotationReservationId", ArgType::String, true)}, BlockingStep::NotATask, "", false},
    {"approve_claim", 5, RunMode::Now, AnswerKind::Null, {state_param("state", StateKind::LineShow), state_param("serverState", StateKind::LocalServerState), arg_param("accountId", ArgType::String), arg_param("targetName", ArgType::String)}, BlockingStep::NotATask, "", false},
    {"ban_singer", 5, RunMode::Now, AnswerKind::Array, {state_param("state", StateKind::LineShow), state_param("serverState", StateKind::LocalServerState), arg_param("name", ArgType::String)}, BlockingStep::NotATask, "", false},
    {"clear_no_show_flag", 5, RunMode::Now, AnswerKind::Null, {state_param("state", StateKind::LineShow), arg_param("singerId", ArgType::String)}, BlockingStep::NotATask, "", false},
    {"delete_request", 5, RunMode::Now, AnswerKind::String, {state_param("state", StateKind::LineShow), state_param("serverState", StateKind::LocalServerState), arg_param("requestId", ArgType::String)}, BlockingStep::NotATask, "", false},
    {"delete_singer", 5, RunMode::Now, AnswerKind::String, {state_param("state", StateKind::LineShow), state_param("serverState", StateKind::LocalServerState), arg_param("singerId", ArgType::String)}, BlockingStep::NotATask, "", false},
    {"deny_claim", 5, RunMode::Now, AnswerKind::Null, {state_param("serverState", StateKind::LocalServerState), arg_param("accountId", ArgType::String), arg_param("targetName", ArgType::String)}, BlockingStep::NotATask, "", false},
    {"dismiss_departure_alert", 5, RunMode::Now, AnswerKind::Null, {state_param("state", StateKind::LineShow), arg_param("singerId", ArgType::String)}, BlockingStep::NotATask, "", false},
    {"get_alternation", 5, RunMode::Now, AnswerKind::Object, {state_param("state", StateKind::LineShow)}, BlockingStep::NotATask, "", false},
    {"get_guest_tax", 5, RunMode::Now, AnswerKind::Integer, {state_param("state", StateKind::LineShow)}, BlockingStep::NotATask, "", false},
    {"get_join_policy", 5, RunMode::Now, AnswerKind::String, {state_param("state", StateKind::LineShow)}, BlockingStep::NotATask, "", false},
    {"get_next_up", 5, RunMode::Now, AnswerKind::ObjectOrNull, {state_param("state", StateKind::LineShow)}, BlockingStep::NotATask, "", false},
    {"get_singer_history", 5, RunMode::Now, AnswerKind::Array, {state_param("state", StateKind::LineShow), state_param("songFiles", StateKind::SongFilesState), arg_param("singerId", ArgType::String)}, BlockingStep::NotATask, "", false},
    {"get_singer_queue", 5, RunMode::Now, AnswerKind::Array, {state_param("state", StateKind::LineShow), state_param("songFiles", StateKind::SongFilesState), arg_param("singerIds", ArgType::StringList)}, BlockingStep::NotATask, "", false},
    {"get_song_pref", 5, RunMode::Task, AnswerKind::ObjectOrNull, {state_param("dbState", StateKind::DbState), arg_param("singerName", ArgType::String), arg_param("artist", ArgType::String), arg_param("title", ArgType::String)}, BlockingStep::Labelled, "Prefs task failed: {}", false},
    {"get_taken_songs", 5, RunMode::Now, AnswerKind::Value, {state_param("state", StateKind::LineShow), state_param("songFiles", StateKind::SongFilesState)}, BlockingStep::NotATask, "", false},
    {"list_banned_singers", 5, RunMode::Now, AnswerKind::Array, {state_param("state", StateKind::LineShow)}, BlockingStep::NotATask, "", false},
    {"merge_singers", 5, RunMode::Now, AnswerKind::Null, {state_param("state", StateKind::LineShow), state_param("serverState", StateKind::LocalServerState), arg_param("survivorId", ArgType::String), arg_param("absorbedId", ArgType::String)}, BlockingStep::NotATask, "", false},
    {"move_singer", 5, RunMode::Now, AnswerKind::Null, {state_param("state", StateKind::LineShow), state_param("serverState", StateKind::LocalServerState), arg_param("singerId", ArgType::String), arg_param("toSlot", ArgType::U64)}, BlockingStep::NotATask, "", false},
    {"notify_forced_rename", 5, RunMode::Now, AnswerKind::Null, {state_param("serverState", StateKind::LocalServerState), arg_param("oldName", ArgType::String), arg_param("newName", ArgType::String), arg_param("reason", ArgType::String)}, BlockingStep::NotATask, "", false},
    {"pause_singer", 5, RunMode::Now, AnswerKind::Null, {state_param("state", StateKind::LineShow), state_param("serverState", StateKind::LocalServerState), arg_param("singerName", ArgType::String)}, BlockingStep::NotATask, "", false},
    {"release_incoming_request", 5, RunMode::Now, AnswerKind::Null, {state_param("state", StateKind::LineShow), state_param("serverState", StateKind::LocalServerState), state_param("pendingRequests", StateKind::PendingRequestsState), arg_param("token", ArgType::String)}, BlockingStep::NotATask, "", false},
    {"rename_singer", 5, RunMode::Now, AnswerKind::Null, {state_param("state", StateKind::LineShow), state_param("serverState", StateKind::LocalServerState), arg_param("singerId", ArgType::String), arg_param("newName", ArgType::String)}, BlockingStep::NotATask, "", false},
    {"replace_request_song", 5, RunMode::Now, AnswerKind::String, {state_param("state", StateKind::LineShow), state_param("serverState", StateKind::LocalServerState), state_param("songFiles", StateKind::SongFilesState), state_param("watcherState", StateKind::LibraryWatcherState), state_param("dbState", StateKind::DbState), arg_param("oldRequestId", ArgType::String), arg_param("songFilepath", ArgType::String), arg_param("songTitle", ArgType::String), arg_param("songArtist", ArgType::String), arg_param("forceDuplicate", ArgType::Bool, true)}, BlockingStep::NotATask, "", false},
    {"requeue_request", 5, RunMode::Now, AnswerKind::String, {state_param("state", StateKind::LineShow), state_param("songFiles", StateKind::SongFilesState), state_param("serverState", StateKind::LocalServerState), arg_param("singerId", ArgType::String), arg_param("songId", ArgType::String)}, BlockingStep::NotATask, "", false},
    {"resolve_pending_request_names", 5, RunMode::Now, AnswerKind::Value, {state_param("state", StateKind::LineShow), arg_param("token", ArgType::String), arg_param("names", ArgType::StringList)}, BlockingStep::NotATask, "", false},
    {"save_song_pref", 5, RunMode::Task, AnswerKind::Null, {state_param("dbState", StateKind::DbState), arg_param("singerName", ArgType::String), arg_param("artist", ArgType::String), arg_param("title", ArgType::String), arg_param("pitch", ArgType::F32), arg_param("tempo", ArgType::F32)}, BlockingStep::Labelled, "Prefs task failed: {}", false},
    {"set_alternation", 5, RunMode::Now, AnswerKind::Object, {state_param("state", StateKind::LineShow), record_param("config", RecordKind::Alternation)}, BlockingStep::NotATask, "", false},
    {"set_always_hidden_avatars", 5, RunMode::Now, AnswerKind::Null, {state_param("state", StateKind::LineShow), state_param("serverState", StateKind::LocalServerState), arg_param("accounts", ArgType::StringList)}, BlockingStep::NotATask, "", false},
    {"set_auto_remove_empty", 5, RunMode::Now, AnswerKind::Boolean, {state_param("state", StateKind::LineShow), state_param("serverState", StateKind::LocalServerState), arg_param("enabled", ArgType::Bool)}, BlockingStep::NotATask, "", false},
    {"set_avatar_hidden", 5, RunMode::Now, AnswerKind::Null, {state_param("state", StateKind::LineShow), state_param("serverState", StateKind::LocalServerState), arg_param("accountId", ArgType::String), arg_param("hidden", ArgType::Bool)}, BlockingStep::NotATask, "", false},
    {"set_current_song_extras", 5, RunMode::Now, AnswerKind::Null, {state_param("state", StateKind::LineShow), state_param("serverState", StateKind::LocalServerState), arg_param("extraNames", ArgType::StringList)}, BlockingStep::NotATask, "", false},
    {"set_duplicate_policy", 5, RunMode::Now, AnswerKind::Null, {state_param("state", StateKind::LineShow), arg_param("mode", ArgType::String), arg_param("minutes", ArgType::U32, true)}, BlockingStep::NotATask, "", false},
    {"set_guest_tax", 5, RunMode::Now, AnswerKind::Integer, {state_param("state", StateKind::LineShow), arg_param("percent", ArgType::U8)}, BlockingStep::NotATask, "", false},
    {"set_join_policy", 5, RunMode::Now, AnswerKind::String, {state_param("state", StateKind::LineShow), arg_param("policy", ArgType::String)}, BlockingStep::NotATask, "", false},
    {"set_reserved_names", 5, RunMode::Now, AnswerKind::Null, {state_param("reserved", StateKind::ReservedNames), arg_param("names", ArgType::StringList), arg_param("active", ArgType::String), arg_param("linked", ArgType::StringMap, true)}, BlockingStep::NotATask, "", false},
    {"swap_queue_entries", 5, RunMode::Now, AnswerKind::Null, {state_param("state", StateKind::LineShow), state_param("serverState", StateKind::LocalServerState), arg_param("requestA", ArgType::String), arg_param("requestB", ArgType::String), arg_param("singerId", ArgType::String, true)}, BlockingStep::NotATask, "", false},
    {"sync_pending_requests", 5, RunMode::Now, AnswerKind::Null, {state_param("state", StateKind::LineShow), state_param("pendingRequests", StateKind::PendingRequestsState), arg_param("requests", ArgType::JsonList)}, BlockingStep::NotATask, "", false},
    {"unban_singer", 5, RunMode::Now, AnswerKind::Array, {state_param("state", StateKind::LineShow), state_param("serverState", StateKind::LocalServerState), arg_param("name", ArgType::String)}, BlockingStep::NotATask, "", false},
    {"unpause_singer", 5, RunMode::Now, AnswerKind::Null, {state_param("state", StateKind::LineShow), state_param("serverState", StateKind::LocalServerState), arg_param("singerName", ArgType::String)}, BlockingStep::NotATask, "", false},
    // Subsystem 6
    {"audio_get_cdg_frame", 6, RunMode::Now, AnswerKind::String, {state_param("state", StateKind::AudioState)}, BlockingStep::NotATask, "", false},
    {"audio_get_info", 6, RunMode::Now, AnswerKind::Object, {state_param("state", StateKind::AudioState)}, BlockingStep::NotATask, "", false},
    {"audio_list_output_devices", 6, RunMode::Now, AnswerKind::Value, {}, BlockingStep::NotATask, "", false},
    {"audio_pause", 6, RunMode::Now, AnswerKind::Null, {state_param("state", StateKind::AudioState)}, BlockingStep::NotATask, "", false},
    {"audio_play_file", 6, RunMode::Now, AnswerKind::Null, {state_param("state", StateKind::AudioState), arg_param("filePath", ArgType::String)}, BlockingStep::NotATask, "", false},
    {"audio_resume", 6, RunMode::Now, AnswerKind::Null, {state_param("state", StateKind::AudioState)}, BlockingStep::NotATask, "", false},
    {"audio_seek", 6, RunMode::Now, AnswerKind::Null, {state_param("state", StateKind::AudioState), arg_param("position", ArgType::F64)}, BlockingStep::NotATask, "", false},
    {"audio_set_auto_advance", 6, RunMode::Now, AnswerKind::Null, {state_param("state", StateKind::AudioState), arg_param("enabled", ArgType::Bool)}, BlockingStep::NotATask, "", false},
    {"audio_set_output_device", 6, RunMode::Now, AnswerKind::Null, {state_param("state", StateKind::AudioState), arg_param("device", ArgType::String, true)}, BlockingStep::NotATask, "", false},
    {"audio_set_pitch", 6, RunMode::Now, AnswerKind::Null, {state_param("state", StateKind::AudioState), arg_param("semitones", ArgType::F32)}, BlockingStep::NotATask, "", false},
    {"audio_set_tempo", 6, RunMode::Now, AnswerKind::Null, {state_param("state", StateKind::AudioState), arg_param("tempo", ArgType::F32)}, BlockingStep::NotATask, "", false},
    {"audio_set_vocals2_volume", 6, RunMode::Now, AnswerKind::Null, {state_param("state", StateKind::AudioState), arg_param("volume", ArgType::F32)}, BlockingStep::NotATask, "", false},
    {"audio_set_vocals_volume", 6, RunMode::Now, AnswerKind::Null, {state_param("state", StateKind::AudioState), arg_param("volume", ArgType::F32)}, BlockingStep::NotATask, "", false},
    {"audio_set_volume", 6, RunMode::Now, AnswerKind::Null, {state_param("state", StateKind::AudioState), arg_param("volume", ArgType::F32)}, BlockingStep::NotATask, "", false},
    {"audio_stop", 6, RunMode::Now, AnswerKind::Null, {state_param("state", StateKind::AudioState), state_param("btState", StateKind::CompletionSettings)}, BlockingStep::NotATask, "", false},
    {"get_auto_advance_delay", 6, RunMode::Now, AnswerKind::Number, {state_param("state", StateKind::CompletionSettings)}, BlockingStep::NotATask, "", false},
    {"get_completion_mode", 6, RunMode::Now, AnswerKind::String, {state_param("state", StateKind::CompletionSettings)}, BlockingStep::NotATask, "", false},
    {"get_crossfade_secs", 6, RunMode::Now, AnswerKind::Number, {state_param("state", StateKind::CompletionSettings)}, BlockingStep::NotATask, "", false},
    {"preview_show_window", 6, RunMode::Now, AnswerKind::Boolean, {state_param("state", StateKind::PreviewState)}, BlockingStep::NotATask, "", false},
    {"preview_start", 6, RunMode::Task, AnswerKind::Boolean, {state_param("state", StateKind::PreviewState), state_param("watcherState", StateKind::LibraryWatcherState), state_param("db", StateKind::DbState), arg_param("filePath", ArgType::String), arg_param("pitch", ArgType::F32)}, BlockingStep::Labelled, "Preview settings task failed: {}", false},
    {"preview_status", 6, RunMode::Now, AnswerKind::Object, {state_param("state", StateKind::PreviewState)}, BlockingStep::NotATask, "", false},
    {"preview_stop", 6, RunMode::Now, AnswerKind::Null, {state_param("state", StateKind::PreviewState)}, BlockingStep::NotATask, "", false},
    {"set_auto_advance_delay", 6, RunMode::Now, AnswerKind::Null, {state_param("state", StateKind::CompletionSettings), arg_param("delaySecs", ArgType::F64)}, BlockingStep::NotATask, "", false},
    {"set_completion_mode", 6, RunMode::Now, AnswerKind::Null, {state_param("state", StateKind::CompletionSettings), arg_param("mode", ArgType::String)}, BlockingStep::NotATask, "", false},
    {"set_crossfade_secs", 6, RunMode::Now, AnswerKind::Null, {state_param("state", StateKind::CompletionSettings), arg_param("secs", ArgType::F64)}, BlockingStep::NotATask, "", false},
    // Subsystem 8
    {"archive_stage_name_history", 8, RunMode::Now, AnswerKind::Integer, {state_param("dbState", StateKind::DbState), arg_param("name", ArgType::String)}, BlockingStep::NotATask, "", false},
    {"broadcast_song_completed", 8, RunMode::Now, AnswerKind::Null, {state_param("state", StateKind::LineShow), state_param("serverState", StateKind::LocalServerState), arg_param("singerNames", ArgType::StringList), arg_param("artist", ArgType::String), arg_param("title", ArgType::String), arg_param("applause", ArgType::U32, true), arg_param("wasBand", ArgType::Bool, true)}, BlockingStep::NotATask, "", false},
    {"cache_gig_blocklist", 8, RunMode::Now, AnswerKind::Null, {state_param("state", StateKind::LineShow), state_param("serverState", StateKind::LocalServerState), state_param("dbState", StateKind::DbState), state_param("activeGig", StateKind::ActiveGigState), record_param("entries", RecordKind::CachedBlockedSong, true)}, BlockingStep::NotATask, "", false},
    {"complete_current", 8, RunMode::Now, AnswerKind::String, {state_param("state", StateKind::LineShow), state_param("serverState", StateKind::LocalServerState), state_param("songFiles", StateKind::SongFilesState)}, BlockingStep::NotATask, "", false},
    {"dismiss_resumable_turn", 8, RunMode::Now, AnswerKind::Null, {state_param("resumeState", StateKind::ResumeState)}, BlockingStep::NotATask, "", false},
    {"export_history_csv", 8, RunMode::Now, AnswerKind::String, {state_param("dbState", StateKind::DbState), arg_param("destPath", ArgType::String)}, BlockingStep::NotATask, "", false},
    {"export_history_openkj", 8, RunMode::Now, AnswerKind::String, {state_param("dbState", StateKind::DbState), arg_param("destPath", ArgType::String)}, BlockingStep::NotATask, "", false},
    {"export_show_report_csv", 8, RunMode::Task, AnswerKind::String, {state_param("dbState", StateKind::DbState), arg_param("destPath", ArgType::String), arg_param("date", ArgType::String, true), arg_param("gigId", ArgType::String, true), arg_param("gigLabel", ArgType::String, true)}, BlockingStep::Labelled, "Catalog task failed: {}", false},
    {"export_show_report_html", 8, RunMode::Task, AnswerKind::String, {state_param("dbState", StateKind::DbState), arg_param("destPath", ArgType::String), arg_param("date", ArgType::String, true), arg_param("gigId", ArgType::String, true), arg_param("gigLabel", ArgType::String, true)}, BlockingStep::Labelled, "Catalog task failed: {}", false},
    {"get_analytics", 8, RunMode::Now, AnswerKind::Object, {state_param("dbState", StateKind::DbState)}, BlockingStep::NotATask, "", false},
    {"get_gig_blocklist", 8, RunMode::Now, AnswerKind::Array, {state_param("dbState", StateKind::DbState), state_param("activeGig", StateKind::ActiveGigState)}, BlockingStep::NotATask, "", false},
    {"get_gig_blocklist_cache", 8, RunMode::Now, AnswerKind::Array, {state_param("dbState", StateKind::DbState), state_param("activeGig", StateKind::ActiveGigState)}, BlockingStep::NotATask, "", false},
    {"get_history_detail", 8, RunMode::Now, AnswerKind::Object, {state_param("dbState", StateKind::DbState), arg_param("date", ArgType::String, true)}, BlockingStep::NotATask, "", false},
    {"get_past_singers", 8, RunMode::Now, AnswerKind::Array, {state_param("dbState", StateKind::DbState)}, BlockingStep::NotATask, "", false},
    {"get_resumable_turn", 8, RunMode::Now, AnswerKind::ObjectOrNull, {state_param("resumeState", StateKind::ResumeState)}, BlockingStep::NotATask, "", false},
    {"get_show_config", 8, RunMode::Now, AnswerKind::Object, {state_param("state", StateKind::LineShow)}, BlockingStep::NotATask, "", false},
    {"get_singer_history_stats", 8, RunMode::Now, AnswerKind::Array, {state_param("dbState", StateKind::DbState), arg_param("singerName", ArgType::String)}, BlockingStep::NotATask, "", false},
    {"history_for_singer", 8, RunMode::Now, AnswerKind::Array, {state_param("dbState", StateKind::DbState), arg_param("name", ArgType::String)}, BlockingStep::NotATask, "", false},
    {"import_history_file", 8, RunMode::Now, AnswerKind::Object, {state_param("dbState", StateKind::DbState), arg_param("filePath", ArgType::String)}, BlockingStep::NotATask, "", false},
    {"import_history_folder", 8, RunMode::Now, AnswerKind::Object, {state_param("dbState", StateKind::DbState), arg_param("dirPath", ArgType::String)}, BlockingStep::NotATask, "", false},
    {"list_history_gigs_cmd", 8, RunMode::Task, AnswerKind::Array, {state_param("dbState", StateKind::DbState)}, BlockingStep::Labelled, "Catalog task failed: {}", false},
    {"play_request_now", 8, RunMode::Now, AnswerKind::Object, {state_param("state", StateKind::LineShow), state_param("serverState", StateKind::LocalServerState), state_param("audio", StateKind::AudioState), state_param("songFiles", StateKind::SongFilesState), state_param("watcherState", StateKind::LibraryWatcherState), state_param("dbState", StateKind::DbState), state_param("btState", StateKind::CompletionSettings), state_param("resumeState", StateKind::ResumeState), arg_param("requestId", ArgType::String)}, BlockingStep::NotATask, "", false},
    {"remove_blocked_song", 8, RunMode::Now, AnswerKind::Array, {state_param("state", StateKind::LineShow), state_param("serverState", StateKind::LocalServerState), state_param("dbState", StateKind::DbState), state_param("activeGig", StateKind::ActiveGigState), arg_param("artist", ArgType::String), arg_param("title", ArgType::String)}, BlockingStep::NotATask, "", false},
    {"replace_local_blocked_song_ids", 8, RunMode::Now, AnswerKind::Null, {state_param("serverState", StateKind::LocalServerState), arg_param("songIds", ArgType::I64List)}, BlockingStep::NotATask, "", false},
    {"reset_applause", 8, RunMode::Now, AnswerKind::Null, {state_param("serverState", StateKind::LocalServerState)}, BlockingStep::NotATask, "", false},
    {"reset_session", 8, RunMode::Now, AnswerKind::Null, {state_param("state", StateKind::LineShow), state_param("songFiles", StateKind::SongFilesState), state_param("pendingRequests", StateKind::PendingRequestsState), state_param("resumeState", StateKind::ResumeState), state_param("serverState", StateKind::LocalServerState), state_param("audio", StateKind::AudioState), state_param("dbState", StateKind::DbState), state_param("generation", StateKind::ShowGeneration)}, BlockingStep::NotATask, "", false},
    {"resolve_song_ids_by_meta", 8, RunMode::Now, AnswerKind::Array, {state_param("dbState", StateKind::DbState), arg_param("pairs", ArgType::StringPairList)}, BlockingStep::NotATask, "", false},
    {"resolve_songs_by_meta", 8, RunMode::Now, AnswerKind::Value, {state_param("dbState", StateKind::DbState), arg_param("pairs", ArgType::StringPairList)}, BlockingStep::NotATask, "", false},
    {"resume_turn", 8, RunMode::Now, AnswerKind::Object, {state_param("state", StateKind::LineShow), state_param("serverState", StateKind::LocalServerState), state_param("audio", StateKind::AudioState), state_param("songFiles", StateKind::SongFilesState), state_param("watcherState", StateKind::LibraryWatcherState), state_param("dbState", StateKind::DbState), state_param("btState", StateKind::CompletionSettings), state_param("resumeState", StateKind::ResumeState)}, BlockingStep::NotATask, "", false},
    {"run_preshow_check", 8, RunMode::Task, AnswerKind::Array, {state_param("state", StateKind::LineShow), state_param("serverState", StateKind::LocalServerState), state_param("dbState", StateKind::DbState), state_param("watcherState", StateKind::LibraryWatcherState), record_param("frontend", RecordKind::PreShowFrontendState)}, BlockingStep::Labelled, "Pre-show check task failed: {}", false},
    {"set_active_gig", 8, RunMode::Now, AnswerKind::Null, {state_param("state", StateKind::LineShow), state_param("serverState", StateKind::LocalServerState), state_param("dbState", StateKind::DbState), state_param("activeGig", StateKind::ActiveGigState), arg_param("gigId", ArgType::String, true), arg_param("gigLabel", ArgType::String, true)}, BlockingStep::NotATask, "", false},
    {"set_show_applause", 8, RunMode::Now, AnswerKind::Boolean, {state_param("state", StateKind::LineShow), state_param("serverState", StateKind::LocalServerState), arg_param("showApplause", ArgType::Bool)}, BlockingStep::NotATask, "", false},
    {"set_show_config", 8, RunMode::Now, AnswerKind::Null, {state_param("state", StateKind::LineShow), state_param("serverState", StateKind::LocalServerState), record_param("config", RecordKind::ShowConfigView)}, BlockingStep::NotATask, "", false},
    {"stage_name_history_count", 8, RunMode::Now, AnswerKind::Integer, {state_param("dbState", StateKind::DbState), arg_param("name", ArgType::String)}, BlockingStep::NotATask, "", false},
    {"start_playing", 8, RunMode::Now, AnswerKind::Object, {state_param("state", StateKind::LineShow), state_param("serverState", StateKind::LocalServerState), state_param("audio", StateKind::AudioState), state_param("songFiles", StateKind::SongFilesState), state_param("watcherState", StateKind::LibraryWatcherState), state_param("dbState", StateKind::DbState), state_param("btState", StateKind::CompletionSettings), state_param("resumeState", StateKind::ResumeState)}, BlockingStep::NotATask, "", false},
    {"take_session_recovery_note", 8, RunMode::Now, AnswerKind::StringOrNull, {state_param("note", StateKind::RecoveryNoteState)}, BlockingStep::NotATask, "", false},
    // Subsystem 10
    {"connect_cloud_server", 10, RunMode::Now, AnswerKind::Null, {state_param("serverState", StateKind::LocalServerState), state_param("dbState", StateKind::DbState), arg_param("baseUrl", ArgType::String), arg_param("token", ArgType::String), arg_param("gigId", ArgType::String, true)}, BlockingStep::NotATask, "", false},
    {"disconnect_cloud_server", 10, RunMode::Now, AnswerKind::Null, {state_param("serverState", StateKind::LocalServerState)}, BlockingStep::NotATask, "", false},
    {"get_connected_singers", 10, RunMode::Now, AnswerKind::Integer, {state_param("serverState", StateKind::LocalServerState)}, BlockingStep::NotATask, "", false},
    {"get_remote_pairing_info", 10, RunMode::Now, AnswerKind::Object, {state_param("serverState", StateKind::LocalServerState)}, BlockingStep::NotATask, "", false},
    {"get_server_info", 10, RunMode::Now, AnswerKind::Object, {state_param("serverState", StateKind::LocalServerState)}, BlockingStep::NotATask, "", false},
    {"hotspot_control", 10, RunMode::Task, AnswerKind::Object, {arg_param("action", ArgType::String), arg_param("preferredIp", ArgType::String, true), arg_param("ssid", ArgType::String, true), arg_param("password", ArgType::String, true)}, BlockingStep::DescriptionAlone, "", false},
    {"list_network_interfaces", 10, RunMode::Now, AnswerKind::Array, {}, BlockingStep::NotATask, "", false},
    {"regenerate_remote_token", 10, RunMode::Now, AnswerKind::Object, {state_param("serverState", StateKind::LocalServerState), state_param("dbState", StateKind::DbState)}, BlockingStep::NotATask, "", false},
    {"reject_singer_request", 10, RunMode::Now, AnswerKind::Null, {state_param("serverState", StateKind::LocalServerState), arg_param("singerName", ArgType::String), arg_param("reason", ArgType::String)}, BlockingStep::NotATask, "", false},
    {"resend_show_state", 10, RunMode::Now, AnswerKind::Null, {state_param("serverState", StateKind::LocalServerState), state_param("state", StateKind::LineShow), arg_param("accepting", ArgType::Bool)}, BlockingStep::NotATask, "", false},
    {"send_direct_message_cmd", 10, RunMode::Now, AnswerKind::Null, {state_param("serverState", StateKind::LocalServerState), arg_param("singerName", ArgType::String), arg_param("text", ArgType::String), arg_param("allowReply", ArgType::Bool, true)}, BlockingStep::NotATask, "", false},
    {"start_local_server", 10, RunMode::Now, AnswerKind::Object, {state_param("serverState", StateKind::LocalServerState), state_param("dbState", StateKind::DbState), arg_param("port", ArgType::U16), arg_param("preferredIp", ArgType::String, true), arg_param("forceKiosk", ArgType::Bool, true)}, BlockingStep::NotATask, "", false},
    {"stop_local_server", 10, RunMode::Now, AnswerKind::Null, {state_param("serverState", StateKind::LocalServerState)}, BlockingStep::NotATask, "", false},
    {"toggle_requests_accepting", 10, RunMode::Now, AnswerKind::Null, {state_param("serverState", StateKind::LocalServerState), arg_param("accepting", ArgType::Bool)}, BlockingStep::NotATask, "", false},
    // Subsystem 12
    {"dj_autofade", 12, RunMode::Now, AnswerKind::Null, {state_param("state", StateKind::DjHostState), arg_param("fadeSecs", ArgType::F64)}, BlockingStep::NotATask, "", false},
    {"dj_aux_push", 12, RunMode::Now, AnswerKind::Null, {state_param("state", StateKind::DjHostState)}, BlockingStep::NotATask, "", true},
    {"dj_get_restored_deck_paths", 12, RunMode::Now, AnswerKind::Array, {state_param("state", StateKind::DjHostState)}, BlockingStep::NotATask, "", false},
    {"dj_get_snapshot", 12, RunMode::Now, AnswerKind::Object, {state_param("state", StateKind::DjHostState)}, BlockingStep::NotATask, "", false},
    {"dj_list_output_devices", 12, RunMode::Now, AnswerKind::Value, {}, BlockingStep::NotATask, "", false},
    {"dj_nudge", 12, RunMode::Now, AnswerKind::Null, {state_param("state", StateKind::DjHostState), arg_param("deck", ArgType::U8), arg_param("offset", ArgType::F32), arg_param("active", ArgType::Bool)}, BlockingStep::NotATask, "", false},
    {"dj_pause", 12, RunMode::Now, AnswerKind::Null, {state_param("state", StateKind::DjHostState), arg_param("deck", ArgType::U8)}, BlockingStep::NotATask, "", false},
    {"dj_play", 12, RunMode::Now, AnswerKind::Null, {state_param("state", StateKind::DjHostState), state_param("audio", StateKind::AudioState), arg_param("deck", ArgType::U8)}, BlockingStep::NotATask, "", false},
    {"dj_release_if_idle", 12, RunMode::Now, AnswerKind::Boolean, {state_param("state", StateKind::DjHostState)}, BlockingStep::NotATask, "", false},
    {"dj_seek", 12, RunMode::Now, AnswerKind::Null, {state_param("state", StateKind::DjHostState), arg_param("deck", ArgType::U8), arg_param("positionSecs", ArgType::F64)}, BlockingStep::NotATask, "", false},
    {"dj_set_crossfader", 12, RunMode::Now, AnswerKind::Null, {state_param("state", StateKind::DjHostState), arg_param("value", ArgType::F32)}, BlockingStep::NotATask, "", false},
    {"dj_set_crossfader_curve", 12, RunMode::Now, AnswerKind::Null, {state_param("state", StateKind::DjHostState), arg_param("curve", ArgType::String)}, BlockingStep::NotATask, "", false},
    {"dj_set_cue_blend", 12, RunMode::Now, AnswerKind::Null, {state_param("state", StateKind::DjHostState), arg_param("value", ArgType::F32)}, BlockingStep::NotATask, "", false},
    {"dj_set_cue_enabled", 12, RunMode::Now, AnswerKind::Null, {state_param("state", StateKind::DjHostState), arg_param("deck", ArgType::U8), arg_param("on", ArgType::Bool)}, BlockingStep::NotATask, "", false},
    {"dj_set_eq", 12, RunMode::Now, AnswerKind::Null, {state_param("state", StateKind::DjHostState), arg_param("deck", ArgType::U8), arg_param("band", ArgType::String), arg_param("gainDb", ArgType::F32)}, BlockingStep::NotATask, "", false},
    {"dj_set_eq_kill", 12, RunMode::Now, AnswerKind::Null, {state_param("state", StateKind::DjHostState), arg_param("deck", ArgType::U8), arg_param("band", ArgType::String), arg_param("on", ArgType::Bool)}, BlockingStep::NotATask, "", false},
    {"dj_set_fader", 12, RunMode::Now, AnswerKind::Null, {state_param("state", StateKind::DjHostState), arg_param("deck", ArgType::U8), arg_param("gain", ArgType::F32)}, BlockingStep::NotATask, "", false},
    {"dj_set_fx", 12, RunMode::Now, AnswerKind::Null, {state_param("state", StateKind::DjHostState), arg_param("deck", ArgType::U8), arg_param("filter", ArgType::F32), arg_param("filterOn", ArgType::Bool), arg_param("filterWet", ArgType::F32), arg_param("delayWet", ArgType::F32), arg_param("delayBeats", ArgType::F32), arg_param("delayFeedback", ArgType::F32), arg_param("delayOn", ArgType::Bool), arg_param("reverbWet", ArgType::F32), arg_param("reverbSize", ArgType::F32), arg_param("reverbOn", ArgType::Bool), arg_param("flangerWet", ArgType::F32), arg_param("flangerDepth", ArgType::F32), arg_param("flangerOn", ArgType::Bool)}, BlockingStep::NotATask, "", false},
    {"dj_set_keylock", 12, RunMode::Now, AnswerKind::Null, {state_param("state", StateKind::DjHostState), arg_param("deck", ArgType::U8), arg_param("on", ArgType::Bool)}, BlockingStep::NotATask, "", false},
    {"dj_set_master_gain", 12, RunMode::Now, AnswerKind::Null, {state_param("state", StateKind::DjHostState), arg_param("gain", ArgType::F32)}, BlockingStep::NotATask, "", false},
    {"dj_set_master_transform", 12, RunMode::Now, AnswerKind::Null, {state_param("state", StateKind::DjHostState), arg_param("rate", ArgType::F32), arg_param("pitch", ArgType::F32)}, BlockingStep::NotATask, "", false},
    {"dj_set_rate", 12, RunMode::Now, AnswerKind::Null, {state_param("state", StateKind::DjHostState), arg_param("deck", ArgType::U8), arg_param("rate", ArgType::F32)}, BlockingStep::NotATask, "", false},
    {"dj_stop", 12, RunMode::Now, AnswerKind::Null, {state_param("state", StateKind::DjHostState)}, BlockingStep::NotATask, "", false},
    {"dj_sync", 12, RunMode::Now, AnswerKind::Object, {state_param("state", StateKind::DjHostState), arg_param("deck", ArgType::U8)}, BlockingStep::NotATask, "", false},
    {"dj_unload", 12, RunMode::Now, AnswerKind::Null, {state_param("state", StateKind::DjHostState), arg_param("deck", ArgType::U8)}, BlockingStep::NotATask, "", false},
    // Subsystem 13
    {"dj_add_deck_track", 13, RunMode::Task, AnswerKind::Null, {arg_param("deck", ArgType::U8), record_param("track", RecordKind::DeckTrack), arg_param("position", ArgType::U64, true)}, BlockingStep::Labelled, "Deck playlist task failed: {}", false},
    {"dj_analyze_batch", 13, RunMode::Task, AnswerKind::Integer, {state_param("state", StateKind::DjHostState), arg_param("filepaths", ArgType::StringList)}, BlockingStep::Labelled, "Batch analysis failed: {}", false},
    {"dj_analyze_file", 13, RunMode::Task, AnswerKind::Object, {state_param("state", StateKind::DjHostState), arg_param("filepath", ArgType::String)}, BlockingStep::Labelled, "Track analysis failed: {}", false},
    {"dj_analyze_track", 13, RunMode::Task, AnswerKind::Null, {state_param("state", StateKind::DjHostState), arg_param("deck", ArgType::U8)}, BlockingStep::Labelled, "Beatgrid analysis task failed: {}", false},
    {"dj_clear_cue", 13, RunMode::Task, AnswerKind::String, {state_param("state", StateKind::DjHostState), arg_param("deck", ArgType::U8), arg_param("slot", ArgType::U8)}, BlockingStep::Labelled, "DJ cue task failed: {}", false},
    {"dj_clear_manual_grid", 13, RunMode::Task, AnswerKind::Null, {state_param("state", StateKind::DjHostState), arg_param("deck", ArgType::U8)}, BlockingStep::Labelled, "DJ grid task failed: {}", false},
    {"dj_delete_saved_playlist", 13, RunMode::Task, AnswerKind::Null, {arg_param("playlistId", ArgType::I64)}, BlockingStep::Labelled, "Saved playlist task failed: {}", false},
    {"dj_get_cue_device", 13, RunMode::Task, AnswerKind::StringOrNull, {}, BlockingStep::Labelled, "DJ settings task failed: {}", false},
    {"dj_get_cues", 13, RunMode::Task, AnswerKind::Array, {arg_param("filepath", ArgType::String)}, BlockingStep::Labelled, "DJ cues task failed: {}", false},
    {"dj_get_deck_playlist", 13, RunMode::Task, AnswerKind::Array, {arg_param("deck", ArgType::U8)}, BlockingStep::Labelled, "Deck playlist task failed: {}", false},
    {"dj_get_output_device", 13, RunMode::Task, AnswerKind::StringOrNull, {}, BlockingStep::Labelled, "DJ settings task failed: {}", false},
    {"dj_get_waveform", 13, RunMode::Task, AnswerKind::Object, {state_param("state", StateKind::DjHostState), arg_param("filepath", ArgType::String)}, BlockingStep::Labelled, "DJ waveform task failed: {}", false},
    {"dj_jump_cue", 13, RunMode::Task, AnswerKind::Null, {state_param("state", StateKind::DjHostState), arg_param("deck", ArgType::U8), arg_param("slot", ArgType::U8)}, BlockingStep::Labelled, "DJ cue task failed: {}", false},
    {"dj_list_saved_playlists", 13, RunMode::Task, AnswerKind::Array, {}, BlockingStep::Labelled, "Saved playlist task failed: {}", false},
    {"dj_load_saved_playlist", 13, RunMode::Task, AnswerKind::Null, {arg_param("deck", ArgType::U8), arg_param("playlistId", ArgType::I64)}, BlockingStep::Labelled, "Saved playlist task failed: {}", false},
    {"dj_load_track", 13, RunMode::Task, AnswerKind::Object, {state_param("state", StateKind::DjHostState), arg_param("deck", ArgType::U8), arg_param("filepath", ArgType::String)}, BlockingStep::Labelled, "DJ load task failed: {}", false},
    {"dj_move_deck_track", 13, RunMode::Task, AnswerKind::Null, {arg_param("deck", ArgType::U8), arg_param("from", ArgType::U64), arg_param("to", ArgType::U64)}, BlockingStep::Labelled, "Deck playlist task failed: {}", false},
    {"dj_read_audio_file", 13, RunMode::Task, AnswerKind::Bytes, {arg_param("path", ArgType::String)}, BlockingStep::Labelled, "read task failed: {}", false},
    {"dj_remove_deck_track", 13, RunMode::Task, AnswerKind::Null, {arg_param("deck", ArgType::U8), arg_param("index", ArgType::U64)}, BlockingStep::Labelled, "Deck playlist task failed: {}", false},
    {"dj_remove_deck_tracks_by_path", 13, RunMode::Task, AnswerKind::Integer, {arg_param("deck", ArgType::U8), arg_param("filepaths", ArgType::StringList)}, BlockingStep::Labelled, "Deck playlist task failed: {}", false},
    {"dj_save_playlist_as", 13, RunMode::Task, AnswerKind::Integer, {arg_param("deck", ArgType::U8), arg_param("name", ArgType::String)}, BlockingStep::Labelled, "Saved playlist task failed: {}", false},
    {"dj_set_cue", 13, RunMode::Task, AnswerKind::Object, {state_param("state", StateKind::DjHostState), arg_param("deck", ArgType::U8), arg_param("slot", ArgType::U8)}, BlockingStep::Labelled, "DJ cue task failed: {}", false},
    {"dj_set_cue_device", 13, RunMode::Task, AnswerKind::Null, {state_param("state", StateKind::DjHostState), arg_param("device", ArgType::String, true)}, BlockingStep::Labelled, "DJ device task failed: {}", false},
    {"dj_set_output_device", 13, RunMode::Task, AnswerKind::Null, {state_param("state", StateKind::DjHostState), arg_param("device", ArgType::String, true)}, BlockingStep::Labelled, "DJ device task failed: {}", false},
    {"dj_shuffle_deck_playlist", 13, RunMode::Task, AnswerKind::Null, {arg_param("deck", ArgType::U8)}, BlockingStep::Labelled, "Deck playlist task failed: {}", false},
    {"dj_start", 13, RunMode::Task, AnswerKind::Null, {state_param("state", StateKind::DjHostState)}, BlockingStep::Labelled, "DJ start task failed: {}", false},
    {"dj_tap_beatgrid", 13, RunMode::Task, AnswerKind::Object, {state_param("state", StateKind::DjHostState), arg_param("deck", ArgType::U8)}, BlockingStep::Labelled, "DJ tap task failed: {}", false},
    // Subsystem 14
    {"automix_can_undo", 14, RunMode::Now, AnswerKind::Boolean, {state_param("state", StateKind::DjHostState)}, BlockingStep::NotATask, "", false},
    {"automix_panic", 14, RunMode::Now, AnswerKind::Null, {state_param("state", StateKind::DjHostState)}, BlockingStep::NotATask, "", false},
    {"automix_plan", 14, RunMode::Task, AnswerKind::Object, {state_param("state", StateKind::DjHostState), arg_param("startWith", ArgType::String, true), arg_param("seed", ArgType::String, true), arg_param("allowSameArtist", ArgType::Bool, true)}, BlockingStep::Labelled, "Automix plan task failed: {}", false},
    {"automix_resume", 14, RunMode::Task, AnswerKind::Object, {state_param("state", StateKind::DjHostState), arg_param("startWith", ArgType::String, true)}, BlockingStep::Labelled, "Automix resume task failed: {}", false},
    {"automix_set_next", 14, RunMode::Task, AnswerKind::Null, {state_param("state", StateKind::DjHostState), arg_param("filepath", ArgType::String)}, BlockingStep::Labelled, "Automix set-next task failed: {}", false},
    {"automix_skip_next", 14, RunMode::Now, AnswerKind::Null, {state_param("state", StateKind::DjHostState)}, BlockingStep::NotATask, "", false},
    {"automix_start", 14, RunMode::Task, AnswerKind::Object, {state_param("state", StateKind::DjHostState), arg_param("startWith", ArgType::String, true), arg_param("replan", ArgType::Bool, true)}, BlockingStep::Labelled, "Automix start task failed: {}", false},
    {"automix_stop", 14, RunMode::Now, AnswerKind::Null, {state_param("state", StateKind::DjHostState)}, BlockingStep::NotATask, "", false},
    {"automix_undo_plan", 14, RunMode::Task, AnswerKind::Null, {state_param("state", StateKind::DjHostState)}, BlockingStep::Labelled, "Automix undo task failed: {}", false},
    {"flowgap_play", 14, RunMode::Task, AnswerKind::String, {state_param("state", StateKind::DjHostState)}, BlockingStep::Labelled, "Break play task failed: {}", false},
    {"flowgap_skip", 14, RunMode::Task, AnswerKind::String, {state_param("state", StateKind::DjHostState)}, BlockingStep::Labelled, "Break skip task failed: {}", false},
    {"flowgap_stop", 14, RunMode::Now, AnswerKind::String, {state_param("state", StateKind::DjHostState)}, BlockingStep::NotATask, "", false},
    {"list_break_track_dir_cmd", 14, RunMode::Now, AnswerKind::Object, {state_param("dbState", StateKind::DbState), arg_param("libraryPath", ArgType::String), arg_param("dirPath", ArgType::String)}, BlockingStep::NotATask, "", false},
    {"search_break_track_library_cmd", 14, RunMode::Now, AnswerKind::Array, {state_param("dbState", StateKind::DbState), arg_param("libraryPath", ArgType::String), arg_param("query", ArgType::String)}, BlockingStep::NotATask, "", false},
    // Subsystem 15
    {"audit_library_cmd", 15, RunMode::Task, AnswerKind::Array, {state_param("state", StateKind::DbState), state_param("watcherState", StateKind::LibraryWatcherState)}, BlockingStep::Labelled, "Audit task failed: {}", false},
    {"cleanup_loose_files_cmd", 15, RunMode::Task, AnswerKind::Object, {state_param("state", StateKind::DbState), state_param("watcherState", StateKind::LibraryWatcherState), arg_param("dryRun", ArgType::Bool)}, BlockingStep::Labelled, "Cleanup task failed: {}", false},
    {"get_missing_files_cmd", 15, RunMode::Task, AnswerKind::Array, {state_param("state", StateKind::DbState), state_param("watcherState", StateKind::LibraryWatcherState)}, BlockingStep::Labelled, "Catalog task failed: {}", false},
    {"get_unparsed_songs_cmd", 15, RunMode::Task, AnswerKind::Array, {state_param("state", StateKind::DbState)}, BlockingStep::Labelled, "Catalog task failed: {}", false},
    {"quarantine_files_cmd", 15, RunMode::Task, AnswerKind::Object, {state_param("state", StateKind::DbState), state_param("watcherState", StateKind::LibraryWatcherState), arg_param("relPaths", ArgType::StringList), arg_param("reason", ArgType::String)}, BlockingStep::Labelled, "Quarantine task failed: {}", false},
    {"quarantine_song_cmd", 15, RunMode::Task, AnswerKind::String, {state_param("state", StateKind::DbState), state_param("watcherState", StateKind::LibraryWatcherState), state_param("songFiles", StateKind::SongFilesState), arg_param("songId", ArgType::I64)}, BlockingStep::Labelled, "Catalog task failed: {}", false},
    {"relink_library_root", 15, RunMode::Task, AnswerKind::Object, {state_param("watcherState", StateKind::LibraryWatcherState), state_param("dbState", StateKind::DbState), arg_param("newRoot", ArgType::String)}, BlockingStep::Labelled, "Relink probe failed: {}", false},
    {"remove_songs_from_catalog_cmd", 15, RunMode::Task, AnswerKind::Integer, {state_param("state", StateKind::DbState), arg_param("songIds", ArgType::I64List)}, BlockingStep::Labelled, "Catalog task failed: {}", false},
    {"rename_song_file_cmd", 15, RunMode::Task, AnswerKind::String, {state_param("state", StateKind::DbState), state_param("watcherState", StateKind::LibraryWatcherState), arg_param("songId", ArgType::I64)}, BlockingStep::Labelled, "Catalog task failed: {}", false},
    {"rename_song_file_to_cmd", 15, RunMode::Task, AnswerKind::String, {state_param("state", StateKind::DbState), state_param("watcherState", StateKind::LibraryWatcherState), state_param("songFiles", StateKind::SongFilesState), arg_param("songId", ArgType::I64), arg_param("newName", ArgType::String)}, BlockingStep::Labelled, "Catalog task failed: {}", false},
    {"suggest_song_metadata_cmd", 15, RunMode::Task, AnswerKind::Object, {state_param("state", StateKind::DbState), arg_param("songId", ArgType::I64)}, BlockingStep::Labelled, "Catalog task failed: {}", false},
    {"update_song_metadata_cmd", 15, RunMode::Task, AnswerKind::Null, {state_param("state", StateKind::DbState), arg_param("songId", ArgType::I64), arg_param("artist", ArgType::String), arg_param("title", ArgType::String), arg_param("manufacturerCode", ArgType::String)}, BlockingStep::Labelled, "Catalog task failed: {}", false},
    // Subsystem 16
    {"clear_song_library_cmd", 16, RunMode::Task, AnswerKind::Object, {state_param("state", StateKind::DbState), state_param("watcherState", StateKind::LibraryWatcherState)}, BlockingStep::Labelled, "Catalog task failed: {}", false},
    {"dismiss_near_duplicate_cmd", 16, RunMode::Task, AnswerKind::Null, {state_param("state", StateKind::DbState), arg_param("artist", ArgType::String), arg_param("titleA", ArgType::String), arg_param("titleB", ArgType::String)}, BlockingStep::Labelled, "Catalog task failed: {}", false},
    {"export_songbook_cmd", 16, RunMode::Task, AnswerKind::Integer, {state_param("state", StateKind::DbState), arg_param("path", ArgType::String)}, BlockingStep::Labelled, "Catalog task failed: {}", false},
    {"get_artist_variants_cmd", 16, RunMode::Task, AnswerKind::Object, {state_param("state", StateKind::DbState)}, BlockingStep::Labelled, "Catalog task failed: {}", false},
    {"get_duplicate_groups_cmd", 16, RunMode::Task, AnswerKind::Object, {state_param("state", StateKind::DbState)}, BlockingStep::Labelled, "Catalog task failed: {}", false},
    {"get_exact_duplicates_cmd", 16, RunMode::Task, AnswerKind::Object, {state_param("state", StateKind::DbState)}, BlockingStep::Labelled, "Catalog task failed: {}", false},
    {"get_library_stats_cmd", 16, RunMode::Task, AnswerKind::Object, {state_param("state", StateKind::DbState)}, BlockingStep::Labelled, "Catalog task failed: {}", false},
    {"get_near_duplicates_cmd", 16, RunMode::Task, AnswerKind::Object, {state_param("state", StateKind::DbState)}, BlockingStep::Labelled, "Catalog task failed: {}", false},
    {"get_redundant_extra_paths_cmd", 16, RunMode::Task, AnswerKind::Value, {state_param("state", StateKind::DbState)}, BlockingStep::Labelled, "Catalog task failed: {}", false},
    {"get_song_versions_cmd", 16, RunMode::Task, AnswerKind::Array, {state_param("state", StateKind::DbState), arg_param("versionGroupId", ArgType::I64)}, BlockingStep::Labelled, "Catalog task failed: {}", false},
    {"get_version_counts_cmd", 16, RunMode::Task, AnswerKind::Object, {state_param("state", StateKind::DbState), arg_param("versionGroupIds", ArgType::I64List)}, BlockingStep::Labelled, "Catalog task failed: {}", false},
    {"get_versions_for_song_cmd", 16, RunMode::Task, AnswerKind::Array, {state_param("state", StateKind::DbState), arg_param("songId", ArgType::I64)}, BlockingStep::Labelled, "Catalog task failed: {}", false},
    {"get_versions_for_title_cmd", 16, RunMode::Task, AnswerKind::Array, {state_param("state", StateKind::DbState), arg_param("artist", ArgType::String), arg_param("title", ArgType::String)}, BlockingStep::Labelled, "Catalog task failed: {}", false},
    {"merge_near_duplicate_cmd", 16, RunMode::Task, AnswerKind::Object, {state_param("state", StateKind::DbState), state_param("watcherState", StateKind::LibraryWatcherState), arg_param("songIds", ArgType::I64List), arg_param("artist", ArgType::String), arg_param("title", ArgType::String), arg_param("renameFiles", ArgType::Bool, true)}, BlockingStep::Labelled, "Catalog task failed: {}", false},
    {"override_song_version_cmd", 16, RunMode::Task, AnswerKind::Null, {state_param("state", StateKind::DbState), state_param("watcherState", StateKind::LibraryWatcherState), state_param("songFiles", StateKind::SongFilesState), arg_param("songId", ArgType::I64)}, BlockingStep::Labelled, "Catalog task failed: {}", false},
    {"rename_artist_cmd", 16, RunMode::Task, AnswerKind::Object, {state_param("state", StateKind::DbState), state_param("watcherState", StateKind::LibraryWatcherState), arg_param("fromArtist", ArgType::String), arg_param("toArtist", ArgType::String), arg_param("renameFiles", ArgType::Bool, true)}, BlockingStep::Labelled, "Catalog task failed: {}", false},
    {"set_manufacturer_prefs_cmd", 16, RunMode::Task, AnswerKind::Null, {state_param("state", StateKind::DbState), arg_param("prefs", ArgType::StringI64PairList)}, BlockingStep::Labelled, "Prefs task failed: {}", false},
    {"set_version_default_cmd", 16, RunMode::Task, AnswerKind::Null, {state_param("state", StateKind::DbState), arg_param("songId", ArgType::I64)}, BlockingStep::Labelled, "Catalog task failed: {}", false},
    // Subsystem 17
    {"qb_cloud_account", 17, RunMode::Task, AnswerKind::Value, {state_param("db", StateKind::DbState)}, BlockingStep::None, "", false},
    {"qb_cloud_call", 17, RunMode::Task, AnswerKind::Value, {state_param("db", StateKind::DbState), arg_param("path", ArgType::String), arg_param("body", ArgType::Json, true)}, BlockingStep::None, "", false},
    {"qb_cloud_cancel", 17, RunMode::Task, AnswerKind::Value, {state_param("db", StateKind::DbState), arg_param("jobId", ArgType::String)}, BlockingStep::None, "", false},
    {"qb_cloud_download", 17, RunMode::Task, AnswerKind::String, {state_param("db", StateKind::DbState), state_param("watcher", StateKind::LibraryWatcherState), arg_param("jobId", ArgType::String), arg_param("dest", ArgType::String, true)}, BlockingStep::DescriptionAlone, "", false},
    {"qb_cloud_job", 17, RunMode::Task, AnswerKind::Value, {state_param("db", StateKind::DbState), arg_param("jobId", ArgType::String)}, BlockingStep::None, "", false},
    {"qb_cloud_login", 17, RunMode::Task, AnswerKind::String, {arg_param("email", ArgType::String), arg_param("password", ArgType::String), arg_param("register", ArgType::Bool, true)}, BlockingStep::None, "", false},
    {"qb_cloud_save", 17, RunMode::Task, AnswerKind::String, {state_param("db", StateKind::DbState), arg_param("jobId", ArgType::String), arg_param("what", ArgType::String), arg_param("dest", ArgType::String)}, BlockingStep::DescriptionAlone, "", false},
    {"qb_cloud_stem", 17, RunMode::Task, AnswerKind::Bytes, {state_param("db", StateKind::DbState), arg_param("jobId", ArgType::String), arg_param("which", ArgType::String)}, BlockingStep::None, "", false},
    {"qb_cloud_tracks", 17, RunMode::Task, AnswerKind::Value, {state_param("db", StateKind::DbState)}, BlockingStep::None, "", false},
    {"qb_cloud_upload", 17, RunMode::Task, AnswerKind::Value, {state_param("db", StateKind::DbState), arg_param("filePath", ArgType::String), arg_param("artist", ArgType::String, true), arg_param("title", ArgType::String, true), arg_param("harmony", ArgType::Bool, true), arg_param("hq", ArgType::Bool, true), arg_param("onlineLyrics", ArgType::Bool, true), arg_param("titleScreen", ArgType::String, true)}, BlockingStep::DescriptionAlone, "", false},
    {"qb_local_state", 17, RunMode::Task, AnswerKind::Value, {state_param("db", StateKind::DbState), state_param("watcher", StateKind::LibraryWatcherState)}, BlockingStep::None, "", false},
    {"qb_pending_add_to_library", 17, RunMode::Task, AnswerKind::String, {state_param("db", StateKind::DbState), state_param("watcher", StateKind::LibraryWatcherState), arg_param("jobId", ArgType::String)}, BlockingStep::DescriptionAlone, "", false},
    {"qb_pending_discard", 17, RunMode::Task, AnswerKind::Null, {state_param("db", StateKind::DbState), state_param("watcher", StateKind::LibraryWatcherState), arg_param("jobId", ArgType::String)}, BlockingStep::None, "", false},
    {"qb_pending_path", 17, RunMode::Task, AnswerKind::String, {state_param("db", StateKind::DbState), state_param("watcher", StateKind::LibraryWatcherState), arg_param("jobId", ArgType::String)}, BlockingStep::None, "", false},
    {"qb_preview_main", 17, RunMode::Task, AnswerKind::Null, {state_param("db", StateKind::DbState), state_param("watcher", StateKind::LibraryWatcherState), state_param("audio", StateKind::AudioState), arg_param("jobId", ArgType::String)}, BlockingStep::None, "", false},
    {"qb_queue_add", 17, RunMode::Now, AnswerKind::Object, {state_param("state", StateKind::QbQueueState), record_param("items", RecordKind::NewItem, true)}, BlockingStep::NotATask, "", false},
    {"qb_queue_list", 17, RunMode::Now, AnswerKind::Object, {state_param("state", StateKind::QbQueueState)}, BlockingStep::NotATask, "", false},
    {"qb_queue_remove", 17, RunMode::Now, AnswerKind::Object, {state_param("state", StateKind::QbQueueState), arg_param("id", ArgType::String)}, BlockingStep::NotATask, "", false},
    {"qb_review_get", 17, RunMode::Task, AnswerKind::Value, {state_param("db", StateKind::DbState), arg_param("jobId", ArgType::String)}, BlockingStep::None, "", false},
    {"qb_review_render", 17, RunMode::Task, AnswerKind::Value, {state_param("db", StateKind::DbState), arg_param("jobId", ArgType::String), arg_param("artist", ArgType::String), arg_param("title", ArgType::String), arg_param("words", ArgType::Json, true), arg_param("look", ArgType::Json, true), arg_param("renderVideo", ArgType::Bool, true), arg_param("bgImageBase64", ArgType::String, true), arg_param("logoImageBase64", ArgType::String, true)}, BlockingStep::None, "", false},
    {"qb_set_track_meta", 17, RunMode::Task, AnswerKind::Value, {state_param("db", StateKind::DbState), state_param("watcher", StateKind::LibraryWatcherState), arg_param("jobId", ArgType::String), arg_param("artist", ArgType::String), arg_param("title", ArgType::String)}, BlockingStep::None, "", false},
    {"qb_track_meta", 17, RunMode::Task, AnswerKind::Value, {state_param("db", StateKind::DbState)}, BlockingStep::None, "", false},
    // Subsystem 18
    {"identify_tracks_cancel", 18, RunMode::Now, AnswerKind::Null, {state_param("identify", StateKind::IdentifyState)}, BlockingStep::NotATask, "", false},
    {"identify_tracks_start", 18, RunMode::Task, AnswerKind::Integer, {state_param("identify", StateKind::IdentifyState), state_param("watcher", StateKind::LibraryWatcherState), state_param("db", StateKind::DbState)}, BlockingStep::Labelled, "Identify task failed: {}", false},
    // Subsystem 19
    {"backup_data", 19, RunMode::Task, AnswerKind::String, {state_param("dbState", StateKind::DbState), arg_param("destDir", ArgType::String), arg_param("frontendPreferences", ArgType::StringMap)}, BlockingStep::Labelled, "Backup task failed: {}", false},
    {"inspect_backup_cmd", 19, RunMode::Task, AnswerKind::Object, {arg_param("backupDir", ArgType::String)}, BlockingStep::Labelled, "Inspect task failed: {}", false},
    {"restore_backup_cmd", 19, RunMode::Task, AnswerKind::Object, {state_param("dbState", StateKind::DbState), state_param("watcherState", StateKind::LibraryWatcherState), arg_param("backupDir", ArgType::String), arg_param("expectedCreatedAt", ArgType::I64), arg_param("currentFrontendPreferences", ArgType::StringMap)}, BlockingStep::Labelled, "Restore task failed: {}", false},
    {"run_automatic_backup", 19, RunMode::Task, AnswerKind::Object, {state_param("dbState", StateKind::DbState), arg_param("destDir", ArgType::String), arg_param("intervalHours", ArgType::U32), arg_param("retention", ArgType::U64), arg_param("frontendPreferences", ArgType::StringMap)}, BlockingStep::Labelled, "Automatic backup task failed: {}", false},
// clang-format on

}};

constexpr RecordField kAlternationFields[] = {
    {"ratio", ArgType::U8, false},
    {"new_per_returning", ArgType::Bool, false},
};
constexpr RecordField kShowConfigViewFields[] = {
    {"kj_name", ArgType::String, false},        {"max_singers", ArgType::U8, false},
    {"on_deck_message", ArgType::String, false}, {"tip_venmo", ArgType::String, false},
    {"tip_paypal", ArgType::String, false},      {"tip_cashapp", ArgType::String, false},
    {"tip_custom_url", ArgType::String, false},  {"tip_custom_label", ArgType::String, false},
};
constexpr RecordField kCachedBlockedSongFields[] = {
    {"id", ArgType::I64, false},
    {"artist", ArgType::String, false},
    {"title", ArgType::String, false},
};
constexpr RecordField kPreShowFrontendStateFields[] = {
    {"selectedGig", ArgType::String, true},        {"acceptingRequests", ArgType::Bool, false},
    {"rotationWindowOpen", ArgType::Bool, false},  {"lyricsWindowOpen", ArgType::Bool, false},
    {"updateAvailable", ArgType::String, true},    {"updateCheckError", ArgType::String, true},
    {"savedKaraokeDevice", ArgType::String, true},
};
// Only `path` is required: an absent text is empty and an absent flag false.
constexpr RecordField kNewItemFields[] = {
    {"path", ArgType::String, false},         {"artist", ArgType::String, true},
    {"title", ArgType::String, true},         {"harmony", ArgType::Bool, true},
    {"hq", ArgType::Bool, true},              {"online_lyrics", ArgType::Bool, true},
    {"title_screen", ArgType::String, true},
};
constexpr RecordField kDeckTrackFields[] = {
    {"filepath", ArgType::String, false},
    {"artist", ArgType::String, false},
    {"title", ArgType::String, false},
    {"format", ArgType::String, false},
};

// The lookup index: entry positions sorted by (length, name), and for every length the
// range of positions with that length, so a name is compared only with names as long.
struct LookupIndex {
  std::array<uint16_t, kCommandCount> order{};
  std::array<uint16_t, kMaxCommandNameLength + 2> first{};  // first[len] .. first[len + 1]
};

constexpr bool shorter_or_before(const CommandSpec& a, const CommandSpec& b) {
  if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
  return a.name < b.name;
}

constexpr LookupIndex build_index() {
  LookupIndex index;
  for (size_t i = 0; i < kCommandCount; ++i) index.order[i] = static_cast<uint16_t>(i);
  std::sort(index.order.begin(), index.order.end(),
            [](uint16_t a, uint16_t b) { return shorter_or_before(kCommands[a], kCommands[b]); });
  size_t pos = 0;
  for (size_t len = 0; len <= kMaxCommandNameLength + 1; ++len) {
    while (pos < kCommandCount && kCommands[index.order[pos]].name.size() < len) ++pos;
    index.first[len] = static_cast<uint16_t>(pos);
  }
  return index;
}

constexpr LookupIndex kIndex = build_index();

}  // namespace

const CommandSpec* find_command(std::string_view name) noexcept {
  const size_t len = name.size();
  if (len < kMinCommandNameLength || len > kMaxCommandNameLength) return nullptr;
  const uint16_t* lo = kIndex.order.data() + kIndex.first[len];
  const uint16_t* hi = kIndex.order.data() + kIndex.first[len + 1];
  // Same length throughout the range, so byte order is name order.
  const uint16_t* it = std::lower_bound(lo, hi, name, [](uint16_t i, std::string_view n) { return kCommands[i].name < n; });
  if (it != hi && kCommands[*it].name == name) return &kCommands[*it];
  return nullptr;
}

std::span<const CommandSpec> all_commands() noexcept { return kCommands; }

size_t command_index(const CommandSpec& spec) noexcept { return static_cast<size_t>(&spec - kCommands.data()); }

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

std::string_view state_kind_name(StateKind kind) {
  static constexpr std::string_view kNames[kStateKindCount] = {
      "ReservedNames",    "ActiveGigState",       "DbState",        "LibraryWatcherState", "AudioState",
      "PreviewState",     "CompletionSettings",   "LocalServerState", "LineShow",          "SongFilesState",
      "PendingRequestsState", "ShowGeneration",   "DjHostState",    "ResumeState",         "RecoveryNoteState",
      "IdentifyState",    "QbQueueState",
  };
  return kNames[static_cast<size_t>(kind)];
}

}  // namespace tunevane::app
