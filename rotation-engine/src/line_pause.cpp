// Pausing and unpausing singers, and the host moving a singer's slot.
#include <algorithm>

#include "line_detail.hpp"
#include "rotation-engine/line.hpp"
#include "rotation-engine/line_show.hpp"

namespace tunevane::rotation {

LineStatus Line::unpause_singer(const SingerId& singer) {
  if (auto idx = detail::find_slot(pause_queue, singer)) {
    Slot slot = std::move(pause_queue[*idx]);
    pause_queue.erase(pause_queue.begin() + static_cast<ptrdiff_t>(*idx));
    for (auto& e : slot.entries()) e.paused = false;
    const size_t place = restored_insert_position();
    for (const auto& e : slot.entries())
      if (!detail::contains(restored_from_pause, e.singer)) restored_from_pause.push_back(e.singer);
    slots.insert(slots.begin() + static_cast<ptrdiff_t>(place), std::move(slot));
  } else {
    // Paused in place, or parked idle while paused: only the flag goes.
    auto at = detail::locate(*this, singer);
    if (!at) return LineError::unknown_singer();
    detail::entry_at(*this, *at).paused = false;
  }
  normalize();
  return {};
}

LineStatus Line::move_singer(const SingerId& singer, size_t to) {
  return_from_idle(singer);
  auto from = detail::find_slot(slots, singer);
  if (!from) return LineError::unknown_singer();
  if (to >= slots.size()) return LineError::bad_position();
  Slot slot = std::move(slots[*from]);
  slots.erase(slots.begin() + static_cast<ptrdiff_t>(*from));
  slots.insert(slots.begin() + static_cast<ptrdiff_t>(to), std::move(slot));
  normalize();
  return {};
}

LineStatus LineShow::pause(const SingerId& singer, UtcTime now) {
  if (detail::is_performer(line, singer)) return LineError::turn_in_progress();
  LineEntry* e = line.entry(singer);
  if (!e) return LineError::unknown_singer();
  e->paused = true;
  line.take_paused_from_front();
  line.normalize();
  // A new pause runs out on its own and is reported again.
  pause_deadlines[singer] = now + kPauseLength;
  detail::erase_value(pause_expired, singer);
  return {};
}

}  // namespace tunevane::rotation
