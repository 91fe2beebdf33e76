// The shared state of one running LAN singer server: the two broadcast rings (to the
// phones, to the host clients), the registered singers, the name claims, the ban list,
// the last rotation in its singer and host forms, the songs that may not be requested,
// the pairing token and two flags. Made when the server starts, shared by every
// connection, released with the last of them. Any thread: each table has its own lock,
// held only for a lookup, a copy or a swap, never across a send or a publish; where two
// are taken together the name claims come before the singer table.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "local-server/broadcast.hpp"
#include "local-server/server_to_host_message.hpp"
#include "local-server/server_to_singer_message.hpp"
#include "local-server/views.hpp"

namespace tunevane::lan {

// A registered phone's own line beside the broadcast: what that one connection alone
// must hear, and its end. A frame on the broadcast reaches every phone and may be
// skipped by one that lags; a refusal must reach its phone and no other.
class SingerConnection {
 public:
  virtual ~SingerConnection() = default;
  // Any thread; posts to the connection's strand. With `then_close` the connection sends
  // a close frame after the text and ends.
  virtual void send_alone(std::string text, bool then_close) = 0;
};

struct SingerRecord {
  std::string name;
  std::string device_key;
  std::optional<std::string> account_id;
  std::weak_ptr<SingerConnection> connection;
};

// A registered singer that a host's decision concerns: its name then and its connection.
struct SingerTarget {
  std::string name;
  std::weak_ptr<SingerConnection> connection;
};

// The ban matching rule: the same non-empty device key, the same non-empty account id,
// or the same trimmed name ignoring ASCII letter case.
bool ban_matches(const protocol::BannedSingerView& entry, std::string_view name,
                 const std::optional<std::string>& device_key, const std::optional<std::string>& account_id);

// The trimmed, fully lower-cased stage name: the key of claims, applause and addressing.
std::string claim_key(std::string_view name);

class ServerHub {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  static constexpr uint32_t kApplauseLimit = 10;
  // Songs one phone may have on their way to the host at once. A phone that sends more
  // would only make the host fall behind and lose other phones' requests.
  static constexpr size_t kMaxOutstandingRequests = 20;
  // A request the host never answers (it turned it down without a word) stops counting
  // after this long.
  static constexpr std::chrono::minutes kOutstandingHold{5};

  explicit ServerHub(std::string token, Now now = Clock::now);

  // --- broadcasts -------------------------------------------------------------------
  Broadcast& singer_tx() { return *singer_tx_; }
  Broadcast& host_tx() { return *host_tx_; }
  void publish_to_singers(const protocol::ServerToSingerMessage& message);
  // Reaches only the connections whose current stage name is `singer_name`.
  void publish_to_singer(std::string_view singer_name, const protocol::ServerToSingerMessage& message);
  // Reaches only the connections that presented `account_id`.
  void publish_to_account(const std::string& account_id, const protocol::ServerToSingerMessage& message);
  void publish_to_hosts(const protocol::ServerToHostMessage& message);
  bool host_connected() const { return host_tx_->subscriber_count() > 0; }
  // Ends every connection after it has read what was published before.
  void close_channels();

  // --- pairing token ----------------------------------------------------------------
  std::string token() const;
  // The generation of the token when `presented` is it, read together with the token, so
  // that a replacement made after the check still ends the host the check let in; nothing
  // otherwise. Constant time over equal lengths; never logs either text.
  std::optional<uint64_t> admit_token(std::string_view presented) const;
  void replace_token(std::string token);
  uint64_t token_generation() const { return token_generation_.load(); }

  // --- flags ------------------------------------------------------------------------
  bool accepting_requests() const { return accepting_requests_.load(); }
  void set_accepting_requests(bool on) { accepting_requests_.store(on); }
  bool kiosk_only() const { return kiosk_only_.load(); }
  void set_kiosk_only(bool on) { kiosk_only_.store(on); }

  // --- blocked songs ----------------------------------------------------------------
  void set_blocked_song_keys(const std::vector<std::string>& keys);
  bool is_song_key_blocked(std::string_view key) const;
  void set_blocked_song_ids(const std::vector<int64_t>& ids);
  bool is_song_id_blocked(int64_t id) const;

  // --- rotation ---------------------------------------------------------------------
  // Store a new rotation's form and send it, stored first so that a connection that
  // opens meanwhile is greeted with it; with nobody listening it is only stored.
  void publish_singer_rotation(protocol::ServerToSingerMessage singer_form);
  void publish_host_rotation(protocol::ServerToHostMessage host_form);
  std::optional<protocol::ServerToHostMessage> host_rotation() const;
  std::optional<protocol::ServerToSingerMessage> singer_rotation() const;

  // --- bans -------------------------------------------------------------------------
  // Each answers the registered connections that the new list matches, by name.
  std::vector<SingerTarget> update_ban(const std::string& name, bool ban);
  std::vector<SingerTarget> replace_bans(std::vector<protocol::BannedSingerView> bans);
  bool is_banned(std::string_view name, const std::optional<std::string>& device_key,
                 const std::optional<std::string>& account_id) const;
  std::vector<protocol::BannedSingerView> bans() const;

  // --- singers and claims -----------------------------------------------------------
  bool claim_name(std::string_view stage_name, const std::string& device_key);
  // Whether another device holds the claim on `stage_name`.
  bool claimed_by_other(std::string_view stage_name, const std::string& device_key) const;
  void register_singer(const std::string& connection_id, SingerRecord record);
  // The removed record, when there was one.
  std::optional<SingerRecord> unregister_singer(const std::string& connection_id);
  std::optional<std::string> singer_account_id(const std::string& connection_id) const;
  std::optional<std::string> current_singer_name(const std::string& connection_id) const;
  std::optional<SingerRecord> singer_record(const std::string& connection_id) const;
  size_t connected_singers() const;
  std::vector<std::string> connected_singer_names() const;
  // The host's name release: the claim and every record of the name go; answers the
  // connections whose records went.
  std::vector<SingerTarget> release_name(const std::string& name);
  // A phone's rename on its way to the host, so that the host's verdict can be applied
  // to that phone alone.
  void note_rename_request(const std::string& connection_id, const std::string& old_name,
                           const std::string& new_name);
  // The host's verdict on a rename. Accepted: the records named `old_name` take
  // `new_name` (of a kiosk's shared name, only the phone that asked), the claim moves to
  // the new key with its owner, and a name that had no claim (a kiosk's) leaves the new
  // one claimed by the renamed phone.
  void settle_rename(const std::string& old_name, const std::string& new_name, bool accepted);

  // --- requests on their way to the host -------------------------------------------
  // Counts one more request under `budget` (a phone's device key; a kiosk's with the
  // singer's name) for `singer_name`; false, counting nothing, when the budget already
  // has the most a phone may have waiting.
  bool take_request_slot(const std::string& budget, std::string_view singer_name);
  // The host answered a request for this singer: the oldest one waiting under the name,
  // from whichever device, no longer counts.
  void settle_request(std::string_view singer_name);

  // --- library searches on their way to the host ----------------------------------
  // Phones number their searches alike ("search-1" on every phone), so a search goes to
  // the host under an id of the server's own, and the answer comes back to the phone
  // that asked alone, under its own id. Only the newest few of one connection wait.
  static constexpr size_t kMaxWaitingSearches = 8;
  struct SearchAsker {
    std::weak_ptr<SingerConnection> connection;
    std::string request_id;  // the phone's own
  };
  // The id the host is to answer under.
  std::string note_search(const std::string& connection_id, SearchAsker asker);
  // The phone that asked under `forwarded_id`, once; none for an id the server did not make
  // or an answer already given.
  std::optional<SearchAsker> take_search(const std::string& forwarded_id);
  void forget_searches(const std::string& connection_id);

  // --- applause ---------------------------------------------------------------------
  bool count_applause(std::string_view name);
  void reset_applause_counts();
  size_t applause_entries() const;

 private:
  // Caller holds ban_change_mutex_.
  std::vector<SingerTarget> install_bans(std::vector<protocol::BannedSingerView> bans);

  std::shared_ptr<Broadcast> singer_tx_;
  std::shared_ptr<Broadcast> host_tx_;

  mutable std::shared_mutex token_mutex_;
  std::string token_;
  std::atomic<uint64_t> token_generation_{0};

  std::atomic<bool> accepting_requests_{true};
  std::atomic<bool> kiosk_only_{false};

  mutable std::shared_mutex blocked_keys_mutex_;
  std::unordered_set<std::string> blocked_song_keys_;
  mutable std::shared_mutex blocked_ids_mutex_;
  std::unordered_set<int64_t> blocked_song_ids_;

  mutable std::shared_mutex rotation_mutex_;
  std::optional<protocol::ServerToHostMessage> host_rotation_;
  std::optional<protocol::ServerToSingerMessage> singer_rotation_;

  // Ban changes read, change and replace the list: one writer at a time keeps two
  // concurrent changes from losing one.
  std::mutex ban_change_mutex_;
  mutable std::shared_mutex bans_mutex_;
  std::vector<protocol::BannedSingerView> banned_;

  mutable std::shared_mutex claims_mutex_;   // before singers_mutex_
  std::map<std::string, std::string> name_claims_;
  struct RenameRequest {
    std::string connection_id;
    std::string old_name;
    std::string new_name;
  };
  // Caller holds singers_mutex_ for writing. The phone that asked for this rename, when
  // one did; forgotten either way.
  std::optional<std::string> take_rename_request(const std::string& old_name, const std::string& new_name);

  mutable std::shared_mutex singers_mutex_;
  std::map<std::string, SingerRecord> singers_;
  std::vector<RenameRequest> rename_requests_;  // under singers_mutex_, oldest first

  mutable std::mutex applause_mutex_;
  std::map<std::string, uint32_t> applause_counts_;

  struct OutstandingRequest {
    std::string singer_key;  // claim key of the singer it is for
    Clock::time_point sent;
  };
  // Drops what is past its hold; caller holds requests_mutex_.
  void expire_requests(Clock::time_point now);
  Now now_;
  std::mutex requests_mutex_;
  std::map<std::string, std::deque<OutstandingRequest>> outstanding_;  // by budget

  struct WaitingSearch {
    std::string connection_id;
    SearchAsker asker;
  };
  std::mutex searches_mutex_;
  uint64_t searches_forwarded_ = 0;  // under searches_mutex_
  std::unordered_map<std::string, WaitingSearch> waiting_searches_;      // by forwarded id
  std::map<std::string, std::deque<std::string>> searches_by_connection_;  // forwarded ids, oldest first
};

}  // namespace tunevane::lan
