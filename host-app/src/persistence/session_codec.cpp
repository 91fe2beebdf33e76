// The file as a whole, and the records kept beside the show: the song-file index, the
// resumable turn and the two deck paths.
#include "host-app/persistence/session_codec.hpp"

#include <cmath>
#include <exception>

#include <fmt/format.h>

#include "persistence/codec_detail.hpp"

namespace tunevane::app::persistence {
namespace {

// Turns a saved show into JSON text and back. Reading goes from text to a JsonNode tree and then
// into the records: a reader lists its fields in kFields and fills the member whose case matches
// the field's index there. Writing streams the same keys through one JsonWriter. Neither direction
// judges the schema version; decode_session hands it on and restore_session_state compares it. R
// marks a field whose absence is an error, D one that may be left out.
constexpr Absent R = Absent::Refuse;
constexpr Absent D = Absent::Default;

// Takes exactly two entries, so a list of one or three is refused with its actual length instead
// of leaving a deck unset. The key may be left out, but a null is no array and is refused.
Status read_deck_paths(const JsonNode& node, DeckPaths& out) {
  if (!node.is_array()) return invalid_type(node, "an array of the two decks' paths");
  if (node.items.size() != 2) return invalid_length(node.items.size(), "an array of 2 elements", node.end);
  for (size_t i = 0; i < 2; ++i) TRY(read_value(node.items[i], out[i]));
  return ok_status();
}

Status read_break_music(const JsonNode& node, SavedBreakMusic& out) {
  static constexpr std::array<FieldRule, 4> kFields{
      {{"playing", D, D}, {"tracks", D, D}, {"played", D, D}, {"position_secs", D, D}}};
  return read_record(node, "struct SavedBreakMusic", kFields, [&](size_t i, const JsonNode& v) -> Status {
    switch (i) {
      case 0: return read_value(v, out.playing);
      case 1: return read_value(v, out.tracks);
      case 2: return read_value(v, out.played);
      default:
        TRY(read_value(v, out.position_secs));
        // An unusable position costs only the position, not the whole file: a stored -3.5 becomes
        // 0 and the track list is kept.
        if (!std::isfinite(out.position_secs) || out.position_secs < 0) out.position_secs = 0;
        return ok_status();
    }
  });
}

void write_break_music(JsonWriter& w, const SavedBreakMusic& v) {
  w.begin_object();
  w.key("playing").bool_value(v.playing);
  w.key("tracks");
  write_value(w, v.tracks);
  w.key("played");
  write_value(w, v.played);
  // Guards only against values that JSON has no number for. A negative position such as -2.0 is
  // written as it stands and becomes 0 in read_break_music.
  w.key("position_secs").double_value(std::isfinite(v.position_secs) ? v.position_secs : 0.0);
  w.end_object();
}

Status read_persisted(const JsonNode& node, PersistedShowState& out) {
  static constexpr std::array<FieldRule, 9> kFields{{{"schema_version", D, D},
                                                     {"show", R, R},
                                                     {"song_files", D, D},
                                                     {"pending_requests", D, D},
                                                     {"deck_paths", D, D},
                                                     {"resumable_turn", D, D},
                                                     {"request_files", D, D},
                                                     {"break_music", D, D},
                                                     {"active_gig", D, D}}};
  // A file that does not say its version predates the versioned ones.
  out.schema_version = 1;
  // Starts false and turns true in the active_gig case below, which tells a file without that key
  // from one that stores no gig.
  out.gig_saved = false;
  return read_record(node, "struct PersistedShowState", kFields, [&](size_t i, const JsonNode& v) -> Status {
    switch (i) {
      case 0: return read_value(v, out.schema_version);
      case 1: return read_value(v, out.show);
      case 2: return read_value(v, out.song_files);
      case 3: return read_value(v, out.pending_requests);
      case 4: return read_deck_paths(v, out.deck_paths);
      case 5: return read_value(v, out.resumable_turn);
      case 6: return read_value(v, out.request_files);
      case 7:
        // A null means no break music and leaves the optional untouched. Otherwise the value has
        // to exist before it can be filled in place, hence the emplace first.
        if (v.is_null()) return ok_status();
        out.break_music.emplace();
        return read_break_music(v, *out.break_music);
      default:
        // Set whatever the value is, so a stored null counts as saved with no gig selected.
        // accept_session_state clears the blocked songs when this is still false.
        out.gig_saved = true;
        return read_value(v, out.active_gig);
    }
  });
}

template <typename T>
Result<T> decode_one(std::string_view text) {
  TRY_ASSIGN(JsonNode root, read_json_tree(text));
  T out{};
  TRY(read_value(root, out));
  return out;
}

}  // namespace

// The last field is handled by default, so one added to the table without its own case would land
// in artist. The other readers with a switch work the same way.
Status read_value(const JsonNode& node, SongFileInfo& out) {
  static constexpr std::array<FieldRule, 3> kFields{{{"filepath", R, R}, {"title", R, R}, {"artist", R, R}}};
  return read_record(node, "struct SongFileInfo", kFields, [&](size_t i, const JsonNode& v) -> Status {
    switch (i) {
      case 0: return read_value(v, out.filepath);
      case 1: return read_value(v, out.title);
      default: return read_value(v, out.artist);
    }
  });
}

void write_value(JsonWriter& w, const SongFileInfo& v) {
  w.begin_object();
  w.key("filepath").string_value(v.filepath);
  w.key("title").string_value(v.title);
  w.key("artist").string_value(v.artist);
  w.end_object();
}

Status read_value(const JsonNode& node, ResumableTurn& out) {
  static constexpr std::array<FieldRule, 7> kFields{{{"singer_names", R, R},
                                                     {"song_title", R, R},
                                                     {"song_artist", R, R},
                                                     {"has_file", R, R},
                                                     {"position_secs", R, R},
                                                     {"pitch", R, R},
                                                     {"tempo", R, R}}};
  return read_record(node, "struct ResumableTurn", kFields, [&](size_t i, const JsonNode& v) -> Status {
    switch (i) {
      case 0: return read_value(v, out.singer_names);
      case 1: return read_value(v, out.song_title);
      case 2: return read_value(v, out.song_artist);
      case 3: return read_value(v, out.has_file);
      case 4: return read_value(v, out.position_secs);
      case 5: return read_value(v, out.pitch);
      default: return read_value(v, out.tempo);
    }
  });
}

// A value that is not finite would be written as null, which the reader refuses; the
// start values keep the turn resumable.
void write_value(JsonWriter& w, const ResumableTurn& v) {
  w.begin_object();
  w.key("singer_names");
  write_value(w, v.singer_names);
  w.key("song_title").string_value(v.song_title);
  w.key("song_artist").string_value(v.song_artist);
  w.key("has_file").bool_value(v.has_file);
  w.key("position_secs").double_value(std::isfinite(v.position_secs) ? v.position_secs : 0.0);
  w.key("pitch").float_value(std::isfinite(v.pitch) ? v.pitch : 0.0f);
  // Tempo falls back to 1 where position and pitch fall back to 0.
  w.key("tempo").float_value(std::isfinite(v.tempo) ? v.tempo : 1.0f);
  w.end_object();
}

Status read_value(const JsonNode& node, ActiveGig& out) {
  static constexpr std::array<FieldRule, 2> kFields{{{"gig_id", R, R}, {"gig_label", R, R}}};
  return read_record(node, "struct ActiveGig", kFields, [&](size_t i, const JsonNode& v) -> Status {
    return i == 0 ? read_value(v, out.gig_id) : read_value(v, out.gig_label);
  });
}

void write_value(JsonWriter& w, const ActiveGig& v) {
  w.begin_object();
  w.key("gig_id").string_value(v.gig_id);
  w.key("gig_label").string_value(v.gig_label);
  w.end_object();
}

std::string encode_session(const SessionTextParts& parts, size_t reserve) {
  JsonWriter w(reserve);
  w.begin_object();
  // The version written is the constant of this build, not the one a state was read with, so a
  // show restored from an older schema is stored under the current one.
  w.key("schema_version").uint_value(kSessionSchemaVersion);
  w.key("show");
  write_value(w, parts.show);
  w.key("song_files");
  write_value(w, parts.song_files);
  w.key("pending_requests").begin_array();
  for (const nlohmann::json& request : parts.pending_requests) w.json_value(request);
  w.end_array();
  w.key("deck_paths");
  write_sequence(w, parts.deck_paths);
  w.key("resumable_turn");
  write_value(w, parts.resumable_turn);
  w.key("request_files");
  write_value(w, parts.request_files);
  // Only when there is some, so a show without break music keeps the bytes it had.
  if (parts.break_music) {
    w.key("break_music");
    write_break_music(w, *parts.break_music);
  }
  // Written even when no gig is active, because the reader goes by the presence of the key and not
  // only by its value.
  w.key("active_gig");
  write_value(w, parts.active_gig);
  w.end_object();
  return w.take();
}

// The braces fill SessionTextParts by position, so this list must keep the order of its members.
// schema_version and gig_saved are not passed on: the text carries the constant version and the
// active_gig key instead.
std::string encode_session(const PersistedShowState& state) {
  return encode_session(SessionTextParts{state.show, state.song_files, state.pending_requests, state.deck_paths,
                                         state.resumable_turn, state.request_files, state.break_music,
                                         state.active_gig});
}

// Leaves the schema number unchecked for the caller to judge. A newer file whose shape no longer
// fits therefore comes back as an error here, before its version can be looked at.
Result<PersistedShowState> decode_session(std::string_view text) {
  try {
    TRY_ASSIGN(JsonNode root, read_json_tree(text));
    PersistedShowState out;
    TRY(read_persisted(root, out));
    return out;
  } catch (const std::exception& e) {
    // Rebuilding a damaged line must end as an unreadable file, never end the program.
    return Error{fmt::format("the stored show could not be rebuilt: {}", e.what())};
  }
}

// Writes the turn as a bare object with no version beside it, the form deserialize_resumable_turn
// reads back.
std::string serialize_resumable_turn(const ResumableTurn& turn) {
  JsonWriter w;
  write_value(w, turn);
  return w.take();
}

Result<ResumableTurn> deserialize_resumable_turn(std::string_view text) { return decode_one<ResumableTurn>(text); }

Result<std::map<std::string, SongFileInfo>> deserialize_song_files(std::string_view text) {
  return decode_one<std::map<std::string, SongFileInfo>>(text);
}

}  // namespace tunevane::app::persistence
