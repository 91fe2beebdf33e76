/*
 * Holds what the connections of one server share and passes messages on through two broadcast
 * channels, one for singers and one for hosts. Each group of state sits under its own mutex, so a
 * song check does not wait for a ban change. Stage names are folded through claim_key wherever
 * they serve as a key, so spelling variants meet in one entry. Methods that need both name claims
 * and connected singers lock the claims first. Methods that put singers out do not close anything
 * themselves: they return the matching connections for the caller to deal with.
 */
#include "local-server/server_hub.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "common/text.hpp"

namespace tunevane::lan {

namespace {

// "kiosk" is the shared stage name of kiosk screens: any number may use it at once.
bool is_kiosk_name(std::string_view name) { return equals_ascii_ci(name, "kiosk"); }

// Encoded first, then stored, then sent, so that a connection that opens meanwhile is
// greeted with it. The lock is held for neither the encoding nor the freeing of the form
// it replaces, which waits until the phones have been woken.
template <typename Message>
void store_and_publish(std::shared_mutex& mutex, std::optional<Message>& stored, Broadcast& channel, Message form) {
  std::string text = form.to_json();
  std::optional<Message> replaced;
  {
    std::unique_lock lock(mutex);
    replaced = std::exchange(stored, std::move(form));
  }
  channel.publish(std::move(text));
}

// Sorting comes first because std::unique drops only neighbours that are equal: {"Bo", "Ann",
// "Bo"} becomes {"Ann", "Bo"}. The comparison is exact, so "Ann" and "ann" both stay.
std::vector<std::string> sorted_unique(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace

// One match out of three is enough: device, account or name. The ids are compared exactly and
// count only when both sides have one and the entry's is not empty.
bool ban_matches(const protocol::BannedSingerView& entry, std::string_view name,
                 const std::optional<std::string>& device_key, const std::optional<std::string>& account_id) {
  if (entry.device_id && device_key && !entry.device_id->empty() && *entry.device_id == *device_key) return true;
  if (entry.account_id && account_id && !entry.account_id->empty() && *entry.account_id == *account_id) return true;
  // Without the test for a blank entry name, an entry that bans by id alone would also match every
  // singer whose name is blank.
  std::string_view banned = trim_view(entry.name);
  if (banned.empty()) return false;
  return equals_ascii_ci(banned, trim_view(name));
}

// The form under which names are stored and looked up: " Ann " and "ann" both give "ann". A lookup
// with the name as typed would miss entries.
std::string claim_key(std::string_view name) { return to_lower(trim_view(name)); }

ServerHub::ServerHub(std::string token, Now now)
    : singer_tx_(std::make_shared<Broadcast>()),
      host_tx_(std::make_shared<Broadcast>()),
      token_(std::move(token)),
      now_(std::move(now)) {}

void ServerHub::publish_to_singers(const protocol::ServerToSingerMessage& message) {
  singer_tx_->publish(message.to_json());
}

// The frame is addressed with the folded name, so the caller may pass the name in any letter case.
void ServerHub::publish_to_singer(std::string_view singer_name, const protocol::ServerToSingerMessage& message) {
  singer_tx_->publish(message.to_json(), claim_key(singer_name));
}

// The frame is built by hand here to leave its name slot empty and fill the account slot instead.
void ServerHub::publish_to_account(const std::string& account_id, const protocol::ServerToSingerMessage& message) {
  singer_tx_->publish(
      std::make_shared<const BroadcastFrame>(BroadcastFrame{message.to_json(), std::nullopt, account_id}));
}

void ServerHub::publish_to_hosts(const protocol::ServerToHostMessage& message) { host_tx_->publish(message.to_json()); }

void ServerHub::close_channels() {
  singer_tx_->close();
  host_tx_->close();
}

// Returns a copy, since replace_token may move another text in as soon as the lock is gone.
std::string ServerHub::token() const {
  std::shared_lock lock(token_mutex_);
  return token_;
}

// Yields the generation of the token that matched, or nothing. Comparison and generation are read
// under one hold, so the number belongs to the text that was compared.
std::optional<uint64_t> ServerHub::admit_token(std::string_view presented) const {
  std::shared_lock lock(token_mutex_);
  // The loop below indexes token_ by the length of the presented text, so the lengths must be
  // equal before it starts.
  if (presented.size() != token_.size()) return std::nullopt;
  // Every byte is looked at, so the time taken does not tell where the texts differ.
  volatile unsigned char diff = 0;
  // XOR gives 0 for equal bytes and OR keeps any bit once set: 'a' against 'c' is 0x61 ^ 0x63 =
  // 0x02, and diff stays nonzero whatever follows.
  for (size_t i = 0; i < presented.size(); ++i) {
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(presented[i]) ^
                                              static_cast<unsigned char>(token_[i])));
  }
  if (diff != 0) return std::nullopt;
  return token_generation_.load();
}

// Text and generation change under one exclusive hold, so admit_token cannot pair the new text
// with the old number. The number rises even if the new text equals the old one.
void ServerHub::replace_token(std::string token) {
  {
    std::unique_lock lock(token_mutex_);
    token_ = std::move(token);
    token_generation_.fetch_add(1);
  }
}

// Replaces the whole set; an empty list unblocks every key. The set is built before the lock is
// taken, and the old one, swapped into `fresh`, is freed after the lock is released because `lock`
// is destroyed first.
void ServerHub::set_blocked_song_keys(const std::vector<std::string>& keys) {
  std::unordered_set<std::string> fresh(keys.begin(), keys.end());
  std::unique_lock lock(blocked_keys_mutex_);
  blocked_song_keys_.swap(fresh);
}

// The key is matched exactly as it was stored, with no trimming or folding here.
bool ServerHub::is_song_key_blocked(std::string_view key) const {
  std::shared_lock lock(blocked_keys_mutex_);
  return blocked_song_keys_.contains(std::string(key));
}

// Same pattern as for the keys: build outside the lock, swap inside, free afterwards. Duplicate
// ids collapse in the set.
void ServerHub::set_blocked_song_ids(const std::vector<int64_t>& ids) {
  std::unordered_set<int64_t> fresh(ids.begin(), ids.end());
  std::unique_lock lock(blocked_ids_mutex_);
  blocked_song_ids_.swap(fresh);
}

bool ServerHub::is_song_id_blocked(int64_t id) const {
  std::shared_lock lock(blocked_ids_mutex_);
  return blocked_song_ids_.contains(id);
}

void ServerHub::publish_singer_rotation(protocol::ServerToSingerMessage singer_form) {
  store_and_publish(rotation_mutex_, singer_rotation_, *singer_tx_, std::move(singer_form));
}

void ServerHub::publish_host_rotation(protocol::ServerToHostMessage host_form) {
  store_and_publish(rotation_mutex_, host_rotation_, *host_tx_, std::move(host_form));
}

// A copy of the last stored form, or empty if none has been stored yet.
std::optional<protocol::ServerToHostMessage> ServerHub::host_rotation() const {
  std::shared_lock lock(rotation_mutex_);
  return host_rotation_;
}

std::optional<protocol::ServerToSingerMessage> ServerHub::singer_rotation() const {
  std::shared_lock lock(rotation_mutex_);
  return singer_rotation_;
}

// Reads the list, edits the copy and installs it, all under ban_change_mutex_, so that two changes
// at once cannot undo each other. bans_mutex_ must not be held here, since bans() and install_bans
// take it themselves. The result covers connected singers hit by any entry of the new list, not
// just by this name.
std::vector<SingerTarget> ServerHub::update_ban(const std::string& name, bool ban) {
  std::lock_guard change(ban_change_mutex_);
  std::vector<protocol::BannedSingerView> list = bans();
  // An earlier entry for the name goes in both cases. Banning "Ann" when "ann" is listed leaves
  // one entry, "Ann", and any ids the old entry carried go with it.
  std::erase_if(list, [&](const protocol::BannedSingerView& e) { return equals_ascii_ci(e.name, name); });
  if (ban) list.push_back(protocol::BannedSingerView{trim(name), std::nullopt, std::nullopt});
  return install_bans(std::move(list));
}

// Takes the same mutex as update_ban, so a full replacement cannot land between that method's read
// and its write.
std::vector<SingerTarget> ServerHub::replace_bans(std::vector<protocol::BannedSingerView> bans) {
  std::lock_guard change(ban_change_mutex_);
  return install_bans(std::move(bans));
}

// The caller holds ban_change_mutex_. Connected singers are matched against the new list while it
// is still local, and singers_mutex_ is released before bans_mutex_ is taken, so the two are never
// nested here.
std::vector<SingerTarget> ServerHub::install_bans(std::vector<protocol::BannedSingerView> bans) {
  std::vector<SingerTarget> matched;
  {
    std::shared_lock lock(singers_mutex_);
    for (const auto& singer : singers_) {
      const auto& record = singer.second;  // a structured binding cannot be captured before clang 16
      bool hit = std::any_of(bans.begin(), bans.end(), [&](const auto& entry) {
        return ban_matches(entry, record.name, record.device_key, record.account_id);
      });
      if (hit) matched.push_back(SingerTarget{record.name, record.connection});
    }
  }
  std::unique_lock lock(bans_mutex_);
  banned_ = std::move(bans);
  // Puts the result in name order; connections with equal names keep the order in which they were
  // scanned.
  std::stable_sort(matched.begin(), matched.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return matched;
}

// Uses the same ban_matches test as install_bans, so checking one singer and scanning the
// connected ones follow the same rules.
bool ServerHub::is_banned(std::string_view name, const std::optional<std::string>& device_key,
                          const std::optional<std::string>& account_id) const {
  std::shared_lock lock(bans_mutex_);
  return std::any_of(banned_.begin(), banned_.end(),
                     [&](const auto& entry) { return ban_matches(entry, name, device_key, account_id); });
}

std::vector<protocol::BannedSingerView> ServerHub::bans() const {
  std::shared_lock lock(bans_mutex_);
  return banned_;
}

// True means the device may use the name. The first device to claim it keeps it: after A claims
// "Ann", B asking for " ann" gets false, while A asking again gets true. Kiosk and blank names are
// allowed without being recorded.
bool ServerHub::claim_name(std::string_view stage_name, const std::string& device_key) {
  if (is_kiosk_name(stage_name)) return true;
  std::string key = claim_key(stage_name);
  if (key.empty()) return true;
  // The test and the record happen under one hold, so two devices cannot both win.
  std::unique_lock lock(claims_mutex_);
  // emplace leaves an existing claim untouched and returns it, so `it` shows the current owner
  // whether or not anything was inserted.
  auto [it, inserted] = name_claims_.emplace(std::move(key), device_key);
  return inserted || it->second == device_key;
}

// Only looks and records nothing, so false does not reserve the name; claim_name does that.
bool ServerHub::claimed_by_other(std::string_view stage_name, const std::string& device_key) const {
  if (is_kiosk_name(stage_name)) return false;
  std::string key = claim_key(stage_name);
  std::shared_lock lock(claims_mutex_);
  auto it = name_claims_.find(key);
  return it != name_claims_.end() && it->second != device_key;
}

// A record already stored under this connection id is overwritten. The name is neither claimed nor
// announced to hosts here.
void ServerHub::register_singer(const std::string& connection_id, SingerRecord record) {
  std::unique_lock lock(singers_mutex_);
  singers_[connection_id] = std::move(record);
}

// Takes the record out and hands it to the caller. For an unknown id, such as one already removed
// by release_name or by an earlier call, it returns empty and the hosts hear nothing.
std::optional<SingerRecord> ServerHub::unregister_singer(const std::string& connection_id) {
  std::optional<SingerRecord> removed;
  {
    std::unique_lock lock(singers_mutex_);
    auto it = singers_.find(connection_id);
    if (it == singers_.end()) return std::nullopt;
    removed = std::move(it->second);
    singers_.erase(it);
    // Pending rename requests share singers_mutex_ with the records, so both vanish together and a
    // later settle_rename does not pick a connection that has gone.
    std::erase_if(rename_requests_, [&](const RenameRequest& r) { return r.connection_id == connection_id; });
  }
  // A phone without a device id holds its name only while it is connected.
  if (removed->device_key == connection_id) {
    // Taken only after singers_mutex_ has been released. release_name and settle_rename lock
    // claims before singers, and nesting them the other way round here could deadlock.
    std::unique_lock lock(claims_mutex_);
    std::erase_if(name_claims_, [&](const auto& claim) { return claim.second == connection_id; });
  }
  publish_to_hosts(protocol::ServerToHostMessage::SingerDisconnected{removed->name});
  return removed;
}

// Empty has two meanings: the connection is unknown, or its singer has no account.
std::optional<std::string> ServerHub::singer_account_id(const std::string& connection_id) const {
  std::shared_lock lock(singers_mutex_);
  auto it = singers_.find(connection_id);
  if (it == singers_.end()) return std::nullopt;
  return it->second.account_id;
}

// Gives the name as it stands now, including a change made by settle_rename since the singer
// registered.
std::optional<std::string> ServerHub::current_singer_name(const std::string& connection_id) const {
  std::shared_lock lock(singers_mutex_);
  auto it = singers_.find(connection_id);
  if (it == singers_.end()) return std::nullopt;
  return it->second.name;
}

std::optional<SingerRecord> ServerHub::singer_record(const std::string& connection_id) const {
  std::shared_lock lock(singers_mutex_);
  auto it = singers_.find(connection_id);
  if (it == singers_.end()) return std::nullopt;
  return it->second;
}

size_t ServerHub::connected_singers() const {
  std::shared_lock lock(singers_mutex_);
  return singers_.size();
}

// Counts names, not connections: two phones as "Ann" appear once here but count as two in
// connected_singers.
std::vector<std::string> ServerHub::connected_singer_names() const {
  std::vector<std::string> names;
  {
    std::shared_lock lock(singers_mutex_);
    for (const auto& [id, record] : singers_) names.push_back(record.name);
  }
  return sorted_unique(std::move(names));
}

// Frees the claim and drops every connected record with that name under both locks, so no other
// thread sees one without the other. A later unregister_singer for these connections finds no
// record and sends no SingerDisconnected.
std::vector<SingerTarget> ServerHub::release_name(const std::string& name) {
  const std::string key = claim_key(name);
  std::vector<SingerTarget> released;
  std::unique_lock claims(claims_mutex_);
  std::unique_lock singers(singers_mutex_);
  name_claims_.erase(key);
  for (auto it = singers_.begin(); it != singers_.end();) {
    if (!equals_ascii_ci(it->second.name, name)) {
      ++it;
      continue;
    }
    released.push_back(SingerTarget{it->second.name, it->second.connection});
    // erase returns the next element, which is why the iterator is advanced by hand only for
    // records that stay.
    it = singers_.erase(it);
  }
  return released;
}

void ServerHub::note_rename_request(const std::string& connection_id, const std::string& old_name,
                                    const std::string& new_name) {
  std::unique_lock lock(singers_mutex_);
  rename_requests_.push_back({connection_id, old_name, new_name});
}

// The caller must hold singers_mutex_ exclusively, since this method changes rename_requests_
// without locking. Both names must match exactly. One request is taken per call, the oldest first,
// so equal requests from several kiosks are settled one by one.
std::optional<std::string> ServerHub::take_rename_request(const std::string& old_name, const std::string& new_name) {
  auto asked = std::find_if(rename_requests_.begin(), rename_requests_.end(), [&](const RenameRequest& r) {
    return r.old_name == old_name && r.new_name == new_name;
  });
  if (asked == rename_requests_.end()) return std::nullopt;
  // The id is moved out before the erase, which invalidates `asked`.
  std::string connection_id = std::move(asked->connection_id);
  rename_requests_.erase(asked);
  return connection_id;
}

void ServerHub::settle_rename(const std::string& old_name, const std::string& new_name, bool accepted) {
  const std::string old_key = claim_key(old_name);
  const std::string new_key = claim_key(new_name);
  std::unique_lock claims(claims_mutex_);
  std::unique_lock singers(singers_mutex_);
  // Taken out before the answer is looked at, so a refused request does not linger and match a
  // later answer.
  const std::optional<std::string> asked = take_rename_request(old_name, new_name);
  if (!accepted) return;
  // Kiosk screens share one name: only the one that asked is renamed. Any other name
  // belongs to one device, all of whose connections follow it.
  std::vector<SingerRecord*> renamed;
  if (asked && is_kiosk_name(old_name)) {
    // The connection may have left or changed its name since it asked, so both are checked again.
    if (auto it = singers_.find(*asked); it != singers_.end() && it->second.name == old_name)
      renamed.push_back(&it->second);
  } else {
    for (auto& [id, record] : singers_)
      if (record.name == old_name) renamed.push_back(&record);
  }
  for (SingerRecord* record : renamed) record->name = new_name;
  // The claim moves even if no phone with the old name is connected: "ann" held by device A
  // becomes "bea" held by A.
  if (auto it = name_claims_.find(old_key); it != name_claims_.end()) {
    std::string owner = std::move(it->second);
    // Erased before the new key is written. For "ann" to "Ann" both keys are equal, and the
    // reverse order would delete the claim just moved.
    name_claims_.erase(it);
    name_claims_[new_key] = std::move(owner);
  } else if (!renamed.empty() && !new_key.empty() && !is_kiosk_name(new_name)) {
    // A kiosk's name has no claim to move. Left unclaimed, the new name would let another
    // device join under it and read what the host sends this singer.
    name_claims_[new_key] = renamed.front()->device_key;
  }
}

// Counts per folded name, so a change of letter case brings no new allowance. The count stops at
// the limit and stays there until reset_applause_counts, so it cannot overflow.
bool ServerHub::count_applause(std::string_view name) {
  std::string key = claim_key(name);
  std::lock_guard lock(applause_mutex_);
  uint32_t& count = applause_counts_[key];
  if (count >= kApplauseLimit) return false;
  ++count;
  return true;
}

void ServerHub::reset_applause_counts() {
  std::lock_guard lock(applause_mutex_);
  applause_counts_.clear();
}

size_t ServerHub::applause_entries() const {
  std::lock_guard lock(applause_mutex_);
  return applause_counts_.size();
}

}  // namespace tunevane::lan

namespace tunevane::lan {

// `budget` selects the queue whose length is limited; the singer's name is kept only so that
// settle_request can find the entry. A refused request is not recorded.
bool ServerHub::take_request_slot(const std::string& budget, std::string_view singer_name) {
  const Clock::time_point now = now_();
  std::lock_guard lock(requests_mutex_);
  // Runs before the queue is looked up, because it frees slots held too long and erases empty
  // queues, which would leave an earlier reference dangling.
  expire_requests(now);
  std::deque<OutstandingRequest>& waiting = outstanding_[budget];
  if (waiting.size() >= kMaxOutstandingRequests) return false;
  waiting.push_back(OutstandingRequest{claim_key(singer_name), now});
  return true;
}

// Only the name is known here, not the budget, so every queue is searched and the oldest request
// of that singer is removed. If "ann" waits under A since second 5 and under B since second 3, B's
// goes. Without a match nothing changes.
void ServerHub::settle_request(std::string_view singer_name) {
  const std::string key = claim_key(singer_name);
  std::lock_guard lock(requests_mutex_);
  auto oldest_device = outstanding_.end();
  std::deque<OutstandingRequest>::iterator oldest{};
  for (auto device = outstanding_.begin(); device != outstanding_.end(); ++device) {
    auto it = std::find_if(device->second.begin(), device->second.end(),
                           [&](const OutstandingRequest& r) { return r.singer_key == key; });
    if (it == device->second.end()) continue;
    // The end() test must come first: `oldest` points to nothing until a first match has been
    // found.
    if (oldest_device == outstanding_.end() || it->sent < oldest->sent) {
      oldest_device = device;
      oldest = it;
    }
  }
  if (oldest_device == outstanding_.end()) return;
  oldest_device->second.erase(oldest);
  if (oldest_device->second.empty()) outstanding_.erase(oldest_device);
}

// The caller holds requests_mutex_. A request whose age equals kOutstandingHold is already
// dropped.
void ServerHub::expire_requests(Clock::time_point now) {
  for (auto device = outstanding_.begin(); device != outstanding_.end();) {
    auto& waiting = device->second;
    // Each device's requests are in the order they were sent.
    while (!waiting.empty() && now - waiting.front().sent >= kOutstandingHold) waiting.pop_front();
    device = waiting.empty() ? outstanding_.erase(device) : std::next(device);
  }
}

// Gives the search an id of its own, unique across connections: with the counter at 6 the next is
// "search-7". The id is entered in two places, by id for the answer and by connection for the
// limit and for cleanup, and both must change together.
std::string ServerHub::note_search(const std::string& connection_id, SearchAsker asker) {
  std::lock_guard lock(searches_mutex_);
  std::string forwarded = "search-" + std::to_string(++searches_forwarded_);
  std::deque<std::string>& mine = searches_by_connection_[connection_id];
  // A phone that searches faster than the host answers wants only its newest answers.
  while (mine.size() >= kMaxWaitingSearches) {
    waiting_searches_.erase(mine.front());
    mine.pop_front();
  }
  mine.push_back(forwarded);
  waiting_searches_.emplace(forwarded, WaitingSearch{connection_id, std::move(asker)});
  return forwarded;
}

// Each id can be taken once. A second answer, or one for a search that was pushed out or
// forgotten, finds nothing.
std::optional<ServerHub::SearchAsker> ServerHub::take_search(const std::string& forwarded_id) {
  std::lock_guard lock(searches_mutex_);
  auto it = waiting_searches_.find(forwarded_id);
  if (it == waiting_searches_.end()) return std::nullopt;
  WaitingSearch waiting = std::move(it->second);
  waiting_searches_.erase(it);
  if (auto mine = searches_by_connection_.find(waiting.connection_id); mine != searches_by_connection_.end()) {
    std::erase(mine->second, forwarded_id);
    if (mine->second.empty()) searches_by_connection_.erase(mine);
  }
  // The move is spelled out because `asker` is a member of a local, which a return statement would
  // otherwise copy.
  return std::move(waiting.asker);
}

// Uses the connection's own list of ids, so the searches of other connections need not be scanned.
void ServerHub::forget_searches(const std::string& connection_id) {
  std::lock_guard lock(searches_mutex_);
  auto mine = searches_by_connection_.find(connection_id);
  if (mine == searches_by_connection_.end()) return;
  for (const std::string& forwarded : mine->second) waiting_searches_.erase(forwarded);
  searches_by_connection_.erase(mine);
}

}  // namespace tunevane::lan
