/*
 * Decodes an audio file, evens out its loudness and loads it into a deck of the engine, with the
 * labels and beat grid to show. A load looks for a stored analysis, decodes, starts the engine,
 * sends the track and records its path for the deck. When no analysis was stored it requests one
 * at the end; push_analysis_to_decks later uses the recorded paths to find the decks a result
 * belongs to.
 */
#include "host-app/dj/track_loading.hpp"


#include <cmath>
#include <cstring>
#include <filesystem>

#include "catalog/dj_library_store.hpp"
#include "common/json_writer.hpp"
#include "common/log.hpp"
#include "dj-engine/source.hpp"
#include "host-app/app.hpp"
#include "host-app/dj/dj_host.hpp"

namespace tunevane::app {
namespace {

// Tests for a space character at byte `i` of UTF-8 text and sets `len` to its size in bytes; `len`
// is untouched when there is none.
bool is_unicode_space_start(std::string_view s, std::size_t i, std::size_t& len) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return len = 1, true;
  static const std::string_view kSpaces[] = {"\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
                                             "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85",
                                             "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89",
                                             "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf",
                                             "\xe2\x81\x9f", "\xe3\x80\x80"};
  for (auto sp : kSpaces)
    if (s.substr(i).starts_with(sp)) return len = sp.size(), true;
  return false;
}

// Trims both ends and turns each inner run of spaces into one: "  a \t b " becomes "a b". A space
// is only noted as pending and is written before the next other byte, so leading and trailing runs
// vanish. Copying byte by byte is fine, since the multi-byte spaces start with a lead byte and
// cannot match inside a valid character.
std::string collapse_spaces(std::string_view s) {
  std::string out;
  bool pending = false;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    if (is_unicode_space_start(s, i, len)) {
      pending = !out.empty();
      i += len;
      continue;
    }
    if (pending) out.push_back(' ');
    pending = false;
    out.push_back(s[i++]);
  }
  return out;
}

}  // namespace

std::string deck_load_json(const DeckLoadResult& r) {
  JsonWriter w(256);
  // Absent values are written as null, so all keys are present in each answer. The float fields
  // are written as floats, not widened to double first.
  auto f32 = [&](const std::optional<float>& v) { v ? w.float_value(*v) : w.null_value(); };
  auto f64 = [&](const std::optional<double>& v) { v ? w.double_value(*v) : w.null_value(); };
  w.begin_object();
  w.key("filepath").string_value(r.filepath).key("title").string_value(r.info.title);
  w.key("artist").string_value(r.info.artist).key("duration_secs").double_value(r.info.duration_secs);
  w.key("bpm"), f32(r.info.bpm);
  w.key("bpm_confidence"), f32(r.info.bpm_confidence);
  w.key("analysis_pending").bool_value(r.analysis_pending);
  w.key("beat_anchor_secs"), f64(r.info.beat_anchor_secs);
  w.key("beat_interval_secs"), f64(r.info.beat_interval_secs);
  w.key("grid_manual").bool_value(r.info.grid_manual);
  w.key("key_camelot");
  r.info.key_camelot ? w.string_value(*r.info.key_camelot) : w.null_value();
  w.end_object();
  return w.take();
}

// Returns artist, then title: "Some_Artist - My_Song.mp3" gives "Some Artist" and "My Song".
std::pair<std::string, std::string> label_from_path(const std::string& path) {
  const std::filesystem::path p(path);
  std::string stem;
  if (p.has_filename()) {
    const std::string name = p.filename().string();
    const auto dot = name.rfind('.');
    // Only the last extension is cut. A leading dot does not count as one, so ".mp3" stays whole.
    stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  }
  // Done before the separator search, so "A_-_B" splits too.
  std::replace(stem.begin(), stem.end(), '_', ' ');
  const auto sep = stem.find(" - ");
  // Without a separator the whole stem is the title and the artist is empty. Otherwise the first
  // separator splits: "A - B - C" gives artist "A" and title "B - C".
  if (sep == std::string::npos) return {std::string{}, collapse_spaces(stem)};
  return {collapse_spaces(std::string_view(stem).substr(0, sep)), collapse_spaces(std::string_view(stem).substr(sep + 3))};
}

dj::DeckTrackInfo build_deck_track_info(const std::string& path, double duration_secs, std::string title,
                                        std::string artist, const std::optional<StoredAnalysis>& analysis) {
  dj::DeckTrackInfo info;
  info.source_key = path;
  info.title = std::move(title);
  info.artist = std::move(artist);
  info.duration_secs = duration_secs;
  if (!analysis) return info;
  info.key_camelot = analysis->key_camelot;
  // A manual grid wins over the analysed one, and only the key is kept from the analysis. The test
  // for a positive interval also guards the division: 0.5 seconds per beat gives 60 / 0.5 = 120
  // BPM.
  if (analysis->manual_interval_secs && *analysis->manual_interval_secs > 0) {
    info.bpm = static_cast<float>(60.0 / *analysis->manual_interval_secs);
    info.bpm_confidence = 1.0f;
    info.beat_anchor_secs = analysis->manual_anchor_secs.value_or(0.0);
    info.beat_interval_secs = analysis->manual_interval_secs;
    info.grid_manual = true;
    return info;
  }
  if (analysis->bpm) info.bpm = static_cast<float>(*analysis->bpm);
  if (analysis->bpm_confidence) info.bpm_confidence = static_cast<float>(*analysis->bpm_confidence);
  info.beat_anchor_secs = analysis->beat_anchor_secs;
  info.beat_interval_secs = analysis->beat_interval_secs;
  return info;
}

// Sends the info to each deck recorded as holding `path`, which can be both. The two locks are
// taken one after the other, never together, and neither is held during the send. A failed send is
// ignored.
void push_analysis_to_decks(DjHostState& dj, const std::string& path, dj::InfoRef info) {
  std::vector<std::uint8_t> decks;
  {
    std::lock_guard lock(dj.deck_paths_mutex);
    for (std::uint8_t d = 0; d < 2; ++d)
      if (dj.deck_paths[d] == path) decks.push_back(d);
  }
  if (decks.empty()) return;
  std::shared_ptr<DjEngineHandle> engine;
  {
    std::lock_guard lock(dj.engine_mutex);
    engine = dj.engine;
  }
  if (!engine) return;
  for (auto d : decks) (void)engine->send(dj::engine_cmd::ForDeck{d, dj::deck_cmd::UpdateAnalysis{info}});
}

float normalize_loudness(std::vector<float>& samples) {
  double sum = 0;
  float peak = 0;
  for (float s : samples) {
    // Summed in double, as a float total would lose small squares over millions of samples.
    sum += static_cast<double>(s) * s;
    peak = std::max(peak, std::fabs(s));
  }
  const float rms = samples.empty() ? 0.0f : static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
  float gain = 1.0f;
  // Takes the smaller of the gain that reaches the target RMS and the gain that puts the peak at
  // 0.98. With RMS 0.1 and peak 0.5 these are about 1.995 and 1.96, so 1.96 is used. Empty or
  // near-silent audio keeps gain 1 rather than being blown up.
  if (rms >= 1e-5f && peak > 0) gain = std::min(0.19952623f / rms, 0.98f / peak);
  // A change this small is not worth a pass over the samples; the gain is still returned.
  if (std::fabs(gain - 1.0f) > 0.001f)
    for (float& s : samples) s *= gain;
  return gain;
}

Result<DeckLoadResult> load_track_into_deck(App& app, const std::shared_ptr<DjHostState>& host, std::uint8_t deck,
                                            const std::string& path, const std::function<bool()>& still_wanted) {
  return load_track_into_deck(catalog_db_path(app), app.event_sink(), host, deck, path, still_wanted);
}

Result<DeckLoadResult> load_track_into_deck(const std::string& db_path, std::shared_ptr<EventSink> events,
                                            const std::shared_ptr<DjHostState>& host, std::uint8_t deck,
                                            const std::string& path, const std::function<bool()>& still_wanted) {
  if (deck > 1) return Error{invalid_deck_text(deck)};
  DjHostState& dj = *host;
  // The library's own stamp, so a row it stored is found current here.
  auto stamp = catalog::stat_file_stamp(path);
  if (!stamp.ok()) return std::move(stamp).take_error();
  std::optional<StoredAnalysis> analysis;
  if (dj.analysis.cached) {
    auto cached = dj.analysis.cached(db_path, path, static_cast<std::uint64_t>(stamp->file_size), stamp->mtime);
    if (cached.ok()) {
      analysis = std::move(*cached);
    } else {
      // A failed cache read does not stop the load: it goes on as if nothing were stored, and an
      // analysis is requested at the end.
      log("dj: analysis cache read failed for {}: {}", path, cached.error());
    }
  }
  auto decoded = dj::decode_track(path);
  // Decoding comes before the engine start, so an unreadable file returns here without starting an
  // engine.
  if (auto* err = std::get_if<dj::SourceError>(&decoded)) return Error{err->text()};
  std::shared_ptr<dj::DecodedTrack> track = std::get<0>(std::move(decoded));
  normalize_loudness(track->samples);
  // A set stopped while the file decoded must not bring back the engine its stop ended.
  if (still_wanted && !still_wanted()) return Error{"load no longer wanted"};
  dj.engine_wanted.store(true);
  auto engine = start_dj_engine(db_path, std::move(events), host);
  if (!engine.ok()) return std::move(engine).take_error();
  auto [artist, title] = label_from_path(path);
  const double duration =
      track->sample_rate ? static_cast<double>(track->frames()) / static_cast<double>(track->sample_rate) : 0.0;
  DeckLoadResult result;
  result.filepath = path;
  result.info = build_deck_track_info(path, duration, std::move(title), std::move(artist), analysis);
  // An empty `analysis` covers both a missing row and a failed read.
  result.analysis_pending = !analysis;
  auto info = std::make_shared<const dj::DeckTrackInfo>(result.info);
  {
    // The path is recorded under the same lock as the push, so two loads onto one deck
    // leave it naming the file the deck holds. The push never waits.
    std::lock_guard lock(dj.deck_paths_mutex);
    // Asked again because the answer may have changed while the engine started. An empty
    // `still_wanted` means the load is always wanted.
    if (still_wanted && !still_wanted()) return Error{"load no longer wanted"};
    // `track` is moved away here, which is why the duration is worked out above.
    if (auto err = (*engine)->send(dj::engine_cmd::ForDeck{deck, dj::deck_cmd::Load{std::move(track), info}})) {
      return Error{dj::engine_error_text(*err)};
    }
    // Recorded only once the engine took the command; a refused load leaves the deck's former path
    // in place.
    dj.deck_paths[deck] = path;
  }
  // Comes after the path is recorded, because push_analysis_to_decks finds decks by that path and
  // a result arriving sooner would match none.
  if (!analysis && dj.analysis.request) dj.analysis.request(db_path, path);
  return result;
}

}  // namespace tunevane::app
