// The live show: the singer line and the show fields kept beside it. The application
// keeps one LineShow behind one mutex; every method here expects that lock held and
// takes none of its own. Plain value: copyable and comparable for snapshots.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/time.hpp"
#include "rotation-engine/ids.hpp"
#include "rotation-engine/line.hpp"
#include "rotation-engine/show_records.hpp"

namespace tunevane::rotation {

// How long a pause lasts before the host is told it ran out.
inline constexpr std::chrono::seconds kPauseLength{3600};

struct AddedSinger {
  bool already_present = false;  // a singer of that name sits in the line or pause queue
  SingerId singer;

  bool operator==(const AddedSinger&) const = default;
};

// Fields are declared in the order of the show's stored form; the last one is never
// stored.
struct LineShow {
  Line line;
  PerformedSongLog performed_log;
  DuplicatePolicy duplicate_policy;  // session ban in a fresh show
  std::map<SingerId, UtcTime> pause_deadlines;  // when each pause runs out
  std::vector<SingerId> pause_expired;           // already reported, in the order found
  uint32_t current_applause = 0;  // applause counted for the turn now being sung
  bool show_applause = false;
  std::map<SingerId, std::string> account_ids;  // singer -> linked phone account
  // Accounts waiting for a singer of that folded name to be added.
  std::map<std::string, std::string> pending_account_links;
  std::set<std::string> hidden_avatar_accounts;  // hidden for this show
  std::string on_deck_message;
  std::string singer_theme;
  TipConfig tip_config;
  std::string kj_name;
  uint8_t max_singers = 4;
  std::map<SingerId, PresenceRecord> presence;
  std::vector<BannedSingerView> banned_singers;  // in the order banned
  std::map<std::string, std::string> device_ids_by_name;
  std::map<std::string, std::string> blocked_songs;  // song text key -> label, of the selected gig
  // Hidden in every show; set as a whole by its command and never saved.
  std::set<std::string> always_hidden_avatar_accounts;

  bool operator==(const LineShow&) const = default;

  // Adds a singer by name at the join policy's place, or finds the one already there:
  // (true, id) for a singer in the line or pause queue, (false, id) for an idle singer,
  // who stays idle until a song is queued. Never fails.
  AddedSinger add_singer(std::string_view name);
  // The same with the id a new singer gets given by the caller.
  AddedSinger add_singer(std::string_view name, const SingerId& new_id);

  // The first singer whose folded name equals the folded `name`: slots, then the pause
  // queue, then the idle singers. Reads only.
  std::optional<SingerId> find_singer_by_name(std::string_view name) const;

  // The owner and the song of a queued request: pending group songs (owner the lead),
  // then every slot of the line and of the pause queue (a block's own song, owner its
  // first seat, before its seats' lists). Neither the turn being sung nor the idle
  // singers are searched. The song lives in the show: use it while the lock is held.
  std::optional<std::pair<SingerId, const LineSong*>> find_request(const RequestId& request) const;

  // Pauses the singer: a slot in the first two places moves to the pause queue at once,
  // one further back keeps its place. The pause runs out `kPauseLength` after `now`.
  // Fails with TurnInProgress for a performer, UnknownSinger for a singer not in the show.
  LineStatus pause(const SingerId& singer, UtcTime now);

  // Logs a finished turn as performed at `now` with the applause it collected, which it
  // answers; the performers' pause deadlines and expiry marks go, and the applause count
  // starts again from 0.
  uint32_t record_performed_turn(const SongId& song, std::vector<SingerId> performers, UtcTime now);

  // The absorbed singer becomes part of the survivor: songs, place, history, account.
  // All or nothing. Fails with TurnInProgress, UnknownSinger, AlreadyInGroup (carrying
  // the absorbed singer), CircularGroupOrder.
  LineStatus merge_entries(const SingerId& survivor, const SingerId& absorbed);

  // True when the song was performed too recently under the duplicate policy, waits in
  // the line or the pause queue, or is being sung.
  bool is_duplicate_song(const SongId& song, UtcTime now) const;
  bool is_duplicate_song(const SongId& song) const { return is_duplicate_song(song, utc_now()); }

  // Renames the singer to the trimmed `new_name`, first binding the old name's waiting
  // incoming requests to the singer. The device known under the old name follows. The
  // refusal text otherwise; the show is then unchanged.
  std::optional<std::string> rename_singer(const SingerId& singer, std::string_view new_name);

  // Moves song A of one singer's queue to the place of song B (neighbours swap). The
  // queue is the one seat, in the line or the pause queue, of `singer` when given, whose
  // pocket holds both songs. The refusal text otherwise.
  std::optional<std::string> swap_requests(const std::optional<SingerId>& singer, const RequestId& a,
                                           const RequestId& b);

  // This show's hidden avatars and the always-hidden ones, sorted, each once.
  std::vector<std::string> all_hidden_avatar_accounts() const;
};

// Unicode white space trimmed at both ends, then the Unicode lower-case mapping.
std::string fold_name(std::string_view name);

}  // namespace tunevane::rotation
