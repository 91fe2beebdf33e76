/*
 * Joins the DJ library to the engine host by filling the function slots each side calls on the
 * other. The host's `analysis` slots look up stored analyses and request new ones; the library's
 * `links` decode files, read the playhead, push grids to decks, seek and restart the engine. The
 * slots are stored inside the very objects they need, so they capture weak pointers: a strong
 * capture would be a cycle that keeps those objects alive for good. Each one locks its pointer
 * when called.
 */
#include "host-app/dj/library_links.hpp"

#include <utility>

#include "catalog/dj_library_store.hpp"
#include "catalog/schema.hpp"
#include "dj-engine/source.hpp"
#include "host-app/dj/dj_host.hpp"
#include "host-app/dj/library/analysis_cache.hpp"
#include "host-app/dj/track_loading.hpp"

namespace tunevane::app {
namespace {

constexpr const char* kNoEngine = "DJ engine is not running";

// Values are matched by position, so this order must follow the fields of StoredAnalysis.
StoredAnalysis stored_from_row(const catalog::TrackAnalysis& row) {
  return StoredAnalysis{row.bpm,          row.bpm_confidence,     row.beat_anchor_secs, row.beat_interval_secs,
                        row.key_camelot,  row.manual_anchor_secs, row.manual_interval_secs};
}

// Hands out a shared copy taken under the lock, so the engine object outlives the call even if the
// host drops it meanwhile, and the lock is not held while the engine is used.
std::shared_ptr<DjEngineHandle> engine_of(DjHostState& dj) {
  std::lock_guard lock(dj.engine_mutex);
  return dj.engine;
}

// The info a deck holding `path` shows now, or none.
dj::InfoRef deck_info_for(DjHostState& dj, const std::string& path) {
  auto engine = engine_of(dj);
  if (!engine) return nullptr;
  const dj::EngineSnapshot snapshot = engine->snapshot();
  for (const dj::DeckSnapshot& deck : snapshot.decks)
    if (deck.track && deck.track->source_key == path) return deck.track;
  return nullptr;
}

}  // namespace

void connect_dj_library(const std::shared_ptr<DjHostState>& dj, std::string db_path, std::shared_ptr<EventSink> events) {
  std::weak_ptr<DjHostState> weak = dj;
  std::shared_ptr<DjLibraryState> library = dj->library;

  dj->analysis.cached = [](const std::string& db, const std::string& path, std::uint64_t size,
                           std::int64_t mtime) -> Result<std::optional<StoredAnalysis>> {
    TRY_ASSIGN(catalog::Connection conn, catalog::open_catalog_db(db));
    TRY_ASSIGN(std::optional<catalog::TrackAnalysis> row,
               catalog::get_track_analysis(conn, path, catalog::FileStamp{static_cast<int64_t>(size), mtime}));
    // A missing row is a success without a value. load_track_into_deck tells it apart from a
    // failed read, which it logs.
    if (!row) return std::optional<StoredAnalysis>{};
    return std::optional<StoredAnalysis>{stored_from_row(*row)};
  };
  // The library's state, not the host's, goes to the worker: it outlives a stopped engine.
  std::weak_ptr<DjLibraryState> weak_library = library;
  dj->analysis.request = [events, weak_library](const std::string& db, const std::string& path) {
    // If the library is already gone, the request is dropped silently.
    if (auto lib = weak_library.lock()) spawn_analysis_worker(events, std::move(lib), db, path);
  };

  DjLibraryLinks& links = library->links;
  // Analysed beside the decode: the analysis hides behind the decoder's time and no
  // whole track is held.
  links.decode = [](const std::string& path) -> Result<DecodedAudio> {
    auto analysed = dj::analyze_file(path);
    if (auto* err = std::get_if<dj::SourceError>(&analysed)) return Error{err->text()};
    return DecodedAudio(std::get<dj::TrackAnalysisResult>(std::move(analysed)));
  };
  links.playhead = [weak](uint8_t deck) -> Result<std::optional<DeckPlayhead>> {
    auto host = weak.lock();
    if (!host) return Error{kNoEngine};
    TRY_ASSIGN(std::shared_ptr<DjEngineHandle> engine, current_engine_handle(*host));
    // Checked before `deck` is used as an index into the snapshot.
    if (deck > 1) return Error{invalid_deck_text(deck)};
    const dj::EngineSnapshot snapshot = engine->snapshot();
    const dj::DeckSnapshot& d = snapshot.decks[deck];
    // An empty deck is a success without a value; errors are kept for a missing engine or a bad
    // deck number.
    if (d.state == dj::DeckPlayState::empty || !d.track) return std::optional<DeckPlayhead>{};
    return std::optional<DeckPlayhead>{
        DeckPlayhead{d.track->source_key, d.position_secs, d.state == dj::DeckPlayState::playing, d.track->duration_secs}};
  };
  links.push_analysis = [weak](const std::string& path, const catalog::TrackAnalysis* row, double duration_secs) {
    auto host = weak.lock();
    if (!host) return;
    // The same labels a deck load derives from the path, so a push does not change the title or
    // artist shown. The pair comes artist first, while build_deck_track_info takes the title
    // first.
    auto [artist, title] = label_from_path(path);
    std::optional<StoredAnalysis> stored;
    // A null row leaves `stored` empty, so the decks get an info without tempo, grid or key.
    if (row) stored = stored_from_row(*row);
    push_analysis_to_decks(*host, path,
                           std::make_shared<const dj::DeckTrackInfo>(build_deck_track_info(
                               path, duration_secs, std::move(title), std::move(artist), stored)));
  };
  links.push_manual_grid = [weak](const std::string& path, double anchor_secs, double interval_secs) {
    auto host = weak.lock();
    if (!host) return;
    dj::InfoRef current = deck_info_for(*host, path);
    // No deck holds the file now, so there is no duration or label to build on and nothing to
    // update.
    if (!current) return;
    // The tapped grid replaces the deck's grid and tempo; its title and key stay.
    StoredAnalysis stored;
    stored.key_camelot = current->key_camelot;
    // With a positive interval, build_deck_track_info takes its manual branch and derives the
    // tempo from these two values.
    stored.manual_anchor_secs = anchor_secs;
    stored.manual_interval_secs = interval_secs;
    push_analysis_to_decks(*host, path,
                           std::make_shared<const dj::DeckTrackInfo>(build_deck_track_info(
                               path, current->duration_secs, current->title, current->artist, stored)));
  };
  links.seek = [weak](uint8_t deck, double position_secs) -> Status {
    auto host = weak.lock();
    if (!host) return Error{kNoEngine};
    return send_deck_command(*host, deck, dj::deck_cmd::Seek{position_secs});
  };
  links.engine_running = [weak] {
    auto host = weak.lock();
    if (!host) return false;
    auto engine = engine_of(*host);
    // An engine object can exist without running, so both are tested.
    return engine && engine->running();
  };
  links.restart_engine = [weak, db_path, events]() -> Status {
    auto host = weak.lock();
    if (!host) return Error{kNoEngine};
    dj_stop_sequence(*host);
    {
      // The new engine's decks start empty; pushes must not aim at the old tracks.
      std::lock_guard lock(host->deck_paths_mutex);
      host->deck_paths = {};
    }
    // The scope above has released the path lock by now. If the start fails, the sequence has
    // already been told to stop and the deck paths stay cleared.
    TRY(start_dj_engine(db_path, events, host));
    return ok_status();
  };
}

}  // namespace tunevane::app
