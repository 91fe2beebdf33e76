// The reservation book of remote requests: pending requests hold their singers' places
// and their arrival order until the host places or releases them.
#include <algorithm>

#include "common/uuid.hpp"
#include "line_detail.hpp"
#include "rotation-engine/line.hpp"
#include "rotation-engine/line_show.hpp"

namespace tunevane::rotation {

std::vector<std::pair<std::string, SingerId>> Line::match_incoming_names(
    const std::vector<std::string>& folded_names) const {
  std::vector<std::pair<std::string, SingerId>> pairs;
  if (folded_names.empty()) return pairs;
  for (const auto* list : {&slots, &pause_queue, &idle_singers})
    for (const auto& slot : *list)
      for (const auto& e : slot.entries()) {
        std::string folded = fold_name(e.name);
        if (std::find(folded_names.begin(), folded_names.end(), folded) != folded_names.end())
          pairs.emplace_back(std::move(folded), e.singer);
      }
  return pairs;
}

void Line::sync_incoming_request(const std::string& key, const std::vector<std::string>& names) {
  if (settled_reservations.contains(key)) return;
  if (!incoming_reservations.contains(key) && !incoming_order.deliveries.contains(key)) {
    const uint64_t sequence = ++incoming_order.next;
    incoming_order.deliveries[key] = OrderedDelivery{sequence, RequestId::random(), false};
  }
  std::vector<std::string> folded;
  folded.reserve(names.size());
  for (const auto& name : names) folded.push_back(fold_name(name));

  // A name bound once keeps its singer, even when another singer of that name turns up.
  auto& bound = incoming_identities[key];
  for (auto& [name, singer] : match_incoming_names(folded)) bound.try_emplace(std::move(name), singer);
  std::vector<SingerId> singers;
  for (const auto& [name, singer] : bound)
    if (!detail::contains(singers, singer)) singers.push_back(singer);

  incoming_reservations[key] = std::move(folded);
  for (const auto& singer : singers) return_from_idle(singer);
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
