// A host's rotation snapshot of a busy night, the largest message the host sends often:
// `slots` singers, each with a queued song, waits, applause and some accounts.
#pragma once

#include <optional>
#include <string>

#include "local-server/host_message.hpp"

namespace tunevane::bench {

// Builds the whole message in one loop in which slot `i` adds one entry each to the line, the
// singer queues, the host slots and the taken keys, so the four lists stay equally long. Entries
// at one index share the singer's name, and the queue and host entries the request id too. The
// content depends on `slots` alone, so equal sizes give equal messages; zero leaves the lists
// empty.
inline protocol::HostMessage::RotationUpdate rotation_snapshot(int slots) {
  protocol::HostMessage::RotationUpdate update;
  update.is_playing = true;
  update.kj_name = "KJ Max";
  update.on_deck_message = "Next up: get ready!";
  update.tip_methods = {{"Tip", "https://tips.example/kj-max"}};
  for (int i = 0; i < slots; ++i) {
    std::string name = "Singer " + std::to_string(i);
    // Adding `i` to a twelve-digit number keeps the last group at UUID length: slot 7 ends in
    // 100000000007.
    std::string request = "6f1c2a8e-3b1d-4c2e-9a7f-" + std::to_string(100000000000 + i);
    // Slot 5 gets applause 15, no account (5 is not a multiple of 3) and a wait of 1200 seconds.
    update.line.push_back({.names = {name},
                           .night_applause = {static_cast<uint32_t>(i * 3)},
                           .account_ids = {i % 3 == 0 ? std::optional<std::string>("acc-" + std::to_string(i)) : std::nullopt},
                           .wait_secs = static_cast<uint32_t>(i * 240)});
    update.singer_queues.push_back({.singer_name = name,
                                    .request_id = request,
                                    .status = i == 0 ? "Playing" : "Queued",
                                    .song_title = "Don't Stop Me Now",
                                    .song_artist = "Queen"});
    // `is_current` must mark the same slot as "Playing" above, which is slot 0.
    update.host_slots.push_back({.request_id = request,
                                 .slot = static_cast<uint32_t>(i),
                                 .singer_name = name,
                                 .is_current = i == 0,
                                 .song_title = "Don't Stop Me Now",
                                 .song_artist = "Queen",
                                 .singer_id = "1b4e28ba-2fa1-41d2-883f-0016d3cca427"});
    update.taken_song_keys.push_back("9c829edd-44cb-5226-b3c3-c239e9ed6659");
  }
  return update;
}

}  // namespace tunevane::bench
