/*
 * Sets, lists, clears and jumps to a track's cue points. The deck commands name a deck and slot,
 * and deck_track turns the deck into the track it holds; the rows themselves are keyed by file
 * path, so cues belong to the file and show up on whichever deck loads it. Only dj_get_cues takes
 * a path directly, and so works without an engine or a loaded track.
 */
#include <cmath>
#include <string>
#include <vector>

#include "catalog/catalog_error.hpp"
#include "common/json_writer.hpp"
#include "dj_library_parts.hpp"

namespace tunevane::app::djlib {
namespace {

// OR REPLACE acts on a uniqueness conflict, so overwriting a slot depends on the table having a
// unique key over filepath and slot.
constexpr std::string_view kSetCueSql =
    "INSERT OR REPLACE INTO cue_points (filepath, slot, position_secs, label) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kClearCueSql = "DELETE FROM cue_points WHERE filepath = ?1 AND slot = ?2";
// Slots run from 0 to 3, so each file has at most four that these commands can set.
constexpr uint8_t kLastSlot = 3;

// The checks every deck cue command starts with, and the deck's track.
Result<DeckPlayhead> deck_track(CommandCall& call, uint8_t deck, uint8_t slot) {
  if (auto e = bad_deck(deck)) return *e;
  if (slot > kLastSlot) return Error{fmt::format("invalid cue slot: {} (must be 0..=3)", slot)};
  auto host = call.state<DjHostState>();
  // The link is empty when no engine is attached, and calling an empty std::function throws, so
  // this test must stay ahead of the call.
  if (!host->library->links.playhead) return Error{"DJ engine is not running"};
  TRY_ASSIGN(std::optional<DeckPlayhead> track, host->library->links.playhead(deck));
  if (!track) return Error{"No track loaded on this deck"};
  return *track;
}

// Applies the same bound as deck_track, but reports it as a catalog error just before a write.
Status store_guard(uint8_t slot) {
  if (slot <= kLastSlot) return ok_status();
  return catalog::catalog_error(catalog::CatalogErrorKind::Io,
                                fmt::format("cue slot {} out of range (0-{})", slot, kLastSlot));
}

void write_cue(JsonWriter& w, const std::string& path, uint8_t slot, double position, const std::string& label) {
  w.begin_object().key("filepath").string_value(path).key("slot").uint_value(slot);
  w.key("position_secs").double_value(position).key("label").string_value(label).end_object();
}

Outcome dj_set_cue(CommandCall& call) {
  uint8_t deck = call.arg<uint8_t>("deck"), slot = call.arg<uint8_t>("slot");
  TRY_ASSIGN(DeckPlayhead track, deck_track(call, deck, slot));
  TRY_ASSIGN(catalog::Connection conn, open_db(call));
  TRY(store_guard(slot));
  // The position is the deck's playhead as deck_track read it, not an argument of the command.
  const double position = track.position_secs;
  // The finite test is needed besides the sign test: NaN < 0 is false, so NaN would pass the
  // second one.
  if (!std::isfinite(position) || position < 0)
    return catalog::catalog_error(catalog::CatalogErrorKind::Io, fmt::format("invalid cue position: {}", position));
  DB_TRY_ASSIGN(catalog::Statement stmt, conn.prepare(kSetCueSql));
  // The label is written empty, so setting a slot again does not carry over a label it had.
  stmt.bind(1, track.path).bind(2, int64_t{slot}).bind(3, position).bind(4, "");
  DB_TRY(stmt.run());
  JsonWriter w;
  write_cue(w, track.path, slot, position, "");
  return JsonText{w.take()};
}

Outcome dj_get_cues(CommandCall& call) {
  const std::string& path = call.arg<std::string>("filepath");
  TRY_ASSIGN(catalog::Connection conn, open_db(call));
  TRY_ASSIGN(std::vector<catalog::CueEntry> cues, catalog::get_cue_points(conn, path));
  JsonWriter w;
  w.begin_array();
  for (const catalog::CueEntry& cue : cues) write_cue(w, path, cue.slot, cue.position_secs, cue.label);
  w.end_array();
  return JsonText{w.take()};
}

// Deleting from an empty slot matches no row and still succeeds. The reply is the path of the
// track concerned.
Outcome dj_clear_cue(CommandCall& call) {
  uint8_t deck = call.arg<uint8_t>("deck"), slot = call.arg<uint8_t>("slot");
  TRY_ASSIGN(DeckPlayhead track, deck_track(call, deck, slot));
  TRY_ASSIGN(catalog::Connection conn, open_db(call));
  TRY(store_guard(slot));
  DB_TRY_ASSIGN(catalog::Statement stmt, conn.prepare(kClearCueSql));
  stmt.bind(1, track.path).bind(2, int64_t{slot});
  DB_TRY(stmt.run());
  return track.path;
}

Outcome dj_jump_cue(CommandCall& call) {
  uint8_t deck = call.arg<uint8_t>("deck"), slot = call.arg<uint8_t>("slot");
  TRY_ASSIGN(DeckPlayhead track, deck_track(call, deck, slot));
  TRY_ASSIGN(catalog::Connection conn, open_db(call));
  TRY_ASSIGN(std::vector<catalog::CueEntry> cues, catalog::get_cue_points(conn, track.path));
  for (const catalog::CueEntry& cue : cues) {
    // Walks the file's few cues for the wanted slot; if none matches, the loop ends and the
    // command reports an empty slot.
    if (cue.slot != slot) continue;
    auto host = call.state<DjHostState>();
    // A separate link from the playhead one checked in deck_track, so it needs its own test.
    if (!host->library->links.seek) return Error{"DJ engine is not running"};
    TRY(host->library->links.seek(deck, cue.position_secs));
    return nullptr;
  }
  return Error{"Cue slot is empty"};
}

}  // namespace

void install_cue_commands(CommandBodies& bodies) {
  bodies.set_blocking("dj_set_cue", dj_set_cue);
  bodies.set_blocking("dj_get_cues", dj_get_cues);
  bodies.set_blocking("dj_clear_cue", dj_clear_cue);
  bodies.set_blocking("dj_jump_cue", dj_jump_cue);
}

}  // namespace tunevane::app::djlib
