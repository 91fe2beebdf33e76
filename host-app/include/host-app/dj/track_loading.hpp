// Putting a file on a deck: decoding, loudness, the track's description and the Load
// command, and keeping the decks' descriptions current. Blocking; a worker thread,
// never the audio thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dj-engine/engine_types.hpp"
#include "host-app/event_sink.hpp"
#include "host-app/states/dj_host_state.hpp"

namespace tunevane::app {

class App;

struct DeckLoadResult {
  std::string filepath;
  dj::DeckTrackInfo info;
  bool analysis_pending = false;
};
// The loaded-track object as JSON text, keys in their fixed order.
std::string deck_load_json(const DeckLoadResult& r);

// (artist, title) guessed from a file name "Artist - Title.ext".
std::pair<std::string, std::string> label_from_path(const std::string& path);

dj::DeckTrackInfo build_deck_track_info(const std::string& path, double duration_secs, std::string title,
                                        std::string artist, const std::optional<StoredAnalysis>& analysis);

// Sends `info` to every deck that holds `path`.
void push_analysis_to_decks(DjHostState& dj, const std::string& path, dj::InfoRef info);

// Scales the samples towards -14 dBFS RMS without a peak above 0.98; returns the gain.
float normalize_loudness(std::vector<float>& samples);

// `still_wanted`, when given, is asked right before the deck gets the track: false ends
// the load with "load no longer wanted" and sends nothing.
Result<DeckLoadResult> load_track_into_deck(App& app, const std::shared_ptr<DjHostState>& dj, std::uint8_t deck,
                                            const std::string& path, const std::function<bool()>& still_wanted = {});
// The same with what `App` would give: the catalog path and the event sink.
Result<DeckLoadResult> load_track_into_deck(const std::string& db_path, std::shared_ptr<EventSink> events,
                                            const std::shared_ptr<DjHostState>& dj, std::uint8_t deck,
                                            const std::string& path, const std::function<bool()>& still_wanted = {});

}  // namespace tunevane::app
