// What the LAN server does with one message from a host client or from a phone: the
// changes of the hub and what is published to the phones and the hosts. Runs on the
// reader of the connection that received the message, one message at a time per
// connection; any thread. Never fails: a publish with nobody listening is dropped.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "local-server/host_message.hpp"
#include "local-server/server_hub.hpp"
#include "local-server/server_to_singer_message.hpp"
#include "local-server/singer_message.hpp"

namespace tunevane::lan {

// A rotation's copy for the hosts comes back instead of being sent: the phones' writers
// are woken as continuations of the caller's step, so the caller yields and then sends
// it (`ServerHub::publish_host_rotation`), and no phone waits for it to be written.
[[nodiscard]] std::optional<protocol::ServerToHostMessage> apply_host_message(ServerHub& hub,
                                                                             protocol::HostMessage message);

// The phone connection a singer message came from.
struct SingerOrigin {
  std::string connection_id;
  std::string device_key;
  bool anonymous = false;
  std::string stage_name;                 // the record's current name, else the one at connection
  std::optional<std::string> account_id;  // the record's account id
  std::weak_ptr<SingerConnection> connection;  // its own line, for answers meant for it alone
};

// What the connection itself must do next: frames for this phone alone, then, when
// `close` is set, a close frame and the end of the connection.
struct SingerVerdict {
  std::vector<protocol::ServerToSingerMessage> to_this_phone;
  bool close = false;
};

SingerVerdict handle_singer_message(ServerHub& hub, const SingerOrigin& origin, protocol::SingerMessage message);

// The fixed refusal texts the server sends on its own.
inline constexpr const char* kNoNameText = "Please enter your name before submitting a request.";
inline constexpr const char* kSongUnavailableText = "Song is unavailable for this show";
inline constexpr const char* kHostAwayText = "The host is not connected right now — please try again in a moment.";
inline constexpr const char* kRequestsClosedText = "The host is not accepting requests at this time.";
inline constexpr const char* kBlockedSongSuffix =
    " is not available at this show — the host has it on tonight's blocked list.";
inline constexpr const char* kEmptyRenameText = "Stage name can't be empty";
inline constexpr const char* kRenameHostAwayText = "Host is not connected";
inline constexpr const char* kRenameTakenText = "That stage name is already taken on another phone";
inline constexpr const char* kRenameBannedText = "That stage name is not available at this show";
inline constexpr const char* kConnectionRejectedText = "Connection rejected";
inline constexpr const char* kBannedRequestText = "Songs cannot be requested for that singer at this show.";

}  // namespace tunevane::lan
