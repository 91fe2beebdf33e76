/*
 * Answers the DJ commands that analyse audio files and hand out their tempo, key and waveform.
 * Most of the work is avoided through the catalog: a row stored for the file's current stamp is
 * used instead of decoding, except in dj_analyze_track, which decodes regardless. Before decoding,
 * each command holds an AnalysisClaim on the path, and where it looks for a row it looks while
 * holding that claim, so a command that had to wait finds what the other one stored. The stamp is
 * taken before the decode and saved with the result.
 */
#include <mutex>
#include <string>
#include <vector>

#include "common/json_writer.hpp"
#include "common/log.hpp"
#include "dj_library_parts.hpp"
#include "host-app/dj/library/analysis_cache.hpp"

namespace tunevane::app::djlib {
namespace {

// JSON has no NaN or infinity, so a value that is not finite is written as null, the same as an
// absent one.
void write_float_or_null(JsonWriter& w, std::optional<float> v) {
  if (v && std::isfinite(*v)) {
    w.float_value(*v);
  } else {
    w.null_value();
  }
}

// Both ways through dj_analyze_file end here, so a stored row and a fresh analysis answer with the
// same fields.
JsonText summary(const std::string& path, std::optional<float> bpm, std::optional<float> confidence,
                 const std::optional<std::string>& key, double duration) {
  JsonWriter w;
  w.begin_object().key("filepath").string_value(path).key("bpm");
  write_float_or_null(w, bpm);
  w.key("bpm_confidence");
  write_float_or_null(w, confidence);
  w.key("key_camelot");
  if (key) {
    w.string_value(*key);
  } else {
    w.null_value();
  }
  w.key("duration_secs").double_value(duration).end_object();
  return JsonText{w.take()};
}

JsonText waveform_reply(const std::string& path, uint32_t bins_per_sec, const dj::WaveformStrip& strip,
                        double duration, bool pending) {
  // Allows 8 bytes per bin: a value up to 255 takes three digits and a comma, once for the peak
  // and once for the RMS. A strip of 1000 bins asks for 8064.
  JsonWriter w(64 + 8 * strip.peaks.size());
  w.begin_object().key("filepath").string_value(path).key("bins_per_sec").uint_value(bins_per_sec);
  w.key("peaks").begin_array();
  for (uint8_t v : strip.peaks) w.uint_value(v);
  w.end_array().key("rms").begin_array();
  for (uint8_t v : strip.rms) w.uint_value(v);
  w.end_array().key("duration_secs").double_value(duration).key("pending").bool_value(pending).end_object();
  return JsonText{w.take()};
}

// The "filepath" argument's file as it is now, an open catalog, and the analysis stored
// for that very file (none when the file changed since).
struct StoredAnalysis {
  std::string path;
  catalog::FileStamp stamp;
  catalog::Connection conn;
  std::optional<catalog::TrackAnalysis> row;
};

Result<StoredAnalysis> stored_analysis(CommandCall& call) {
  const std::string& path = call.arg<std::string>("filepath");
  // The stamp comes first because the lookup matches against it. A file that cannot be read is an
  // error here, while a missing row is not: it leaves `row` empty for the caller to decide.
  TRY_ASSIGN(catalog::FileStamp stamp, catalog::stat_file_stamp(path));
  TRY_ASSIGN(catalog::Connection conn, open_db(call));
  TRY_ASSIGN(std::optional<catalog::TrackAnalysis> row, catalog::get_track_analysis(conn, path, stamp));
  return StoredAnalysis{path, stamp, std::move(conn), std::move(row)};
}

// Analyses and stores `path` unless its file is gone or its row is current; 1 when it did.
// A failing cache read is the one error that ends a batch. The caller holds the claim.
Result<int64_t> analyse_unless_current(CommandCall& call, DjHostState& host, catalog::Connection& conn,
                                       const std::string& path) {
  Result<catalog::FileStamp> stamp = catalog::stat_file_stamp(path);
  // A file that is gone counts as 0 instead of failing, so the rest of the batch still runs.
  if (!stamp.ok()) return 0;
  TRY_ASSIGN(std::optional<catalog::TrackAnalysis> row, catalog::get_track_analysis(conn, path, *stamp));
  // A current row also counts as 0. The batch total is therefore the number of files newly
  // analysed, and a path listed twice adds 1 at most once its row is stored.
  if (row) return 0;
  Result<dj::TrackAnalysisResult> result = decode_and_analyze(*host.library, path);
  if (!result.ok()) return 0;
  // Stores the stamp read before decoding. If the file changes meanwhile, the row carries the old
  // stamp and the next lookup misses it, which leads to a new analysis.
  return store_and_apply_analysis(call.app().events(), *host.library, conn, path, *stamp, *result).ok() ? 1 : 0;
}

// A file that the worker (or another command) is analysing is left for after the rest,
// and then waited for: it is not decoded twice, and the batch answers once it is stored.
Outcome dj_analyze_batch(CommandCall& call) {
  auto host = call.state<DjHostState>();
  TRY_ASSIGN(catalog::Connection conn, open_db(call));
  forget_vanished_files(conn);
  int64_t count = 0;
  std::vector<std::string> busy;
  for (const std::string& path : call.arg<std::vector<std::string>>("filepaths")) {
    // The claim lasts for one turn of the loop, so the batch holds one file at a time and none
    // while it waits for a busy one below.
    std::optional<AnalysisClaim> claim = AnalysisClaim::try_take(*host->library, path);
    if (!claim) {
      busy.push_back(path);
      continue;
    }
    TRY_ASSIGN(int64_t done, analyse_unless_current(call, *host, conn, path));
    count += done;
  }
  // Here the claim is waited for. With A, B and C where B is busy, the order is A, C, B, and B
  // adds 0 if the other holder has stored it by then.
  for (const std::string& path : busy) {
    AnalysisClaim claim(*host->library, path);
    TRY_ASSIGN(int64_t done, analyse_unless_current(call, *host, conn, path));
    count += done;
  }
  return count;
}

Outcome dj_analyze_file(CommandCall& call) {
  auto host = call.state<DjHostState>();
  // Taken before the lookup: if the file is being analysed elsewhere, this waits and then finds
  // the finished row instead of decoding again.
  AnalysisClaim claim(*host->library, call.arg<std::string>("filepath"));
  TRY_ASSIGN(StoredAnalysis stored, stored_analysis(call));
  auto& [path, stamp, conn, row] = stored;
  if (row) {
    apply_track_analysis(call.app().events(), *host->library, path, *row);
    // A manual interval wins over the analysed beat interval, and that over the plain tempo. An
    // interval of 0.5 s gives 60 / 0.5 = 120 BPM. Zero or negative intervals fall through to the
    // next source, which also keeps the division valid.
    std::optional<float> bpm;
    if (row->manual_interval_secs && *row->manual_interval_secs > 0) {
      bpm = static_cast<float>(60.0 / *row->manual_interval_secs);
    } else if (row->beat_interval_secs && *row->beat_interval_secs > 0) {
      bpm = static_cast<float>(60.0 / *row->beat_interval_secs);
    } else if (row->bpm) {
      bpm = static_cast<float>(*row->bpm);
    }
    std::optional<float> confidence;
    if (row->bpm_confidence) confidence = static_cast<float>(*row->bpm_confidence);
    return summary(path, bpm, confidence, row->key_camelot, row->duration_secs);
  }
  TRY_ASSIGN(dj::TrackAnalysisResult result, decode_and_analyze(*host->library, path));
  // Unlike in a batch, a failed decode or store is returned to the caller, and no summary is sent.
  TRY(store_and_apply_analysis(call.app().events(), *host->library, conn, path, stamp, result));
  std::optional<float> bpm, confidence;
  if (result.tempo) {
    bpm = result.tempo->bpm;
    confidence = result.tempo->bpm_confidence;
  }
  std::optional<std::string> key;
  if (result.key) key = result.key->key_camelot;
  return summary(path, bpm, confidence, key, result.duration_secs);
}

// Analyses the deck's track again even if a current row exists, and replies with null: the result
// goes out through store_and_apply_analysis.
Outcome dj_analyze_track(CommandCall& call) {
  auto host = call.state<DjHostState>();
  uint8_t deck = call.arg<uint8_t>("deck");
  if (auto e = bad_deck(deck)) return *e;
  std::optional<std::string> path;
  {
    // The lock covers only the copy of the path, so deck changes are not held up by the decode.
    // The deck number has to be checked before it is used as an index.
    std::lock_guard lock(host->deck_paths_mutex);
    path = host->deck_paths[deck];
  }
  if (!path) return Error{"No track loaded on this deck"};
  AnalysisClaim claim(*host->library, *path);
  TRY_ASSIGN(catalog::FileStamp stamp, catalog::stat_file_stamp(*path));
  TRY_ASSIGN(catalog::Connection conn, open_db(call));
  TRY_ASSIGN(dj::TrackAnalysisResult result, decode_and_analyze(*host->library, *path));
  TRY(store_and_apply_analysis(call.app().events(), *host->library, conn, *path, stamp, result));
  return nullptr;
}

Outcome dj_get_waveform(CommandCall& call) {
  auto host = call.state<DjHostState>();
  const auto stored_reply = [](const StoredAnalysis& stored) -> std::optional<Outcome> {
    // A row whose blob does not give a strip is treated like no row, so the waveform is computed
    // again.
    if (!stored.row) return std::nullopt;
    std::optional<dj::WaveformStrip> strip = dj::WaveformStrip::from_blob(stored.row->waveform_blob);
    if (!strip) return std::nullopt;
    return waveform_reply(stored.path, static_cast<uint32_t>(stored.row->waveform_bins_per_sec), *strip,
                          stored.row->duration_secs, false);
  };
  {
    // First look without a claim, so a stored strip is returned at once. The block also ends this
    // StoredAnalysis and its connection before the claim below may wait.
    TRY_ASSIGN(StoredAnalysis stored, stored_analysis(call));
    if (std::optional<Outcome> reply = stored_reply(stored)) return std::move(*reply);
    // Answers with empty arrays and `pending` set rather than blocking until the queued analysis
    // is done.
    if (analysis_pending(*host->library, stored.path)) return waveform_reply(stored.path, 50, {}, 0, true);
  }
  // Another command may be analysing the file: its row is the answer once it is stored.
  AnalysisClaim claim(*host->library, call.arg<std::string>("filepath"));
  TRY_ASSIGN(StoredAnalysis stored, stored_analysis(call));
  if (std::optional<Outcome> reply = stored_reply(stored)) return std::move(*reply);
  auto& [path, stamp, conn, row] = stored;
  TRY_ASSIGN(dj::TrackAnalysisResult result, decode_and_analyze(*host->library, path));
  Status saved = catalog::save_track_analysis(conn, build_analysis_row(path, stamp, result));
  // A failed save is only logged, since the strip in memory is still a valid answer. Without a
  // stored row, a later request decodes the file again.
  if (!saved.ok()) log("dj: analysis cache write failed for {}: {}", path, saved.error());
  return waveform_reply(path, result.waveform.bins_per_sec, result.waveform, result.duration_secs, false);
}

}  // namespace

void install_analysis_commands(CommandBodies& bodies) {
  // These bodies decode audio, use the database and may wait for a claim, hence the blocking
  // registration.
  bodies.set_blocking("dj_analyze_batch", dj_analyze_batch);
  bodies.set_blocking("dj_analyze_file", dj_analyze_file);
  bodies.set_blocking("dj_analyze_track", dj_analyze_track);
  bodies.set_blocking("dj_get_waveform", dj_get_waveform);
}

}  // namespace tunevane::app::djlib
