// The identification pass: every distinct file of the two deck playlists is decoded
// once, fingerprinted, looked up at AcoustID (and its recording at MusicBrainz), named in
// the entries that are not locked, and its outcome cached per file in `track_id`. One
// pass at a time, on a blocking-pool thread; progress goes out as "identify-progress".
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sqlite.hpp"
#include "common/result.hpp"
#include "host-app/command_bodies.hpp"
#include "host-app/event_sink.hpp"
#include "host-app/setup.hpp"
#include "host-app/states/identify_state.hpp"
#include "identify/lookup_client.hpp"

namespace tunevane::app {
class SecretStore;
struct DjHostState;
}  // namespace tunevane::app

namespace tunevane::app::identify {

inline constexpr std::string_view kAcoustidKeySetting = "acoustid_client_key";
inline constexpr std::string_view kAlreadyRunning = "Track identification is already running";
inline constexpr std::string_view kKeyNotConfigured = "AcoustID API key is not configured — add it in Settings";
inline constexpr std::string_view kNotOnADeck = "That file is on neither deck's playlist";

enum class TrackIdStatus { Identified, NoMatch, Error };
std::string_view track_id_status_text(TrackIdStatus status);
// "unknown track_id status: {}" for any other text.
Result<TrackIdStatus> parse_track_id_status(std::string_view text);

// One `track_id` row as read back (all but identified_at).
struct TrackIdRecord {
  std::string filepath;
  int64_t file_size = 0;
  int64_t mtime = 0;
  std::optional<std::string> fingerprint_b64, acoustid_id, recording_mbid, id_artist, id_title;
  std::optional<int32_t> id_year;
  std::optional<double> score;
  TrackIdStatus status = TrackIdStatus::Error;
};

// Columns `first` .. `first + 10` of a row: filepath, file_size, mtime, fingerprint_b64,
// acoustid_id, recording_mbid, id_artist, id_title, id_year, score, status.
Result<TrackIdRecord> read_track_id_row(const catalog::Statement& row, int first);

// A file to identify, with the size and mtime it has now.
struct IdentifyWorkItem {
  std::string filepath;
  int64_t file_size = 0;
  int64_t mtime = 0;
};

struct IdentifyCandidates {
  std::string key;  // as stored, untrimmed
  std::vector<IdentifyWorkItem> work;
};

// The key (refused when missing or blank) and the files to identify, in deck order: each
// file once, those with a usable cached outcome for their current size and mtime left
// out, and those that cannot be stat'ed left out silently.
Result<IdentifyCandidates> list_identify_candidates(const std::string& db_path, SecretStore& secrets);

// One file again, whatever its cached outcome: the key as above, the file when a deck
// playlist holds it and it can be stat'ed.
Result<IdentifyCandidates> retry_candidate(const std::string& db_path, SecretStore& secrets, const std::string& filepath);

// Every file of the deck playlists, in deck order, with its cached outcome (none yet:
// nulls), why its last identification failed, and whether it changed since.
Result<nlohmann::json> identify_results(const std::string& db_path);

// The payload of "identify-progress", its fields in this order.
struct IdentifyProgress {
  std::string_view phase;  // "running", "done" or "cancelled"
  uint32_t done = 0;
  uint32_t total = 0;
  uint32_t identified = 0;
  std::optional<std::string> current;
  std::optional<std::string> error;
};
std::string identify_progress_json(const IdentifyProgress& progress);
void emit_identify_progress(EventSink& events, const IdentifyProgress& progress);

// What a pass works with besides its list.
struct IdentifyPassParts {
  std::shared_ptr<EventSink> events;
  std::shared_ptr<IdentifyState> state;
  std::shared_ptr<DjHostState> dj;  // null: the DJ side is not there, analyses are not stored
  std::string db_path;
  IdentifyServices services;
  IdentifyWaits* waits = &steady_identify_waits();
};

// The whole pass; returns when it ends, normally, cancelled, or stopped by a failure.
// Whatever way it ends, `running` is cleared and a last "done" or "cancelled" event goes
// out. Called with `running` already set by the start.
void run_identify_pass(const IdentifyPassParts& parts, std::optional<std::string> key,
                       std::vector<IdentifyWorkItem> work);

// The services as the set-up options name them.
IdentifyServices identify_services(const SetupOptions& options);

// identify_tracks_start and identify_tracks_cancel.
void install_identify_commands(CommandBodies& bodies, const SetupOptions& options);

}  // namespace tunevane::app::identify
