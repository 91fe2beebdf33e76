// The snapshot of the show that singers' phones and the phone remote see, sent as
// "rotation_update" after every change of the line: the line and pause queue with
// waits, every singer's own queue with the state of group songs, the remote's slot
// list, taken and blocked songs, tip links and the show's texts. Read only; the caller
// holds the `LineShow` lock (the sources' locks come after it).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host-app/states/local_server_state.hpp"
#include "local-server/host_message.hpp"
#include "rotation-engine/line_show.hpp"
#include "rotation-engine/line_views.hpp"

namespace tunevane::app {

// Where the snapshot learns titles, song lengths, how far the song on stage is and the
// break track playing.
// Each may be empty: titles then come from the song's label, every length is 240 s and
// the song on stage has just begun.
struct RotationUpdateSources {
  rotation::SongInfoLookup titles;
  rotation::SongDurationLookup durations;
  std::function<double()> playback_secs;
  // Hands the line's songs whose length is not known yet to the duration probe, so the
  // phones' waits do not depend on the host having looked at the line. Called with the
  // show's lock held; must not wait.
  std::function<void(const rotation::LineShow& show)> request_durations;
  // The break track the room hears now ("Artist - Title"), empty while none plays.
  std::function<std::string()> break_track;
};

protocol::HostMessage build_rotation_update(const rotation::LineShow& show, const RotationUpdateSources& sources);

// The snapshot every sender of the running program uses: built from the sources the
// server state was given at start-up, so the push, the re-send, the answers and the
// connect-time snapshot cannot disagree on titles, lengths or waits. Caller holds the
// `LineShow` lock; the server state's lock is not taken.
protocol::HostMessage rotation_update_for(const LocalServerState& server, const rotation::LineShow& show);

// Whether the lengths of the songs `learned` (song ids) change a wait the phones are
// shown: the line's waits without and with them, at one moment of the song on stage. A
// length that changes none, as the last singer's song's, is no reason to send the line
// again. Caller holds the `LineShow` lock; the server state's lock is not taken.
bool learned_lengths_change_waits(const LocalServerState& server, const rotation::LineShow& show,
                                  const std::vector<std::string>& learned);

// Title and artist of a queued song: the index's, else the label split at its first
// " - " (artist before it); a label without one is all title.
std::pair<std::string, std::string> song_title_artist(const RotationUpdateSources& sources,
                                                      const rotation::LineSong& song);

// The tip links singers are offered, Venmo, PayPal, Cash App, then the custom link.
std::vector<protocol::TipMethodView> build_tip_methods(const rotation::TipConfig& tips);

// Sends the new line to every present host link, LAN first, one snapshot per link,
// built from the server state's sources. Never fails and never waits on the network.
// Caller holds the `LineShow` lock; the server state's lock is taken inside it.
void push_line_update(LocalServerState& server, const rotation::LineShow& show);

}  // namespace tunevane::app
