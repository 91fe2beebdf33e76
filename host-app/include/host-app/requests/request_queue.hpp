// The common core of every request command: registers a verified song file under its
// song id, refuses blocked songs and (unless forced) duplicates, places the song for one
// singer or a group, with or without a remote request's reservation, words group errors,
// and tells the singers' phones. Callers hold the `LineShow` lock for all of it except
// `record_singer_visit`; the song-file, server and database locks are taken inside.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "host-app/states/db_state.hpp"
#include "host-app/states/local_server_state.hpp"
#include "host-app/states/song_files_state.hpp"
#include "rotation-engine/line_show.hpp"

namespace tunevane::app {

// The song to queue for `artist` and `title`, with a new request id. Nothing is
// registered yet: a refused request must not change what another queued song plays.
rotation::LineSong request_song(const std::string& title, const std::string& artist);

// After the song was placed: the file becomes what its song id plays (the last request
// of a song decides) and what this request plays. The files of requests the line no
// longer holds go at the same time, so they never pile up over a long show.
void register_request_file(SongFilesState& files, const rotation::LineShow& show, const rotation::LineSong& song,
                           const std::string& path, const std::string& title, const std::string& artist);

// The file a queued song plays: its request's own, else its song id's. Caller holds
// the song-file lock.
std::optional<SongFileInfo> request_file_info(const SongFilesState& files, const rotation::LineSong& song);

bool is_song_blocked(const rotation::LineShow& show, const rotation::SongId& song);

// The blocked check, then (unless forced) the duplicate check.
Status check_request_allowed(const rotation::LineShow& show, const rotation::LineSong& song, bool force);

// Blocked and duplicate checks, then the song into the singer's list.
Status queue_solo_request(rotation::LineShow& show, const rotation::SingerId& singer, rotation::LineSong song,
                          bool force);

// A remote request under its reservation key: placed all or nothing for one singer or
// as a group song. A key already placed gives its request id again without any check.
Result<rotation::RequestId> queue_group_or_solo(rotation::LineShow& show, const std::string& key,
                                               const std::vector<rotation::SingerId>& members, rotation::LineSong song,
                                               std::optional<std::string> band_name, bool force);

// The user's text for a group placement's error, naming the singer where there is one.
std::string group_song_error_text(const rotation::LineShow& show, const rotation::LineError& error);

// The singer's name in the line, pause queue or idle singers.
std::optional<std::string> singer_name(const rotation::LineShow& show, const rotation::SingerId& singer);

// 1 + the index of the first slot holding the singer (own seat or block seat); 0 when
// the singer holds none.
uint32_t spot_number(const rotation::Line& line, const rotation::SingerId& singer);

void send_request_notice(LocalServerState& server, const std::string& singer_name, const std::string& request_id,
                         uint32_t spot);
void send_group_invites(LocalServerState& server, const std::string& request_id, const std::string& song_title,
                        const std::string& requester, const std::vector<std::string>& members);

// One more visit of the singer in the catalog's visit log, on a connection of its own.
// A failure is written to standard error only.
void record_singer_visit(DbState& db, const std::string& name);

}  // namespace tunevane::app
