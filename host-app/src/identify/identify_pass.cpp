/*
 * Identifies the tracks of the deck playlists by sound and keeps what was found. A candidate list
 * picks the files whose cached outcome is absent, out of date or an error; the pass then decodes
 * each one, fingerprints it, asks AcoustID and, for a match with a recording id, MusicBrainz.
 * Names go into unlocked playlist entries, the outcome into `track_id`, and a new analysis into
 * the DJ library. The size and modification time taken at listing travel with each file and decide
 * later whether its outcome still holds. Progress events accompany the pass, and its end clears
 * the shared `running` flag.
 */
#include "identify/identify_pass.hpp"

#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <variant>

#include "catalog/dj_library_store.hpp"
#include "catalog/schema.hpp"
#include "common/json_writer.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "dj-engine/analysis/track_analysis.hpp"
#include "dj-engine/source.hpp"
#include "host-app/app_settings.hpp"
#include "host-app/dj/library/analysis_cache.hpp"
#include "host-app/dj/library/dj_library_commands.hpp"
#include "host-app/event_names.hpp"
#include "host-app/identify/track_fingerprint.hpp"
#include "host-app/secret_store.hpp"
#include "host-app/states/dj_host_state.hpp"

namespace tunevane::app::identify {
namespace {

// Gives one row per file, at its lowest position, however many entries or decks hold it. Column 1
// tells whether the join found a cached row, and the columns from 2 on have the order that
// read_track_id_row expects.
constexpr std::string_view kCandidatesSql =
    "SELECT dp.filepath, ti.filepath IS NOT NULL,\n"
    "                ti.filepath, ti.file_size, ti.mtime, ti.fingerprint_b64,\n"
    "                ti.acoustid_id, ti.recording_mbid, ti.id_artist, ti.id_title,\n"
    "                ti.id_year, ti.score, ti.status\n"
    "         FROM (SELECT filepath, MIN(sort_order) AS sort_order\n"
    "               FROM deck_playlists GROUP BY filepath) dp\n"
    "         LEFT JOIN track_id ti ON ti.filepath = dp.filepath\n"
    "         ORDER BY dp.sort_order ASC";

// Setting `meta_locked` along with the names keeps later passes from overwriting them, and entries
// that are already locked are left as they are.
constexpr std::string_view kApplyNamesSql =
    "UPDATE deck_playlists SET artist = ?2, title = ?3, meta_locked = 1\n"
    "         WHERE filepath = ?1 AND meta_locked = 0";

// A replaced row is deleted and inserted anew, so nothing of an earlier outcome survives.
// `identified_at` is not listed and therefore takes its column default.
constexpr std::string_view kCacheOutcomeSql =
    "INSERT OR REPLACE INTO track_id (filepath, file_size, mtime, fingerprint_b64, acoustid_id,\n"
    "     recording_mbid, id_artist, id_title, id_year, score, status)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";

// Why a file's last identification failed, for the host: `track_id` keeps the outcome
// alone, and a failure seen only on standard error is no use at the DJ's desk.
constexpr std::string_view kErrorTableSql =
    "CREATE TABLE IF NOT EXISTS track_id_error (\n"
    "  filepath TEXT PRIMARY KEY,\n"
    "  message TEXT NOT NULL\n"
    ")";

// The left joins keep files that were never looked up, with a NULL status. identify_results reads
// these columns by number, so a change here has to be followed there.
constexpr std::string_view kResultsSql =
    "SELECT dp.filepath, ti.status, ti.id_artist, ti.id_title, ti.id_year, ti.score, ti.identified_at,\n"
    "       ti.file_size, ti.mtime, te.message\n"
    "  FROM (SELECT filepath, MIN(sort_order) AS sort_order FROM deck_playlists GROUP BY filepath) dp\n"
    "  LEFT JOIN track_id ti ON ti.filepath = dp.filepath\n"
    "  LEFT JOIN track_id_error te ON te.filepath = dp.filepath\n"
    "  ORDER BY dp.sort_order ASC";

Error database_error(const std::string& text) { return Error{fmt::format("Database error: {}", text)}; }

// What one track came to, as the cache row stores it, and why it failed.
struct TrackOutcome {
  // Starts as an error, so an outcome counts as a success only where a branch says so.
  TrackIdStatus status = TrackIdStatus::Error;
  std::optional<std::string> fingerprint, acoustid_id, recording_mbid, artist, title;
  std::optional<int32_t> year;
  std::optional<double> score;
  std::optional<std::string> error;
};

// Leaves the fingerprint and all found values empty, so caching this outcome also clears those of
// an earlier lookup.
TrackOutcome error_outcome(const std::string& path, const std::string& message) {
  log("identify: {}: {}", path, message);
  TrackOutcome out;
  out.error = message;
  return out;
}

Status ensure_error_table(catalog::Connection& conn) { return conn.exec(kErrorTableSql); }

// A failure's reason is kept until the file's next outcome replaces it.
void note_failure(catalog::Connection& conn, const std::string& path, const std::optional<std::string>& message) {
  Result<catalog::Statement> stmt =
      message ? conn.prepare("INSERT OR REPLACE INTO track_id_error (filepath, message) VALUES (?1, ?2)")
              : conn.prepare("DELETE FROM track_id_error WHERE filepath = ?1");
  Status ran = ensure_error_table(conn);
  if (ran.ok() && stmt.ok()) {
    stmt->bind(1, path);
    if (message) stmt->bind(2, *message);
    ran = stmt->run();
  } else if (ran.ok()) {
    ran = Status(std::move(stmt).take_error());
  }
  if (!ran.ok()) log("identify: the reason could not be kept for {}: {}", path, database_error(ran.error()).message);
}

// File names on disk may hold any bytes, whereas the JSON sent to the host has to be valid UTF-8.
std::string file_name_of(const std::string& path) {
  return to_valid_utf8(std::filesystem::path(path).filename().string());
}

// The decoded track, fingerprinted, and analysed when the file needs it; the samples are
// dropped before any lookup.
struct Heard {
  TrackFingerprint fingerprint;
  std::optional<dj::TrackAnalysisResult> analysis;
};

// Holds one of the DJ library's decode slots, so that the pass and the analysis worker
// together never hold more than two whole tracks.
class DecodeSlot {
 public:
  // Without a DJ host there is no library to share slots with, and nothing is acquired. The
  // pointer is not owned; the host has to outlive the slot.
  explicit DecodeSlot(DjHostState* dj) : dj_(dj) {
    if (dj_) dj_->library->decode_slots.acquire();
  }
  ~DecodeSlot() {
    if (dj_) dj_->library->decode_slots.release();
  }
  DecodeSlot(const DecodeSlot&) = delete;
  DecodeSlot& operator=(const DecodeSlot&) = delete;

 private:
  DjHostState* dj_;
};

std::variant<Heard, std::string> hear_track(DjHostState* dj, const std::string& path, bool needs_analysis) {
  // Declared before the decoded track, so it is destroyed after it: the slot becomes free only
  // when this function's hold on the samples is gone. It is also free again before the lookups,
  // which may wait on the network.
  DecodeSlot slot(dj);
  auto decoded = dj::decode_track(path);
  // A string in the result is the reason for a failure, ready to be shown.
  if (auto* failed = std::get_if<dj::SourceError>(&decoded)) return failed->text();
  const auto& track = *std::get<std::shared_ptr<dj::DecodedTrack>>(decoded);
  Heard heard;
  if (needs_analysis) heard.analysis = dj::analyze_track(track.samples, track.sample_rate);
  Result<TrackFingerprint> fingerprint = compute_track_fingerprint(track.samples, track.sample_rate);
  if (!fingerprint.ok()) return IdentifyError{IdentifyError::Kind::Fingerprint, fingerprint.error()}.display();
  heard.fingerprint = std::move(fingerprint).value();
  return heard;
}

// A failed read of the stored analysis counts as none: the worst case is an analysis made twice.
bool needs_analysis(catalog::Connection& conn, const IdentifyWorkItem& item) {
  Result<std::optional<catalog::TrackAnalysis>> fresh =
      catalog::get_track_analysis(conn, item.filepath, catalog::FileStamp{item.file_size, item.mtime});
  return !fresh.ok() || !fresh->has_value();
}

// Names go into the entries only when both are there: a blank title or artist would
// empty an entry and lock it against the next pass.
void apply_names(EventSink& events, catalog::Connection& conn, const std::string& path, const TrackOutcome& outcome) {
  if (!outcome.artist || !outcome.title || trim(*outcome.artist).empty() || trim(*outcome.title).empty()) return;
  Result<catalog::Statement> update = conn.prepare(kApplyNamesSql);
  Status ran = update.ok() ? update->bind(1, path).bind(2, *outcome.artist).bind(3, *outcome.title).run()
                           : Status(std::move(update).take_error());
  if (!ran.ok()) {
    log("identify: apply failed for {}: {}", path, database_error(ran.error()).message);
    return;
  }
  // No row changes when the file's entries are all locked, and then no event is needed. The update
  // goes by file path and does not tell which deck held it, so both decks are notified.
  if (conn.changes() > 0) {
    emit_deck_playlist_updated(events, 0);
    emit_deck_playlist_updated(events, 1);
  }
}

// Stores the size and time from the listing, not those of the moment. If the file changes during
// the pass, the stored pair no longer matches it and the next pass takes it up again.
void cache_outcome(catalog::Connection& conn, const IdentifyWorkItem& item, const TrackOutcome& outcome) {
  Result<catalog::Statement> insert = conn.prepare(kCacheOutcomeSql);
  Status ran = Status(ok_status());
  if (insert.ok()) {
    insert->bind(1, item.filepath).bind(2, item.file_size).bind(3, item.mtime).bind(4, outcome.fingerprint);
    insert->bind(5, outcome.acoustid_id).bind(6, outcome.recording_mbid).bind(7, outcome.artist).bind(8, outcome.title);
    // Year and score are bound as NULL when absent, so that a missing score is not read back as 0.
    if (outcome.year) insert->bind(9, static_cast<int64_t>(*outcome.year));
    else insert->bind(9, std::nullopt);
    if (outcome.score) insert->bind(10, *outcome.score);
    else insert->bind(10, std::nullopt);
    insert->bind(11, track_id_status_text(outcome.status));
    ran = insert->run();
  } else {
    ran = Status(std::move(insert).take_error());
  }
  if (!ran.ok()) log("identify: cache write failed for {}: {}", item.filepath, database_error(ran.error()).message);
}

// Everything of one track but its cache row and analysis: decoding, fingerprint, both
// lookups and the names written into the deck playlists.
TrackOutcome identify_track(const IdentifyPassParts& parts, catalog::Connection& conn, LookupSession& session,
                            const std::optional<std::string>& key, const IdentifyWorkItem& item,
                            std::optional<dj::TrackAnalysisResult>& analysis) {
  const std::string& path = item.filepath;
  auto heard = hear_track(parts.dj.get(), path, needs_analysis(conn, item));
  if (auto* failed = std::get_if<std::string>(&heard)) return error_outcome(path, *failed);
  Heard& track = std::get<Heard>(heard);

  // The candidate lists refuse to start without a key, but the pass takes an optional one; without
  // it, each track ends as an error.
  if (!key) {
    const IdentifyError missing{IdentifyError::Kind::MissingKey, {}};
    return error_outcome(path, fmt::format("AcoustID lookup: {}", missing.display()));
  }
  IdResult<std::optional<LookupMatch>> found =
      session.lookup(*key, track.fingerprint.duration, track.fingerprint.fingerprint);
  if (!found.ok()) return error_outcome(path, fmt::format("AcoustID lookup: {}", found.error().display()));

  // The analysis is handed out only once AcoustID has answered, with a match or without. After a
  // failed lookup the caller gets none to store.
  analysis = std::move(track.analysis);
  TrackOutcome outcome;
  outcome.fingerprint = std::move(track.fingerprint.fingerprint);
  // No match is a result, not a failure: it is cached with the fingerprint, and the file is not
  // looked up again until it changes.
  if (!found.value()) {
    outcome.status = TrackIdStatus::NoMatch;
    return outcome;
  }
  LookupMatch& match = *found.value();
  outcome.status = TrackIdStatus::Identified;
  outcome.acoustid_id = match.acoustid_id;
  outcome.recording_mbid = match.recording_mbid;
  outcome.score = match.score;
  outcome.artist = match.artist;
  outcome.title = match.title;
  // MusicBrainz replaces the names from AcoustID and is the only source of the year. If it fails,
  // the track still counts as identified, with AcoustID's names and no year.
  if (match.recording_mbid) {
    IdResult<RecordingInfo> recording = session.recording(*match.recording_mbid);
    if (recording.ok()) {
      outcome.title = recording->title;
      outcome.artist = recording->artist;
      outcome.year = recording->year;
    } else {
      log("identify: MusicBrainz lookup failed for {}: {} (using AcoustID meta)", *match.recording_mbid,
          recording.error().display());
    }
  }
  apply_names(*parts.events, conn, path, outcome);
  return outcome;
}

// The pass's last word. However the pass ends (a failure to start its work, the end of
// the list, a cancel, or an exception out of a track), the final event goes out and the
// next start is let in.
class PassEnd {
 public:
  // Keeps a reference to `parts`, which has to outlive this object.
  PassEnd(const IdentifyPassParts& parts, uint32_t total) : parts_(parts) { progress.total = total; }
  ~PassEnd() {
    progress.current.reset();
    // An exception leaving a destructor would end the program, so it is caught here, and the flag
    // below is cleared in either case.
    try {
      emit_identify_progress(*parts_.events, progress);
    } catch (...) {
      log("identify: the last progress event could not be sent");
    }
    // Cleared after the final event, so that a new pass cannot send its first event before this
    // one's last.
    parts_.state->running.store(false);
  }
  PassEnd(const PassEnd&) = delete;
  PassEnd& operator=(const PassEnd&) = delete;

  // The phase is "done" from the start, so an early return needs to set only an error. A cancel is
  // the one case that changes it.
  IdentifyProgress progress{"done", 0, 0, 0, std::nullopt, std::nullopt};

 private:
  const IdentifyPassParts& parts_;
};

// Works through the files in order on one connection and one lookup session. A failure to open
// either ends the pass with an error in the final event; a failure of a single track is recorded,
// and the list goes on.
void work_the_list(const IdentifyPassParts& parts, const std::optional<std::string>& key,
                   const std::vector<IdentifyWorkItem>& work, PassEnd& end) {
  IdentifyProgress& p = end.progress;
  Result<catalog::Connection> conn = catalog::open_catalog_db(parts.db_path);
  if (!conn.ok()) {
    p.error = fmt::format("failed to open catalog DB: {}", conn.error());
    log("identify: {}", *p.error);
    return;
  }
  Result<LookupSession> session = LookupSession::create(parts.services, *parts.waits);
  if (!session.ok()) {
    p.error = fmt::format("failed to build HTTP client: {}", session.error());
    log("identify: {}", *p.error);
    return;
  }
  // A key of nothing but white space counts as no key.
  std::optional<std::string> usable_key = key && !trim(*key).empty() ? key : std::nullopt;
  for (const IdentifyWorkItem& item : work) {
    // Checked before each track, so a cancel during the last one has no effect and the pass ends
    // as "done".
    if (parts.state->cancel.load()) {
      p.phase = "cancelled";
      return;
    }
    // Each track sends two events, one with its name before the work and one after `done` has
    // grown: for the first of three files, 0 of 3 and then 1 of 3.
    emit_identify_progress(*parts.events, {"running", p.done, p.total, p.identified, file_name_of(item.filepath), {}});
    std::optional<dj::TrackAnalysisResult> analysis;
    TrackOutcome outcome = identify_track(parts, *conn, *session, usable_key, item, analysis);
    if (outcome.status == TrackIdStatus::Identified) ++p.identified;
    cache_outcome(*conn, item, outcome);
    note_failure(*conn, item.filepath, outcome.error);
    // Skipped when the stored analysis was still fresh, as `analysis` is then empty, and when
    // there is no DJ library to take it.
    if (analysis && outcome.status != TrackIdStatus::Error && parts.dj) {
      Status stored = store_and_apply_analysis(*parts.events, *parts.dj->library, *conn, item.filepath,
                                               catalog::FileStamp{item.file_size, item.mtime}, *analysis);
      if (!stored.ok()) log("identify: analysis store failed for {}: {}", item.filepath, stored.error());
    }
    // Failed tracks count as well, so `done` reaches `total` when the list is worked to its end.
    ++p.done;
    emit_identify_progress(*parts.events, {"running", p.done, p.total, p.identified, file_name_of(item.filepath), {}});
  }
}

}  // namespace

// These texts are stored in `track_id`, so they have to stay in step with parse_track_id_status
// and with rows already written.
std::string_view track_id_status_text(TrackIdStatus status) {
  switch (status) {
    case TrackIdStatus::Identified: return "identified";
    case TrackIdStatus::NoMatch: return "no_match";
    case TrackIdStatus::Error: break;
  }
  return "error";
}

// An unknown text is an error, not a default, and through read_track_id_row it fails the whole
// candidate listing.
Result<TrackIdStatus> parse_track_id_status(std::string_view text) {
  if (text == "identified") return TrackIdStatus::Identified;
  if (text == "no_match") return TrackIdStatus::NoMatch;
  if (text == "error") return TrackIdStatus::Error;
  return Error{fmt::format("unknown track_id status: {}", text)};
}

// Reads eleven columns from `first` on, in the order of kCandidatesSql; with `first` = 2 the
// status is column 12. Year and score are tested for NULL because SQLite reads a NULL number as 0.
Result<TrackIdRecord> read_track_id_row(const catalog::Statement& row, int first) {
  TrackIdRecord r;
  r.filepath = row.column_text(first);
  r.file_size = row.column_int64(first + 1);
  r.mtime = row.column_int64(first + 2);
  r.fingerprint_b64 = row.column_optional_text(first + 3);
  r.acoustid_id = row.column_optional_text(first + 4);
  r.recording_mbid = row.column_optional_text(first + 5);
  r.id_artist = row.column_optional_text(first + 6);
  r.id_title = row.column_optional_text(first + 7);
  if (!row.column_is_null(first + 8)) r.id_year = static_cast<int32_t>(row.column_int64(first + 8));
  if (!row.column_is_null(first + 9)) r.score = row.column_double(first + 9);
  TRY_ASSIGN(r.status, parse_track_id_status(row.column_text(first + 10)));
  return r;
}

Result<IdentifyCandidates> list_identify_candidates(const std::string& db_path, SecretStore& secrets) {
  TRY_ASSIGN(catalog::Connection conn, catalog::open_catalog_db(db_path));
  TRY_ASSIGN(std::optional<std::string> key, read_secret_setting(secrets, &conn, kAcoustidKeySetting));
  // Without a key no file could be looked up, so the start is refused here, before any file is
  // examined.
  if (!key || trim(*key).empty()) return Error{std::string(kKeyNotConfigured)};

  IdentifyCandidates out{std::move(*key), {}};
  Result<catalog::Statement> query = conn.prepare(kCandidatesSql);
  if (!query.ok()) return database_error(query.error());
  // The query is read to its end before the files are examined, so a slow disk does not keep a
  // database read open.
  std::vector<std::pair<std::string, std::optional<TrackIdRecord>>> listed;
  while (true) {
    Result<bool> more = query->step();
    if (!more.ok()) return database_error(more.error());
    if (!*more) break;
    std::optional<TrackIdRecord> cached;
    if (query->column_int64(1) != 0) {
      Result<TrackIdRecord> row = read_track_id_row(*query, 2);
      if (!row.ok()) return database_error(row.error());
      cached = std::move(row).value();
    }
    listed.emplace_back(query->column_text(0), std::move(cached));
  }
  for (auto& [path, cached] : listed) {
    Result<catalog::FileStamp> stamp = catalog::stat_file_stamp(path);
    // A file that cannot be examined is left out without an error; identify_results reports it as
    // missing.
    if (!stamp.ok()) continue;
    // Size and time must both match for an outcome to count. An unchanged file is skipped if it
    // was identified or had no match, while an error is tried again in each pass.
    if (cached && cached->file_size == stamp->file_size && cached->mtime == stamp->mtime &&
        cached->status != TrackIdStatus::Error)
      continue;
    out.work.push_back({path, stamp->file_size, stamp->mtime});
  }
  return out;
}

// Returns the one file whatever its cached outcome says, so a track that was already identified is
// looked up again. It has to be in a deck playlist, and a file that cannot be examined is an error
// here, where the full listing would skip it.
Result<IdentifyCandidates> retry_candidate(const std::string& db_path, SecretStore& secrets, const std::string& filepath) {
  TRY_ASSIGN(catalog::Connection conn, catalog::open_catalog_db(db_path));
  TRY_ASSIGN(std::optional<std::string> key, read_secret_setting(secrets, &conn, kAcoustidKeySetting));
  if (!key || trim(*key).empty()) return Error{std::string(kKeyNotConfigured)};
  Result<catalog::Statement> query = conn.prepare("SELECT 1 FROM deck_playlists WHERE filepath = ?1 LIMIT 1");
  if (!query.ok()) return database_error(query.error());
  query->bind(1, filepath);
  Result<bool> listed = query->step();
  if (!listed.ok()) return database_error(listed.error());
  if (!*listed) return Error{std::string(kNotOnADeck)};
  TRY_ASSIGN(catalog::FileStamp stamp, catalog::stat_file_stamp(filepath));
  return IdentifyCandidates{std::move(*key), {{filepath, stamp.file_size, stamp.mtime}}};
}

Result<nlohmann::json> identify_results(const std::string& db_path) {
  TRY_ASSIGN(catalog::Connection conn, catalog::open_catalog_db(db_path));
  // Has to come before the query is prepared, since SQLite checks table names then, and a database
  // may not have this table yet.
  if (Status made = ensure_error_table(conn); !made.ok()) return database_error(made.error());
  Result<catalog::Statement> query = conn.prepare(kResultsSql);
  if (!query.ok()) return database_error(query.error());
  nlohmann::json out = nlohmann::json::array();
  for (;;) {
    Result<bool> more = query->step();
    if (!more.ok()) return database_error(more.error());
    if (!*more) break;
    // NULL goes out as JSON null, so the host can tell a file never looked up from one with an
    // outcome.
    auto text_or_null = [&](int i) {
      return query->column_is_null(i) ? nlohmann::json(nullptr) : nlohmann::json(query->column_text(i));
    };
    const std::string path = query->column_text(0);
    nlohmann::json row = {{"filepath", path}, {"file_name", file_name_of(path)}, {"status", text_or_null(1)},
                          {"artist", text_or_null(2)}, {"title", text_or_null(3)},
                          {"year", query->column_is_null(4) ? nlohmann::json(nullptr) : nlohmann::json(query->column_int64(4))},
                          {"score", query->column_is_null(5) ? nlohmann::json(nullptr) : nlohmann::json(query->column_double(5))},
                          {"identified_at", text_or_null(6)}, {"error", text_or_null(9)}};
    // An outcome of the file as it was: the next pass looks it up again.
    Result<catalog::FileStamp> stamp = catalog::stat_file_stamp(path);
    // Needs an outcome to compare with, so a file never looked up is not "changed". One that has
    // an outcome but has since disappeared is both changed and missing.
    row["changed"] = !query->column_is_null(1) && (!stamp.ok() || stamp->file_size != query->column_int64(7) ||
                                                   stamp->mtime != query->column_int64(8));
    row["missing"] = !stamp.ok();
    out.push_back(std::move(row));
  }
  return out;
}

// `current` and `error` are written in every case, as null when absent, so the host finds the same
// keys in each event.
std::string identify_progress_json(const IdentifyProgress& progress) {
  JsonWriter w;
  w.begin_object().key("phase").string_value(progress.phase);
  w.key("done").uint_value(progress.done).key("total").uint_value(progress.total);
  w.key("identified").uint_value(progress.identified).key("current");
  if (progress.current) w.string_value(*progress.current);
  else w.null_value();
  w.key("error");
  if (progress.error) w.string_value(*progress.error);
  else w.null_value();
  w.end_object();
  return w.take();
}

void emit_identify_progress(EventSink& events, const IdentifyProgress& progress) {
  events.deliver(kIdentifyProgressEvent, identify_progress_json(progress));
}

void run_identify_pass(const IdentifyPassParts& parts, std::optional<std::string> key,
                       std::vector<IdentifyWorkItem> work) {
  // Created outside the try block, so its destructor runs after the handlers have set the error,
  // and the final event carries it. `done` and `identified` keep the values reached before an
  // exception.
  PassEnd end(parts, static_cast<uint32_t>(work.size()));
  try {
    emit_identify_progress(*parts.events, {"running", 0, end.progress.total, 0, {}, {}});
    work_the_list(parts, key, work, end);
  } catch (const std::exception& e) {
    end.progress.phase = "done";
    end.progress.error = fmt::format("the pass stopped: {}", e.what());
    log("identify: {}", *end.progress.error);
  } catch (...) {
    end.progress.phase = "done";
    end.progress.error = "the pass stopped on an unknown failure";
    log("identify: {}", *end.progress.error);
  }
}

}  // namespace tunevane::app::identify
