/*
 * Records what was sung: an event for the completed song, the play count in the songs table and an
 * entry in the performance history under the active gig. The app is reached through its slot, and
 * a count that cannot be written is logged without stopping the rest.
 */
#include "host-app/playback/track_records.hpp"

#include "catalog/sqlite.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "host-app/states/active_gig_state.hpp"

namespace tunevane::app {

// Without a context the payload is an empty object, so listeners must not count on any key.
nlohmann::json song_completed_payload(const std::optional<PlayContext>& context, uint32_t applause) {
  if (!context) return nlohmann::json::object();
  return nlohmann::json{{"applause", applause},
                        {"artist", context->artist},
                        {"singer_names", context->singer_names},
                        {"title", context->title},
                        {"was_band", context->was_band}};
}

void emit_song_completed(AppHandleSlot& slot, const std::optional<PlayContext>& context, uint32_t applause) {
  slot.with_app([&](App& app) { app.emit("song-completed", song_completed_payload(context, applause)); });
}

// At most one row is raised when several versions share artist and title: the default version
// first, then the lowest id. Of ids 4 and 9 with 9 the default, 9 is counted. No match changes
// nothing and is not an error.
void bump_play_count(const std::string& db_path, std::string_view artist, std::string_view title) {
  auto bump = [&]() -> Status {
    TRY_ASSIGN(catalog::Connection conn, catalog::Connection::open(db_path));
    TRY_ASSIGN(catalog::Statement stmt,
               conn.prepare("UPDATE songs SET play_count = play_count + 1 WHERE id = (SELECT id FROM songs "
                            "WHERE artist = ?1 COLLATE NOCASE AND title = ?2 COLLATE NOCASE "
                            "ORDER BY is_default_version DESC, id LIMIT 1)"));
    stmt.bind_all(trim(artist), trim(title));
    return stmt.run();
  };
  if (Status st = bump(); !st.ok()) log("Failed to bump play_count for {} - {}: {}", artist, title, st.error());
}

// The gig is copied under its lock, so the caller can write to the database without holding it.
// Empty when there is no gig state or no gig is active.
std::optional<HistoryGig> read_active_gig(AppHandleSlot& slot) {
  std::optional<HistoryGig> gig;
  slot.with_app([&](App& app) {
    auto state = app.states().get<ActiveGigState>();
    if (!state) return;
    std::lock_guard lock(state->mutex);
    if (state->gig) gig = HistoryGig{state->gig->gig_id, state->gig->gig_label};
  });
  return gig;
}

void count_play(const std::string& db_path, AppHandleSlot& slot, const PlayContext& record) {
  bump_play_count(db_path, record.artist, record.title);
  const std::optional<HistoryGig> gig = read_active_gig(slot);
  record_performance(db_path, record.singer_names, record.artist, record.title, gig);
}

}  // namespace tunevane::app
