// The reservation book of remote requests: pending requests hold their singers' places
// and their arrival order until the host places or releases them.
#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>

#include "common/uuid.hpp"
#include "line_detail.hpp"
#include "rotation-engine/line.hpp"
#include "rotation-engine/line_show.hpp"

namespace tunevane::rotation {

std::vector<std::pair<std::string, SingerId>> Line::folded_entry_names() const {
  std::vector<std::pair<std::string, SingerId>> names;
  for (const auto* list : {&slots, &pause_queue, &idle_singers})
    for (const auto& slot : *list)
      for (const auto& e : slot.entries()) names.emplace_back(fold_name(e.name), e.singer);
  return names;
}

namespace {

using FoldedEntries = std::vector<std::pair<std::string, SingerId>>;

FoldedEntries matching(const FoldedEntries& entries, const std::vector<std::string>& folded_names) {
  FoldedEntries pairs;
  for (const auto& [name, singer] : entries)
    if (std::find(folded_names.begin(), folded_names.end(), name) != folded_names.end())
      pairs.emplace_back(name, singer);
  return pairs;
}

// The first singer of each folded name, in the order `folded_entry_names` takes them:
// the one `matching` would bind first under that name.
std::unordered_map<std::string, SingerId> first_of_each_name(const FoldedEntries& entries) {
  std::unordered_map<std::string, SingerId> first;
  first.reserve(entries.size());
  for (const auto& [name, singer] : entries) first.try_emplace(name, singer);
  return first;
}

// Which list each entry is in, as far as a sync can change it: bringing a singer back
// from idle or parking a seat moves entries between the lists and so reorders the names.
std::array<size_t, 3> list_sizes(const Line& line) {
  return {line.slots.size(), line.pause_queue.size(), line.idle_singers.size()};
}

}  // namespace

std::vector<std::pair<std::string, SingerId>> Line::match_incoming_names(
    const std::vector<std::string>& folded_names) const {
  if (folded_names.empty()) return {};
  return matching(folded_entry_names(), folded_names);
}

void Line::sync_incoming_request(const std::string& key, const std::vector<std::string>& names) {
  sync_incoming_requests({{key, names}});
}

void Line::sync_incoming_requests(const std::vector<std::pair<std::string, std::vector<std::string>>>& requests) {
  // Looked up by name rather than searched for each request, so that a sync of a long
  // list costs in proportion to its requests; the same name of many requests is folded
  // once.
  std::optional<std::unordered_map<std::string, SingerId>> entries;
  std::unordered_map<std::string, std::string> folds;
  for (const auto& [key, names] : requests) {
    if (settled_reservations.contains(key)) continue;
    if (!incoming_reservations.contains(key) && !incoming_order.deliveries.contains(key)) {
      const uint64_t sequence = ++incoming_order.next;
      incoming_order.deliveries[key] = OrderedDelivery{sequence, RequestId::random(), false};
    }
    std::vector<std::string> folded;
    folded.reserve(names.size());
    for (const auto& name : names) {
      auto it = folds.find(name);
      if (it == folds.end()) it = folds.emplace(name, fold_name(name)).first;
      folded.push_back(it->second);
    }

    // A name bound once keeps its singer, even when another singer of that name turns up.
    // Of the entries of one name the first is bound, as `matching` takes them.
    auto& bound = incoming_identities[key];
    if (!folded.empty()) {
      if (!entries) entries = first_of_each_name(folded_entry_names());
      for (const auto& name : folded)
        if (auto it = entries->find(name); it != entries->end()) bound.try_emplace(name, it->second);
    }
    std::vector<SingerId> singers;
    for (const auto& [name, singer] : bound)
      if (!detail::contains(singers, singer)) singers.push_back(singer);

    incoming_reservations[key] = std::move(folded);
    const std::array<size_t, 3> before = list_sizes(*this);
    for (const auto& singer : singers) return_from_idle(singer);
    if (list_sizes(*this) != before) entries.reset();
  }
}

void Line::release_incoming_request(const std::string& key) {
  incoming_reservations.erase(key);
  incoming_identities.erase(key);
  settled_reservations.insert(key);
  park_empty_seats();
}

LineResult<RequestId> Line::place_incoming_request(const std::string& key, const std::vector<SingerId>& singers,
                                                   LineSong song, std::optional<std::string> band_name) {
  if (auto it = incoming_order.deliveries.find(key); it != incoming_order.deliveries.end() && it->second.approved)
    return it->second.request_id;
  if (!incoming_reservations.contains(key)) return LineError::incoming_request_settled();

  // Queuing settles the line, so it runs on a copy that replaces the line only when
  // every step succeeded.
  Line copy = *this;
  // A request without a recorded delivery has no arrival order (sequence 0).
  const OrderedDelivery& delivery =
      copy.incoming_order.deliveries.try_emplace(key, OrderedDelivery{0, song.request_id, false}).first->second;
  if (delivery.sequence != 0) copy.incoming_order.songs[delivery.request_id] = delivery.sequence;
  song.request_id = delivery.request_id;
  if (singers.size() == 1) {
    LineStatus queued = copy.queue_song(singers.front(), std::move(song));
    if (!queued.ok()) return queued.error();
  } else {
    auto added = copy.add_group_song(singers, std::move(song), std::move(band_name));
    if (!added.ok()) return added.error();
  }
  if (!copy.group_order_is_consistent()) return LineError::circular_group_order();
  // Settling never touches the book, so the delivery is still where it was found.
  copy.incoming_order.deliveries.at(key).approved = true;
  const RequestId id = copy.incoming_order.deliveries.at(key).request_id;
  *this = std::move(copy);
  return id;
}

std::vector<SingerRow> Line::singer_rows() const {
  std::vector<SingerRow> rows;
  for (const auto* list : {&slots, &pause_queue, &idle_singers})
    for (const auto& slot : *list)
      for (const auto& e : slot.entries()) rows.push_back(SingerRow{e.singer, e.name, e.paused});
  return rows;
}

std::vector<const LineSong*> collect_slot_songs(const Slot& slot) {
  std::vector<const LineSong*> songs;
  if (slot.is_block()) songs.push_back(&slot.as_block().song);
  for (const auto& e : slot.entries())
    for (const auto& s : e.pocket) songs.push_back(&s);
  return songs;
}

}  // namespace tunevane::rotation
