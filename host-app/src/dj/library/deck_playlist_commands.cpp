/*
 * Reads and edits the playlists that the catalog keeps for each deck. An edit is written as a
 * function from the old list to the new one and handed to catalog::edit_deck_playlist, so checks
 * that depend on the list's contents are made inside it. Only after that succeeds does a command
 * announce the change, which tells the front end and refreshes the automix plan. Commands that
 * list or add tracks also queue their files for analysis, and the rows sent out take tempo and key
 * from whatever is cached at that moment.
 */
#include <chrono>
#include <filesystem>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "catalog/break_tracks.hpp"
#include "common/json_writer.hpp"
#include "common/text.hpp"
#include "dj_library_parts.hpp"
#include "host-app/automix/replan.hpp"
#include "host-app/automix/runner.hpp"
#include "host-app/dj/library/analysis_cache.hpp"
#include "host-app/dj/library/deck_playlist_edits.hpp"
#include "host-app/dj/library/dj_library_commands.hpp"
#include "host-app/dj/track_loading.hpp"

namespace tunevane::app {

// The payload is only the deck number as text, such as "1", so a listener has to fetch the list
// itself. to_string promotes the uint8_t to int and so gives digits, not a character.
void emit_deck_playlist_updated(EventSink& events, uint8_t deck) { events.deliver("deck-playlist-updated", std::to_string(deck)); }

namespace djlib {

std::shared_ptr<DjLibraryState> shared_library(CommandCall& call) {
  // The app's own DJ state: the same one the process slot holds, and the right one for
  // every App of a test process.
  std::shared_ptr<DjHostState> host = call.app().states().get<DjHostState>();
  // Empty when the app has no DJ state; the callers here pass that on unchecked to
  // queue_missing_analysis.
  return host ? host->library : nullptr;
}

namespace {

void write_nullable(JsonWriter& w, const std::optional<double>& v) {
  // NaN and infinity have no form in JSON, so they become null like a missing value.
  if (v && std::isfinite(*v)) {
    w.double_value(*v);
  } else {
    w.null_value();
  }
}

void write_nullable_text(JsonWriter& w, const std::optional<std::string>& v) {
  if (v) {
    w.string_value(*v);
  } else {
    w.null_value();
  }
}

}  // namespace

// Playlist rows as the front end lists them: each entry with the tempo and key of its
// cached analysis and, when the file cannot be reached, why.
std::string track_rows_json(catalog::Connection& conn, const std::vector<DeckTrack>& list) {
  JsonWriter w;
  w.begin_array();
  for (const DeckTrack& t : list) {
    // One lookup per row. If it fails or finds nothing, tempo and key are null and the track is
    // still listed.
    Result<std::optional<catalog::CachedBpmAndKey>> cached = catalog::get_bpm_and_key(conn, t.filepath);
    std::optional<double> bpm;
    std::optional<std::string> key;
    if (cached.ok() && cached->has_value()) {
      bpm = (*cached)->bpm;
      key = (*cached)->key_camelot;
    }
    w.begin_object().key("filepath").string_value(t.filepath).key("artist").string_value(t.artist);
    w.key("title").string_value(t.title).key("format").string_value(t.format).key("bpm");
    write_nullable(w, bpm);
    w.key("key_camelot");
    write_nullable_text(w, key);
    // What automix says when it leaves the track out: the file cannot be reached.
    w.key("missing");
    write_nullable_text(w, catalog::missing_file_reason(t.filepath));
    w.end_object();
  }
  w.end_array();
  return w.take();
}

namespace {

using Change = std::function<Result<std::vector<DeckTrack>>(std::vector<DeckTrack>)>;

// Opens the catalog and runs one serialised edit of the deck's list.
Status edit(CommandCall& call, uint8_t deck, const Change& change) {
  TRY_ASSIGN(catalog::Connection conn, open_db(call));
  return catalog::edit_deck_playlist(conn, deck, change);
}

// Call this only after the edit is stored, since the event invites listeners to read the list
// again. The commands return early on a failed edit, so no event goes out for it.
void announce(CommandCall& call, uint8_t deck) {
  emit_deck_playlist_updated(call.app().events(), deck);
  refresh_automix_plan(call.app());
}

std::optional<std::string> automix_playing(CommandCall& call) {
  std::shared_ptr<DjHostState> host = call.app().states().get<DjHostState>();
  // Empty both when there is no DJ state and when automix reports no current track.
  return host ? automix_current_path(*host) : std::nullopt;
}

DeckTrack track_arg(CommandCall& call) {
  const nlohmann::json& j = call.arg<nlohmann::json>("track");
  // at() and get() throw if a field is absent or not a string, so all four are required. Their
  // order must match the members of DeckTrack.
  return DeckTrack{j.at("filepath").get<std::string>(), j.at("artist").get<std::string>(),
                   j.at("title").get<std::string>(), j.at("format").get<std::string>()};
}

Outcome dj_get_deck_playlist(CommandCall& call) {
  uint8_t deck = call.arg<uint8_t>("deck");
  if (auto e = bad_deck(deck)) return *e;
  TRY_ASSIGN(catalog::Connection conn, open_db(call));
  TRY_ASSIGN(std::vector<DeckTrack> list, catalog::get_deck_playlist(conn, deck));
  std::vector<std::string> paths;
  for (const DeckTrack& t : list) paths.push_back(t.filepath);
  // Listing a deck also queues its files for analysis. The reply does not depend on the outcome:
  // rows without a cached analysis carry a null tempo and key.
  if (!paths.empty()) queue_missing_analysis(call.app().event_sink(), shared_library(call), db_path(call), paths);
  return JsonText{track_rows_json(conn, list)};
}

// The stem of a path's file name, as a playlist row without names carries it.
std::string file_stem(const std::string& path) { return std::filesystem::path(path).stem().string(); }

// Identification's names for a file it identified; none before (or without its table).
std::optional<std::pair<std::string, std::string>> identified_names(catalog::Connection& conn, const std::string& path) {
  Result<catalog::Statement> query = conn.prepare(
      "SELECT id_artist, id_title FROM track_id WHERE filepath = ?1 AND status = 'identified' "
      "AND id_title IS NOT NULL AND id_title <> ''");
  // A failed prepare, as when the table does not exist, means no names rather than an error, and
  // the caller falls back to the file name.
  if (!query.ok()) return std::nullopt;
  query->bind(1, path);
  Result<bool> row = query->step();
  if (!row.ok() || !*row) return std::nullopt;
  // The query rules out a missing title but not a missing artist, which becomes an empty string.
  return std::pair{query->column_is_null(0) ? std::string() : query->column_text(0), query->column_text(1)};
}

// A row the window sent without names (or with the file name for a title) is named as
// the file name gives: "Artist - Title.mp3" is Artist and Title.
void name_from_file(DeckTrack& track) {
  // Any artist that is more than blanks is taken as a real name, and the row is left alone.
  if (!trim(track.artist).empty()) return;
  const std::string title = trim(track.title);
  // A title that differs from the file's stem was chosen by someone, so it stays even without an
  // artist. "Artist - Title" for "Artist - Title.mp3" equals the stem and is split below.
  if (!title.empty() && title != file_stem(track.filepath)) return;
  auto [artist, named] = label_from_path(track.filepath);
  track.artist = std::move(artist);
  // If the path yields no title, the stem is used, so the row is not left without one.
  track.title = named.empty() ? file_stem(track.filepath) : std::move(named);
}

// Replaces the whole list of deck 0 with the given files. All of them are checked before anything
// is written, so one unsupported file rejects the request and leaves the old list in place.
Outcome dj_set_break_playlist(CommandCall& call) {
  const std::vector<std::string>& paths = call.arg<std::vector<std::string>>("filepaths");
  if (paths.empty()) return Error{"Choose at least one track for the break playlist"};
  TRY_ASSIGN(catalog::Connection conn, open_db(call));
  std::vector<DeckTrack> tracks;
  std::unordered_set<std::string> seen;
  for (const std::string& path : paths) {
    std::optional<std::string> format = catalog::break_audio_format(std::filesystem::path(path).filename().string());
    if (!format) return Error{fmt::format("Not a break-music file (mp3, wav, m4a, ogg or flac): {}", path)};
    // A repeated path is dropped and the first one keeps its place: A, B, A becomes A, B, and the
    // reply is 2.
    if (!seen.insert(path).second) continue;
    DeckTrack track{path, "", "", *format};
    // Names from identification take precedence; the file name is used only without them.
    if (auto names = identified_names(conn, path)) {
      std::tie(track.artist, track.title) = std::move(*names);
    } else {
      name_from_file(track);
    }
    tracks.push_back(std::move(track));
  }
  // The old list is ignored. `tracks` is captured by reference and returned as a copy, so its size
  // is still right for the reply.
  TRY(catalog::edit_deck_playlist(conn, 0, [&](std::vector<DeckTrack>) -> Result<std::vector<DeckTrack>> {
    return tracks;
  }));
  // The set has no defined order. That matters only for the analysis queue, as the playlist takes
  // its order from `tracks`.
  std::vector<std::string> kept(seen.begin(), seen.end());
  queue_missing_analysis(call.app().event_sink(), shared_library(call), db_path(call), kept);
  announce(call, 0);
  return static_cast<int64_t>(tracks.size());
}

Outcome dj_add_deck_track(CommandCall& call) {
  uint8_t deck = call.arg<uint8_t>("deck");
  if (auto e = bad_deck(deck)) return *e;
  DeckTrack track = track_arg(call);
  // Done before the edit, so the list stores the final names.
  name_from_file(track);
  std::optional<uint64_t> position = call.optional_arg<uint64_t>("position");
  // Read before the edit starts, so the change itself works on a fixed value and does not consult
  // the host state.
  const std::optional<std::string> playing = automix_playing(call);
  TRY(edit(call, deck, [&](std::vector<DeckTrack> list) -> Result<std::vector<DeckTrack>> {
    return add_deck_track(std::move(list), track, position, playing);
  }));
  queue_missing_analysis(call.app().event_sink(), shared_library(call), db_path(call), {track.filepath});
  announce(call, deck);
  return nullptr;
}

Outcome dj_remove_deck_track(CommandCall& call) {
  uint8_t deck = call.arg<uint8_t>("deck");
  if (auto e = bad_deck(deck)) return *e;
  uint64_t index = call.arg<uint64_t>("index");
  bool removed = false;
  TRY(edit(call, deck, [&](std::vector<DeckTrack> list) -> Result<std::vector<DeckTrack>> {
    // The length is known only inside the edit, so the index is tested here. An index equal to the
    // size is already out of range; the list then goes back unchanged and `removed` stays false.
    if (index < list.size()) {
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(index));
      removed = true;
    }
    return list;
  }));
  // Returns before the announcement, because nothing in the list has changed.
  if (!removed) return Error{"Index out of range"};
  announce(call, deck);
  return nullptr;
}

Outcome dj_remove_deck_tracks_by_path(CommandCall& call) {
  uint8_t deck = call.arg<uint8_t>("deck");
  if (auto e = bad_deck(deck)) return *e;
  const std::vector<std::string>& paths = call.arg<std::vector<std::string>>("filepaths");
  int64_t removed = 0;
  TRY(edit(call, deck, [&](std::vector<DeckTrack> list) -> Result<std::vector<DeckTrack>> {
    // Must be read before the list is moved from. The difference in size is the reply: 5 entries
    // reduced to 3 give 2. Paths that match nothing give 0, and the change is announced all the
    // same.
    const size_t before = list.size();
    list = remove_deck_tracks(std::move(list), paths);
    removed = static_cast<int64_t>(before - list.size());
    return list;
  }));
  announce(call, deck);
  return removed;
}

Outcome dj_move_deck_track(CommandCall& call) {
  uint8_t deck = call.arg<uint8_t>("deck");
  if (auto e = bad_deck(deck)) return *e;
  uint64_t from = call.arg<uint64_t>("from"), to = call.arg<uint64_t>("to");
  // Only the deck is checked in this body; both indices go to move_deck_track, and an error from
  // it ends the command before the announcement.
  TRY(edit(call, deck, [&](std::vector<DeckTrack> list) -> Result<std::vector<DeckTrack>> {
    return move_deck_track(std::move(list), from, to);
  }));
  announce(call, deck);
  return nullptr;
}

// Nanoseconds since the clock's epoch as one number: 5 s and 20 ns give 5000000020. Today's values
// are far below the 64-bit limit.
uint64_t clock_state() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<uint64_t>(secs.count()) * 1000000000ULL + static_cast<uint64_t>(nanos.count());
}

Outcome dj_shuffle_deck_playlist(CommandCall& call) {
  uint8_t deck = call.arg<uint8_t>("deck");
  if (auto e = bad_deck(deck)) return *e;
  TRY(edit(call, deck, [&](std::vector<DeckTrack> list) -> Result<std::vector<DeckTrack>> {
    // The clock reading is the starting state of the shuffle, so the order varies from one call to
    // the next without any state being kept.
    return shuffle_deck_tracks(std::move(list), clock_state());
  }));
  announce(call, deck);
  return nullptr;
}

}  // namespace

void install_deck_playlist_commands(CommandBodies& bodies) {
  // The strings are the names callers use, so changing one breaks them. The bodies use the
  // database and are registered as blocking.
  bodies.set_blocking("dj_get_deck_playlist", dj_get_deck_playlist);
  bodies.set_blocking("dj_add_deck_track", dj_add_deck_track);
  bodies.set_blocking("dj_set_break_playlist", dj_set_break_playlist);
  bodies.set_blocking("dj_remove_deck_track", dj_remove_deck_track);
  bodies.set_blocking("dj_remove_deck_tracks_by_path", dj_remove_deck_tracks_by_path);
  bodies.set_blocking("dj_move_deck_track", dj_move_deck_track);
  bodies.set_blocking("dj_shuffle_deck_playlist", dj_shuffle_deck_playlist);
}

}  // namespace djlib
}  // namespace tunevane::app
