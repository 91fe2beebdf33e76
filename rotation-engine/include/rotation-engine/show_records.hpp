// The small records the live show keeps beside the line: what was performed tonight, the
// rule against singing a song twice, tip handles, phone presence and bans. Plain
// copyable values with field-by-field equality, so the show can be saved and compared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/time.hpp"
#include "rotation-engine/ids.hpp"

namespace tunevane::rotation {

// One finished turn.
struct PerformedSong {
  SongId song_id;
  std::vector<SingerId> singer_ids;  // the turn's performers, in its order
  UtcTime performed_at{};
  uint32_t applause = 0;

  bool operator==(const PerformedSong&) const = default;
};

// The songs performed in this show, oldest first.
struct PerformedSongLog {
  std::vector<PerformedSong> entries;

  bool operator==(const PerformedSongLog&) const = default;
};

// Whether a song already performed may be requested again. Stored under "mode" as
// "off", "session_ban" or "cooldown" (with "minutes").
struct DuplicatePolicy {
  struct Off {
    bool operator==(const Off&) const = default;
  };
  struct SessionBan {
    bool operator==(const SessionBan&) const = default;
  };
  // A song performed less than `minutes` minutes ago is refused.
  struct Cooldown {
    uint32_t minutes = 0;
    bool operator==(const Cooldown&) const = default;
  };

  std::variant<Off, SessionBan, Cooldown> mode = SessionBan{};

  static DuplicatePolicy off() { return {Off{}}; }
  static DuplicatePolicy session_ban() { return {SessionBan{}}; }
  static DuplicatePolicy cooldown(uint32_t minutes) { return {Cooldown{minutes}}; }

  bool operator==(const DuplicatePolicy&) const = default;
};

// Tip handles offered to singers; an empty text is not offered.
struct TipConfig {
  std::string venmo;
  std::string paypal;
  std::string cashapp;
  std::string custom_url;
  std::string custom_label;

  bool operator==(const TipConfig&) const = default;
};

// What a singer's phone last reported about being at the venue.
struct PresenceRecord {
  std::string state;  // as received; "within" and "beyond" mean something
  UtcTime since{};    // when this state was first received
  bool alerted = false;  // a departure alert was raised for this "beyond" period

  bool operator==(const PresenceRecord&) const = default;
};

// One singer banned from the show.
struct BannedSingerView {
  std::string name;
  std::optional<std::string> device_id;
  std::optional<std::string> account_id;

  bool operator==(const BannedSingerView&) const = default;
};

}  // namespace tunevane::rotation
